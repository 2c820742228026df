#include "link/endpoint.h"

#include <cctype>
#include <cstdlib>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace orvane {

namespace {

constexpr int kHighestPort = 65535;

// Folds the case of text but not of prefix, so prefix must be given in lower case or nothing
// matches.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

std::string_view pattern(Scheme scheme)
{
    switch (scheme) {
    case Scheme::Tcp:
        return "tcp://HOST:PORT";
    // Both broker schemes share one hint because a broker form accepts either of them.
    case Scheme::Mqtt:
    case Scheme::Mqtts:
        return "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    case Scheme::None:
        break;
    }
    return "HOST:PORT";
}

} // namespace

std::string shownEndpoint(std::string_view text)
{
    const std::size_t from = schemePrefix(schemeOf(text)).size();
    const std::size_t end = text.find('/', from);
    const std::size_t at = text.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < from)
        return std::string(text);
    const std::size_t colon = text.substr(0, at).find(':', from);
    if (colon == std::string_view::npos)
        return std::string(text);
    return std::string(text.substr(0, colon + 1)) + "***" + std::string(text.substr(at));
}

namespace {

bool hostCharacter(char c, bool v6)
{
    const auto u = static_cast<unsigned char>(c);
    // Hex digits, colons and dots leave no room for a zone, so "fe80::1%eth0" is refused.
    if (v6)
        return std::isxdigit(u) || c == ':' || c == '.';
    return std::isalnum(u) || c == '.' || c == '-' || c == '_';
}

} // namespace

std::string_view schemePrefix(Scheme scheme)
{
    switch (scheme) {
    case Scheme::Tcp:
        return "tcp://";
    case Scheme::Mqtt:
        return "mqtt://";
    case Scheme::Mqtts:
        return "mqtts://";
    case Scheme::None:
        break;
    }
    return {};
}

Scheme schemeOf(std::string_view text)
{
    for (Scheme s : {Scheme::Tcp, Scheme::Mqtt, Scheme::Mqtts})
        if (startsWithNoCase(text, schemePrefix(s)))
            return s;
    return Scheme::None;
}

bool isTcpName(std::string_view name)
{
    return schemeOf(name) == Scheme::Tcp;
}

std::string Endpoint::text() const
{
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(schemePrefix(scheme)) + (v6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

std::optional<Endpoint> parseEndpoint(std::string_view text, const EndpointForm &form,
                                      std::string &why)
{
    const std::string head = "bad " + std::string(form.what) + " '" + shownEndpoint(text) + "': ";
    const auto fail = [&](const std::string &reason) -> std::optional<Endpoint> {
        why = head + reason;
        return std::nullopt;
    };
    const bool broker = form.scheme == Scheme::Mqtt || form.scheme == Scheme::Mqtts;
    Endpoint e;
    e.scheme = schemeOf(text);
    const bool schemeFits =
        broker ? (e.scheme == Scheme::Mqtt || e.scheme == Scheme::Mqtts) : e.scheme == form.scheme;
    if (!schemeFits)
        return fail("give " + std::string(pattern(form.scheme)));
    std::string_view rest = text.substr(schemePrefix(e.scheme).size());

    if (broker) {
        // One closing slash is tolerated. A second one stays in the text and fails the host or
        // port check below.
        if (!rest.empty() && rest.back() == '/')
            rest.remove_suffix(1);
        // User information is taken apart here so that the caller can refuse it, or take the
        // user name; the password is not kept.
        if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
            const std::string_view info = rest.substr(0, at);
            // The first colon ends the user name, so later colons belong to the password. Without
            // a colon, substr(0, npos) takes the whole of info as the user name.
            const auto colon = info.find(':');
            e.userGiven = true;
            e.passwordGiven = colon != std::string_view::npos;
            e.user = std::string(info.substr(0, colon));
            rest.remove_prefix(at + 1);
        }
    }

    std::string_view host;
    bool v6 = false;
    // From here each branch leaves in rest what follows the host: nothing, or text that should be
    // a colon and the port.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            return fail("an IPv6 address ends with ']'");
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        v6 = true;
    } else {
        // The last colon splits off the port. For an unbracketed "::1:80" the host becomes "::1",
        // whose colons hostCharacter then refuses because v6 is false.
        const auto colon = rest.rfind(':');
        host = rest.substr(0, colon == std::string_view::npos ? rest.size() : colon);
        rest.remove_prefix(host.size());
    }
    // An empty host, as in ":80" or "[]", fails here too. Without broker handling above, an '@' is
    // still in the host and is refused as well.
    bool hostOk = !host.empty();
    for (char c : host)
        hostOk = hostOk && hostCharacter(c, v6);
    if (!hostOk)
        return fail("give " + std::string(pattern(form.scheme)) + " with a host name or address");
    e.host = std::string(host);

    const int lowest = form.anyPort ? 0 : 1;
    const std::string range =
        "(" + std::to_string(lowest) + " to " + std::to_string(kHighestPort) + ")";
    if (rest.empty() && form.defaultPort > 0) {
        e.port = form.defaultPort;
        return e;
    }
    if (rest.size() < 2 || rest.front() != ':')
        return fail("the port number is missing (" + std::string(pattern(form.scheme)) + ")");
    const std::string_view digits = rest.substr(1);
    long port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return fail("the port is a number " + range);
        // Growth stops once the value has passed the highest port, so it reaches 655359 at most
        // and cannot overflow however many digits follow. The loop still runs on, to refuse a
        // later character that is no digit.
        if (port <= kHighestPort)
            port = port * 10 + (c - '0');
    }
    if (port < lowest || port > kHighestPort)
        return fail("port " + std::string(digits) + " is out of range " + range);
    e.port = static_cast<int>(port);
    return e;
}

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
    // A variable that is set but empty counts as unset. Port 3 then gives /dev/ttyS2, since these
    // devices count from 0.
    if (set && *set)
        return set;
    return "/dev/ttyS" + std::to_string(port - 1);
#endif
}

#ifndef _WIN32

bool isLoopback(std::string_view host)
{
    if (host.empty())
        return false;
    // Asks for both address families. The lookup may go to a name server and block the caller
    // meanwhile.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    // Starting from true is sound because an empty result has already returned false. One address
    // outside loopback turns it false for good.
    bool loopback = true;
    for (const addrinfo *a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(a->ai_addr);
            // The address is in network byte order; after ntohl the top byte is the first number
            // of the quad, 127 for 127.0.0.1.
            loopback = loopback && (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
        } else if (a->ai_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
            loopback = loopback && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
        } else {
            loopback = false;
        }
    }
    freeaddrinfo(found);
    return loopback;
}

#else

bool isLoopback(std::string_view host)
{
    if (host == "::1")
        return true;
    // A dotted quad of decimal numbers whose first is 127.
    int parts = 0;
    // -1 marks that no number has been read yet, so a first number of 0 is kept as such.
    int first = -1;
    while (true) {
        // At most three digits are read, so value stays below 1000. A fourth digit is then found
        // where a dot must be, and the host is refused.
        std::size_t n = 0;
        int value = 0;
        while (n < host.size() && n < 3 && std::isdigit(static_cast<unsigned char>(host[n])))
            value = value * 10 + (host[n++] - '0');
        // No digits means an empty host, two dots in a row, a dot at the end, or a name.
        if (n == 0 || value > 255)
            return false;
        if (first < 0)
            first = value;
        ++parts;
        host.remove_prefix(n);
        if (host.empty())
            break;
        if (host.front() != '.')
            return false;
        host.remove_prefix(1);
    }
    // Short forms such as "127.1" have fewer than four parts and do not count.
    return parts == 4 && first == 127;
}

#endif

std::optional<PortName> parsePortName(std::string_view text, std::string &why)
{
    if (isTcpName(text)) {
        // The form has no default port and does not take port 0. The parsed endpoint serves only
        // as a check; the text is passed on as typed.
        if (!parseEndpoint(text, {Scheme::Tcp, "address"}, why))
            return std::nullopt;
        return PortName{0, std::string(text)};
    }
    if (text.find('/') != text.npos)
        return PortName{0, std::string(text)};
    // "Com" and a number from 1 to 10 without leading zeros.
    if (text.size() == 4 || text.size() == 5) {
        const bool isCom = startsWithNoCase(text, "com");
        // The length test above ensures one or two characters here, so digits[0] exists and atoi
        // cannot overflow.
        const std::string_view digits = text.substr(3);
        const bool decimal = digits.find_first_not_of("0123456789") == std::string_view::npos;
        const int n = decimal ? std::atoi(std::string(digits).c_str()) : 0;
        // "com10" gives 10, while "Com01" fails on its leading zero and "Com11" on the range.
        if (isCom && decimal && digits[0] != '0' && n >= 1 && n <= 10)
            return PortName{n, {}};
    }
    why = "bad port '" + std::string(text) +
          "': give Com1 to Com10, a device path such as /dev/ttyUSB0, or tcp://HOST:PORT";
    return std::nullopt;
}

} // namespace orvane
