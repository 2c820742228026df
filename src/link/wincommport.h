#pragma once

#include "link/commport.h"

#include <string>
#include <utility>

namespace orvane {

// The serial port over the Win32 communications functions, for the Windows build, which has no
// Qt: Com N is \\.\COMN. Every wait is a blocking ReadFile of the first byte, bounded by
// COMMTIMEOUTS.
class WinCommPort : public CommPort {
public:
    WinCommPort();
    ~WinCommPort() override;
    WinCommPort(const WinCommPort &) = delete;
    WinCommPort &operator=(const WinCommPort &) = delete;

    // Opens this device, whatever the port number: a device given by its path (on a command
    // line). Empty: the port number decides again.
    void setDevicePath(std::string path) { m_devicePath = std::move(path); }

    std::string deviceName(int port) const override
    {
        return m_devicePath.empty() ? "COM" + std::to_string(port) : m_devicePath;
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
    bool setReadTimeout(unsigned long ms);
    // Appends what one ReadFile of at most `most` bytes gets within the limit (0: at once).
    // False when the read failed.
    bool readSome(std::string &into, unsigned long limitMs, std::size_t most);

    void *m_handle; // a HANDLE; INVALID_HANDLE_VALUE while closed
    std::string m_devicePath;
    unsigned long m_readTimeout = 0; // the read limit COMMTIMEOUTS holds now
};

} // namespace orvane
