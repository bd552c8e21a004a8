#include "app/app.hpp"
#include "platform/memory.hpp"

int main(int argc, char** argv) {
    // Before the program starts its first thread.
    talvoria::platform::limit_allocator_arenas();
    talvoria::platform::set_web_process_allocator_settings();
    return talvoria::run(argc, argv);
}
