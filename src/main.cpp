#include "app/app.hpp"
#include "platform/memory.hpp"

int main(int argc, char** argv) {
    // Before the program starts its first thread.
    talvoria::platform::limit_allocator_arenas();
    return talvoria::run(argc, argv);
}
