/*
 * Splits a byte stream into frame events, one byte per call of take, with the state kept between
 * calls. ENQ opens a frame; bodyGrew learns the body's length from requestShape, bodyEnded moves
 * on to the sum or the terminator, and finish emits the event and returns to Idle. Bytes outside a
 * frame are flushed before a frame event is emitted, so events keep the order of the stream.
 */
#include "link/framereader.h"

namespace orvane::wire {

FrameReader::FrameReader(Protocol protocol, WideField wide) : m_protocol(protocol), m_wide(wide) {}

void FrameReader::take(char c, std::vector<FrameEvent> &out)
{
    // Tested before the state, so either byte ends a frame even in the middle of its data or sum.
    if (c == EOT || c == CL) {
        flush(out);
        m_seen.push_back(c);
        finish(FrameEvent::Kind::Reset, out);
        return;
    }
    if (c == ENQ) {
        flush(out);
        // The old frame must be finished before the new ENQ is stored: finish hands over and
        // clears m_seen.
        if (m_state != State::Idle)
            finish(FrameEvent::Kind::CutOff, out);
        m_state = State::Header;
        m_seen.push_back(c);
        return;
    }
    if (m_state == State::Idle) {
        m_discarded.push_back(c);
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
        if (m_body.size() >= kBodyHeader)
            bodyGrew(out);
        break;
    case State::Sum:
        m_sum.push_back(c);
        if (m_sum.size() == 2)
            bodyEnded(out);
        break;
    case State::End:
        // bodyEnded enters End only when the terminator is not empty, so the index is valid. A
        // wrong byte is already in m_seen and goes out with BadEnd.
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
    // Asked again at each byte; while the length is still open, the reader just stays in Data.
    const RequestShape need = requestShape(m_body, m_wide);
    if (need.length == RequestShape::Length::Unknown)
        finish(FrameEvent::Kind::Unframed, out);
    else if (need.length == RequestShape::Length::Known && m_body.size() == need.bodyLength)
        bodyEnded(out);
}

// The body, or the body and its sum, is in: what follows is up to the framing.
void FrameReader::bodyEnded(std::vector<FrameEvent> &out)
{
    // When called from Sum this test fails, so the sum is not collected twice.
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
    // A moved-from string has no guaranteed content, and some kinds leave the body or sum unmoved,
    // so all are cleared here.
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

} // namespace orvane::wire
