#pragma once

#include "link/commport.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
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

    // Without a record, writes() and log() stay empty, so that a long run does not grow.
    bool keepRecord = true;
    // How many frames were written so far.
    long framesWritten() const { return m_framesWritten; }

    // Each delivery remembers the frame it answers (the last one written when it was scheduled)
    // and this tag. Bytes handed to the program that answer an earlier frame than the last one
    // written are kept, for telling what a program was handed when it showed something wrong.
    std::string deliveryTag;
    struct Leftover {
        long frame; // counted from 1
        std::string tag;
        std::string bytes;
    };
    std::vector<Leftover> takeLeftovers() { return std::exchange(m_leftovers, {}); }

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
    // Which line settings an open takes, as a device that cannot take them all; unset, every one.
    std::function<bool(const LineSettings &)> takesSettings;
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
    struct Delivery {
        std::string bytes;
        long frame;
        std::string tag;
    };
    // What has arrived by now; handedOver: it goes to the program (not discarded).
    std::string arrived(bool handedOver = true);

    FakeClock &m_clock;
    std::multimap<LinkTime, Delivery> m_schedule;
    long m_framesWritten = 0;
    std::vector<Leftover> m_leftovers;
    std::vector<std::string> m_writes;
    std::vector<std::string> m_log;
    bool m_unplugged = false;
    LinkTime m_noisePeriod{};
    LinkTime m_nextNoise{};
    char m_noise = 'Z';
};

} // namespace orvane::test
