#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/guarded.hpp"
#include "platform/runtime.hpp"
#include "platform/web_url.hpp"
#include "shell/child_views.hpp"

namespace talvoria::web {

// Judges a web view's http and https navigations, redirects included, with the address guard
// before their requests leave, and keeps the sentence of the first refusal until it is taken. Other
// schemes pass: the view's own filter lets only web addresses and "about:" pages reach a judge, and
// an "about:" page reaches nothing.
class GuardedNavigations : public shell::NavigationJudge,
                           public std::enable_shared_from_this<GuardedNavigations> {
public:
    explicit GuardedNavigations(platform::Runtime& runtime) : m_runtime(runtime) {}

    void judge(std::string address, std::function<void(bool allowed)> decide) override;

    platform::Runtime& runtime() const { return m_runtime; }
    // Whether a navigation is still waiting for the guard.
    bool judging() const { return m_judging > 0; }
    // The sentence of the first navigation refused since the last take or forget, taken once.
    std::optional<std::string> take_refusal();
    void forget_refusal();

private:
    static platform::Task<void> check(std::shared_ptr<GuardedNavigations> self,
                                      platform::WebUrl url, std::function<void(bool)> decide);

    platform::Runtime& m_runtime;
    std::atomic<int> m_judging{0};
    platform::Guarded<std::optional<std::string>, platform::AfterFailure::GoOn> m_refusal;
};

}  // namespace talvoria::web
