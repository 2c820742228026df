#pragma once

#include <string>
#include <string_view>

// The parts of orvane-link that need a library a build may lack: each is built when its
// library was found (CMake sets ORVANE_HAVE_<PART>); without it, its commands stay in the help
// and in the table of commands, and answer with missingPart() before any port is opened.
namespace orvane::cli {

#ifdef ORVANE_HAVE_RECORDER
inline constexpr bool kHaveRecorder = true;
#else
inline constexpr bool kHaveRecorder = false;  // record, history, plot: SQLite
#endif
#ifdef ORVANE_HAVE_PUBLISHER
inline constexpr bool kHavePublisher = true;
#else
inline constexpr bool kHavePublisher = false; // publish: libmosquitto
#endif

// "record: this build has no recorder (it was built without SQLite)", for a usage exit.
inline std::string missingPart(std::string_view command, std::string_view part,
                               std::string_view library)
{
    return std::string(command) + ": this build has no " + std::string(part) +
           " (it was built without " + std::string(library) + ")";
}

} // namespace orvane::cli
