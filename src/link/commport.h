#pragma once

#include "link/linkclock.h"
#include "link/protocol.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

// A failure of the port layer. what() is the description shown to the operator.
class PortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using wire::LineSettings;

// A port's message as the first part of a longer one ("...: no such device. Set ORVANE_COM1 to
// the device of your adapter." followed by "; trying again every second"): without the full
// stop that closes it on its own.
std::string messageClause(std::string_view message);

// The serial control as the window uses it: port number, line settings, handshaking, input
// length, the buffer counts, output, input and the open state. The receive buffer lives here, so
// every backend counts and takes characters the same way; a backend only moves bytes.
//
// Many 2-wire RS-485 adapters hear their own request. A byte-exact echo of the frame just written
// is removed from the head of what arrives after it, so that the reply rules count only the reply
// (a reply never starts with ENQ, so no reply can be taken for an echo).
class CommPort {
public:
    virtual ~CommPort() = default;

    // These may be written while the port is closed.
    void setCommPort(int n);
    int commPort() const { return m_commPort; }
    // "9600,N,8,1"; throws PortError for a text that is no line setting.
    void setSettings(std::string_view text);
    const std::string &settings() const { return m_settingsText; }
    const LineSettings &lineSettings() const { return m_settings; }
    void setHandshaking(int mode);
    int handshaking() const { return m_handshaking; }
    void setInputLen(int n);
    int inputLen() const { return m_inputLen; }
    void setInBufferCount(int n); // 0 discards what was received
    // Discards what was received, with what the device already holds, and returns it: one read
    // of the device, for a caller that shows what it throws away.
    std::string clearInput();
    void setOutBufferCount(int n); // 0 discards what is still waiting to be sent

    // Characters received and not yet taken. Picks up whatever the device has delivered.
    int inBufferCount();
    // Sends the text, one byte each, in order. Throws PortError when the port is not open or the
    // device fails.
    void output(std::string_view text);
    // Takes everything received so far.
    std::string input();
    // Everything received so far, left in place.
    const std::string &peekInput();

    bool portOpen() const { return m_open; }
    // Why the device went away while open, when the backend could tell (a network connection
    // closed by the other end); empty while it works. The next output tries to bring it back.
    const std::string &failure() const { return m_failure; }
    // The device went away while open (failure() says why, when the backend could tell): no
    // more characters will come until the next output brings it back.
    bool deviceLost() const { return m_open && m_failed; }
    // Opens or closes the device of commPort(). Throws PortError when the open fails.
    void setPortOpen(bool open);

    // Blocks until further characters arrive or the time has passed; never processes window
    // events. On a port that is closed or whose device has failed it waits out the whole time.
    void waitForInput(LinkTime timeout);

    // Blocks for the given time without reading; never processes window events.
    void pause(LinkTime time) { idle(time); }
    // How long one character takes on the line with the current settings.
    LinkTime characterTime() const { return m_settings.characterTime(); }

    // The device name commPort() stands for (for messages).
    virtual std::string deviceName(int port) const = 0;

protected:
    // The backend. openDevice throws PortError with the operator's description of the failure.
    virtual void openDevice(int port, const LineSettings &settings) = 0;
    virtual void closeDevice() = 0;
    virtual void writeDevice(std::string_view bytes) = 0; // throws PortError
    // Bytes the device has for us: whatever is there at once, else waits up to timeout for more.
    // Returns empty on time-out. Sets failed() when the device has gone.
    virtual std::string readDevice(LinkTime timeout) = 0;
    virtual void discardDeviceInput() = 0;
    virtual void discardDeviceOutput() = 0;
    // Waits out a time without reading (a dead port, or characters that cannot be there yet).
    virtual void idle(LinkTime timeout) = 0;
    // Brings a device that has gone back before the next output (a network connection is made
    // again); throws PortError when it cannot. A serial device does not come back by itself.
    virtual void restoreDevice(int port, const LineSettings &settings);

    bool failed() const { return m_failed; }
    void markFailed(std::string why = {})
    {
        m_failed = true;
        m_failure = std::move(why);
    }

private:
    void absorb(std::string bytes);

    int m_commPort = 1;
    std::string m_settingsText = "9600,N,8,1";
    LineSettings m_settings;
    int m_handshaking = 0;
    int m_inputLen = 0;
    bool m_open = false;
    bool m_failed = false;
    std::string m_failure;
    std::string m_received;
    std::string m_echo;         // the frame just written, while its echo may still arrive
    std::size_t m_echoSeen = 0; // how much of it arrived so far
};

} // namespace orvane
