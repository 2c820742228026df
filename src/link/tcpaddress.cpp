#include "link/tcpaddress.h"

#include <cctype>
#include <cstdlib>

namespace orvane {

std::string comDeviceName(int port)
{
    std::string var = "ORVANE_COM" + std::to_string(port);
    const char *set = std::getenv(var.c_str());
#ifdef _WIN32
    // Serial ports keep their own names there; a device server is the one thing to name.
    if (set && isTcpName(set))
        return set;
    return "COM" + std::to_string(port);
#else
    // A variable set to an empty string counts as unset.
    if (set && *set)
        return set;
    return "/dev/ttyS" + std::to_string(port - 1);
#endif
}

std::string TcpAddress::text() const
{
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(kTcpScheme) + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool isTcpName(std::string_view name)
{
    return name.substr(0, kTcpScheme.size()) == kTcpScheme;
}

std::optional<TcpAddress> parseTcpAddress(std::string_view name, std::string &why)
{
    const std::string quoted = "'" + std::string(name) + "'";
    if (!isTcpName(name)) {
        why = "bad address " + quoted + ": give tcp://HOST:PORT";
        return std::nullopt;
    }
    std::string_view rest = name.substr(kTcpScheme.size());
    TcpAddress a;
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == rest.npos) {
            why = "bad address " + quoted + ": an IPv6 address ends with ']'";
            return std::nullopt;
        }
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        for (char c : host)
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                host = {};
    } else {
        // An IPv6 address without brackets is refused here: ::1:502 splits at its last colon, and
        // the colons left in the host fail the character test, which empties it.
        const auto colon = rest.rfind(':');
        host = rest.substr(0, colon == rest.npos ? rest.size() : colon);
        rest.remove_prefix(host.size());
        for (char c : host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
                host = {};
    }
    if (host.empty()) {
        why = "bad address " + quoted + ": give tcp://HOST:PORT with a host name or address";
        return std::nullopt;
    }
    a.host = std::string(host);
    if (rest.size() < 2 || rest.front() != ':') {
        why = "bad address " + quoted + ": the port number is missing (tcp://HOST:PORT)";
        return std::nullopt;
    }
    const std::string_view digits = rest.substr(1);
    long port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            why = "bad address " + quoted + ": the port is a number from 1 to 65535";
            return std::nullopt;
        }
        port = port * 10 + (c - '0');
        // Stopping here keeps a long run of digits from overflowing; the range test below refuses
        // the number.
        if (port > 65535)
            break;
    }
    if (port < 1 || port > 65535) {
        why = "bad address " + quoted + ": port " + std::string(digits) +
              " is out of range (1 to 65535)";
        return std::nullopt;
    }
    a.port = static_cast<int>(port);
    return a;
}

} // namespace orvane
