#pragma once

#include "link/commport.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvane::test {

class FakeClock final : public LinkClock {
public:
    LinkTime now() override { return m_now; }
    void set(LinkTime t) { m_now = t; }
    void advance(LinkTime d) { m_now += d; }

private:
    LinkTime m_now = std::chrono::hours(1000);
};

// A scripted serial port on a fake clock. Bytes are delivered on a schedule: a responder called
// with every frame written queues the answer (all at once, byte by byte, late or never), and a
// wait moves the clock forward to the next delivery instead of sleeping.
class FakePort final : public CommPort {
public:
    explicit FakePort(FakeClock &clock) : m_clock(clock) {}

    // Called with every frame written, after it is recorded in writes().
    std::function<void(const std::string &frame)> onWrite;

    // Schedules bytes to arrive at an absolute time, or after a delay from now.
    void deliverAt(LinkTime at, std::string bytes);
    void deliver(std::string bytes, LinkTime after = LinkTime::zero());
    // Each byte one character time apart, the first after `after`.
    void deliverBytewise(const std::string &bytes, LinkTime after, LinkTime perByte);

    const std::vector<std::string> &writes() const { return m_writes; }
    void clearWrites() { m_writes.clear(); }
    // "open N", "close", "clear in", "clear out", "write <frame>", in order.
    const std::vector<std::string> &log() const { return m_log; }
    int pendingDeliveries() const { return static_cast<int>(m_schedule.size()); }
    // How often a wait blocked for the next arrival, and how often it slept without reading
    // (each is a wake-up of the program).
    int blockingWaits = 0;
    int idles = 0;

    // The next open fails with this description (empty: opens succeed).
    std::string failOpenWith;
    // Unplugs the device: reads and writes fail from now on.
    void unplug() { m_unplugged = true; }
    // Where the open went (port number) and with which line settings, for checks.
    int openedPort = 0;
    LineSettings openedLine;
    // A stray character on the line every period from now on, as an RS-485 pair without bias or
    // a second talker makes; a period of zero ends it.
    void noiseEvery(LinkTime period, char c = 'Z');

    std::string deviceName(int port) const override { return "fake" + std::to_string(port); }

protected:
    void openDevice(int port, const LineSettings &settings) override;
    void closeDevice() override;
    void writeDevice(std::string_view bytes) override;
    std::string readDevice(LinkTime timeout) override;
    void discardDeviceInput() override;
    void discardDeviceOutput() override;
    void idle(LinkTime timeout) override
    {
        ++idles;
        m_clock.advance(timeout);
    }

private:
    std::string arrived();

    FakeClock &m_clock;
    std::multimap<LinkTime, std::string> m_schedule;
    std::vector<std::string> m_writes;
    std::vector<std::string> m_log;
    bool m_unplugged = false;
    LinkTime m_noisePeriod{};
    LinkTime m_nextNoise{};
    char m_noise = 'Z';
};

} // namespace orvane::test
