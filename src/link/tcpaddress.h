#pragma once

#include <optional>
#include <string>
#include <string_view>

// A serial device server in raw TCP mode, named as a port: "tcp://HOST:PORT". Plain C++, so that
// the command line can refuse a bad address before any backend is involved.
namespace orvane {

inline constexpr std::string_view kTcpScheme = "tcp://";

struct TcpAddress {
    std::string host; // a name, an IPv4 address, or an IPv6 address without its brackets
    int port = 0;     // 1 to 65535
    bool operator==(const TcpAddress &) const = default;
    std::string text() const; // "tcp://host:port", IPv6 in brackets
};

// The name is meant as a network address (it starts with tcp://), well formed or not.
bool isTcpName(std::string_view name);

// "tcp://HOST:PORT" with a host of letters, digits, '.', '-' and '_' (or an IPv6 address in
// brackets) and a decimal port from 1 to 65535. Nothing for anything else, with the reason in
// why, worded for a message.
std::optional<TcpAddress> parseTcpAddress(std::string_view name, std::string &why);

// Com N on Windows is COMN, unless ORVANE_COM<N> names a device server (tcp://HOST:PORT).
// Elsewhere it is the device named by the environment variable ORVANE_COM<N> when that is set,
// and /dev/ttyS<N-1> otherwise.
std::string comDeviceName(int port);

} // namespace orvane
