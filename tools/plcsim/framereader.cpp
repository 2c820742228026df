/*
 * Cuts a stream of characters into request frames and reports each outcome as an event appended to
 * the caller's vector. take() is fed one character at a time and moves from Idle through Header
 * and Data, then Sum and End where the protocol has them. Once the header is in, bodyLength()
 * judges from the command where the body stops, since no character marks its end. finish() emits
 * the event and returns to Idle, while characters outside a frame collect separately until flush()
 * reports them.
 */
#include "plcsim/framereader.h"

#include "common/numbers.h"
#include "device/catalogue.h"

#include <optional>

namespace orvane::plcsim {

namespace {

// A count field as the station reads it: upper-case digits only.
std::optional<std::size_t> hexCount(std::string_view s)
{
    return hexValue(s, HexLetters::Upper);
}

// How long the body of a request is, judged from what of it is in (at least its header).
struct BodyLength {
    enum { NotYet, Known, Unknown } state;
    std::size_t n = 0;
};

// The caller must pass at least kBodyHeader characters, or the command cannot be read. NotYet asks
// for more input; Unknown means the end cannot be found, from an unlisted command or a malformed
// count.
BodyLength bodyLength(std::string_view body)
{
    using wire::kBodyHeader;
    constexpr std::size_t kHead = wire::kDeviceField + wire::kCountField;
    const std::string_view cmd = body.substr(wire::kCommandAt, 2);
    if (cmd == "BR" || cmd == "WR")
        return {BodyLength::Known, kBodyHeader + kHead};
    if (cmd == "RR" || cmd == "RS" || cmd == "PC")
        return {BodyLength::Known, kBodyHeader};
    if (cmd == "TT") {
        if (body.size() < kBodyHeader + wire::kCountField)
            return {BodyLength::NotYet};
        const auto n = hexCount(body.substr(kBodyHeader, wire::kCountField));
        if (!n)
            return {BodyLength::Unknown};
        return {BodyLength::Known, kBodyHeader + wire::kCountField + *n};
    }
    if (cmd == "BW" || cmd == "WW") {
        if (body.size() < kBodyHeader + kHead)
            return {BodyLength::NotYet};
        const auto n = hexCount(body.substr(kBodyHeader + wire::kDeviceField, wire::kCountField));
        if (!n)
            return {BodyLength::Unknown};
        std::size_t per = 1;
        if (cmd == "WW") {
            const auto dev = device::parseDeviceField(body.substr(kBodyHeader, wire::kDeviceField));
            // Word data takes 4 characters a point, or 8 for a wide device, so a count of 3 adds
            // 12 or 24. A device field that does not parse counts as 4, which still lets the frame
            // be delimited.
            per = dev && dev->isWide() ? 8 : 4;
        }
        return {BodyLength::Known, kBodyHeader + kHead + *n * per};
    }
    return {BodyLength::Unknown};
}

} // namespace

FrameReader::FrameReader(wire::Protocol protocol) : m_protocol(protocol) {}

void FrameReader::take(char c, std::vector<FrameEvent> &out)
{
    if (c == wire::EOT || c == wire::CL) {
        // Flushing first keeps the events in the order the characters arrived.
        flush(out);
        m_seen.push_back(c);
        finish(FrameEvent::Kind::Reset, out);
        return;
    }
    if (c == wire::ENQ) {
        flush(out);
        // An ENQ inside a frame ends it as CutOff and starts the next one, so the new request is
        // not lost.
        if (m_state != State::Idle)
            finish(FrameEvent::Kind::CutOff, out);
        m_state = State::Header;
        m_seen.push_back(c);
        return;
    }
    if (m_state == State::Idle) {
        m_discarded.push_back(c);
        // Reporting in chunks bounds the buffer when no control character ever comes.
        if (m_discarded.size() >= kDiscardChunk)
            flush(out);
        return;
    }
    m_seen.push_back(c);
    switch (m_state) {
    case State::Idle:
        break;
    case State::Header:
    case State::Data:
        m_body.push_back(c);
        if (m_body.size() >= wire::kBodyHeader)
            bodyGrew(out);
        break;
    case State::Sum:
        m_sum.push_back(c);
        if (m_sum.size() == 2)
            bodyEnded(out);
        break;
    case State::End:
        if (c != m_protocol.terminator()[m_endMatched]) {
            finish(FrameEvent::Kind::BadEnd, out);
        } else if (++m_endMatched == m_protocol.terminator().size()) {
            finish(FrameEvent::Kind::Request, out);
        }
        break;
    }
}

void FrameReader::bodyGrew(std::vector<FrameEvent> &out)
{
    m_state = State::Data;
    const BodyLength need = bodyLength(m_body);
    if (need.state == BodyLength::Unknown)
        finish(FrameEvent::Kind::Unframed, out);
    else if (need.state == BodyLength::Known && m_body.size() == need.n)
        bodyEnded(out);
}

// The body, or the body and its sum, is in: what follows is up to the framing.
void FrameReader::bodyEnded(std::vector<FrameEvent> &out)
{
    // Runs once after the body and, with a sum, again after its two characters; the state tells
    // the two calls apart.
    if (m_state == State::Data && m_protocol.sum) {
        m_state = State::Sum;
    } else if (!m_protocol.terminator().empty()) {
        m_state = State::End;
        m_endMatched = 0;
    } else {
        finish(FrameEvent::Kind::Request, out);
    }
}

void FrameReader::finish(FrameEvent::Kind kind, std::vector<FrameEvent> &out)
{
    FrameEvent e{kind, std::move(m_seen), {}, {}};
    if (kind == FrameEvent::Kind::Request || kind == FrameEvent::Kind::Unframed ||
        kind == FrameEvent::Kind::BadEnd)
        e.body = std::move(m_body);
    if (kind == FrameEvent::Kind::Request)
        e.sum = std::move(m_sum);
    out.push_back(std::move(e));
    // A moved-from string has unspecified contents, so the buffers are cleared explicitly before
    // the next frame.
    m_seen.clear();
    m_body.clear();
    m_sum.clear();
    m_endMatched = 0;
    m_state = State::Idle;
}

void FrameReader::flush(std::vector<FrameEvent> &out)
{
    if (m_discarded.empty())
        return;
    out.push_back({FrameEvent::Kind::Discarded, std::move(m_discarded), {}, {}});
    m_discarded.clear();
}

} // namespace orvane::plcsim
