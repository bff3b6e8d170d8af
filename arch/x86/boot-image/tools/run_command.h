// Running the build's tools (the linker) and waiting for them.
#pragma once

#include <string>
#include <vector>

namespace mkimage {

// Runs `command` (argv[0] looked up in PATH) and waits for it. True when it
// exited with status 0; otherwise `error` says why.
bool run_command(const std::vector<std::string> &command, std::string *error);

} // namespace mkimage
