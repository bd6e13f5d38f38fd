/*
 * Checks that twelve threads allocating together stay within two glibc arenas once boundAllocator
 * has been called. The arenas are counted in the report of malloc_info, and both the count and the
 * check are left out under the address sanitizer.
 */
#include "core/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace orva {
namespace {

#if !defined(__SANITIZE_ADDRESS__)
// The heaps glibc reports, one "<heap nr=" per arena.
std::size_t arenaCount() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    malloc_info(0, out);
    // Closing the stream brings text and size up to date, so they are read only afterwards; the
    // buffer is then the caller's to free.
    std::fclose(out);
    const std::string info(text, size);
    std::free(text);
    std::size_t count = 0;
    for (auto at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++count;
    return count;
}
#endif

// Many threads allocating at once share the bounded arenas instead of getting one each.
TEST(Allocator, ThreadsShareTwoArenas) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer brings its own allocator";
#else
    // Must come before the threads start, because a limit set later does not remove arenas that
    // already exist.
    EXPECT_TRUE(boundAllocator());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&ready] {
            ++ready;
            while (ready < 12) std::this_thread::yield();
            std::vector<void*> blocks;
            for (int n = 0; n < 2000; ++n) blocks.push_back(std::malloc(64 + n % 512));
            for (void* block : blocks) std::free(block);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(arenaCount(), 2u);
#endif
}

}  // namespace
}  // namespace orva
