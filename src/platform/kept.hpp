#pragma once

// What a reader of outside files keeps while it parses. A file of a few megabytes can describe
// gigabytes: one cell of endless text, a table of millions of empty strings, a line of a billion
// fields. Bounding the bytes a reader inflates does not bound what it keeps of them, so every
// reader charges what it keeps to a budget of its own as it goes, stops growing a text at the
// length its result can use, and refuses the file once the budget is spent instead of growing
// until memory runs out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvoria::platform {

// Charged from any number of threads at once.
class KeptBudget {
public:
    explicit KeptBudget(std::uint64_t limit) : m_limit(limit) {}

    // Adds `bytes` to what is kept. False once more has been kept than the limit allows; the
    // budget then stays spent.
    bool charge(std::uint64_t bytes) {
        if (m_spent.load(std::memory_order_relaxed))
            return false;
        auto kept = m_kept.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        if (bytes > m_limit || kept > m_limit) {
            m_spent.store(true, std::memory_order_relaxed);
            return false;
        }
        return true;
    }

    // Starts again with nothing kept.
    void reset() {
        m_kept.store(0, std::memory_order_relaxed);
        m_spent.store(false, std::memory_order_relaxed);
    }

    bool spent() const { return m_spent.load(std::memory_order_relaxed); }

private:
    std::uint64_t m_limit;
    std::atomic<std::uint64_t> m_kept{0};
    std::atomic<bool> m_spent{false};
};

// A text that stops growing at `cap` bytes, cut between whole characters. Once cut it takes
// nothing more, so that no later piece lands after a gap.
class CappedText {
public:
    explicit CappedText(std::size_t cap) : m_cap(cap) {}

    // Appends what fits of `piece`; answers how many bytes were appended, for a budget.
    std::size_t append(std::string_view piece);
    // Appends `count` copies of `character` the same way, without making them first.
    std::size_t append_repeated(std::uint64_t count, char character);

    const std::string& text() const { return m_text; }
    std::size_t size() const { return m_text.size(); }
    bool empty() const { return m_text.empty(); }
    // Whether some of what was appended did not fit.
    bool cut() const { return m_cut; }

    void clear() {
        m_text.clear();
        m_cut = false;
    }

private:
    std::string m_text;
    std::size_t m_cap;
    bool m_cut = false;
};

}  // namespace talvoria::platform
