/*
 * Checks how secrets are written, replaced, read and deleted in the Secret Service keychain, and
 * which errors come back. The fixture's tests store real items, so they are skipped when the
 * private keychain is missing and put the test's name into their account names. The remaining
 * tests need no keychain: one has bad account names refused, the other runs in a child process
 * whose session bus can't be reached.
 */
#include "store/secrets.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "core/app_id.hpp"
#include "support/private_keychain.hpp"

namespace talvoria::secrets {
namespace {

// Runs only beside the private keychain of tests/support/with-keychain.sh, never against the
// keyring of the person running the tests.
class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so nothing is written when the
        // private keychain is missing.
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
    }

    // Each test works on accounts of its own, so tests never see each other's items.
    static std::string account(std::string_view name) {
        // Inside TextIsWrittenReplacedReadAndDeleted, account("provider:openai") gives
        // "TextIsWrittenReplacedReadAndDeleted:provider:openai". It needs a running test, because
        // current_test_info() is null outside one.
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ":" +
               std::string(name);
    }
};

TEST_F(Secrets, TextIsWrittenReplacedReadAndDeleted) {
    auto key = account("provider:openai");
    ASSERT_TRUE(set_password(key, "sk-first").ok());
    ASSERT_EQ(get_password(key).value(), "sk-first");

    // The second write has to replace the first: two items for one account would make the next
    // read fail. The value holds a two-byte and a four-byte character to show that UTF-8 comes
    // back unchanged.
    ASSERT_TRUE(set_password(key, "sk-second, clé 🔑").ok());
    EXPECT_EQ(get_password(key).value(), "sk-second, clé 🔑");
    // Text and binary calls reach the same entry, so a value written as text can be read as bytes.
    auto bytes = get_secret(key).value();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "sk-second, clé 🔑");

    ASSERT_TRUE(delete_entry(key).ok());
    auto gone = get_password(key);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(is_no_entry(gone.error()));
}

TEST_F(Secrets, MissingItemIsItsOwnCaseAndDeletingItSucceeds) {
    auto key = account("never-written");
    auto text = get_password(key);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, "No matching entry found in secure storage");
    EXPECT_TRUE(is_no_entry(text.error()));

    auto bytes = get_secret(key);
    ASSERT_FALSE(bytes.ok());
    EXPECT_TRUE(is_no_entry(bytes.error()));

    // Nothing is stored under this account, so both calls delete nothing and still succeed.
    // Callers need no check beforehand.
    EXPECT_TRUE(delete_entry(key).ok());
    EXPECT_TRUE(delete_entry(key).ok());
}

TEST_F(Secrets, BinarySecretsKeepEveryByteAndAreNotText) {
    auto key = account("connection:vertex");
    std::vector<std::uint8_t> secret;
    // Counting down puts 0xFF first, a byte that can't occur in UTF-8, and the zero byte last. The
    // counter is an int because an unsigned byte could never fall below 0 and end the loop.
    for (int value = 255; value >= 0; --value)
        secret.push_back(static_cast<std::uint8_t>(value));
    ASSERT_TRUE(set_secret(key, secret).ok());

    EXPECT_EQ(get_secret(key).value(), secret);
    auto text = get_password(key);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, "Password data is not valid UTF-8");
    // The entry exists, so this failure must stay distinct from a missing one.
    EXPECT_FALSE(is_no_entry(text.error()));

    // A text with a NUL character is still text.
    const std::uint8_t with_nul[] = {'a', 0, 'b'};
    ASSERT_TRUE(set_secret(key, with_nul).ok());
    // The length is given because a string built from the bare literal would stop at the NUL and
    // hold only "a".
    EXPECT_EQ(get_password(key).value(), std::string("a\0b", 3));
    EXPECT_TRUE(delete_entry(key).ok());
}

TEST_F(Secrets, SecondItemForTheSameAccountIsReportedNotGuessed) {
    auto key = account("searxng-token");
    ASSERT_TRUE(set_password(key, "ours").ok());

    // Another program's item under the same service and account.
    SecretSchema other{};
    // The schema name sets this item apart, while service and account equal those of the entry
    // written above. The remaining attribute slots are zeroed, which ends the list.
    other.name = "org.example.Other";
    other.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    other.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    // libsecret takes the attributes as name and value pairs closed by a null pointer. The service
    // has to be app_id() for the two items to collide.
    ASSERT_TRUE(secret_password_store_sync(
        &other, SECRET_COLLECTION_DEFAULT, "other", "theirs", nullptr, &error, "service",
        std::string(app_id()).c_str(), "account", key.c_str(), nullptr))
        << error->message;

    auto text = get_password(key);
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().message.starts_with("Entry is matched by 2 credentials: "))
        << text.error().message;
    // With two matches a write is refused as well, and the last check shows that the first item
    // kept its value.
    EXPECT_FALSE(set_password(key, "new").ok());

    // Clearing through the other schema removes only the foreign item, which leaves the account
    // with a single match again.
    secret_password_clear_sync(&other, nullptr, &error, "service", std::string(app_id()).c_str(),
                               "account", key.c_str(), nullptr);
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(get_password(key).value(), "ours");
}

TEST_F(Secrets, CallersOnSeveralThreadsShareTheKeychain) {
    std::vector<std::thread> threads;
    // One slot for each thread, sized before any thread starts, so no two threads write to the
    // same string and no lock is needed. An empty slot means success.
    std::vector<std::string> failures(4);
    for (std::size_t index = 0; index < failures.size(); ++index) {
        // `index` is copied because the loop goes on changing it. The references stay valid
        // because the threads are joined before this function ends.
        threads.emplace_back([&, index] {
            auto key = account("connector:" + std::to_string(index));
            auto value = "token-" + std::to_string(index);
            for (int round = 0; round < 5; ++round) {
                auto written = set_password(key, value);
                auto read = get_password(key);
                if (!written.ok() || !read.ok() || read.value() != value) {
                    // Keeps the first thing that went wrong: the write's message, the read's
                    // message, or the wrong value that was read.
                    failures[index] = written.ok()
                                          ? (read.ok() ? read.value() : read.error().message)
                                          : written.error().message;
                    return;
                }
            }
            if (auto removed = delete_entry(key); !removed.ok()) {
                failures[index] = removed.error().message;
            }
        });
    }
    // The slots may be read only after the join, when no thread can still be writing to them.
    for (auto& thread : threads)
        thread.join();
    for (const auto& failure : failures)
        EXPECT_EQ(failure, "");
}

TEST(SecretsNames, UnusableAccountNamesAreRefusedBeforeTheKeychainIsAsked) {
    struct Case {
        // A std::string and not a C string, so that the name with a NUL inside keeps its three
        // bytes.
        std::string account;
        std::string message;
    };
    const Case cases[] = {
        {"", "Value of 'account' is invalid: it is empty"},
        {std::string("a\0b", 3), "Value of 'account' is invalid: it contains a NUL character"},
        {"caf\xE9", "Value of 'account' is invalid: it is not UTF-8 text"},
    };
    // An account name ending in 0xE9 isn't UTF-8, because that byte starts a three-byte sequence
    // and nothing follows it.
    for (const auto& item : cases) {
        auto read = get_password(item.account);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message, item.message);
        auto removed = delete_entry(item.account);
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error().message, item.message);
    }
}

// Without any Secret Service the notice tells the user what to do and every operation answers
// the keychain's text. The session bus is chosen once per process, so this runs in its own.
TEST(SecretsWithoutKeychain, NoticeAndOperationsTellThatNoKeychainAnswers) {
    // In this style the child starts the test program afresh, so it doesn't inherit a bus
    // connection that earlier tests opened.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto without_keychain = [] {
        // Has to come before the first keychain call, since the bus address is read when the
        // connection is made. The last argument replaces an address that is already set.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/talvoria-test-bus", 1);
        unsetenv("DISPLAY");
        auto notice = keychain_notice();
        auto read = get_password("local-api-key");
        auto written = set_password("local-api-key", "secret");
        auto removed = delete_entry("local-api-key");
        const std::string no_store =
            "No default store has been set, so cannot search or create entries";
        bool told = notice && notice->find("gnome-keyring") != std::string::npos &&
                    notice->find("KeePassXC") != std::string::npos;
        // An unreachable keychain must not look like a missing entry, or callers would take a
        // stored secret for one that was never saved.
        bool failed = !read.ok() && read.error().message == no_store &&
                      !is_no_entry(read.error()) && !written.ok() &&
                      written.error().message == no_store && !removed.ok() &&
                      removed.error().message == no_store;
        // EXPECT_EXIT matches its pattern against the child's standard error, so the notice is
        // printed there before exiting.
        std::fprintf(stderr, "notice: %s\n", notice ? notice->c_str() : "(none)");
        // Expectations recorded in the child would not reach the parent, so the outcome travels as
        // the exit code.
        std::exit(told && failed ? 0 : 1);
    };
    EXPECT_EXIT(without_keychain(), ::testing::ExitedWithCode(0), "notice: Talvoria keeps");
}

}  // namespace
}  // namespace talvoria::secrets
