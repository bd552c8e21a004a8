#include "app.hpp"

namespace talvoria {

int run(int, char**) { return 0; }

}  // namespace talvoria
