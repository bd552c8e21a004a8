#pragma once

// The place where a web context keeps what it stores of the sites it shows.

#include <webkit2/webkit2.h>

#include <filesystem>

#include "platform/result.hpp"

namespace talvoria::shell {

// A website data manager that keeps its data and cookies in `data_folder` (made first when
// missing) and its cache in `cache_folder`. Cookies are kept on disk explicitly, so that a sign-in
// outlives the run. The caller owns the reference.
Result<WebKitWebsiteDataManager*> website_data_in(const std::filesystem::path& data_folder,
                                                  const std::filesystem::path& cache_folder);

}  // namespace talvoria::shell
