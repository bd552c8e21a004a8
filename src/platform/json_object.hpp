#pragma once

// The members of a JSON object, kept in the order they were written and found by name in constant
// time. Objects parsed from a file may hold hundreds of thousands of members; looking each new
// name up member by member made reading such a file take time in the square of its size.
//
// Members live in one vector, in order, as the page is shown them. Past a handful of members an
// open-addressing index of positions, keyed by a hash of the name, finds a member without a scan.
// The hash is keyed by random bytes drawn once per process, so no file can be written whose names
// all land in one chain of the index.
//
// This is the member container of the program's one JSON type (platform/json.hpp); it offers the
// operations that type asks of its objects and nothing else.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace talvoria::platform {

// The hash of a member name, keyed once per process.
std::uint64_t json_name_hash(std::string_view name);

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class JsonObject {
    static_assert(std::is_same_v<Key, std::string>, "member names are std::string");

    template <class Name>
    static constexpr bool is_name = std::is_convertible_v<const Name&, std::string_view>;

public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<const Key, T>;
    using allocator_type = Allocator;
    using Entries = std::vector<value_type, Allocator>;
    using iterator = typename Entries::iterator;
    using const_iterator = typename Entries::const_iterator;
    using size_type = typename Entries::size_type;
    using difference_type = typename Entries::difference_type;
    using reference = value_type&;
    using const_reference = const value_type&;
    using key_compare = std::equal_to<>;

    JsonObject() = default;
    explicit JsonObject(const Allocator& allocator) : m_entries(allocator) {}
    template <class InputIt>
    JsonObject(InputIt first, InputIt last, const Allocator& allocator = Allocator())
        : m_entries(allocator) {
        insert(first, last);
    }
    JsonObject(std::initializer_list<value_type> init, const Allocator& allocator = Allocator())
        : m_entries(allocator) {
        insert(init.begin(), init.end());
    }

    iterator begin() noexcept { return m_entries.begin(); }
    iterator end() noexcept { return m_entries.end(); }
    const_iterator begin() const noexcept { return m_entries.begin(); }
    const_iterator end() const noexcept { return m_entries.end(); }
    const_iterator cbegin() const noexcept { return m_entries.cbegin(); }
    const_iterator cend() const noexcept { return m_entries.cend(); }

    size_type size() const noexcept { return m_entries.size(); }
    bool empty() const noexcept { return m_entries.empty(); }
    size_type max_size() const noexcept { return m_entries.max_size(); }
    // The JSON type keeps parent pointers right after a reallocation only for containers that
    // have a capacity, which is how it tells ordered containers from sorted ones.
    size_type capacity() const noexcept { return m_entries.capacity(); }

    void clear() noexcept {
        m_entries.clear();
        m_slots.clear();
    }

    void swap(JsonObject& other) noexcept {
        m_entries.swap(other.m_entries);
        m_slots.swap(other.m_slots);
    }

    template <class Name>
    requires is_name<Name> iterator find(const Name& name) {
        auto at = locate(name);
        return at ? begin() + static_cast<difference_type>(*at) : end();
    }
    template <class Name>
    requires is_name<Name> const_iterator find(const Name& name)
    const {
        auto at = locate(name);
        return at ? begin() + static_cast<difference_type>(*at) : end();
    }
    template <class Name>
    requires is_name<Name> size_type count(const Name& name)
    const { return locate(name) ? 1 : 0; }
    template <class Name>
    requires is_name<Name>
    bool contains(const Name& name) const { return locate(name).has_value(); }

    template <class Name>
    requires is_name<Name> T& at(const Name& name) {
        auto at = locate(name);
        if (!at)
            throw std::out_of_range("key not found");
        return m_entries[*at].second;
    }
    template <class Name>
    requires is_name<Name>
    const T& at(const Name& name) const {
        auto at = locate(name);
        if (!at)
            throw std::out_of_range("key not found");
        return m_entries[*at].second;
    }

    template <class Name>
    requires is_name<Name> T& operator[](Name&& name) {
        return emplace(std::forward<Name>(name)).first->second;
    }
    template <class Name>
    requires is_name<Name>
    const T& operator[](const Name& name) const { return at(name); }

    // Adds a member unless one of that name is there already, which then stays as it is.
    template <class Name, class... Args>
    requires is_name<Name> std::pair<iterator, bool> emplace(Name&& name, Args&&... args) {
        const std::string_view text(name);
        const std::uint64_t hash = indexed() ? json_name_hash(text) : 0;
        if (auto at = locate(text, hash))
            return {begin() + static_cast<difference_type>(*at), false};
        m_entries.emplace_back(std::piecewise_construct,
                               std::forward_as_tuple(std::forward<Name>(name)),
                               std::forward_as_tuple(std::forward<Args>(args)...));
        added(hash);
        return {std::prev(end()), true};
    }

    std::pair<iterator, bool> insert(const value_type& value) {
        return emplace(value.first, value.second);
    }
    std::pair<iterator, bool> insert(value_type&& value) {
        return emplace(value.first, std::move(value.second));
    }
    template <class InputIt>
    requires std::is_convertible_v<typename std::iterator_traits<InputIt>::iterator_category,
                                   std::input_iterator_tag>
    void insert(InputIt first, InputIt last) {
        for (; first != last; ++first)
            emplace(first->first, first->second);
    }

    template <class Name>
    requires is_name<Name> size_type erase(const Name& name) {
        auto at = locate(name);
        if (!at)
            return 0;
        erase(begin() + static_cast<difference_type>(*at));
        return 1;
    }
    iterator erase(iterator position) { return erase(position, std::next(position)); }
    iterator erase(const_iterator position) { return erase(begin() + (position - cbegin())); }
    iterator erase(iterator first, iterator last) {
        if (first == last)
            return first;
        const auto offset = first - begin();
        const auto removed = last - first;
        // A name is const, so the later members are rebuilt in place rather than assigned.
        for (auto at = first; at + removed != end(); ++at) {
            at->~value_type();
            new (&*at) value_type(std::move(*(at + removed)));
        }
        for (difference_type left = removed; left > 0; --left)
            m_entries.pop_back();
        reindex();
        return begin() + offset;
    }

    friend bool operator==(const JsonObject& left, const JsonObject& right) {
        return left.m_entries == right.m_entries;
    }
    friend auto operator<=>(const JsonObject& left, const JsonObject& right) {
        return left.m_entries <=> right.m_entries;
    }

private:
    // Objects smaller than this are searched member by member, which costs less than hashing.
    static constexpr size_type k_indexed_from = 16;
    static constexpr std::uint64_t k_position_bits = 0xffff'ffff;

    bool indexed() const { return !m_slots.empty(); }

    std::optional<size_type> locate(std::string_view name) const {
        return locate(name, indexed() ? json_name_hash(name) : 0);
    }

    std::optional<size_type> locate(std::string_view name, std::uint64_t hash) const {
        if (!indexed()) {
            for (size_type at = 0; at < m_entries.size(); ++at) {
                if (m_entries[at].first == name)
                    return at;
            }
            return std::nullopt;
        }
        const std::uint64_t tag = hash >> 32;
        const size_type mask = m_slots.size() - 1;
        for (size_type slot = hash & mask;; slot = (slot + 1) & mask) {
            const std::uint64_t held = m_slots[slot];
            if (held == 0)
                return std::nullopt;
            const size_type at = (held & k_position_bits) - 1;
            if ((held >> 32) == tag && m_entries[at].first == name)
                return at;
        }
    }

    // Files the member just appended at the end.
    void added(std::uint64_t hash) {
        if (m_entries.size() < k_indexed_from)
            return;
        if (!indexed() || m_entries.size() * 2 > m_slots.size()) {
            reindex();
            return;
        }
        place(m_entries.size() - 1, hash);
    }

    void place(size_type at, std::uint64_t hash) {
        const size_type mask = m_slots.size() - 1;
        size_type slot = hash & mask;
        while (m_slots[slot] != 0)
            slot = (slot + 1) & mask;
        m_slots[slot] = ((hash >> 32) << 32) | static_cast<std::uint64_t>(at + 1);
    }

    // Builds the index afresh for the members as they are, at most half full.
    void reindex() {
        m_slots.clear();
        if (m_entries.size() < k_indexed_from)
            return;
        size_type slots = 64;
        while (slots < m_entries.size() * 4)
            slots *= 2;
        m_slots.assign(slots, 0);
        for (size_type at = 0; at < m_entries.size(); ++at)
            place(at, json_name_hash(m_entries[at].first));
    }

    Entries m_entries;
    // Per slot: 0 when empty, else the hash's upper half above the member's position plus one.
    std::vector<std::uint64_t> m_slots;
};

}  // namespace talvoria::platform
