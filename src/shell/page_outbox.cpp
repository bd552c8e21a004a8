#include "shell/page_outbox.hpp"

#include <chrono>
#include <utility>

namespace talvoria::shell {

namespace {

// How often a waiting sender looks at its own reason to stop waiting.
constexpr auto k_stop_check = std::chrono::milliseconds(20);

// About what a value costs while it waits: its texts' bytes, and a little for the rest.
std::size_t weight_of(const platform::Json& value) {
    if (value.is_string())
        return value.get_ref<const std::string&>().size();
    std::size_t weight = 8;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            weight += key.size() + weight_of(member);
    } else if (value.is_array()) {
        for (const auto& member : value)
            weight += weight_of(member);
    }
    return weight;
}

// JSON text of a value. Invalid UTF-8 in it is replaced rather than thrown, so one bad piece
// cannot stop the deliveries around it.
void append_json(std::string& out, const platform::Json& value) {
    out += value.dump(-1, ' ', false, platform::Json::error_handler_t::replace);
}

}  // namespace

std::string left_out_marker(std::uint64_t bytes) {
    return "\n[\u2026 " + std::to_string(bytes) + " bytes of output left out \u2026]\n";
}

bool PageOutbox::add_event(std::string_view name, Json payload) {
    std::lock_guard lock(m_mutex);
    bool first = m_queue.empty() && !m_page_busy;
    m_queue.push_back(Delivery{Delivery::Kind::Event, std::string(name), 0, std::move(payload)});
    return first;
}

bool PageOutbox::add_channel_message(std::uint64_t channel_id, Json value, Backlog backlog,
                                     const StopWaiting& stop) {
    const std::size_t weight = weight_of(value);
    std::unique_lock lock(m_mutex);
    if (backlog == Backlog::Wait) {
        auto has_room = [&] {
            return m_closed || m_channels[channel_id].queued < k_channel_backlog;
        };
        while (!has_room() && !(stop && stop())) {
            if (stop)
                m_room.wait_for(lock, k_stop_check);
            else
                m_room.wait(lock);
        }
    }
    bool first = m_queue.empty() && !m_page_busy;
    Backlogged& channel = m_channels[channel_id];
    if (backlog == Backlog::Cut && (channel.cut || channel.queued + weight > k_cut_head)) {
        cut_into_tail(channel_id, channel, std::move(value), weight);
        return first;
    }
    channel.queued += weight;
    m_queue.push_back(
        Delivery{Delivery::Kind::ChannelMessage, std::string(), channel_id, std::move(value)});
    return first;
}

void PageOutbox::cut_into_tail(std::uint64_t channel_id, Backlogged& channel, Json value,
                               std::size_t weight) {
    if (!channel.cut) {
        // The head stays where it is in the queue; the marker and the tail follow it there.
        channel.cut = true;
        m_queue.push_back(Delivery{Delivery::Kind::CutTail, std::string(), channel_id, Json()});
    }
    channel.tail.push_back(std::move(value));
    channel.tail_weight += weight;
    channel.queued += weight;
    // The oldest pieces of the tail make way, whole, for the latest; the newest always stays.
    while (channel.tail_weight > k_cut_tail && channel.tail.size() > 1) {
        const std::size_t dropped = weight_of(channel.tail.front());
        channel.tail.pop_front();
        channel.tail_weight -= dropped;
        channel.queued -= dropped;
        channel.left_out += dropped;
    }
}

std::vector<PageOutbox::Entry> PageOutbox::take_entries() {
    std::vector<Entry> entries;
    // The entries of the current run of channel messages: channel id and place in `entries`. A
    // turn rarely carries more than a few channels, so a list is searched.
    std::vector<std::pair<std::uint64_t, std::size_t>> run;
    auto entry_of = [&](std::uint64_t channel_id) -> Entry& {
        for (const auto& [id, place] : run) {
            if (id == channel_id)
                return entries[place];
        }
        run.emplace_back(channel_id, entries.size());
        return entries.emplace_back(
            Entry{false, {}, channel_id, m_channels[channel_id].delivered, {}});
    };
    for (auto& delivery : m_queue) {
        if (delivery.kind == Delivery::Kind::Event) {
            run.clear();
            entries.push_back(Entry{true, std::move(delivery.event), 0, 0, {}});
            entries.back().values.push_back(std::move(delivery.value));
            continue;
        }
        Entry& entry = entry_of(delivery.channel_id);
        Backlogged& channel = m_channels[delivery.channel_id];
        if (delivery.kind == Delivery::Kind::ChannelMessage) {
            entry.values.push_back(std::move(delivery.value));
            ++channel.delivered;
            continue;
        }
        entry.values.emplace_back(left_out_marker(channel.left_out));
        for (auto& value : channel.tail)
            entry.values.push_back(std::move(value));
        channel.delivered += 1 + channel.tail.size();
        channel.tail.clear();
        channel.tail_weight = 0;
        channel.left_out = 0;
        channel.cut = false;
    }
    m_queue.clear();
    for (auto& [id, channel] : m_channels)
        channel.queued = 0;
    return entries;
}

std::string PageOutbox::take_script() {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.empty())
            return {};
        m_page_busy = true;
        entries = take_entries();
    }
    // Whoever waited for room has it now.
    m_room.notify_all();

    // The script is a plain call with one JSON argument and no guard: JavaScriptCore reads such a
    // script with its JSON reader instead of compiling it. Before the page library is there, the
    // call fails, and the deliveries are dropped as they would be. Each value is written and let
    // go in turn, so the text and the values are not both held whole.
    std::string script = "window.__talvoriaIpc.batch([";
    bool first_entry = true;
    for (auto& entry : entries) {
        if (!first_entry)
            script += ',';
        first_entry = false;
        script += '[';
        if (entry.is_event) {
            append_json(script, Json(entry.event));
            script += ',';
            append_json(script, entry.values.front());
        } else {
            script += std::to_string(entry.channel_id) + ',' + std::to_string(entry.first) + ",[";
            for (std::size_t index = 0; index < entry.values.size(); ++index) {
                if (index > 0)
                    script += ',';
                append_json(script, entry.values[index]);
                entry.values[index] = Json();
            }
            script += ']';
        }
        script += ']';
        entry.values.clear();
    }
    script += "])";
    return script;
}

bool PageOutbox::page_ready() {
    std::lock_guard lock(m_mutex);
    m_page_busy = false;
    return !m_queue.empty();
}

void PageOutbox::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_room.notify_all();
}

void PageOutbox::start_counts(const std::vector<std::uint64_t>& channel_ids) {
    std::lock_guard lock(m_mutex);
    for (auto id : channel_ids)
        m_channels[id].delivered = 0;
}

std::string PageOutbox::finish_counts(const std::vector<std::uint64_t>& channel_ids) {
    std::string counts;
    std::lock_guard lock(m_mutex);
    for (auto id : channel_ids) {
        if (!counts.empty())
            counts += ',';
        auto found = m_channels.find(id);
        const std::uint64_t delivered = found == m_channels.end() ? 0 : found->second.delivered;
        counts += std::to_string(id) + ":" + std::to_string(delivered);
        // A channel with messages still waiting keeps its entry until they have gone.
        if (found != m_channels.end() && found->second.queued == 0 && !found->second.cut)
            m_channels.erase(found);
    }
    return counts;
}

}  // namespace talvoria::shell
