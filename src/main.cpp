#include "app/app.hpp"

int main(int argc, char** argv) {
    return talvoria::run(argc, argv);
}
