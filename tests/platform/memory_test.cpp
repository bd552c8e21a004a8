#include "platform/memory.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvoria::platform {
namespace {

// Tables the loader fills in at start (pointers into the program's strings and code), which live
// in mappings made read-only after that: pages of them exist only in this process.
const char* const k_words[] = {"first", "second", "third"};

int doubled(int value) {
    return value * 2;
}
int squared(int value) {
    return value * value;
}
int (*const k_steps[])(int) = {doubled, squared};

struct Shape {
    virtual ~Shape() = default;
    virtual int corners() const = 0;
};
struct Triangle : Shape {
    int corners() const override { return 3; }
};

// Written while the program runs.
int g_counter = 1;

std::string everything_read() {
    std::string text;
    for (const char* word : k_words)
        text += word;
    for (auto step : k_steps)
        text += std::to_string(step(5));
    std::unique_ptr<Shape> shape = std::make_unique<Triangle>();
    text += std::to_string(shape->corners());
    text += std::to_string(std::strlen(k_words[1]));
    text += std::to_string(g_counter);
    return text;
}

TEST(StartUpMemory, GivingBackStartUpPagesKeepsWhatTheProgramReadsAndWrote) {
    g_counter = 41;
    const std::string before = everything_read();
    ASSERT_EQ(before, "firstsecondthird10253641");

    auto first = release_start_up_memory();
    EXPECT_GT(first.program_bytes, 0u) << "the running code is resident";
    EXPECT_EQ(everything_read(), before);

    // Other threads run the program's code and write its data through the release as well.
    std::vector<std::thread> threads;
    for (int index = 0; index < 4; ++index)
        threads.emplace_back([] { EXPECT_EQ(everything_read(), "firstsecondthird10253641"); });
    for (auto& thread : threads)
        thread.join();
    g_counter = 42;
    EXPECT_EQ(everything_read(), "firstsecondthird10253642");

    // Only what ran since the first release is resident again.
    auto second = release_start_up_memory();
    EXPECT_LT(second.program_bytes, first.program_bytes);
    EXPECT_EQ(everything_read(), "firstsecondthird10253642");
}

}  // namespace
}  // namespace talvoria::platform
