#pragma once

// Ownership of objects that a C library hands out and frees with a function of its own:
//     Owned<CURL, curl_easy_cleanup> easy(curl_easy_init());
// Each free function makes a type of its own, so handles that the library declares as the same
// type (libcurl's CURL and CURLM are both void) cannot be freed with the wrong function.

#include <memory>

namespace talvoria::platform {

template <auto free_function>
struct Deleter {
    template <typename T>
    void operator()(T* object) const {
        free_function(object);
    }
};

template <typename T, auto free_function>
using Owned = std::unique_ptr<T, Deleter<free_function>>;

}  // namespace talvoria::platform
