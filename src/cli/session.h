#pragma once

#include "link/exchange.h"

#include <optional>
#include <string>
#include <string_view>

// One exchange as orvane-link makes it: the link's ClearBuffers and SendRequest, then a wait that
// ends as soon as the reply is whole by the protocol's own framing (a refusal does not have to
// wait out the limit that a data reply would), and a judgement of every character of it.
namespace orvane::cli {

struct Reply {
    enum class Kind {
        Data,     // a whole data reply from the station, sum check right
        Ack,      // the station's acknowledgement
        Nak,      // the station's refusal, with its code
        NoAnswer, // nothing came back within the reply limit
        Bad,      // something came back, but not a whole reply of the station
    };
    Kind kind = Kind::NoAnswer;
    std::string received; // everything that came back
    std::string data;     // the data of a data reply
    int nakCode = 0;
};

class Session {
public:
    Session(Link &link, std::string station) : m_link(link), m_station(std::move(station)) {}

    Link &link() { return m_link; }
    const std::string &station() const { return m_station; }

    // Sends the body and waits for its reply: a data reply of dataChars data characters, an
    // acknowledgement or a refusal, within the link's reply limit. With a first-character limit,
    // a reply that has not begun by then is no answer: a search need not wait out the time a
    // whole reply would take from a station that is not there. Characters past the reply's end
    // are kept in `received` but not judged. Throws PortError when the port cannot send.
    Reply exchange(std::string_view body, std::size_t dataChars,
                   std::optional<LinkTime> firstCharLimit = std::nullopt);

private:
    Link &m_link;
    std::string m_station;
};

// What came back, for a message: "the PLC refused: character area error (06h)", "no answer
// within 1000 ms", "a reply that does not hold together: <STX>00FF...".
std::string describe(const Reply &reply, LinkTime limit);

} // namespace orvane::cli
