#include "app/app.hpp"
#include "platform/file_modes.hpp"
#include "platform/memory.hpp"

int main(int argc, char** argv) {
    // Before the program starts its first thread: the mask belongs to the whole process, and
    // everything the application writes for itself is its user's alone.
    talvoria::platform::keep_users_file_mode_mask();
    talvoria::platform::limit_allocator_arenas();
    talvoria::platform::set_web_process_allocator_settings();
    return talvoria::run(argc, argv);
}
