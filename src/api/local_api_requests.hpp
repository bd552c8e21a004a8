#pragma once

// The local API's requests: the checks of each, the route table, the hand-off to the page with
// its answer lines, and forwarding to an engine server.

#include <memory>

#include "api/local_api_connection.hpp"
#include "api/local_api_server.hpp"
#include "platform/task.hpp"

namespace talvoria::local_api::detail {

// One request from the checks to the last byte of its answer. Answers whether the connection may
// carry another request.
platform::Task<bool> handle_request(ApiServer& server, std::shared_ptr<Connection> connection,
                                    RequestParser& parser);

}  // namespace talvoria::local_api::detail
