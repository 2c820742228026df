#pragma once

#include <optional>
#include <string>
#include <string_view>

// Network endpoints as they are typed: a serial device server in raw TCP mode as a port
// ("tcp://HOST:PORT"), a broker ("mqtt://HOST[:PORT]", "mqtts://HOST[:PORT]"), and an address
// to listen on or to reach without a scheme ("HOST:PORT"). IPv6 addresses go in brackets. Plain
// C++, so that a command line can refuse a bad endpoint before any backend is involved.
namespace orvane {

enum class Scheme { None, Tcp, Mqtt, Mqtts };

// "tcp://", "mqtt://", "mqtts://"; empty for None.
std::string_view schemePrefix(Scheme scheme);

// The scheme a text begins with, in any case ("TCP://" is tcp); None when it begins with none of
// these.
Scheme schemeOf(std::string_view text);

// The name is meant as a device server's address (it starts with tcp:// in any case), well formed
// or not.
bool isTcpName(std::string_view name);

struct Endpoint {
    Scheme scheme = Scheme::None;
    std::string host; // a name, an IPv4 address, or an IPv6 address without its brackets
    int port = 0;
    // User information before the host ("user@" or "user:password@"), which only a broker's
    // address may carry. The user name is kept; a password never is, only that one was there.
    std::string user;
    bool userGiven = false;
    bool passwordGiven = false;

    bool operator==(const Endpoint &) const = default;
    // "tcp://host:port", "mqtt://host:port", "host:port"; IPv6 in brackets; never user
    // information.
    std::string text() const;
};

// The text as a message may show it: a password in its user information becomes "***".
std::string shownEndpoint(std::string_view text);

// What a caller takes.
struct EndpointForm {
    Scheme scheme = Scheme::None; // the scheme it must have (mqtt:// also takes mqtts://)
    std::string_view what;        // the endpoint's name in messages: "address", "broker", "--tcp"
    int defaultPort = 0;          // for a text without a port; 0: the port must be given
    bool anyPort = false;         // port 0 is taken (a listener on any free port)
};

// The endpoint, or nothing with the reason in why, worded for a message:
// "bad address 'tcp://h:0': port 0 is out of range (1 to 65535)". A password in the text is
// never repeated in why.
std::optional<Endpoint> parseEndpoint(std::string_view text, const EndpointForm &form,
                                      std::string &why);

// Whether a listener on the host would be reached from this machine only: every address the
// host names is a loopback address (127.0.0.0/8, ::1). A name is resolved as a bind resolves it,
// so that "127.example.net", or a "localhost" that the hosts file points elsewhere, is not taken
// for loopback by its text. Where names are not resolved here (Windows), only a numeric address
// can be loopback.
bool isLoopback(std::string_view host);
inline bool isLoopback(const Endpoint &address)
{
    return isLoopback(address.host);
}

// A line's port as a user names it, for every program that opens one: Com1 to Com10 in either
// case as the window numbers them, a serial device server in raw TCP mode (tcp://HOST:PORT,
// checked here: a port out of range is refused), or a device path (any other text with a '/').
struct PortName {
    int com = 0;      // 1..10 for ComN; 0 when path names the port
    std::string path; // the device path or tcp://HOST:PORT, as given
    bool operator==(const PortName &) const = default;
};
// Nothing, with the reason: "bad port 'X': give Com1 to Com10, a device path such as
// /dev/ttyUSB0, or tcp://HOST:PORT", or what is wrong with a device server's address.
std::optional<PortName> parsePortName(std::string_view text, std::string &why);

// Com N on Windows is COMN, unless ORVANE_COM<N> names a device server (tcp://HOST:PORT).
// Elsewhere it is the device named by the environment variable ORVANE_COM<N> when that is set,
// and /dev/ttyS<N-1> otherwise.
std::string comDeviceName(int port);

} // namespace orvane
