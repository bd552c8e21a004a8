/*
 * Forks a child that gives up root, runs the work and then stays alive so that what it opened
 * stays held. A pipe carries one byte back: 1 for success, 0 for failure. The constructor waits
 * for that byte, so once it returns the work is done, and the destructor kills and reaps the
 * child.
 */
#include "support/other_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace talvoria::testing {

bool OtherUser::possible() {
    return ::geteuid() == 0;
}

std::string OtherUser::why_not() {
    return "another user of this computer can only be stood in for by a test run as root";
}

OtherUser::OtherUser(const std::function<bool()>& work, const std::function<void()>& after) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe for the other user");
    platform::FileDescriptor reading(ends[0]);
    platform::FileDescriptor writing(ends[1]);
    m_child = ::fork();
    if (m_child < 0)
        throw std::runtime_error("the other user's process could not start");
    if (m_child == 0) {
        reading.close();
        char done = 0;
        // The order matters: after setuid the process is no longer root and could not change its
        // groups or group id.
        if (::setgroups(0, nullptr) == 0 && ::setgid(k_uid) == 0 && ::setuid(k_uid) == 0 &&
            work()) {
            done = 1;
        }
        (void)::write(writing.get(), &done, 1);
        // _exit skips the exit handlers the child inherited from the test process.
        if (done == 0)
            ::_exit(1);
        writing.close();
        if (after)
            after();
        // What the work opened stays open until the test ends this process.
        for (;;)
            ::pause();
    }
    // With the parent's copy closed, a child that dies without writing makes the read return 0
    // instead of waiting forever.
    writing.close();
    char done = 0;
    ssize_t read;
    do {
        read = ::read(reading.get(), &done, 1);
    } while (read < 0 && errno == EINTR);
    if (read != 1 || done != 1) {
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
        m_child = -1;
        throw std::runtime_error("the other user's work failed");
    }
}

OtherUser::~OtherUser() {
    if (m_child <= 0)
        return;
    ::kill(m_child, SIGKILL);
    ::waitpid(m_child, nullptr, 0);
}

}  // namespace talvoria::testing
