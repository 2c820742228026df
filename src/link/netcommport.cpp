#include "link/netcommport.h"

#include <algorithm>

namespace orvane {

namespace {

int wholeMillis(LinkTime t)
{
    using namespace std::chrono;
    return static_cast<int>(std::max<long long>(0, ceil<milliseconds>(t).count()));
}

} // namespace

NetCommPort::NetCommPort() = default;

NetCommPort::~NetCommPort()
{
    m_socket.abort();
}

std::string NetCommPort::prefix(int port) const
{
    return byPath() ? m_name + ": " : "Com" + std::to_string(port) + " (" + m_name + "): ";
}

void NetCommPort::openDevice(int port, const LineSettings &settings)
{
    const std::string name = deviceName(port);
    m_tcp = isTcpName(name);
    if (!m_tcp) {
        SerialCommPort::openDevice(port, settings);
        return;
    }
    m_name = name;
    m_portNumber = port;
    connectTo(port, m_connectTimeout);
}

void NetCommPort::connectTo(int port, LinkTime timeout)
{
    std::string why;
    const auto address = parseEndpoint(m_name, {Scheme::Tcp, "address"}, why);
    if (!address)
        throw PortError(prefix(port) + why + ".");
    m_socket.abort();
    m_socket.connectToHost(QString::fromStdString(address->host),
                           static_cast<quint16>(address->port));
    if (!m_socket.waitForConnected(wholeMillis(timeout))) {
        std::string text = prefix(port);
        switch (m_socket.error()) {
        case QAbstractSocket::ConnectionRefusedError:
            text += "the connection was refused: nothing listens there (check the device "
                    "server, its address and the port of its raw TCP mode).";
            break;
        case QAbstractSocket::HostNotFoundError:
            text += "no such host.";
            break;
        case QAbstractSocket::SocketTimeoutError:
            text += "no connection within " + std::to_string(wholeMillis(timeout)) +
                    " ms (check the network and the device server).";
            break;
        default:
            text += m_socket.errorString().toStdString() + ".";
            break;
        }
        m_socket.abort();
        throw PortError(text);
    }
    // Frames are short and each one waits for its answer: a delayed segment would cost a whole
    // round of the delayed acknowledgement.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
}

void NetCommPort::closeDevice()
{
    if (!m_tcp) {
        SerialCommPort::closeDevice();
        return;
    }
    m_socket.abort();
    m_tcp = false;
}

void NetCommPort::restoreDevice(int port, const LineSettings &settings)
{
    if (!m_tcp) {
        SerialCommPort::restoreDevice(port, settings);
        return;
    }
    connectTo(port, std::min(m_connectTimeout, kReconnectTimeout));
}

void NetCommPort::noteDrop()
{
    if (!failed())
        markFailed(prefix(m_portNumber) + "the other end closed the connection.");
}

void NetCommPort::writeDevice(std::string_view bytes)
{
    if (!m_tcp) {
        SerialCommPort::writeDevice(bytes);
        return;
    }
    if (m_socket.state() != QAbstractSocket::ConnectedState) {
        noteDrop();
        throw PortError(failure());
    }
    const qint64 n = m_socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
    bool flushed = n == static_cast<qint64>(bytes.size());
    // write() only queues the bytes; without an event loop they leave on a wait.
    while (flushed && m_socket.bytesToWrite() > 0)
        flushed = m_socket.waitForBytesWritten(1000);
    if (!flushed) {
        if (m_socket.state() != QAbstractSocket::ConnectedState) {
            noteDrop();
            throw PortError(failure());
        }
        throw PortError(prefix(m_portNumber) +
                        "sending failed: " + m_socket.errorString().toStdString() + ".");
    }
}

std::string NetCommPort::readDevice(LinkTime timeout)
{
    if (!m_tcp)
        return SerialCommPort::readDevice(timeout);
    if (m_socket.bytesAvailable() == 0 && m_socket.state() == QAbstractSocket::ConnectedState) {
        using namespace std::chrono;
        // As on a serial port: short blocking slices keep the reply limit exact, and a remainder
        // below a millisecond is slept out.
        const LinkTime slice = std::min(timeout, LinkTime(50ms));
        const int ms = static_cast<int>(floor<milliseconds>(slice).count());
        if (ms == 0 && slice > LinkTime::zero())
            idle(slice);
        m_socket.waitForReadyRead(ms);
    }
    const QByteArray data = m_socket.readAll();
    // A closed connection ends every wait at once; noted as a failure, the waits that follow run
    // out their time without spinning.
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        noteDrop();
    return std::string(data.constData(), static_cast<std::size_t>(data.size()));
}

void NetCommPort::discardDeviceInput()
{
    if (!m_tcp) {
        SerialCommPort::discardDeviceInput();
        return;
    }
    m_socket.readAll();
}

void NetCommPort::discardDeviceOutput()
{
    // What was written has left with the write; a connection cannot take it back.
    if (!m_tcp)
        SerialCommPort::discardDeviceOutput();
}

} // namespace orvane
