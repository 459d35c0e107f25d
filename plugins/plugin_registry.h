#pragma once

// The one channel between the host program and the application library: the host
// registers its platform plugins here at start-up, the application looks them up
// by interface type. Tests register real implementations or doubles.

#include <QString>
#include <QStringList>

#include <memory>
#include <typeindex>
#include <unordered_map>

class PluginRegistry {
public:
    static PluginRegistry& instance()
    {
        static PluginRegistry registry;
        return registry;
    }

    // Registers (or replaces) the plugin serving interface T under its registrar key.
    template <class T>
    void registerPlugin(const QString& key, std::shared_ptr<T> plugin)
    {
        const std::type_index type(typeid(T));
        if (!m_plugins.contains(type))
            m_keys << key;
        m_plugins[type] = std::static_pointer_cast<void>(std::move(plugin));
    }

    // The plugin serving interface T, or null when the host registered none.
    template <class T>
    T* get() const
    {
        const auto it = m_plugins.find(std::type_index(typeid(T)));
        return it == m_plugins.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    template <class T>
    void unregisterPlugin()
    {
        m_plugins.erase(std::type_index(typeid(T)));
    }

    // Registrar keys in registration order.
    QStringList keys() const { return m_keys; }

    void clear()
    {
        m_plugins.clear();
        m_keys.clear();
    }

private:
    PluginRegistry() = default;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_plugins;
    QStringList m_keys;
};

// Shorthand for the application side: plugin<PreferenceStore>()
template <class T>
T* plugin()
{
    return PluginRegistry::instance().get<T>();
}
