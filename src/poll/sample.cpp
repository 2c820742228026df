#include "poll/sample.h"

#include <cstdio>

namespace orvane::poll {

std::string statusText(SampleStatus status, int nakCode)
{
    switch (status) {
    case SampleStatus::Ok:
        return "ok";
    case SampleStatus::TimedOut:
        return "timeout";
    case SampleStatus::Refused: {
        char text[16];
        std::snprintf(text, sizeof text, "refused %02X", nakCode & 0xFF);
        return text;
    }
    case SampleStatus::Bad:
        break;
    }
    return "bad reply";
}

} // namespace orvane::poll
