#pragma once

// Makes every write of this process past a size fail with EFBIG for one scope of a test, as a full
// disk would fail it, and puts the old limit back. The limit is the whole process's (processes
// started meanwhile inherit it), so a test keeps the scope to the write it means to fail.

#include <signal.h>
#include <sys/resource.h>

namespace talvoria::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_before);
        // Past the limit the system sends SIGXFSZ, which would end the test run.
        m_handler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = m_before;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_before);
        ::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_before{};
    sighandler_t m_handler = SIG_DFL;
};

}  // namespace talvoria::testing
