#pragma once

#include "link/commport.h"

#include <QSerialPort>

namespace orvane {

// Com N on Windows is COMN. Elsewhere it is the device named by the environment variable
// ORVANE_COM<N> when that is set, and /dev/ttyS<N-1> otherwise.
std::string comDeviceName(int port);

// The serial port over Qt Serial Port, used without an event loop: every wait is a blocking
// wait on the device.
class QtCommPort final : public CommPort {
public:
    QtCommPort();
    ~QtCommPort() override;

    std::string deviceName(int port) const override { return comDeviceName(port); }

protected:
    void openDevice(int port, const LineSettings &settings) override;
    void closeDevice() override;
    void writeDevice(std::string_view bytes) override;
    std::string readDevice(LinkTime timeout) override;
    void discardDeviceInput() override;
    void discardDeviceOutput() override;
    void idle(LinkTime timeout) override;

private:
    QSerialPort m_port;
};

} // namespace orvane
