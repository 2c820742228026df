#pragma once

#include "link/endpoint.h"
#ifdef _WIN32
#include "link/wincommport.h"
#else
#include "link/qtcommport.h"
#endif

#include <QTcpSocket>
#include <chrono>
#include <string>

namespace orvane {

// The serial side: Qt Serial Port, or on Windows the Win32 port that orvane-link uses too (Qt
// Serial Port is not built there).
#ifdef _WIN32
using SerialCommPort = WinCommPort;
#else
using SerialCommPort = QtCommPort;
#endif

// Every kind of port a user can name: what the serial port opens (Com N through ORVANE_COM<N>, or a
// device path), and a serial device server in raw TCP mode named tcp://HOST:PORT, as the device
// of a ComN or as the path itself. The line settings still say how fast characters cross the
// server's serial line, so the wait rules are those of the line behind it.
//
// The connection is made when the port is opened, within the connect time-out. When the other end
// closes it, the wait in progress runs out as for a silent station, failure() says what happened,
// and the next request connects again.
class NetCommPort final : public SerialCommPort {
public:
    static constexpr LinkTime kDefaultConnectTimeout = std::chrono::seconds(3);
    // A request that finds the connection gone connects again for no longer than a reply is
    // waited for, so that a server that has gone away holds a polling window up no longer than
    // a silent station does.
    static constexpr LinkTime kReconnectTimeout = std::chrono::seconds(1);

    NetCommPort();
    ~NetCommPort() override;

    void setConnectTimeout(LinkTime timeout) { m_connectTimeout = timeout; }

#ifdef _WIN32
    std::string deviceName(int port) const override
    {
        return byPath() ? SerialCommPort::deviceName(port) : comDeviceName(port);
    }
#endif

protected:
    void openDevice(int port, const LineSettings &settings) override;
    void closeDevice() override;
    void writeDevice(std::string_view bytes) override;
    std::string readDevice(LinkTime timeout) override;
    void discardDeviceInput() override;
    void discardDeviceOutput() override;
    void restoreDevice(int port, const LineSettings &settings) override;

private:
    void connectTo(int port, LinkTime timeout);
    // "Com1 (tcp://host:4001): " or "tcp://host:4001: ", for messages.
    std::string prefix(int port) const;
    void noteDrop();

    QTcpSocket m_socket;
    bool m_tcp = false; // the open device is a network connection
    int m_portNumber = 1;
    std::string m_name;
    LinkTime m_connectTimeout = kDefaultConnectTimeout;
};

} // namespace orvane
