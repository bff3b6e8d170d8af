// main of the EFI stub's host tests: runs every test on a stack below 4 GiB,
// with the C library's allocations kept in the main (brk) arena of this
// non-PIE binary, so that the addresses the stub passes to the fake 32-bit
// firmware survive the 32-bit call gate's truncation.
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

struct run {
    int argc;
    char **argv;
    int result;
};

void *run_tests(void *argument)
{
    run *r = static_cast<run *>(argument);
    testing::InitGoogleTest(&r->argc, r->argv);
    r->result = RUN_ALL_TESTS();
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 32 << 20); // the largest it takes
    // Below the fake firmware's memory (0xC0000000) and above the binary
    // and its heap (brk, placed up to 1 GiB past the binary).
    constexpr size_t stack_size = 16 << 20;
    void *const stack_base = reinterpret_cast<void *>(0xB0000000);
    void *stack = mmap(stack_base, stack_size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (stack != stack_base) {
        std::perror("mmap of the low test stack");
        return 1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, stack_size);
    run r{argc, argv, 1};
    pthread_t thread;
    if (pthread_create(&thread, &attr, run_tests, &r) != 0) {
        std::perror("pthread_create");
        return 1;
    }
    pthread_join(thread, nullptr);
    return r.result;
}
