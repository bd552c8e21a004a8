#pragma once

// The account service's stand-in for the whole test program. Loading the program points
// TALVORIA_ACCOUNT_URL at it before any test runs, so no test can reach the real service and the
// variable, read once, always names this server.

#include <string>
#include <vector>

#include "support/loopback_http.hpp"

namespace talvoria::testing {

class AccountStandIn {
public:
    static AccountStandIn& instance();

    // How the stand-in answers from now on; the default answers 404 to everything.
    void answer_with(LoopbackServer::Handler handler);
    // "http://127.0.0.1:PORT".
    std::string origin() const { return m_server.origin(); }

private:
    AccountStandIn();

    std::mutex m_mutex;
    LoopbackServer::Handler m_handler;
    LoopbackServer m_server;
};

}  // namespace talvoria::testing
