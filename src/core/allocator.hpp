#pragma once
// The C allocator as a long-running service with many threads needs it.
//
// glibc gives threads arenas of their own (up to eight per core) and, after a large block is
// freed, raises the size from which blocks come straight from the system; memory freed inside
// an arena, or below that size, stays with the process. A gateway polling 20 meters grew by
// tens of MB that way while clients read histories, and kept what one large reply had used.

namespace orva {

// Two arenas, and blocks from 256 KiB on taken from and given back to the system at once.
// A program that links it (the service's start does) has it applied while it loads, before any
// object of its own is made; later calls set the same again. False when the allocator refused a setting (or is
// not glibc's: then it does nothing).
bool boundAllocator();

// Gives the free pages inside the heap back to the system: after a burst of blocks below the
// threshold (the chunks of many answers) has been freed, they lie between blocks still in use,
// where trimming the top cannot reach them.
void returnFreeMemory();

}  // namespace orva
