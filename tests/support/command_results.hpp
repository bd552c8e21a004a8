#pragma once

// Reading a command function's Result in tests, in the JSON form the page receives.

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace talvoria::testing {

// The command's value in the JSON form the page receives (null for a command that answers
// nothing), so that the checks also hold the shapes the page relies on.
template <typename T>
talvoria::platform::Json expect_json(Result<T> result) {
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    if constexpr (std::is_void_v<T>) {
        return talvoria::platform::Json(nullptr);
    } else {
        return talvoria::platform::Json(std::move(result).value());
    }
}

template <typename T>
std::string expect_error(Result<T> result) {
    if (result.ok())
        throw std::runtime_error("expected an error, got " + expect_json(std::move(result)).dump());
    return std::move(result).error().message;
}

}  // namespace talvoria::testing
