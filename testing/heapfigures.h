#pragma once

// What glibc's allocator holds, from mallinfo2 and malloc_info: the bytes handed out and not
// freed (the heap in use, the threads' caches of freed blocks among them), the bytes it has from
// the system (its arenas and its mmapped blocks), and its arenas. RSS well over the heap in use
// is the allocator's, not the program's.
namespace orvane::test {

struct HeapFigures {
    long inUseKiB = 0;
    long fromSystemKiB = 0;
    int arenas = 0;
};
HeapFigures heapFigures();

} // namespace orvane::test
