#pragma once

#include "link/exchange.h"

#include <optional>
#include <string>
#include <string_view>

// orvane-link's view of the link's exchange: a station to talk to, and the message for what came
// back.
namespace orvane::cli {

using Reply = orvane::Reply;

class Session {
public:
    Session(Link &link, std::string station) : m_link(link), m_station(std::move(station)) {}

    Link &link() { return m_link; }
    const std::string &station() const { return m_station; }

    // The link's exchange with this station (Link::exchange).
    Reply exchange(std::string_view body, std::size_t dataChars,
                   std::optional<LinkTime> firstCharLimit = std::nullopt)
    {
        return m_link.exchange(m_station, body, dataChars, firstCharLimit);
    }

private:
    Link &m_link;
    std::string m_station;
};

// What came back, for a message: "the PLC refused: character area error (06h)", "no answer
// within 1000 ms", "a reply that does not hold together: <STX>00FF...".
std::string describe(const Reply &reply, LinkTime limit);

} // namespace orvane::cli
