#pragma once

#include "fakeport.h"
#include "plcsim/station.h"

namespace orvane::test {

// The simulated station in-process on the fake port: every frame written is fed to the station
// at the fake clock's time, and its reply bytes arrive on the station's own schedule.
class SimLine {
public:
    SimLine(FakePort &port, FakeClock &clock, plcsim::Config config = {});
    ~SimLine();

    plcsim::Station &station() { return m_station; }

private:
    FakePort &m_port;
    FakeClock &m_clock;
    plcsim::Station m_station;
};

} // namespace orvane::test
