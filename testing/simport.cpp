#include "simport.h"

namespace orvane::test {

namespace {

// The station hears a request once its last character has crossed the line, as on a real line.
plcsim::Config crossingTheLine(plcsim::Config config)
{
    config.requestLineTime = true;
    return config;
}

} // namespace

SimLine::SimLine(FakePort &port, FakeClock &clock, plcsim::Config config)
    : m_port(port), m_clock(clock), m_station(crossingTheLine(std::move(config)))
{
    m_port.onWrite = [this](const std::string &frame) {
        const LinkTime now = m_clock.now();
        for (const auto &e :
             m_station.receive(frame, std::chrono::duration_cast<plcsim::Micros>(now)))
            m_port.deliverAt(now + e.at, e.bytes);
    };
}

SimLine::~SimLine()
{
    m_port.onWrite = nullptr;
}

} // namespace orvane::test
