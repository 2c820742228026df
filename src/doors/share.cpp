#include "doors/share.h"

#include <algorithm>
#include <deque>

namespace orvane::doors {

namespace {

// Whole frames a client may send ahead of its answers; a client that sends more is dropped.
constexpr std::size_t kMostWaiting = 16;

} // namespace

ShareServer::ShareServer(std::string line, device::Series series, wire::Protocol protocol,
                         poll::ErrandQueue &queue, ShareOptions options, Log log)
    : m_series(series), m_protocol(protocol), m_options(std::move(options)),
      m_door(line + " share", "share", queue, m_options.door, std::move(log),
             [this](Client &c) { serve(c); })
{
}

ShareServer::~ShareServer()
{
    stop();
}

bool ShareServer::start(std::string &why)
{
    return m_door.start(why, std::string(device::seriesName(m_series)) + ", " + m_protocol.text() +
                                 ", writes " + (m_options.writes ? "shared" : "refused"));
}

void ShareServer::stop()
{
    m_door.stop();
}

int ShareServer::port() const
{
    return m_door.port();
}

DoorFigures ShareServer::figures() const
{
    return m_door.figures();
}

void ShareServer::serve(Client &c)
{
    wire::FrameReader reader(m_protocol, device::isWideField);
    std::deque<wire::FrameEvent> waiting;
    std::optional<Clock::time_point> frameDeadline;
    char buf[512];
    for (;;) {
        // The client's requests are answered one at a time, in order; it is not read meanwhile.
        const bool answered = !waiting.empty();
        while (!waiting.empty()) {
            const wire::FrameEvent e = std::move(waiting.front());
            waiting.pop_front();
            if (!handle(c, e))
                return;
        }
        // The time the line took is not the client's: a frame it had begun gets its full
        // limit again.
        if (answered && frameDeadline)
            frameDeadline = Clock::now() + m_options.replyLimit;
        switch (c.waitForInput(frameDeadline)) {
        case Client::Wait::Input:
            break;
        case Client::Wait::Late:
            c.drop("a frame begun and not finished within the reply limit");
            return;
        case Client::Wait::Idle:
        case Client::Wait::Stop:
            return;
        }
        const long n = c.receive(buf, sizeof buf);
        if (n == 0)
            return;
        if (n < 0)
            continue;
        c.heard();
        std::vector<wire::FrameEvent> events;
        for (long i = 0; i < n; ++i)
            reader.take(buf[i], events);
        const bool finished = std::any_of(events.begin(), events.end(), [](const auto &e) {
            return e.kind == wire::FrameEvent::Kind::Request;
        });
        if (reader.state() == wire::FrameReader::State::Idle) {
            reader.flush(events);
            frameDeadline.reset();
        } else if (!frameDeadline || finished) {
            frameDeadline = Clock::now() + m_options.replyLimit;
        }
        for (wire::FrameEvent &e : events) {
            if (e.kind == wire::FrameEvent::Kind::Reset)
                continue; // EOT or CL: the client abandoned its frame, as a station allows
            if (e.kind != wire::FrameEvent::Kind::Request) {
                c.drop("not a request frame: " + wire::namedControls(e.bytes));
                return;
            }
            // One on the line and the rest behind it.
            if (waiting.size() > kMostWaiting) {
                c.drop("more requests sent ahead than the share keeps");
                return;
            }
            waiting.push_back(std::move(e));
        }
    }
}

bool ShareServer::handle(Client &c, const wire::FrameEvent &e)
{
    const std::string station = e.body.substr(0, wire::kStationField);
    // A request whose sum does not match would be sent with a right one: refused here as the
    // station refuses it, so that a frame damaged on its way never reaches the line.
    if (m_protocol.sum && e.sum != wire::CheckSum(e.body)) {
        c.say("sum error in " + wire::namedControls(e.bytes));
        return c.send(m_protocol.nakReply(station, wire::kNakSumError));
    }
    const wire::RequestShape shape = wire::requestShape(e.body, device::isWideField);
    ShareWrite seen;
    if (shape.changesPlc) {
        seen.peer = c.peer();
        seen.body = e.body;
        seen.asked = std::chrono::system_clock::now();
    }
    auto told = [&] {
        seen.answered = std::chrono::system_clock::now();
        if (shape.changesPlc && m_options.onWrite)
            m_options.onWrite(seen);
    };
    if (shape.changesPlc && !m_options.writes) {
        c.say("refused " + wire::namedControls(e.bytes) + " (writes are not shared)");
        seen.refused = "writes are not shared";
        told();
        return c.send(m_protocol.nakReply(station, wire::kNakWritesNotShared));
    }
    if (shape.changesPlc)
        c.say("write " + wire::namedControls(e.bytes));
    poll::Errand errand;
    errand.station = station;
    errand.body = e.body;
    errand.dataChars = shape.dataChars;
    errand.changesPlc = shape.changesPlc;
    std::string why;
    const std::optional<Reply> reply = c.ask(std::move(errand), why);
    if (!reply) {
        if (m_door.stopping())
            return false;
        // A line that cannot take it answers as a silent station would: with nothing.
        c.say(why + ": " + wire::namedControls(e.bytes));
        seen.refused = why;
        told();
        return true;
    }
    seen.reply = reply;
    told();
    c.heard();
    return reply->received.empty() || c.send(reply->received);
}

} // namespace orvane::doors
