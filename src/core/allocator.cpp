#include "core/allocator.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orva {

bool boundAllocator() {
#if defined(__GLIBC__)
    constexpr int kArenas = 2;
    constexpr int kLargeBlock = 256 * 1024;
    // Setting the two thresholds also stops glibc from raising them as large blocks come and go.
    bool ok = mallopt(M_ARENA_MAX, kArenas) == 1;
    ok = mallopt(M_MMAP_THRESHOLD, kLargeBlock) == 1 && ok;
    ok = mallopt(M_TRIM_THRESHOLD, kLargeBlock) == 1 && ok;
    return ok;
#else
    return true;
#endif
}

#if defined(__GLIBC__)
namespace {
// glibc fixes its arena limit when a second thread first allocates, and objects made while the
// program loads may already start threads: the settings go in before any of them is made.
__attribute__((constructor(101))) void boundAllocatorAtLoad() { boundAllocator(); }
}  // namespace
#endif

}  // namespace orva
