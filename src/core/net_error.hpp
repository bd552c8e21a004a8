#pragma once

// Helpers shared by everything that fetches from the web.

#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace talvoria::web {

// The user's sentence for a request that failed before an answer arrived: `prefix` says what
// could not be done ("Couldn't reach the server"), the rest says why and what to do about it.
std::string net_error(std::string_view prefix, const platform::http::Failure& failure);

}  // namespace talvoria::web
