#pragma once

#include "link/protocol.h"

#include <cstddef>
#include <string>
#include <vector>

// Cuts requests out of the byte stream a station hears. A request has no length field: its end
// follows from its command and point count, then come the sum check and, in format 4, CR LF, as
// the framing in force says. The reader knows nothing of stations or devices beyond that: a
// station reads its requests with it, and so does a shared line reading its clients'.
namespace orvane::wire {

struct FrameEvent {
    enum class Kind {
        Request,   // a whole request, its trailer in place
        Unframed,  // the header names no command we know, or a count that is not hexadecimal:
                   // the end of the frame cannot be found
        BadEnd,    // format 4: something else stands where CR LF belong
        CutOff,    // an ENQ came before the frame was whole
        Reset,     // EOT or CL ended what there was of a frame
        Discarded, // bytes outside any frame
    };
    Kind kind;
    std::string bytes; // all this event covers, as it came, ENQ included
    std::string body;  // Request, Unframed, BadEnd: from the station field to the end of the data
    std::string sum;   // Request: the sum check as it came; empty when none is carried
    bool operator==(const FrameEvent &) const = default;
};

class FrameReader {
public:
    // Idle: outside a frame, waiting for ENQ. Header: the seven characters of station, PC
    // number, command and wait digit. Data: the command's data, whose length is known once the
    // header (and for BW, WW and TT the count) is in. Sum: its two characters. End: CR LF.
    // After an Unframed or BadEnd event the reader is Idle: the rest of that frame is noise.
    enum class State { Idle, Header, Data, Sum, End };

    FrameReader(Protocol protocol, WideField wide);

    // Takes one byte; appends what it ends, if anything (a byte may end two things: an ENQ
    // after noise hands over the noise, then starts a frame).
    void take(char c, std::vector<FrameEvent> &out);
    // Bytes outside frames are held back and handed over together: here, at the next ENQ, EOT
    // or CL, or when kDiscardChunk of them have gathered.
    void flush(std::vector<FrameEvent> &out);

    State state() const { return m_state; }
    const Protocol &protocol() const { return m_protocol; }

    static constexpr std::size_t kDiscardChunk = 256;

private:
    void bodyGrew(std::vector<FrameEvent> &out);
    void bodyEnded(std::vector<FrameEvent> &out);
    void finish(FrameEvent::Kind kind, std::vector<FrameEvent> &out);

    Protocol m_protocol;
    WideField m_wide;
    State m_state = State::Idle;
    std::string m_seen; // every byte of the frame so far, ENQ included
    std::string m_body;
    std::string m_sum;
    std::size_t m_endMatched = 0;
    std::string m_discarded;
};

} // namespace orvane::wire
