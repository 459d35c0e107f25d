#pragma once

// A map that keeps its keys in insertion order; replacing the value of an existing
// key keeps its position. The chat service's contact, group and conversation maps
// are listed in this order by the home screen; the conference engine keeps its
// members in one too.

#include <QHash>
#include <QList>
#include <utility>
#include <vector>

template <class K, class V> class OrderedMap {
public:
    using Entry = std::pair<K, V>;
    using iterator = typename std::vector<Entry>::iterator;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    bool contains(const K& key) const { return m_index.contains(key); }
    // The key's position in insertion order, -1 when absent.
    qsizetype indexOf(const K& key) const
    {
        const auto it = m_index.constFind(key);
        return it == m_index.cend() ? -1 : qsizetype(*it);
    }
    qsizetype size() const { return qsizetype(m_entries.size()); }
    bool isEmpty() const { return m_entries.empty(); }

    // The value under key, or null.
    V* find(const K& key)
    {
        const auto it = m_index.constFind(key);
        return it == m_index.cend() ? nullptr : &m_entries[*it].second;
    }
    const V* find(const K& key) const
    {
        const auto it = m_index.constFind(key);
        return it == m_index.cend() ? nullptr : &m_entries[*it].second;
    }

    V value(const K& key, const V& fallback = V()) const
    {
        const V* v = find(key);
        return v ? *v : fallback;
    }

    // Puts value under key: a new key goes to the end, an existing one keeps its place.
    V& insert(K key, V value) // by value: callers may move the value the key lives in
    {
        if (V* existing = find(key)) {
            *existing = std::move(value);
            return *existing;
        }
        m_index.insert(key, m_entries.size());
        m_entries.emplace_back(std::move(key), std::move(value));
        return m_entries.back().second;
    }

    V& operator[](const K& key)
    {
        if (V* existing = find(key))
            return *existing;
        return insert(key, V());
    }

    bool remove(const K& key)
    {
        const auto it = m_index.constFind(key);
        if (it == m_index.cend())
            return false;
        const std::size_t pos = *it;
        m_entries.erase(m_entries.begin() + qsizetype(pos));
        m_index.erase(it);
        for (auto& idx : m_index) {
            if (idx > pos)
                --idx;
        }
        return true;
    }

    void clear()
    {
        m_entries.clear();
        m_index.clear();
    }

    QList<K> keys() const
    {
        QList<K> out;
        out.reserve(size());
        for (const auto& e : m_entries)
            out << e.first;
        return out;
    }

    QList<V> values() const
    {
        QList<V> out;
        out.reserve(size());
        for (const auto& e : m_entries)
            out << e.second;
        return out;
    }

    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }

private:
    std::vector<Entry> m_entries;
    QHash<K, std::size_t> m_index;
};
