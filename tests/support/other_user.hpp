#pragma once

// Another user of this computer: a child process that takes the user id of "nobody" (65534), runs
// a piece of work as that user (binding a name or a port before the application does), tells the
// test it is done, and then holds what it opened until the test ends it. Only root may change its
// user id: elsewhere `possible()` is false and the test says it was skipped.

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/fs.hpp"

namespace talvoria::testing {

class OtherUser {
public:
    static constexpr uid_t k_uid = 65534;

    // Whether this process may become another user.
    static bool possible();
    // The sentence a test skips with where it is not.
    static std::string why_not();

    // Runs `work` as the other user in a child process; throws when the work failed (answered
    // false) or the child ended before it was done. Then, with the test going on, runs `after`
    // there (serving what the work opened, say).
    explicit OtherUser(const std::function<bool()>& work, const std::function<void()>& after = {});
    ~OtherUser();
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

private:
    pid_t m_child = -1;
};

}  // namespace talvoria::testing
