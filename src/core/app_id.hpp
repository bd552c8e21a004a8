#pragma once

// The bundle identifier of the running build. It names the keychain service of every secret and
// the per-application folders, and the deep-link scheme derives from it.

#include <string>
#include <string_view>

namespace talvoria {

// The release build's identifier, built into the program.
std::string_view release_app_id();

// The identifier of this build: the release identifier, followed by ".dev" in a development
// build and ".test" in a test build, so that those builds keep their secrets, folders and link
// scheme apart from an installed release.
std::string build_app_id();

// Remembers the running build's identifier. Start-up calls it once, before the shell is built;
// the identifier never changes afterwards, so a later call is refused and answers false.
bool set_app_id(std::string identifier);

// The remembered identifier, or the release identifier while none is remembered yet.
std::string_view app_id();

// The deep-link scheme of the running build: "talvoria", "talvoria-dev" or "talvoria-test".
std::string link_scheme();

// The deep-link scheme that belongs to an identifier.
std::string link_scheme_for(std::string_view identifier);

}  // namespace talvoria
