#include "heapfigures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace orvane::test {

HeapFigures heapFigures()
{
    const struct mallinfo2 m = mallinfo2();
    HeapFigures h;
    h.inUseKiB = static_cast<long>((m.uordblks + m.hblkhd) / 1024);
    h.fromSystemKiB = static_cast<long>((m.arena + m.hblkhd) / 1024);
    // mallinfo2 sums the arenas; their number is only in malloc_info's XML, one <heap> each.
    char *text = nullptr;
    std::size_t size = 0;
    if (FILE *out = open_memstream(&text, &size)) {
        malloc_info(0, out);
        std::fclose(out);
        for (const char *at = text; (at = std::strstr(at, "<heap nr=")); ++at)
            ++h.arenas;
        std::free(text);
    }
    return h;
}

} // namespace orvane::test
