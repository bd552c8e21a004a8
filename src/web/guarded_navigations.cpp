/*
 * Decides whether a web view may follow an address. Anything that doesn't parse as an http or
 * https address passes at once; the rest waits in a spawned task for the public-address check,
 * whose first refusal message is kept until it is taken.
 */
#include "web/guarded_navigations.hpp"

#include <utility>

#include "web/web.hpp"

namespace talvoria::web {

void GuardedNavigations::judge(std::string address, std::function<void(bool allowed)> decide) {
    auto url = platform::parse_web_url(address);
    if (!url || (url->scheme != "http" && url->scheme != "https")) {
        decide(true);
        return;
    }
    ++m_judging;
    // The task holds its own pointer to this object, which therefore outlives the suspended check
    // even if the view drops its judge meanwhile.
    m_runtime.spawn(check(shared_from_this(), std::move(url).value(), std::move(decide)));
}

std::optional<std::string> GuardedNavigations::take_refusal() {
    return m_refusal.with(
        [](std::optional<std::string>& refusal) { return std::exchange(refusal, std::nullopt); });
}

void GuardedNavigations::forget_refusal() {
    m_refusal.with([](std::optional<std::string>& refusal) { refusal.reset(); });
}

platform::Task<void> GuardedNavigations::check(std::shared_ptr<GuardedNavigations> self,
                                               platform::WebUrl url,
                                               std::function<void(bool)> decide) {
    auto checking = check_public(self->m_runtime, url);
    Status verdict = co_await std::move(checking);
    if (!verdict) {
        self->m_refusal.with([&](std::optional<std::string>& refusal) {
            if (!refusal)
                refusal = verdict.error().message;
        });
    }
    decide(verdict.ok());
    --self->m_judging;
}

}  // namespace talvoria::web
