// Apart from allocator.cpp, so that a program that only trims does not take its load-time settings.
#include <cstdlib>  // defines __GLIBC__ on glibc

#include "core/allocator.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orva {

void returnFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace orva
