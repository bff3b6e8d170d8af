// mkimage against `gzip -9` on the same kernel: the wall time and the peak
// memory (resident set of the program and of those it runs) of each, with
// mkimage on 1, 4 and all the processors this run may use, and the
// payload's size against gzip's output. The kernel is a kernel-like ELF of
// code-like, text, zero and random stretches (tests/host/payload_builder).
//
//   mkimage_benchmark [--size-mib N] [--runs R] [--keep DIR]
//
// --size-mib: the kernel's size (default 204, about 214 MB); --runs: runs of
// each program, the fastest counted (default 1); --keep: work in DIR and
// leave the files there. The figures are reported against the targets, not
// enforced: they depend on the machine. It fails only when a program fails
// or the images on different numbers of processors differ.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "payload_builder.h"

namespace {

struct measurement {
    bool ok = false;
    double seconds = 0;
    uint64_t peak_bytes = 0;   // the largest resident set among the process and its children
};

// Runs `argv` on the first `processors` of the processors this program may
// use (all with 0), its standard output into `output` (or /dev/null), and
// measures it.
measurement run(const std::vector<std::string> &argv, unsigned processors, const std::string &output)
{
    measurement m;
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0)
        return m;
    if (pid == 0) {
        if (processors != 0) {
            cpu_set_t all, some;
            CPU_ZERO(&some);
            sched_getaffinity(0, sizeof all, &all);
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < int(processors); cpu++)
                if (CPU_ISSET(cpu, &all)) {
                    CPU_SET(cpu, &some);
                    taken++;
                }
            if (sched_setaffinity(0, sizeof some, &some) != 0)
                _exit(126);
        }
        int fd = open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(126);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status;
    rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        return m;
    clock_gettime(CLOCK_MONOTONIC, &end);
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    m.seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    m.peak_bytes = uint64_t(usage.ru_maxrss) * 1024;   // kilobytes on Linux
    return m;
}

measurement fastest(const std::vector<std::string> &argv, unsigned processors, const std::string &output,
                    int runs)
{
    measurement best;
    for (int i = 0; i < runs; i++) {
        measurement m = run(argv, processors, output);
        if (!m.ok)
            return m;
        if (!best.ok || m.seconds < best.seconds)
            best = m;
    }
    return best;
}

std::vector<uint8_t> read_all(const std::string &path)
{
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    uint8_t buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

unsigned processors_available()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 1;
}

const char *verdict(bool met)
{
    return met ? "met" : "NOT met";
}

int fail(const std::string &why)
{
    fprintf(stderr, "mkimage_benchmark: %s\n", why.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t size_mib = 204;
    int runs = 1;
    std::string keep;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--size-mib" && i + 1 < argc)
            size_mib = strtoull(argv[++i], nullptr, 0);
        else if (a == "--runs" && i + 1 < argc)
            runs = atoi(argv[++i]);
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else
            return fail("usage: mkimage_benchmark [--size-mib N] [--runs R] [--keep DIR]");
    }
    // The kernel's first segment starts 2 MiB into the file, as the kernel proper's does.
    if (size_mib < 3 || size_mib > 4000 || runs < 1)
        return fail("--size-mib must be 3 to 4000, --runs at least 1");

    std::string dir = keep;
    if (dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkimage-benchmark.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return fail("cannot make a work directory");
        dir = pattern;
    } else if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail("cannot make " + dir);
    }
    const std::string kernel = dir + "/kernel.elf";
    uint64_t kernel_size = size_mib << 20;
    {
        test::bytes elf = test::build_elf({{1, 0x200000, 0x1000000, kernel_size - 0x200000, kernel_size - 0x200000}},
                                          kernel_size, test::content::mixed);
        FILE *f = fopen(kernel.c_str(), "wb");
        bool written = f && fwrite(elf.data(), 1, elf.size(), f) == elf.size();
        if (!f || fclose(f) != 0 || !written)
            return fail("cannot write " + kernel);
    }

    printf("kernel: %llu bytes (%.1f MB), kernel-like ELF\n", (unsigned long long)kernel_size, kernel_size / 1e6);
    const std::string gzipped = dir + "/kernel.gz";
    measurement gzip = fastest({GZIP_PROGRAM, "-9", "-n", "-c", kernel}, 1, gzipped, runs);
    if (!gzip.ok)
        return fail("gzip -9 failed");
    uint64_t gzip_size = file_size(gzipped);
    printf("gzip -9:                  %7.2f s, peak %7.1f MB, output %llu bytes (%.2f %% of the kernel)\n",
           gzip.seconds, gzip.peak_bytes / 1e6, (unsigned long long)gzip_size, 100.0 * gzip_size / kernel_size);

    unsigned all = processors_available();
    std::vector<unsigned> counts = {1};
    if (all > 4)
        counts.push_back(4);
    if (all > 1)
        counts.push_back(all);
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    std::vector<uint8_t> first_image;
    bool time_met = true, memory_met = true, size_met = true;
    for (unsigned n : counts) {
        const std::string image = dir + "/image-" + std::to_string(n) + ".img";
        measurement m = fastest({MKIMAGE_TOOL, kernel, image}, n, "", runs);
        if (!m.ok)
            return fail("mkimage failed on " + std::to_string(n) + " processors");
        std::vector<uint8_t> bytes = read_all(image);
        if (bytes.size() < 0x250)
            return fail("no image from mkimage");
        if (first_image.empty())
            first_image = bytes;
        else if (bytes != first_image)
            return fail("the image on " + std::to_string(n) + " processors differs from that on 1");
        if (keep.empty() || n != counts.front())
            unlink(image.c_str());
        uint32_t payload = uint32_t(bytes[0x24C]) | uint32_t(bytes[0x24D]) << 8 |
                           uint32_t(bytes[0x24E]) << 16 | uint32_t(bytes[0x24F]) << 24;
        double time_ratio = m.seconds / gzip.seconds;
        double memory_ratio = double(m.peak_bytes) / kernel_size;
        double size_change = 100.0 * (double(payload) - double(gzip_size)) / gzip_size;
        printf("mkimage on %2u processor%s: %7.2f s (%.2f x gzip -9), peak %7.1f MB (%.2f x the kernel), "
               "payload %u bytes (%+.2f %% against gzip -9)\n",
               n, n == 1 ? " " : "s", m.seconds, time_ratio, m.peak_bytes / 1e6, memory_ratio, payload,
               size_change);
        if (n >= 4)
            time_met = time_met && time_ratio <= 0.35;
        memory_met = memory_met && memory_ratio <= 1.5;
        size_met = size_met && size_change <= 0.5;
    }
    printf("same image on every number of processors: yes\n");
    if (all >= 4)
        printf("target time <= 0.35 x gzip -9 on 4 or more processors: %s\n", verdict(time_met));
    else
        printf("target time <= 0.35 x gzip -9 on 4 or more processors: not measured (%u available)\n", all);
    printf("target peak memory <= 1.5 x the kernel: %s\n", verdict(memory_met));
    printf("target payload <= gzip -9's + 0.5 %%: %s\n", verdict(size_met));

    if (keep.empty()) {
        unlink(kernel.c_str());
        unlink(gzipped.c_str());
        rmdir(dir.c_str());
    }
    return 0;
}
