#pragma once

// What the program keeps of the memory it used only while starting. Start-up builds and frees far
// more than an idle window needs, and the C library's allocator keeps the freed heap pages until
// something asks for them back.

#include <optional>
#include <string>
#include <string_view>

namespace talvoria::platform {

// Caps the C library's allocator at one arena per processor this program may run on. Without a
// cap every thread that allocates may get an arena of its own (up to eight per core), and each
// keeps the pages freed in it; threads beyond the processors' number cannot allocate at the same
// moment anyway. Call it before the program starts its first thread.
void limit_allocator_arenas();

// Gives back the allocator's free pages that start-up left behind; answers whether there were
// any. Blocks for a few milliseconds.
bool release_start_up_memory();

// The name of the C library allocator's settings in the environment.
inline constexpr std::string_view k_allocator_settings_variable = "GLIBC_TUNABLES";

// The allocator settings WebKit's processes start with, given the user's own (`user`, none when
// the variable is unset): the user's, with free heap kept at its top up to a megabyte unless the
// user set that. A web process grows its heap by a few hundred kilobytes to paint a frame and by
// default gives them back right after, and each give-back stops every processor that runs one of
// its threads; a window typing or streaming does that many times a second.
std::string web_process_allocator_settings(std::optional<std::string_view> user);

// Puts those settings in this program's environment, which WebKit's processes inherit as they
// start; the allocator of this process has read its own already. Call it before the program
// starts its first thread.
void set_web_process_allocator_settings();

// The allocator settings our own programs and the desktop's applications start with: the user's
// as they were (none when the user gave none) while the environment holds those that
// `set_web_process_allocator_settings` put there, else the environment's own.
std::optional<std::string> user_allocator_settings();

// Puts the user's allocator settings back in this program's environment, for a program that
// replaces this one.
void put_back_user_allocator_settings();

}  // namespace talvoria::platform
