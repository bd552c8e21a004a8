#pragma once

// A cloud connection as the user would have saved it, named after its kind.

#include <string>
#include <utility>

#include "cloud/connections.hpp"

namespace talvoria::testing {

inline cloud::Connection saved_connection(cloud::Kind kind, std::string id,
                                          cloud::Settings settings = {}) {
    return cloud::Connection{std::move(id), kind, "My " + std::string(cloud::kind_name(kind)),
                             std::move(settings)};
}

}  // namespace talvoria::testing
