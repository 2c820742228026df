#include "poll/sample.h"

#include <cstdio>

// The status texts of the samples, until the poller brings its own.
namespace orvane::poll {

std::string statusText(SampleStatus status, int nakCode)
{
    switch (status) {
    case SampleStatus::Ok:
        return "ok";
    case SampleStatus::TimedOut:
        return "timeout";
    case SampleStatus::Refused: {
        char s[16];
        std::snprintf(s, sizeof s, "refused %02X", nakCode & 0xFF);
        return s;
    }
    case SampleStatus::Bad:
        break;
    }
    return "bad reply";
}

} // namespace orvane::poll
