#pragma once

// glibc gives each thread that allocates an arena of its own (to spare it the others' lock), up
// to eight a core, and each arena keeps what was freed in it. A program whose threads come and
// go, or a line's three threads and the page's one a connection, then holds many partly used
// arenas: resident memory creeps up although what is in use stays the same. Two arenas serve a
// program where few threads allocate at the same moment. Arenas made before the call are kept,
// so call it before starting threads. Nothing elsewhere.
namespace orvane {

void shareAllocatorArenas();

} // namespace orvane
