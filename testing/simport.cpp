#include "simport.h"

namespace orvane::test {

SimLine::SimLine(FakePort &port, FakeClock &clock, plcsim::Config config)
    : m_port(port), m_clock(clock), m_station(std::move(config))
{
    m_port.onWrite = [this](const std::string &frame) {
        using namespace std::chrono;
        // The station hears the request once its last byte has crossed the line.
        const LinkTime heard = m_clock.now() + microseconds(frame.size() * 10'000'000 / 9600);
        const auto now = duration_cast<plcsim::Micros>(heard);
        for (const auto &e : m_station.receive(frame, now))
            m_port.deliverAt(heard + e.at, e.bytes);
    };
}

SimLine::~SimLine()
{
    m_port.onWrite = nullptr;
}

} // namespace orvane::test
