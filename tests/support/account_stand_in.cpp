#include "support/account_stand_in.hpp"

#include <cstdlib>

namespace talvoria::testing {

AccountStandIn::AccountStandIn()
    : m_handler([](ServerConnection& connection) {
          if (connection.read_request())
              connection.write(http_reply(404));
      }),
      m_server([this](ServerConnection& connection) {
          LoopbackServer::Handler handler;
          {
              std::lock_guard lock(m_mutex);
              handler = m_handler;
          }
          handler(connection);
      }) {
    ::setenv("TALVORIA_ACCOUNT_URL", (m_server.origin() + "/").c_str(), 1);
}

AccountStandIn& AccountStandIn::instance() {
    static AccountStandIn stand_in;
    return stand_in;
}

void AccountStandIn::answer_with(LoopbackServer::Handler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

namespace {

// Starts the stand-in while the program loads, before any test can read the variable.
[[maybe_unused]] const bool k_started = (AccountStandIn::instance(), true);

}  // namespace

}  // namespace talvoria::testing
