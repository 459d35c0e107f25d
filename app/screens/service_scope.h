#pragma once

// The services shared by every page below a widget: each is created the first time a
// page asks for it and then lives as long as the scope. A page finds the nearest scope
// up its parent chain, so everything under the root window reaches the same instances.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <typeindex>
#include <unordered_map>

class ServiceScope : public QObject {
    Q_OBJECT
public:
    // The scope is a child of `host`; pages below `host` find it.
    explicit ServiceScope(QWidget* host) : QObject(host) {}

    // How to build T (parented to the scope) when it is first needed.
    template <class T> void provide(std::function<T*(QObject* parent)> create)
    {
        m_factories[std::type_index(typeid(T))] = [create](QObject* p) -> QObject* {
            return create(p);
        };
    }

    // The instance of T, created now if needed; null when nothing provides T.
    template <class T> T* get()
    {
        const std::type_index type(typeid(T));
        if (auto it = m_instances.find(type); it != m_instances.end() && it->second)
            return static_cast<T*>(it->second.data());
        auto factory = m_factories.find(type);
        if (factory == m_factories.end())
            return nullptr;
        QObject* made = factory->second(this);
        m_instances[type] = made;
        return static_cast<T*>(made);
    }

    // Whether T has been created already.
    template <class T> bool has() const
    {
        auto it = m_instances.find(std::type_index(typeid(T)));
        return it != m_instances.end() && it->second;
    }

    // The nearest scope at or above `context`.
    static ServiceScope* of(const QWidget* context)
    {
        for (const QWidget* w = context; w; w = w->parentWidget()) {
            if (auto* scope = w->findChild<ServiceScope*>(QString(), Qt::FindDirectChildrenOnly))
                return scope;
        }
        return nullptr;
    }

private:
    std::unordered_map<std::type_index, std::function<QObject*(QObject*)>> m_factories;
    std::unordered_map<std::type_index, QPointer<QObject>> m_instances;
};

// The service T for a page, from the nearest scope; null when there is none.
template <class T> T* serviceOf(const QWidget* context)
{
    ServiceScope* scope = ServiceScope::of(context);
    return scope ? scope->get<T>() : nullptr;
}
