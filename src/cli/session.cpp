/*
 * Words a reply for a message to the user; the limit is used only when no answer came, and must be
 * the one that was waited for.
 */
#include "cli/session.h"

#include "link/protocol.h"

#include <cstdio>

namespace orvane::cli {

std::string describe(const Reply &reply, LinkTime limit)
{
    char code[8];
    switch (reply.kind) {
    case Reply::Kind::Data:
        return "a data reply";
    case Reply::Kind::Ack:
        return "an acknowledgement";
    case Reply::Kind::Nak:
        // The mask leaves two digits at most, so "06h" and its terminator fit the buffer.
        std::snprintf(code, sizeof code, "%02Xh", reply.nakCode & 0xFF);
        return "the PLC refused: " + wire::nakCodeName(reply.nakCode) + " (" + code + ")";
    case Reply::Kind::NoAnswer:
        return "no answer within " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
               " ms";
    case Reply::Kind::Bad:
        break;
    }
    return "a reply that is not the station's or does not hold together: " +
           wire::namedControls(reply.received);
}

} // namespace orvane::cli
