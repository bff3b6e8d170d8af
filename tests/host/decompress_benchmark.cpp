// decompress_kernel against one plain inflate call of the same ~20 MiB
// payload into the same output memory, both with the host build of zlib.
// The kernel-like ELF mixes code-like, text, zero and random stretches.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <stdexcept>

#include "decompressor/decompress_kernel.h"
#include "payload_builder.h"
#include "test_support.h"

namespace {

struct workload {
    test::bytes payload;
    test::low_memory output{0x1600000};
    test::guarded_heap heap;

    workload()
    {
        test::bytes elf = test::build_elf(test::kernel_like_segments(), test::kernel_like_file_size,
                                          test::content::mixed);
        payload = test::gzip(elf, {.level = 9});
        if (!output.ok())
            throw std::runtime_error("no low memory for the output");
        std::memset(output.data(), 0, output.size());   // fault the pages in once
    }
};

workload &shared_workload()
{
    static workload w;
    return w;
}

void plain_inflate(benchmark::State &state)
{
    workload &w = shared_workload();
    for (auto _ : state) {
        z_stream s{};
        inflateInit2(&s, -MAX_WBITS);
        s.next_in = w.payload.data() + 10;
        s.avail_in = static_cast<uInt>(w.payload.size() - 10);
        s.next_out = w.output.data();
        s.avail_out = 0xFFFFFFFF;
        if (inflate(&s, Z_NO_FLUSH) != Z_STREAM_END)
            state.SkipWithError("inflate did not reach the end of the stream");
        inflateEnd(&s);
        benchmark::DoNotOptimize(w.output.data()[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(test::kernel_like_file_size));
}

void whole_decompress_kernel(benchmark::State &state)
{
    workload &w = shared_workload();
    for (auto _ : state) {
        state.PauseTiming();
        test::reset_decompressor_state();   // as the head clears the BSS
        state.ResumeTiming();
        boot_params bp{};
        uint64_t entry = decompress_kernel(&bp, w.heap.start(), w.payload.data(), w.payload.size(),
                                           w.output.address());
        benchmark::DoNotOptimize(entry);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(test::kernel_like_file_size));
    state.counters["payload_bytes"] = double(w.payload.size());
}

double fastest(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}

// Compare with repetitions and random interleaving, e.g.
//   decompress_benchmark --benchmark_repetitions=20 --benchmark_enable_random_interleaving=true
// and the ratio plain_inflate / whole_decompress_kernel of the min or median.
BENCHMARK(plain_inflate)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(whole_decompress_kernel)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

} // namespace

BENCHMARK_MAIN();
