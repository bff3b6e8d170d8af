#include "interrupt_cleanup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mkimage {

namespace {

// Plain static storage, changed only while the signals are held, so the
// handler always finds it whole.
struct registered_path {
    bool used;
    bool directory;
    char path[PATH_MAX];
};
registered_path registered[8];
pid_t child_to_kill;

const int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t handled_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : handled_signals)
        sigaddset(&set, s);
    return set;
}

void on_interrupt(int signal_number)
{
    // The child first, so that nothing writes into the scratch directory
    // while it is emptied.
    if (child_to_kill > 0) {
        kill(child_to_kill, SIGKILL);
        while (waitpid(child_to_kill, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (registered_path &r : registered) {
        if (!r.used)
            continue;
        if (r.directory) {
            remove_directory_files(r.path);
            rmdir(r.path);
        } else {
            unlink(r.path);
        }
    }
    // Ends the run by the same signal once this handler returns, which
    // unblocks it.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

} // namespace

void install_interrupt_cleanup()
{
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_mask = handled_set();
    for (int s : handled_signals) {
        struct sigaction before;
        if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(s, &action, nullptr);
    }
}

interrupts_held::interrupts_held()
{
    sigset_t set = handled_set();
    sigprocmask(SIG_BLOCK, &set, &previous_);
}

interrupts_held::~interrupts_held()
{
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

bool remove_on_interrupt(const std::string &path, bool directory)
{
    if (path.size() >= PATH_MAX)
        return false;
    interrupts_held hold;
    for (registered_path &r : registered) {
        if (r.used)
            continue;
        memcpy(r.path, path.c_str(), path.size() + 1);
        r.directory = directory;
        r.used = true;
        return true;
    }
    return false;
}

void keep_on_interrupt(const std::string &path)
{
    interrupts_held hold;
    for (registered_path &r : registered)
        if (r.used && path == r.path)
            r.used = false;
}

void kill_on_interrupt(pid_t child)
{
    interrupts_held hold;
    child_to_kill = child;
}

void remove_directory_files(const char *directory)
{
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // getdents64 directly: opendir allocates, which a handler must not.
    // Read again from the start until nothing is left to remove, as a
    // listing need not show every entry while others are removed.
    alignas(8) char buffer[4096];
    for (int pass = 0; pass < 16; pass++) {
        bool removed = false;
        lseek(fd, 0, SEEK_SET);
        long n;
        while ((n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
            for (long at = 0; at < n;) {
                const struct dirent64 *entry = reinterpret_cast<const struct dirent64 *>(buffer + at);
                at += entry->d_reclen;
                const char *name = entry->d_name;
                if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && unlinkat(fd, name, 0) == 0)
                    removed = true;
            }
        }
        if (!removed)
            break;
    }
    close(fd);
}

} // namespace mkimage
