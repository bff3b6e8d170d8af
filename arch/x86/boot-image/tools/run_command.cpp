#include "run_command.h"

#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

extern char **environ;

namespace mkimage {

bool run_command(const std::vector<std::string> &command, std::string *error)
{
    std::vector<char *> argv;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int status = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (status != 0) {
        *error = "cannot run " + command[0] + ": " + strerror(status);
        return false;
    }
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = command[0] + " failed";
        return false;
    }
    return true;
}

} // namespace mkimage
