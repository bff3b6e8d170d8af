// decompress_kernel against one plain inflate call of the same ~20 MiB
// payload into the same output memory, both with the host build of zlib.
// The kernel-like ELF mixes code-like, text, zero and random stretches.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstring>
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
        test::reset_decompressor_state();
        boot_params bp{};
        uint64_t entry = decompress_kernel(&bp, w.heap.start(), w.payload.data(), w.payload.size(),
                                           w.output.address());
        benchmark::DoNotOptimize(entry);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(test::kernel_like_file_size));
}

BENCHMARK(plain_inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(whole_decompress_kernel)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
