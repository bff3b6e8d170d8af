#include "run_command.h"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include "interrupt_cleanup.h"

extern char **environ;

namespace mkimage {

bool run_command(const std::vector<std::string> &command, std::string *error)
{
    std::vector<char *> argv;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int status;
    {
        // Started and registered with the signals held, so an interrupt
        // always finds the child; the child starts with the mask from
        // before.
        interrupts_held hold;
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setsigmask(&attributes, &hold.previous());
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        status = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        if (status != 0) {
            *error = "cannot run " + command[0] + ": " + strerror(status);
            return false;
        }
        kill_on_interrupt(pid);
    }
    // Waited for without reaping it, so that until the signals are held
    // again its process ID stays its own for the handler to kill.
    siginfo_t info;
    int waited;
    while ((waited = waitid(P_PID, pid, &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
    }
    {
        interrupts_held hold;
        if (waited == 0)
            waited = waitpid(pid, &status, 0) == pid ? 0 : -1;
        kill_on_interrupt(0);
    }
    if (waited != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = command[0] + " failed";
        return false;
    }
    return true;
}

} // namespace mkimage
