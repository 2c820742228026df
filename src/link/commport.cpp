/*
 * Keeps the receive buffer and the echo removal common to all backends. Bytes go from readDevice
 * through absorb, which strips the echo of the last output, into m_received, where the counting,
 * peeking and taking methods find them. Once a backend has marked the device failed, these methods
 * leave it alone and serve what is buffered, until output restores it or the port is closed and
 * opened again.
 */
#include "link/commport.h"

#include "link/protocol.h"

namespace orvane {

std::string messageClause(std::string_view message)
{
    if (message.ends_with('.'))
        message.remove_suffix(1);
    return std::string(message);
}

void CommPort::setCommPort(int n)
{
    if (n < 1 || n > 99)
        throw PortError("Invalid port number: " + std::to_string(n));
    if (m_open)
        throw PortError("The port number cannot change while the port is open");
    m_commPort = n;
}

void CommPort::setSettings(std::string_view text)
{
    // Parsed before anything is stored, so a bad text leaves the former settings and their text in
    // force.
    const auto parsed = wire::parseLineSettings(text);
    if (!parsed)
        throw PortError("Invalid port settings: " + std::string(text));
    m_settings = *parsed;
    m_settingsText = std::string(text);
}

void CommPort::setHandshaking(int mode)
{
    if (mode != 0)
        throw PortError("Only handshaking 0 (none) is supported");
    m_handshaking = mode;
}

void CommPort::setInputLen(int n)
{
    if (n < 0)
        throw PortError("Invalid input length");
    m_inputLen = n;
}

void CommPort::setInBufferCount(int n)
{
    if (n != 0)
        throw PortError("The receive count can only be cleared");
    (void)clearInput();
}

std::string CommPort::clearInput()
{
    if (m_open && !m_failed) {
        absorb(readDevice(LinkTime::zero())); // what the device already holds goes too
        discardDeviceInput();
    }
    std::string out;
    out.swap(m_received);
    return out;
}

void CommPort::setOutBufferCount(int n)
{
    if (n != 0)
        throw PortError("The transmit count can only be cleared");
    if (m_open && !m_failed)
        discardDeviceOutput();
}

int CommPort::inBufferCount()
{
    if (m_open && !m_failed)
        absorb(readDevice(LinkTime::zero()));
    // The count stops at 32767, though the buffer may hold more; input() still takes all of it.
    return static_cast<int>(std::min<std::size_t>(m_received.size(), 0x7FFF));
}

void CommPort::output(std::string_view text)
{
    if (!m_open)
        throw PortError("The port is not open (" + deviceName(m_commPort) + ")");
    // Bytes already waiting belong to what came before this frame, never to its echo. Reading
    // them also notices a device that has gone since the last exchange.
    if (!m_failed)
        absorb(readDevice(LinkTime::zero()));
    // Tested after the read, which may itself have found the device gone. If restoreDevice throws,
    // the port stays failed, nothing is written, and the next output tries again.
    if (m_failed) {
        restoreDevice(m_commPort, m_settings);
        m_failed = false;
        m_failure.clear();
    }
    m_echo = std::string(text);
    m_echoSeen = 0;
    writeDevice(text);
}

std::string CommPort::input()
{
    if (m_open && !m_failed)
        absorb(readDevice(LinkTime::zero()));
    std::string out;
    out.swap(m_received);
    return out;
}

void CommPort::restoreDevice(int port, const LineSettings &)
{
    throw PortError("The device " + deviceName(port) + " is no longer available");
}

const std::string &CommPort::peekInput()
{
    if (m_open && !m_failed)
        absorb(readDevice(LinkTime::zero()));
    return m_received;
}

void CommPort::setPortOpen(bool open)
{
    if (open == m_open)
        return;
    if (open) {
        // A throw here leaves the port closed, as m_open is set only afterwards.
        openDevice(m_commPort, m_settings);
        m_open = true;
    } else {
        closeDevice();
        m_open = false;
    }
    m_failed = false;
    m_failure.clear();
    m_received.clear();
    m_echo.clear();
    m_echoSeen = 0;
}

void CommPort::waitForInput(LinkTime timeout)
{
    if (timeout <= LinkTime::zero())
        return;
    if (!m_open || m_failed) {
        idle(timeout);
        return;
    }
    std::string bytes = readDevice(timeout);
    // Without this wait, a caller that loops until its reply comes would spin on a lost device.
    // Bytes that came before the failure are still kept below.
    if (m_failed && bytes.empty()) {
        idle(timeout);
        return;
    }
    absorb(std::move(bytes));
}

void CommPort::absorb(std::string bytes)
{
    if (bytes.empty())
        return;
    std::size_t i = 0;
    if (!m_echo.empty()) {
        // The echo may come in pieces, so m_echoSeen carries over between calls. After sending
        // "ABC", "AB" is held back; "CX" then completes the echo and only "X" is received. Had "X"
        // followed "AB" instead, the held "AB" would be put back before it, giving "ABX".
        while (i < bytes.size() && m_echoSeen < m_echo.size() && bytes[i] == m_echo[m_echoSeen]) {
            ++i;
            ++m_echoSeen;
        }
        if (m_echoSeen == m_echo.size()) {
            m_echo.clear();
            m_echoSeen = 0;
        } else if (i < bytes.size()) {
            // Not an echo after all: what looked like one is part of the reply.
            m_received.append(m_echo, 0, m_echoSeen);
            m_echo.clear();
            m_echoSeen = 0;
        }
    }
    m_received.append(bytes, i, std::string::npos);
}

} // namespace orvane
