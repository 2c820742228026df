/*
 * Plays a serial device from memory on a settable clock. A written frame is counted and passed to
 * the onWrite callback, which may schedule answers; a read takes out of the schedule what is due
 * by the clock's present time. A read that finds nothing jumps the clock to the next event or to
 * its deadline, so a wait costs no real time. The frame counter links both sides by marking each
 * delivery with the write it follows.
 */
#include "fakeport.h"

namespace orvane::test {

void FakePort::deliverAt(LinkTime at, std::string bytes)
{
    // A delivery queued from onWrite during the third write carries frame 3; equal times keep the
    // order in which they were queued.
    m_schedule.emplace(at, Delivery{std::move(bytes), m_framesWritten, deliveryTag});
}

void FakePort::deliver(std::string bytes, LinkTime after)
{
    deliverAt(m_clock.now() + after, std::move(bytes));
}

void FakePort::deliverBytewise(const std::string &bytes, LinkTime after, LinkTime perByte)
{
    LinkTime at = m_clock.now() + after;
    for (char c : bytes) {
        deliverAt(at, std::string(1, c));
        at += perByte;
    }
}

void FakePort::openDevice(int port, const LineSettings &settings)
{
    if (!failOpenWith.empty())
        throw PortError(failOpenWith);
    if (takesSettings && !takesSettings(settings))
        throw PortError("fake port: the device cannot take " + settings.text());
    openedPort = port;
    openedLine = settings;
    m_unplugged = false;
    m_log.push_back("open " + std::to_string(port));
}

void FakePort::closeDevice()
{
    m_log.push_back("close");
}

void FakePort::writeDevice(std::string_view bytes)
{
    if (m_unplugged) {
        markFailed();
        throw PortError("fake port: device gone");
    }
    // Counted before onWrite runs, so that an answer queued there belongs to this frame.
    ++m_framesWritten;
    const std::string frame(bytes);
    if (keepRecord) {
        m_writes.push_back(frame);
        m_log.push_back("write " + frame);
    }
    if (onWrite)
        onWrite(frame);
}

void FakePort::noiseEvery(LinkTime period, char c)
{
    m_noisePeriod = period;
    m_nextNoise = m_clock.now() + period;
    m_noise = c;
}

std::string FakePort::arrived(bool handedOver)
{
    std::string out;
    // Catches up on the noise due: with period 10, next at 10 and now at 35, three characters come
    // and the next is due at 40.
    for (; m_noisePeriod > LinkTime::zero() && !(m_clock.now() < m_nextNoise);
         m_nextNoise += m_noisePeriod)
        out.push_back(m_noise);
    auto end = m_schedule.upper_bound(m_clock.now());
    for (auto it = m_schedule.begin(); it != end; ++it) {
        const Delivery &d = it->second;
        out += d.bytes;
        if (!handedOver || d.frame == m_framesWritten)
            continue;
        // Neighbouring pieces for the same frame become one leftover, under the tag of the first.
        if (!m_leftovers.empty() && m_leftovers.back().frame == d.frame)
            m_leftovers.back().bytes += d.bytes;
        else
            m_leftovers.push_back({d.frame, d.tag, d.bytes});
    }
    m_schedule.erase(m_schedule.begin(), end);
    return out;
}

std::string FakePort::readDevice(LinkTime timeout)
{
    if (m_unplugged) {
        markFailed();
        return {};
    }
    std::string out = arrived();
    if (!out.empty() || timeout <= LinkTime::zero())
        return out;
    ++blockingWaits;
    LinkTime deadline = m_clock.now() + timeout;
    if (m_noisePeriod > LinkTime::zero())
        deadline = std::min(deadline, m_nextNoise);
    if (!m_schedule.empty() && m_schedule.begin()->first <= deadline)
        m_clock.set(std::max(m_clock.now(), m_schedule.begin()->first));
    else
        m_clock.set(deadline);
    return arrived();
}

void FakePort::discardDeviceInput()
{
    if (keepRecord)
        m_log.push_back("clear in");
    // What has arrived by now is gone; later deliveries still come.
    (void)arrived(false);
}

void FakePort::discardDeviceOutput()
{
    if (keepRecord)
        m_log.push_back("clear out");
}

} // namespace orvane::test
