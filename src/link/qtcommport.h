#pragma once

#include "link/commport.h"
#include "link/endpoint.h"

#include <QSerialPort>
#include <string>
#include <utility>

namespace orvane {

// The serial port over Qt Serial Port, used without an event loop: every wait is a blocking
// wait on the device.
class QtCommPort : public CommPort {
public:
    QtCommPort();
    ~QtCommPort() override;

    // Opens this device, whatever the port number, instead of the one comDeviceName() names: a
    // device given by its path (on a command line). Empty: the port number decides again.
    void setDevicePath(std::string path) { m_devicePath = std::move(path); }

    std::string deviceName(int port) const override
    {
        return m_devicePath.empty() ? comDeviceName(port) : m_devicePath;
    }

protected:
    // The device was given by its path, not chosen by the port number.
    bool byPath() const { return !m_devicePath.empty(); }

    void openDevice(int port, const LineSettings &settings) override;
    void closeDevice() override;
    void writeDevice(std::string_view bytes) override;
    std::string readDevice(LinkTime timeout) override;
    void discardDeviceInput() override;
    void discardDeviceOutput() override;
    void idle(LinkTime timeout) override;

private:
    QSerialPort m_port;
    std::string m_devicePath;
};

} // namespace orvane
