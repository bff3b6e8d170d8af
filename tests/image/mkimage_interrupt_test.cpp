// An interrupted mkimage leaves nothing behind: SIGINT, SIGTERM or SIGHUP
// while the decompressor is linked or while an output is written removes
// the scratch directory in TMPDIR and the temporary file beside IMAGE,
// kills the tool it was running, keeps whatever stood at IMAGE, and ends
// the run by that signal. The run is held at the step (fixtures/hold_step.cpp)
// and signalled once it is there, so no timing decides the outcome.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image_test_support.h"

using namespace image_test;

namespace {

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void pause_briefly()
{
    struct timespec t = {0, 10 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
bool process_ended(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return true;
    char text[512] = {};
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    const char *after_name = strrchr(text, ')');
    return n == 0 || after_name == nullptr || after_name[2] == 'Z' || after_name[2] == 'X';
}

// Waits (bounded, never on a fixed delay) until `done` holds.
template <typename condition>
bool eventually(condition done, int seconds = 120)
{
    for (int i = 0; i < seconds * 100; i++) {
        if (done())
            return true;
        pause_briefly();
    }
    return done();
}

// Waits for `pid` to end, for at most `seconds`; past that it is killed and
// the wait counts as failed.
bool ended_within(pid_t pid, int *status, int seconds = 60)
{
    bool ended = eventually([&] { return waitpid(pid, status, WNOHANG) == pid; }, seconds);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, status, 0);
    }
    return ended;
}

// Starts `argv` with `environment` added to ours; the process's own ID is
// given as MKIMAGE_HOLD_PID, for the hold to know it.
pid_t start(const std::vector<std::string> &argv, const std::vector<std::string> &environment)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    for (const std::string &e : environment)
        putenv(strdup(e.c_str()));
    setenv("MKIMAGE_HOLD_PID", std::to_string(getpid()).c_str(), 1);
    // Quiet: the test reads files, not the output.
    freopen("/dev/null", "w", stdout);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(strdup(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// The two process IDs in the hold's ready file.
bool read_ready(const std::string &path, long *held, long *child)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    bool ok = fscanf(f, "%ld %ld", held, child) == 2;
    fclose(f);
    return ok;
}

// Waits until `pid` has written its ready file; a run that never gets there
// is killed.
bool became_ready(pid_t pid, const std::string &ready, long *held, long *child)
{
    bool there = eventually([&] { return read_ready(ready, held, child); });
    if (!there)
        kill(pid, SIGKILL);
    return there;
}

struct interrupt_case {
    const char *name;
    int signal_number;
    const char *hold;   // MKIMAGE_HOLD
};

const interrupt_case interrupt_cases[] = {
    {"SIGINT during the link", SIGINT, "spawn:1"},
    {"SIGTERM during the link", SIGTERM, "spawn:1"},
    {"SIGHUP during the link", SIGHUP, "spawn:1"},
    {"SIGINT during the write", SIGINT, "write"},
    {"SIGTERM during the write", SIGTERM, "write"},
};

} // namespace

TEST(MkimageInterrupted, RemovesItsFilesKillsItsToolAndKeepsTheImage)
{
    for (const interrupt_case &c : interrupt_cases) {
        SCOPED_TRACE(c.name);
        std::string dir = scratch_directory("interrupt");
        std::string tmp = dir + "/tmp", out = dir + "/out", ready = dir + "/ready";
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        const std::vector<uint8_t> stale = {1, 2, 3};
        write_file(out + "/out.img", stale);

        std::vector<std::string> environment = fixed_version_environment();
        environment.insert(environment.end(),
                           {"TMPDIR=" + tmp, std::string("LD_PRELOAD=") + HOLD_STEP,
                            std::string("MKIMAGE_HOLD=") + c.hold, "MKIMAGE_HOLD_READY=" + ready});
        pid_t run = start({MKIMAGE_TOOL, "--decompressor-elf", out + "/decompressor.elf",
                           FIXTURE_KERNEL, out + "/out.img"},
                          environment);
        ASSERT_GT(run, 0);
        long held = 0, child = 0;
        ASSERT_TRUE(became_ready(run, ready, &held, &child)) << "the run never reached the step";
        ASSERT_EQ(held, run);

        // What an interrupt there would leave.
        std::vector<std::string> scratch = names_in(tmp);
        ASSERT_EQ(scratch.size(), 1u);
        EXPECT_EQ(scratch[0].rfind("mkimage.", 0), 0u);
        if (std::string(c.hold) == "write") {
            std::vector<std::string> beside = names_in(out);
            ASSERT_EQ(beside.size(), 2u);
            EXPECT_EQ(beside[0].rfind(".mkimage-", 0), 0u) << "the image's temporary file";
            EXPECT_EQ(beside[1], "out.img");
        } else {
            EXPECT_FALSE(names_in(tmp + "/" + scratch[0]).empty()) << "the payload's files";
            EXPECT_GT(child, 0);
        }

        ASSERT_EQ(kill(run, c.signal_number), 0);
        int status = 0;
        ASSERT_TRUE(ended_within(run, &status)) << "the run went on after its signal";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
            << "ended by its signal, status 0x" << std::hex << status;
        EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << "the scratch directory is gone";
        EXPECT_EQ(names_in(out), std::vector<std::string>{"out.img"}) << "no temporary file beside IMAGE";
        EXPECT_EQ(read_file(out + "/out.img"), stale) << "IMAGE as it stood";
        if (child > 0) {
            bool ended = eventually([&] { return process_ended(child); }, 10);
            if (!ended)
                kill(child, SIGKILL);
            EXPECT_TRUE(ended) << "the tool it ran outlived it";
        }
    }
}

// The mkimage script configures and builds the program when it is missing:
// a signal that ends the script ends that build with it, here a stand-in
// cmake that would run on with a child of its own.
TEST(MkimageInterrupted, TheScriptEndsTheBuildItStarted)
{
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        std::string dir = scratch_directory("script-interrupt");
        std::string bin = dir + "/bin", build = dir + "/build", ready = dir + "/ready";
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(build.c_str(), 0700), 0);
        write_file(build + "/CMakeCache.txt", {});
        std::string cmake = "#!/bin/sh\n"
                            "sleep 1000 &\n"
                            "echo \"$$ $!\" > '" + ready + ".part' && mv '" + ready + ".part' '" + ready + "'\n"
                            "wait\n";
        write_file(bin + "/cmake", std::vector<uint8_t>(cmake.begin(), cmake.end()));
        ASSERT_EQ(chmod((bin + "/cmake").c_str(), 0755), 0);

        pid_t script = start({"/bin/bash", MKIMAGE, "kernel.elf", "out.img"},
                             {"PATH=" + bin + ":" + getenv("PATH"), "OVREN_BUILD_DIR=" + build});
        ASSERT_GT(script, 0);
        long fake_cmake = 0, its_child = 0;
        ASSERT_TRUE(became_ready(script, ready, &fake_cmake, &its_child))
            << "the script never started its build";

        ASSERT_EQ(kill(script, signal_number), 0);
        int status = 0;
        bool script_ended = ended_within(script, &status, 20);
        if (!script_ended) {
            kill(fake_cmake, SIGKILL);
            kill(its_child, SIGKILL);
        }
        ASSERT_TRUE(script_ended) << "the script went on after its signal";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
            << "ended by its signal, status 0x" << std::hex << status;
        for (long pid : {fake_cmake, its_child}) {
            bool ended = eventually([&] { return process_ended(pid); }, 10);
            if (!ended)
                kill(pid, SIGKILL);
            EXPECT_TRUE(ended) << "process " << pid << " of the build outlived the script";
        }
    }
}
