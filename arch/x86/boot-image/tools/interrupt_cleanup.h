// What an interrupted run would leave behind is removed: on SIGINT, SIGTERM
// or SIGHUP the tool running at the time (the linker) is killed
// and waited for, every file and directory registered here is removed, and
// the run ends by that signal as if it had none of its own handling.
//
// Registering goes with making (and forgetting with removing or renaming)
// inside one `interrupts_held` span, so that no signal falls between them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace mkimage {

// Installs the handling for those of the three signals that are not
// ignored (a run started under nohup keeps ignoring SIGHUP).
void install_interrupt_cleanup();

// Holds the three signals back for its lifetime; one that comes meanwhile
// is handled when it ends.
class interrupts_held {
public:
    interrupts_held();
    ~interrupts_held();
    interrupts_held(const interrupts_held &) = delete;
    interrupts_held &operator=(const interrupts_held &) = delete;
    // The signal mask from before, for a child process to start with.
    const sigset_t &previous() const { return previous_; }

private:
    sigset_t previous_;
};

// Removes `path` on an interrupt: a file, or with `directory` a directory
// with the files in it. False when the path cannot be held (longer than
// any path the system takes).
bool remove_on_interrupt(const std::string &path, bool directory = false);
void keep_on_interrupt(const std::string &path);

// The child to kill on an interrupt; 0 for none.
void kill_on_interrupt(pid_t child);

// Removes the files in `directory` (not in its subdirectories), using
// only what a signal handler may call.
void remove_directory_files(const char *directory);

} // namespace mkimage
