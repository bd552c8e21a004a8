#include "platform/guarded.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvoria::platform {
namespace {

using Words = std::vector<std::string>;

// Adds a word, or fails half-way: the word is in, and then the operation throws.
auto add(std::string word, bool fault = false) {
    return [word = std::move(word), fault](Words& words) {
        words.push_back(word);
        if (fault)
            throw std::runtime_error("fault");
        return words.size();
    };
}

Words read(Words& words) {
    return words;
}

TEST(Guarded, ACallUsesTheValueAndAnErrorItAnswersLeavesTheLockUsable) {
    Guarded<Words> answering(Words{"a"}, "busy");
    EXPECT_EQ(answering.with(add("b")).value(), 2u);
    auto refused = answering.with([](Words&) -> Status { return Error("not now"); });
    EXPECT_EQ(refused.error().message, "not now");
    EXPECT_FALSE(answering.poisoned());
    EXPECT_EQ(answering.with(read).value(), (Words{"a", "b"}));

    Guarded<Words, AfterFailure::ReadEmpty> reading(Words{"a"});
    EXPECT_EQ(reading.with(add("b")), 2u);
    EXPECT_EQ(reading.with(read), (Words{"a", "b"}));

    // A lock that goes on after a failure has no empty answer to give, so an operation may
    // answer a type that has none, such as a Result.
    Guarded<Words, AfterFailure::GoOn> going(Words{"a"});
    auto first = going.with([](Words& words) -> Result<std::string> { return words.front(); });
    EXPECT_EQ(first.value(), "a");
}

TEST(Guarded, WhatEachLockDoesAfterAFailureHalfWay) {
    Guarded<Words> answering(Words{"a"}, "busy");
    Guarded<Words, AfterFailure::ReadEmpty> reading;
    Guarded<Words, AfterFailure::GoOn> going;

    // The fault continues outward as the failure of the call in which it happened.
    EXPECT_THROW((void)answering.with(add("x", true)), std::runtime_error);
    EXPECT_THROW((void)reading.with(add("x", true)), std::runtime_error);
    EXPECT_THROW((void)going.with(add("x", true)), std::runtime_error);
    EXPECT_TRUE(answering.poisoned());
    EXPECT_TRUE(reading.poisoned());
    EXPECT_TRUE(going.poisoned());

    // Answer: the sentence, for every later call and for a plain lock; the value is not touched.
    bool ran = false;
    auto refused = answering.with([&](Words&) { ran = true; });
    EXPECT_EQ(refused.error().message, "busy");
    EXPECT_EQ(answering.lock().error().message, "busy");
    // ReadEmpty: an empty answer of the call's own type, and the value is not touched.
    EXPECT_EQ(reading.with(read), Words());
    EXPECT_EQ(reading.with(add("y")), 0u);
    // GoOn: the value as the failed call left it.
    EXPECT_EQ(going.with(add("y")), 2u);
    EXPECT_EQ(going.with(read), (Words{"x", "y"}));
    EXPECT_FALSE(ran);
}

TEST(Guarded, AHeldLockPoisonsOnlyWhenAnExceptionLeavesItsScope) {
    Guarded<Words> guarded(Words{}, "busy");
    {
        auto held = guarded.lock();
        held->value().push_back("kept");
        // A failure handled while the lock is held does not count.
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_FALSE(guarded.poisoned());
    try {
        auto held = guarded.lock();
        throw std::runtime_error("escapes");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(guarded.poisoned());
}

}  // namespace
}  // namespace talvoria::platform
