#include "shell/page_outbox.hpp"

#include <utility>

namespace talvoria::shell {

bool PageOutbox::add_event(std::string_view name, Json payload) {
    std::lock_guard lock(m_mutex);
    bool first = m_queue.empty() && !m_page_busy;
    m_queue.push_back(Delivery{Delivery::Kind::Event, std::string(name), 0, 0, std::move(payload)});
    return first;
}

bool PageOutbox::add_channel_message(std::uint64_t channel_id, Json value) {
    std::lock_guard lock(m_mutex);
    bool first = m_queue.empty() && !m_page_busy;
    auto index = m_channel_counts[channel_id]++;
    m_queue.push_back(Delivery{Delivery::Kind::ChannelMessage, std::string(), channel_id, index,
                               std::move(value)});
    return first;
}

std::string PageOutbox::take_script() {
    std::vector<Delivery> queued;
    {
        std::lock_guard lock(m_mutex);
        queued.swap(m_queue);
        if (queued.empty())
            return {};
        m_page_busy = true;
    }

    Json batch = Json::array();
    // The entries of the current run of channel messages: channel id and place in `batch`. A
    // turn rarely carries more than a few channels, so a list is searched.
    std::vector<std::pair<std::uint64_t, std::size_t>> run;
    for (auto& delivery : queued) {
        if (delivery.kind == Delivery::Kind::Event) {
            run.clear();
            batch.push_back(Json::array({std::move(delivery.event), std::move(delivery.value)}));
            continue;
        }
        std::size_t place = batch.size();
        for (const auto& [channel_id, entry] : run) {
            if (channel_id == delivery.channel_id) {
                place = entry;
                break;
            }
        }
        if (place == batch.size()) {
            run.emplace_back(delivery.channel_id, place);
            batch.push_back(Json::array({delivery.channel_id, delivery.index, Json::array()}));
        }
        batch[place][2].push_back(std::move(delivery.value));
    }
    // Invalid UTF-8 in a value is replaced rather than thrown, so one bad piece cannot stop the
    // deliveries around it. The script is a plain call with one JSON argument and no guard:
    // JavaScriptCore reads such a script with its JSON reader instead of compiling it. Before the
    // page library is there, the call fails, and the deliveries are dropped as they would be.
    return "window.__talvoriaIpc.batch(" +
           batch.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
}

bool PageOutbox::page_ready() {
    std::lock_guard lock(m_mutex);
    m_page_busy = false;
    return !m_queue.empty();
}

void PageOutbox::start_counts(const std::vector<std::uint64_t>& channel_ids) {
    std::lock_guard lock(m_mutex);
    for (auto id : channel_ids)
        m_channel_counts[id] = 0;
}

std::string PageOutbox::finish_counts(const std::vector<std::uint64_t>& channel_ids) {
    std::string counts;
    std::lock_guard lock(m_mutex);
    for (auto id : channel_ids) {
        if (!counts.empty())
            counts += ',';
        counts += std::to_string(id) + ":" + std::to_string(m_channel_counts[id]);
        m_channel_counts.erase(id);
    }
    return counts;
}

}  // namespace talvoria::shell
