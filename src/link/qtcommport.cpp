#include "link/qtcommport.h"

#include "link/endpoint.h"

#include <QThread>
#include <cstdlib>

namespace orvane {

namespace {

QSerialPort::Parity toParity(char p)
{
    switch (p) {
    case 'E':
        return QSerialPort::EvenParity;
    case 'O':
        return QSerialPort::OddParity;
    case 'M':
        return QSerialPort::MarkParity;
    case 'S':
        return QSerialPort::SpaceParity;
    default:
        return QSerialPort::NoParity;
    }
}

// byPath: the device was given by its path rather than chosen by the port number, so there is no
// port name to give and no variable that would choose another device.
std::string describe(int port, const std::string &device, const QSerialPort &sp,
                     bool byPath = false)
{
    std::string text =
        byPath ? device + ": " : "Com" + std::to_string(port) + " (" + device + "): ";
    switch (sp.error()) {
    case QSerialPort::PermissionError:
        text += "permission denied or the port is in use by another program.";
#ifndef Q_OS_WIN
        text += " To get the right, add your user to the group that owns the device (usually "
                "dialout: sudo usermod -aG dialout $USER) and log in again.";
#endif
        break;
    case QSerialPort::DeviceNotFoundError:
        text += "no such device.";
#ifndef Q_OS_WIN
        if (!byPath)
            text += " Set ORVANE_COM" + std::to_string(port) +
                    " to the device of your adapter "
                    "(for example /dev/ttyUSB0).";
#endif
        break;
    default:
        text += sp.errorString().toStdString();
        break;
    }
    return text;
}

} // namespace

QtCommPort::QtCommPort() = default;

QtCommPort::~QtCommPort()
{
    if (m_port.isOpen())
        m_port.close();
}

void QtCommPort::openDevice(int port, const LineSettings &settings)
{
    const std::string device = deviceName(port);
    const bool byPath = !m_devicePath.empty();
    if (m_port.isOpen())
        m_port.close();
    m_port.clearError();
    m_port.setPortName(QString::fromStdString(device));
    if (!m_port.open(QIODevice::ReadWrite))
        throw PortError(describe(port, device, m_port, byPath));
    bool ok =
        m_port.setBaudRate(settings.baud) &&
        m_port.setDataBits(static_cast<QSerialPort::DataBits>(settings.dataBits)) &&
        m_port.setParity(toParity(settings.parity)) &&
        m_port.setStopBits(settings.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop) &&
        m_port.setFlowControl(QSerialPort::NoFlowControl);
    if (!ok) {
        std::string text = describe(port, device, m_port, byPath);
        m_port.close();
        throw PortError(text);
    }
    m_port.clear();
}

void QtCommPort::closeDevice()
{
    if (m_port.isOpen())
        m_port.close();
    m_port.clearError();
}

void QtCommPort::writeDevice(std::string_view bytes)
{
    qint64 n = m_port.write(bytes.data(), static_cast<qint64>(bytes.size()));
    // write() only queues the bytes; without an event loop they leave on a wait.
    bool flushed = n == static_cast<qint64>(bytes.size());
    while (flushed && m_port.bytesToWrite() > 0)
        flushed = m_port.waitForBytesWritten(1000);
    if (!flushed) {
        std::string text = m_port.errorString().toStdString();
        const auto error = m_port.error();
        if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError)
            markFailed();
        m_port.clearError();
        throw PortError("Com: writing to " + m_port.portName().toStdString() + " failed: " + text);
    }
}

std::string QtCommPort::readDevice(LinkTime timeout)
{
    // bytesAvailable() counts only Qt's own buffer; bytes still in the kernel come in on a wait.
    if (m_port.bytesAvailable() == 0) {
        using namespace std::chrono;
        // The kernel lets a poll run late by a thousandth of its timeout, a millisecond on the
        // one-second limit: block in slices short enough that the limit stays exact, and sleep
        // out a remainder below a millisecond precisely.
        const LinkTime slice = std::min(timeout, LinkTime(50ms));
        int ms = static_cast<int>(floor<milliseconds>(slice).count());
        if (ms == 0 && slice > LinkTime::zero())
            idle(slice);
        if (!m_port.waitForReadyRead(ms)) {
            // Anything but a time-out means the device has gone (an unplugged adapter, a closed
            // pseudo-terminal): the wait then returns at once, and would spin if retried.
            const auto error = m_port.error();
            if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError)
                markFailed();
            m_port.clearError();
        }
    }
    QByteArray data = m_port.readAll();
    return std::string(data.constData(), static_cast<std::size_t>(data.size()));
}

void QtCommPort::discardDeviceInput()
{
    m_port.clear(QSerialPort::Input);
}

void QtCommPort::discardDeviceOutput()
{
    m_port.clear(QSerialPort::Output);
}

void QtCommPort::idle(LinkTime timeout)
{
    QThread::usleep(static_cast<unsigned long>(
        std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
}

} // namespace orvane
