#pragma once

// The coroutine type of asynchronous work, kept apart from the runtime so that command modules can
// declare tasks without pulling in the io_context and thread pools.

#include <boost/asio/awaitable.hpp>

namespace talvoria::platform {

template <typename T>
using Task = boost::asio::awaitable<T>;

}  // namespace talvoria::platform
