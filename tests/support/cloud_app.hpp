#pragma once

// A headless application with the task runtime, the request cancels and a Cloud state, for tests
// that reach the cloud commands through the application's real command table. Its calls run on a
// headless application handle whose channel messages are recorded in order, with keys in the
// private keychain of tests/support/with-keychain.sh.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "cloud/cloud.hpp"
#include "cloud/endpoints.hpp"
#include "platform/cancel.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"
#include "support/private_keychain.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::testing {

class CloudAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = private_keychain_missing())
            GTEST_SKIP() << *reason;
        runtime = &app.state().emplace<platform::Runtime>(2, 4);
        app.state().emplace<platform::ChatCancels>();
    }

    // The Cloud state, once per test, with the given stand-in addresses and saved connections.
    void use_cloud(cloud::Endpoints endpoints, std::string stored = "[]") {
        app.state().manage(
            std::make_shared<cloud::Cloud>(*runtime, platform::system_clock(), std::move(endpoints),
                                           cloud::make_client().value(), std::move(stored)));
    }

    std::future<shell::Answer> start(std::string name, talvoria::platform::Json arguments) {
        return start_call(app, std::move(name), std::move(arguments));
    }

    shell::Answer finish(std::future<shell::Answer>& answer) {
        // Generous: only a hang would reach it.
        EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return answer.get();
    }

    static bool is_null(const shell::Answer& answer) {
        return std::holds_alternative<talvoria::platform::Json>(answer) &&
               std::get<talvoria::platform::Json>(answer).is_null();
    }

    static std::string error_of(const shell::Answer& answer) {
        if (!std::holds_alternative<shell::ErrorText>(answer))
            return "(not an error)";
        return std::get<shell::ErrorText>(answer).text;
    }

    TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    platform::Runtime* runtime = nullptr;
};

}  // namespace talvoria::testing
