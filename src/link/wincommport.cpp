#include "link/wincommport.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <windows.h>

namespace orvane {

namespace {

// The operator's description of a failed open, worded as the Linux backend words it.
std::string describe(int port, const std::string &device, bool byPath, DWORD error)
{
    std::string text =
        byPath ? device + ": " : "Com" + std::to_string(port) + " (" + device + "): ";
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
        return text + "no such device.";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return text + "access denied or the port is in use by another program.";
    default:
        break;
    }
    char message[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, message, sizeof message, nullptr);
    std::string said(message, n);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' '))
        said.pop_back();
    return text + (said.empty() ? "error " + std::to_string(error) : said);
}

BYTE parityOf(char p)
{
    switch (p) {
    case 'E':
        return EVENPARITY;
    case 'O':
        return ODDPARITY;
    case 'M':
        return MARKPARITY;
    case 'S':
        return SPACEPARITY;
    default:
        return NOPARITY;
    }
}

// Errors after which the device is gone (an unplugged adapter): a wait would fail at once again.
bool deviceGone(DWORD error)
{
    return error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_REMOVED ||
           error == ERROR_INVALID_HANDLE || error == ERROR_GEN_FAILURE ||
           error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_ACCESS_DENIED;
}

} // namespace

WinCommPort::WinCommPort() : m_handle(INVALID_HANDLE_VALUE) {}

WinCommPort::~WinCommPort()
{
    closeDevice();
}

void WinCommPort::openDevice(int port, const LineSettings &settings)
{
    closeDevice();
    const bool byPath = !m_devicePath.empty();
    const std::string device = deviceName(port);
    // COM10 and up open only by their device name; the lower ones take it as well.
    const std::string path = byPath ? device : "\\\\.\\" + device;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw PortError(describe(port, device, byPath, GetLastError()));

    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    bool ok = GetCommState(h, &dcb) != 0;
    dcb.BaudRate = static_cast<DWORD>(settings.baud);
    dcb.ByteSize = static_cast<BYTE>(settings.dataBits);
    dcb.Parity = parityOf(settings.parity);
    dcb.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = dcb.Parity != NOPARITY;
    // No handshaking: the lines are held on for adapters that draw power from them.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    ok = ok && SetCommState(h, &dcb) != 0;

    // Reads: what is there at once, else the first bytes that come within the limit. Writes:
    // the frame's own time on the line and a second more.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.WriteTotalTimeoutMultiplier = static_cast<DWORD>(
        std::chrono::ceil<std::chrono::milliseconds>(settings.characterTime()).count());
    t.WriteTotalTimeoutConstant = 1000;
    ok = ok && SetCommTimeouts(h, &t) != 0;
    if (!ok) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        throw PortError(describe(port, device, byPath, error));
    }
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    m_handle = h;
    m_readTimeout = 0; // as set above: interval MAXDWORD, no total
}

void WinCommPort::closeDevice()
{
    if (m_handle != INVALID_HANDLE_VALUE)
        CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = INVALID_HANDLE_VALUE;
}

void WinCommPort::writeDevice(std::string_view bytes)
{
    DWORD written = 0;
    const BOOL ok = WriteFile(static_cast<HANDLE>(m_handle), bytes.data(),
                              static_cast<DWORD>(bytes.size()), &written, nullptr);
    if (ok && written == bytes.size())
        return;
    const DWORD error = ok ? ERROR_TIMEOUT : GetLastError();
    if (deviceGone(error))
        markFailed();
    throw PortError("Com: writing to " + deviceName(commPort()) + " failed: " +
                    (ok ? std::string("time-out") : "error " + std::to_string(error)));
}

bool WinCommPort::setReadTimeout(unsigned long ms)
{
    if (ms == m_readTimeout)
        return true;
    COMMTIMEOUTS t{};
    if (!GetCommTimeouts(static_cast<HANDLE>(m_handle), &t))
        return false;
    // 0: return at once with what is there. Otherwise a total limit alone, on a read of one
    // byte: it returns when that byte is there, or after the limit. (The documented form that
    // returns on the first of many bytes is not kept by every implementation; Wine waits out the
    // whole limit.)
    t.ReadIntervalTimeout = ms == 0 ? MAXDWORD : 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = ms;
    if (!SetCommTimeouts(static_cast<HANDLE>(m_handle), &t))
        return false;
    m_readTimeout = ms;
    return true;
}

bool WinCommPort::readSome(std::string &into, unsigned long limitMs, std::size_t most)
{
    if (!setReadTimeout(limitMs)) {
        if (deviceGone(GetLastError()))
            markFailed();
        return false;
    }
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(static_cast<HANDLE>(m_handle), buffer,
                  static_cast<DWORD>(std::min(most, sizeof buffer)), &got, nullptr)) {
        if (deviceGone(GetLastError()))
            markFailed();
        ClearCommError(static_cast<HANDLE>(m_handle), nullptr, nullptr);
        return false;
    }
    into.append(buffer, got);
    return true;
}

std::string WinCommPort::readDevice(LinkTime timeout)
{
    using namespace std::chrono;
    std::string bytes;
    if (!readSome(bytes, 0, 4096) || !bytes.empty() || timeout <= LinkTime::zero())
        return bytes;
    // Limits count whole milliseconds: a remainder below one is slept out, so that the limit
    // stays exact and a wait never returns early in a loop that would spin.
    const auto ms = std::min<long long>(floor<milliseconds>(timeout).count(), 60000);
    if (ms == 0) {
        idle(timeout);
        readSome(bytes, 0, 4096);
        return bytes;
    }
    if (readSome(bytes, static_cast<unsigned long>(ms), 1) && !bytes.empty())
        readSome(bytes, 0, 4096); // the rest of what came with the first byte
    return bytes;
}

void WinCommPort::discardDeviceInput()
{
    PurgeComm(static_cast<HANDLE>(m_handle), PURGE_RXCLEAR | PURGE_RXABORT);
}

void WinCommPort::discardDeviceOutput()
{
    PurgeComm(static_cast<HANDLE>(m_handle), PURGE_TXCLEAR | PURGE_TXABORT);
}

void WinCommPort::idle(LinkTime timeout)
{
    std::this_thread::sleep_for(timeout);
}

} // namespace orvane
