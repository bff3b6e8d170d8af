// mkimage against `gzip -9` on the same kernel: the wall time, the processor
// time and the peak memory (resident set of the program and of those it
// runs) of each, with mkimage on 1, 4 and all the processors this run may
// use (its CPU affinity, as taskset sets it), and the payload's size
// against gzip's output. The kernel is the test kernel's loaded bytes
// followed by kernel-like filler of code-like, text, zero and random
// stretches (tests/host/payload_builder), in one loadable segment.
//
//   mkimage_benchmark [--size-mib N] [--runs R] [--keep DIR]
//
// --size-mib: the kernel's size (default 204, about 214 MB); --runs: runs of
// each program, the fastest counted (default 1); --keep: work in DIR and
// leave the files there. The figures are reported against the targets, not
// enforced: they depend on the machine and on what else it runs (the
// processor times say how much of a wall time was waiting). It fails only
// when a program fails, when the images on different numbers of processors
// (each run with the same SOURCE_DATE_EPOCH) differ, or when the image's
// payload is not one gzip member of exactly the kernel.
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

#include <zlib.h>

#include "gzip_payload.h"
#include "payload_builder.h"

namespace {

struct measurement {
    bool ok = false;
    double seconds = 0;
    double processor_seconds = 0;   // user and system, of the process and its children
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
    m.processor_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

// The test kernel's loadable bytes, each segment's at its distance from
// 0x1000000, laid over the start of `segment` (the benchmark kernel's one
// loadable segment, linked there too).
bool lay_test_kernel(const std::vector<uint8_t> &elf, uint8_t *segment, uint64_t segment_size)
{
    auto get = [&elf](uint64_t offset, int size) {
        uint64_t value = 0;
        for (int i = size - 1; i >= 0; i--)
            value = value << 8 | elf[offset + i];
        return value;
    };
    if (elf.size() < 64 || memcmp(elf.data(), "\x7f" "ELF\x02\x01", 6) != 0)
        return false;
    uint64_t phoff = get(0x20, 8), phnum = get(0x38, 2);
    if (phoff + phnum * 56 > elf.size())
        return false;
    for (uint64_t i = 0; i < phnum; i++) {
        uint64_t ph = phoff + i * 56;
        if (get(ph, 4) != 1)   // PT_LOAD
            continue;
        uint64_t offset = get(ph + 8, 8), paddr = get(ph + 24, 8), filesz = get(ph + 32, 8);
        if (paddr < 0x1000000 || offset + filesz > elf.size() || paddr - 0x1000000 + filesz > segment_size)
            return false;
        memcpy(segment + (paddr - 0x1000000), elf.data() + offset, filesz);
    }
    return true;
}

// Whether the image's payload is one gzip member whose inflated bytes are
// `kernel`, ending exactly at the payload's end.
bool payload_is_kernel(const std::vector<uint8_t> &image, uint64_t payload_at, uint32_t payload_length,
                       const std::vector<uint8_t> &kernel)
{
    if (payload_at + payload_length > image.size())
        return false;
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return false;
    std::vector<uint8_t> out(kernel.size() + 1);
    z.next_in = const_cast<Bytef *>(image.data() + payload_at);
    z.avail_in = payload_length;
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&z, Z_FINISH);
    bool same = status == Z_STREAM_END && z.avail_in == 0 && z.total_out == kernel.size() &&
                memcmp(out.data(), kernel.data(), kernel.size()) == 0;
    inflateEnd(&z);
    return same;
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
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

void print_targets(unsigned all, bool time_met, bool memory_met, double size_ratio)
{
    if (all >= 4)
        printf("target wall time <= 0.35 x gzip -9 on 4 or more processors: %s\n", verdict(time_met));
    else
        printf("target wall time <= 0.35 x gzip -9 on 4 or more processors: not measured (%u available)\n",
               all);
    printf("target peak memory <= 1.5 x the kernel: %s\n", verdict(memory_met));
    printf("target payload <= 1.005 x gzip -9's: %s\n", verdict(size_ratio <= 1.005));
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
        std::vector<uint8_t> elf =
            test::build_elf({{1, 0x200000, 0x1000000, kernel_size - 0x200000, kernel_size - 0x200000}},
                            kernel_size, test::content::mixed);
        if (!lay_test_kernel(read_all(TEST_KERNEL), elf.data() + 0x200000, kernel_size - 0x200000))
            return fail("cannot lay out the test kernel " TEST_KERNEL);
        FILE *f = fopen(kernel.c_str(), "wb");
        bool written = f && fwrite(elf.data(), 1, elf.size(), f) == elf.size();
        if (!f || fclose(f) != 0 || !written)
            return fail("cannot write " + kernel);
    }
    // A program's peak resident set starts from this one's at the fork:
    // nothing large is held here while one runs.

    unsigned all = mkimage::processors_available();
    printf("kernel: %llu bytes (%.1f MB): the test kernel and kernel-like filler\n",
           (unsigned long long)kernel_size, kernel_size / 1e6);
    printf("processors available: %u; fastest of %d run%s each\n\n", all, runs, runs == 1 ? "" : "s");
    printf("%-22s %9s %9s %9s %10s %13s %13s\n", "program", "wall s", "x gzip", "cpu s", "peak MB",
           "x kernel", "output bytes");

    const std::string gzipped = dir + "/kernel.gz";
    measurement gzip = fastest({GZIP_PROGRAM, "-9", "-n", "-c", kernel}, 1, gzipped, runs);
    if (!gzip.ok)
        return fail("gzip -9 failed");
    uint64_t gzip_size = file_size(gzipped);
    printf("%-22s %9.2f %9s %9.2f %10.1f %13.2f %13llu\n", "gzip -9, 1 processor", gzip.seconds, "1.00",
           gzip.processor_seconds, gzip.peak_bytes / 1e6, double(gzip.peak_bytes) / kernel_size,
           (unsigned long long)gzip_size);

    std::vector<unsigned> counts = {1};
    if (all > 4)
        counts.push_back(4);
    if (all > 1)
        counts.push_back(all);
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    std::string first_image;
    uint32_t payload = 0;
    bool time_met = true, memory_met = true;
    for (unsigned n : counts) {
        const std::string image = dir + "/image-" + std::to_string(n) + ".img";
        measurement m = fastest({MKIMAGE_TOOL, kernel, image}, n, "", runs);
        if (!m.ok)
            return fail("mkimage failed on " + std::to_string(n) + " processors");
        if (first_image.empty()) {
            // The payload's place: from the protected-mode part, which
            // follows the boot sector and the setup's sectors.
            first_image = image;
            std::vector<uint8_t> bytes = read_all(image);
            if (bytes.size() < 0x250)
                return fail("no image from mkimage");
            uint64_t protected_mode = (uint64_t(bytes[0x1F1] == 0 ? 4 : bytes[0x1F1]) + 1) * 512;
            payload = le32(bytes, 0x24C);
            if (!payload_is_kernel(bytes, protected_mode + le32(bytes, 0x248), payload, read_all(kernel)))
                return fail("the image's payload is not one gzip member of the kernel");
        } else {
            if (read_all(image) != read_all(first_image))
                return fail("the image on " + std::to_string(n) + " processors differs from that on " +
                            std::to_string(counts.front()));
            unlink(image.c_str());
        }
        double time_ratio = m.seconds / gzip.seconds;
        double memory_ratio = double(m.peak_bytes) / kernel_size;
        std::string name = "mkimage, " + std::to_string(n) + " processor" + (n == 1 ? "" : "s");
        printf("%-22s %9.2f %9.2f %9.2f %10.1f %13.2f %13u\n", name.c_str(), m.seconds, time_ratio,
               m.processor_seconds, m.peak_bytes / 1e6, memory_ratio, payload);
        if (n >= 4)
            time_met = time_met && time_ratio <= 0.35;
        memory_met = memory_met && memory_ratio <= 1.5;
    }
    double size_ratio = double(payload) / double(gzip_size);
    printf("\npayload: one gzip member of the kernel, %.4f x gzip -9's output\n", size_ratio);
    printf("same image on every number of processors, SOURCE_DATE_EPOCH fixed: yes\n");
    // Fixed costs (the link, the tool's own memory) outweigh a small kernel:
    // the targets speak of kernels the size engineers wrap.
    if (size_mib < 64) {
        printf("targets not judged: a kernel of %llu MiB is too small for them (64 MiB or more)\n",
               static_cast<unsigned long long>(size_mib));
    } else {
        print_targets(all, time_met, memory_met, size_ratio);
    }

    if (keep.empty()) {
        unlink(first_image.c_str());
        unlink(kernel.c_str());
        unlink(gzipped.c_str());
        rmdir(dir.c_str());
    }
    return 0;
}
