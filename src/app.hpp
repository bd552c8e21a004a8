#pragma once

namespace talvoria {

// Starts the application and runs its event loop until exit; answers the process exit code.
int run(int argc, char** argv);

}  // namespace talvoria
