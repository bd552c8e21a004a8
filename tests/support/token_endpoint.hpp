#pragma once

// A server's OAuth token endpoint for the connector tests, on 127.0.0.1: it records every request
// (the form is its body) and answers each one with the raw reply the test gave last.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_http.hpp"

namespace talvoria::testing {

class TokenEndpoint {
public:
    TokenEndpoint()
        : m_server([this](ServerConnection& connection) {
              auto request = connection.read_request();
              if (!request)
                  return;
              std::string reply;
              {
                  std::lock_guard lock(m_mutex);
                  m_requests.push_back(*request);
                  reply = m_reply;
              }
              connection.write(reply);
          }) {}

    // "http://127.0.0.1:PORT/token".
    std::string url() const { return m_server.url("/token"); }

    // Answers every request from now on with `reply`, written as it is.
    void answer_raw(std::string reply) {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
    }
    // Answers with `status` and a JSON body.
    void answer(int status, std::string body) {
        answer_raw(http_reply(status, body, {{"Content-Type", "application/json"}}));
    }

    std::vector<ReceivedRequest> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<ReceivedRequest> m_requests;
    std::string m_reply = http_reply(500);
    LoopbackServer m_server;
};

}  // namespace talvoria::testing
