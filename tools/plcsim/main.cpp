// orvane-plcsim: a simulated FX-series station on a pseudo-terminal or a serial device.
//
// The station core decides what to send and when; this file only moves bytes, and tells the core
// how the sender has set the line. A pseudo-terminal does not run at its baud rate, so each reply
// byte is written at the moment the core scheduled it: the loop blocks in ppoll() until input
// arrives or the next byte is due, with the timer slack cut down so that the 1.04 ms steps of
// 9600 baud are kept.

#include "common/numbers.h"
#include "common/qthelp.h"
#include "link/endpoint.h"
#include "plcsim/station.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using orvane::plcsim::Config;
using orvane::plcsim::Emission;
using orvane::plcsim::Micros;
using orvane::plcsim::Station;
using orvane::wire::LineSettings;

namespace {

constexpr const char *kUsageLine =
    "usage: orvane-plcsim (--link PATH | --device DEV | --tcp HOST:PORT) [options]";
constexpr const char *kDescription =
    "A simulated FX-series station on the computer link (dedicated protocol), served on a\n"
    "pseudo-terminal or a serial device, or as a serial device server's raw TCP port.\n"
    "Exactly one of --link, --device and --tcp is required.\n"
    "\n"
    "Standard input, one command a line, each answered with one line 'ok...' or 'error ...':\n"
    "  fault KIND        switch a fault on; 'fault none' switches all off\n"
    "  set [HH:]DEV=VAL  change a device of station HH (the first station without HH)\n"
    "  get [HH:]DEV      answers 'ok [HH:]DEV=VALUE' with the raw contents\n"
    "  stop              answers 'ok' and ends";

// Pending reply bytes are capped so that a client that floods requests and never reads cannot
// make the program grow without bound.
constexpr std::size_t kMaxPending = 1 << 16;
constexpr std::size_t kMaxStdinLine = 4096;

[[noreturn]] void usageError(const std::string &why)
{
    std::fprintf(stderr, "orvane-plcsim: %s\n%s\n(orvane-plcsim --help lists the options)\n",
                 why.c_str(), kUsageLine);
    std::exit(2);
}

struct Options {
    std::string link;
    std::string device;
    std::string tcp;
    std::vector<int> stations{0};
    orvane::wire::LineSettings line;
    orvane::wire::Protocol protocol;
    orvane::device::Series series = orvane::device::kDefaultSeries;
    std::optional<int> baud;
    int turnaroundMs = 0;
    std::vector<std::string> sets;
    std::vector<std::string> faults;
    bool live = false;
    bool runSwitchHeld = false;
    bool instantRequests = false;
    std::string logPath;
};

std::optional<long> parseNumber(const std::string &s, long max)
{
    if (s.empty() || s.size() > 9)
        return std::nullopt;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v <= max ? std::optional<long>(v) : std::nullopt;
}

std::vector<int> parseStations(const std::string &text)
{
    std::vector<int> stations;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        const auto v = item.size() <= 2 ? orvane::hexValue(item) : std::nullopt;
        if (!v || *v > 0x0F)
            usageError("bad station '" + item + "' (00..0F)");
        stations.push_back(static_cast<int>(*v));
        start = comma + 1;
    }
    return stations;
}

LineSettings lineFrom(const std::string &text)
{
    const auto ls = orvane::wire::parseLineSettings(text);
    if (!ls || !ls->isFxSetting())
        usageError("bad line '" + text +
                   "' (300..19200 baud, N/O/E, 7 or 8 data bits, 1 or 2 stop bits)");
    return *ls;
}

orvane::wire::ControlFormat formatFrom(const std::string &text)
{
    if (text != "1" && text != "4")
        usageError("bad control format '" + text + "' (1 or 4)");
    return text == "4" ? orvane::wire::ControlFormat::Format4
                       : orvane::wire::ControlFormat::Format1;
}

orvane::device::Series seriesFrom(const std::string &text)
{
    const auto series = orvane::device::seriesNamed(text);
    if (!series)
        usageError("bad model '" + text + "' (FX1S, FX1N, FX2N or FX3U)");
    return *series;
}

int numberFrom(const std::string &text, long max, const std::string &refusal)
{
    const auto n = parseNumber(text, max);
    if (!n)
        usageError(refusal);
    return static_cast<int>(*n);
}

// Every option of the program, in the order --help lists them. A bad value ends the program
// with its usage error.
const std::vector<orvane::options::Row<Options>> &optionRows()
{
    using Apply = std::function<bool(Options &, const std::string &, std::string &)>;
    auto text = [](std::string Options::*field) -> Apply {
        return [field](Options &o, const std::string &v, std::string &) {
            o.*field = v;
            return true;
        };
    };
    auto each = [](std::vector<std::string> Options::*field) -> Apply {
        return [field](Options &o, const std::string &v, std::string &) {
            (o.*field).push_back(v);
            return true;
        };
    };
    auto flag = [](bool Options::*field) -> Apply {
        return [field](Options &o, const std::string &, std::string &) {
            o.*field = true;
            return true;
        };
    };
    static const std::vector<orvane::options::Row<Options>> rows = {
        {"link", "PATH", "Make PATH a symbolic link to a new pseudo-terminal and serve it.",
         text(&Options::link)},
        {"device", "DEV", "Serve a serial device instead, set raw to the --line settings.",
         text(&Options::device)},
        {"tcp", "HOST:PORT",
         "Serve as a serial device server in raw TCP mode: listen on HOST:PORT, one connection "
         "at a time (a new one replaces it). PORT 0 takes a free port; the ready line names it.",
         text(&Options::tcp)},
        {"station", "HH[,HH..]",
         "Station numbers answered, 00..0F (default 00); each has its own memory.",
         [](Options &o, const std::string &v, std::string &) {
             o.stations = parseStations(v);
             return true;
         }},
        {"line", "BAUD,PARITY,DATA,STOP",
         "The station's port: 300..19200 baud, N/O/E, 7 or 8 data bits, 1 or 2 stop bits "
         "(default 9600,N,8,1). Requests sent at other settings are not answered; on a "
         "pseudo-terminal only the baud rate can be told.",
         [](Options &o, const std::string &v, std::string &) {
             o.line = lineFrom(v);
             return true;
         }},
        {"format", "1|4", "Control format 1, or 4 (CR LF after every frame).",
         [](Options &o, const std::string &v, std::string &) {
             o.protocol.format = formatFrom(v);
             return true;
         }},
        {"no-sum", "", "No sum check on requests or replies.",
         [](Options &o, const std::string &, std::string &) {
             o.protocol.sum = false;
             return true;
         }},
        {"model", "MODEL",
         "FX1S, FX1N, FX2N or FX3U (default): the type code and the device ranges.",
         [](Options &o, const std::string &v, std::string &) {
             o.series = seriesFrom(v);
             return true;
         }},
        {"baud", "N", "Reply pacing in baud, 0 for none (default: the baud rate of --line).",
         [](Options &o, const std::string &v, std::string &) {
             o.baud = numberFrom(v, 4000000, "bad baud rate '" + v + "'");
             return true;
         }},
        {"turnaround", "MS", "Scan time before each reply (default 0).",
         [](Options &o, const std::string &v, std::string &) {
             o.turnaroundMs =
                 numberFrom(v, 60000, "bad turnaround '" + v + "' (milliseconds 0..60000)");
             return true;
         }},
        {"instant-requests", "",
         "Hear a request the moment it arrives, not once its characters have crossed the line "
         "at the --line rate (for benchmarks that measure against the replies' line time only).",
         flag(&Options::instantRequests)},
        {"set", "[HH:]DEV=VALUE",
         "Preset a device, e.g. D10=100, Y7=1, C200=123456, 05:D10=7 (repeatable).",
         each(&Options::sets), 0, true},
        {"live", "", "Let D10, X0, T0 and M8013 change on their own.", flag(&Options::live)},
        {"run-switch-held", "", "Refuse remote run and stop (NAK 18h).",
         flag(&Options::runSwitchHeld)},
        {"log", "FILE", "Write every frame received and sent to FILE as JSON lines.",
         text(&Options::logPath)},
        {"fault", "KIND",
         "Start with a fault: silent, nak=HH, wrong-station, bad-sum, trailing=N, truncate=N, "
         "bytewise, delay=MS, stall=MS, echo, noise=MS (repeatable).",
         each(&Options::faults), 0, true},
    };
    return rows;
}

// Reads the command line; --help and --version answer and end here, as does anything the
// parser cannot read and any value an option does not take.
Options parseArgs(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(kDescription));
    const QList<QCommandLineOption> options = orvane::options::qtOptions(optionRows());
    parser.addOptions(options);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    if (!parser.parse(arguments))
        usageError(parser.errorText().toStdString());
    // Qt's parser takes --help-all beside --help; it answers the same here, with no Qt options
    // of its own to add.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        std::vector<orvane::help::Entry> listed = orvane::options::helpEntries(optionRows());
        listed.push_back(orvane::help::entryOf(help));
        listed.push_back({"--help-all", "Displays help including Qt specific options."});
        listed.push_back(orvane::help::entryOf(version));
        std::fputs(orvane::help::helpText(arguments.isEmpty() ? "orvane-plcsim"
                                                              : arguments.first().toStdString(),
                                          kDescription, listed)
                       .c_str(),
                   stdout);
        std::exit(0);
    }
    if (parser.isSet(version))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        usageError("unknown argument '" + parser.positionalArguments().first().toStdString() + "'");
    Options o;
    std::string why;
    if (!orvane::options::applyParsed(parser, options, optionRows(), o, why))
        usageError(why);
    if (int(!o.link.empty()) + int(!o.device.empty()) + int(!o.tcp.empty()) != 1)
        usageError("give one of --link PATH, --device DEV or --tcp HOST:PORT");
    return o;
}

Micros monotonicNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Micros(static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

// The rates a termios line can be set to, by their speed_t codes.
constexpr std::pair<int, speed_t> kSpeeds[] = {
    {300, B300},   {600, B600},     {1200, B1200},   {2400, B2400},   {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

std::optional<speed_t> speedOf(int baud)
{
    for (auto [rate, code] : kSpeeds)
        if (rate == baud)
            return code;
    return std::nullopt;
}

int baudOf(speed_t code)
{
    for (auto [rate, speed] : kSpeeds)
        if (speed == code)
            return rate;
    return 0;
}

bool makeRaw(int fd, const LineSettings &line)
{
    termios t;
    const auto speed = speedOf(line.baud);
    if (!speed || tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
    t.c_cflag |= line.dataBits == 7 ? CS7 : CS8;
    if (line.parity != 'N')
        t.c_cflag |= PARENB | (line.parity == 'O' ? PARODD : 0);
    if (line.stopBits == 2)
        t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, *speed);
    cfsetospeed(&t, *speed);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// The serial end of a pseudo-terminal. Its driver keeps the baud rate a program sets (and the
// stop bits) but always reports 8 data bits and no parity, whatever was asked for.
bool isPseudoTerminal(int fd)
{
    struct stat st;
    // Unix 98 pseudo-terminal slaves have the majors 136 to 143.
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

[[noreturn]] void fatal(const std::string &what)
{
    std::fprintf(stderr, "orvane-plcsim: %s\n", what.c_str());
    std::exit(1);
}

// The line: the master end of a pseudo-terminal, or a serial device.
struct Line {
    int fd = -1;
    int slave = -1; // held open for the whole run, see openLink
    std::string link;
    std::string slaveName;
    bool baudOnly = false; // a pseudo-terminal: only its baud rate says how the sender set it
    int listener = -1;     // --tcp: the listening socket; fd is the connection, -1 without one
    std::string address;   // --tcp: tcp://HOST:PORT as bound
};

// The line as the other side has set it, for the station to compare with its own. The
// settings of a pseudo-terminal are shared by both ends (the master reads what a program set
// on the serial end), so they are read each time bytes arrive: the sender may have changed
// them since. What a pseudo-terminal cannot tell is taken to match.
std::optional<LineSettings> heardAs(const Line &line, const LineSettings &own)
{
    // Behind a device server the serial line is the server's, set up for the station.
    if (line.listener >= 0)
        return own;
    termios t;
    if (tcgetattr(line.fd, &t) != 0)
        return std::nullopt;
    LineSettings heard = own;
    heard.baud = baudOf(cfgetospeed(&t));
    if (line.baudOnly)
        return heard;
    heard.dataBits = (t.c_cflag & CSIZE) == CS7 ? 7 : (t.c_cflag & CSIZE) == CS8 ? 8 : 0;
    heard.parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    heard.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
    return heard;
}

Line openLink(const std::string &path, const LineSettings &settings)
{
    Line line;
    line.fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (line.fd < 0 || grantpt(line.fd) != 0 || unlockpt(line.fd) != 0)
        fatal(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    const char *name = ptsname(line.fd);
    if (!name)
        fatal(std::string("cannot name the pseudo-terminal: ") + std::strerror(errno));
    line.slaveName = name;
    // Keeping the serial end open ourselves means a client closing it does not hang up the
    // master, and nothing written meanwhile is echoed back by a cooked terminal.
    // It starts at the station's settings, as a line wired up for it would be; a client that
    // sets its own is heard at those.
    line.slave = open(name, O_RDWR | O_NOCTTY);
    line.baudOnly = true;
    if (line.slave < 0 || !makeRaw(line.slave, settings))
        fatal(std::string("cannot set up ") + name + ": " + std::strerror(errno));
    fcntl(line.fd, F_SETFL, fcntl(line.fd, F_GETFL) | O_NONBLOCK);

    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            fatal("cannot create link " + path + ": it exists and is not a symbolic link");
        if (unlink(path.c_str()) != 0)
            fatal("cannot replace link " + path + ": " + std::strerror(errno));
    }
    if (symlink(name, path.c_str()) != 0)
        fatal("cannot create link " + path + ": " + std::strerror(errno));
    line.link = path;
    return line;
}

Line openDevice(const std::string &path, const LineSettings &settings)
{
    Line line;
    line.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line.fd < 0)
        fatal("cannot open " + path + ": " + std::strerror(errno));
    line.baudOnly = isPseudoTerminal(line.fd);
    if (!makeRaw(line.fd, settings))
        fatal("cannot configure " + path + ": " + std::strerror(errno));
    tcflush(line.fd, TCIOFLUSH);
    return line;
}

// HOST:PORT with a numeric IPv4 address or a name that resolves to one, PORT 0 (any free one)
// to 65535.
Line openTcp(const std::string &hostPort)
{
    std::string why;
    const auto endpoint =
        orvane::parseEndpoint(hostPort, {orvane::Scheme::None, "--tcp", 0, true}, why);
    if (!endpoint)
        usageError(why);
    const std::string &host = endpoint->host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        usageError("bad --tcp '" + hostPort + "': no IPv4 address for " + host);
    sockaddr_in addr;
    std::memcpy(&addr, found->ai_addr, sizeof addr);
    freeaddrinfo(found);
    addr.sin_port = htons(static_cast<std::uint16_t>(endpoint->port));

    Line line;
    line.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (line.listener < 0 ||
        setsockopt(line.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(line.listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(line.listener, 4) != 0)
        fatal("cannot listen on " + hostPort + ": " + std::strerror(errno));
    socklen_t len = sizeof addr;
    getsockname(line.listener, reinterpret_cast<sockaddr *>(&addr), &len);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    line.address = std::string("tcp://") + ip + ":" + std::to_string(ntohs(addr.sin_port));
    return line;
}

void closeLine(Line &line)
{
    if (line.listener >= 0)
        close(line.listener);
    if (!line.link.empty()) {
        // Only our own link: another run may have taken the path over meanwhile.
        char target[4096];
        const ssize_t n = readlink(line.link.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == line.slaveName)
            unlink(line.link.c_str());
    }
    if (line.fd >= 0)
        close(line.fd);
    if (line.slave >= 0)
        close(line.slave);
}

class Program {
public:
    Program(Options options, Station station, std::FILE *log, Line line, int signalFd)
        : m_options(std::move(options)), m_station(std::move(station)), m_log(log),
          m_line(std::move(line)), m_signals(signalFd), m_origin(monotonicNow())
    {
    }

    int run();

private:
    Micros now() const { return monotonicNow() - m_origin; }
    void readLine();
    void accept();
    void dropConnection();
    void readStdin();
    void command(const std::string &text);
    void writeDue();
    void flushLog();

    Options m_options;
    Station m_station;
    std::FILE *m_log;
    Line m_line;
    int m_signals;
    Micros m_origin;
    bool m_stdinOpen = true;
    bool m_stop = false;
    std::string m_stdinBuffer;
    std::multimap<Micros, std::string> m_pending; // reply bytes by the time they are due
    std::size_t m_pendingBytes = 0;
    std::string m_unwritten; // due, but the line would not take it yet
    bool m_warnedOverflow = false;
};

int Program::run()
{
    m_station.advance(now());
    while (!m_stop) {
        for (const auto &e : m_station.straysUntil(now())) {
            m_pendingBytes += e.bytes.size();
            m_pending.emplace(now(), e.bytes);
        }
        writeDue();
        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = {m_signals, POLLIN, 0};
        // Without a connection the slot waits on nothing (a negative descriptor is skipped).
        fds[n++] = {m_line.fd, static_cast<short>(POLLIN | (m_unwritten.empty() ? 0 : POLLOUT)), 0};
        const nfds_t stdinAt = n;
        if (m_stdinOpen)
            fds[n++] = {STDIN_FILENO, POLLIN, 0};
        const nfds_t listenerAt = n;
        if (m_line.listener >= 0)
            fds[n++] = {m_line.listener, POLLIN, 0};
        timespec timeout{};
        timespec *wait = nullptr;
        std::optional<Micros> due;
        if (!m_pending.empty())
            due = m_pending.begin()->first;
        if (const auto stray = m_station.nextStray(); stray && (!due || *stray < *due))
            due = stray;
        if (due) {
            const auto left = std::max<std::int64_t>(0, (*due - now()).count());
            timeout.tv_sec = left / 1000000;
            timeout.tv_nsec = (left % 1000000) * 1000;
            wait = &timeout;
        }
        if (ppoll(fds, n, wait, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "orvane-plcsim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(m_signals, &info, sizeof info) > 0)
                m_stop = true;
        }
        if (m_line.listener >= 0 && (fds[1].revents & POLLERR)) {
            dropConnection();
        } else if (fds[1].revents & (POLLERR | POLLNVAL)) {
            std::fprintf(stderr, "orvane-plcsim: the line failed\n");
            return 1;
        }
        if (fds[1].revents & (POLLIN | POLLHUP))
            readLine();
        if (m_stdinOpen && stdinAt < n && fds[stdinAt].revents)
            readStdin();
        if (m_line.listener >= 0 && fds[listenerAt].revents & POLLIN)
            accept();
    }
    writeDue();
    return 0;
}

void Program::readLine()
{
    char buf[4096];
    const ssize_t got = read(m_line.fd, buf, sizeof buf);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0 && m_line.listener >= 0) {
        dropConnection();
        return;
    }
    if (got <= 0) {
        std::fprintf(stderr, "orvane-plcsim: the line closed (%s)\n",
                     got < 0 ? std::strerror(errno) : "end of file");
        m_stop = true;
        return;
    }
    const Micros arrived = now();
    const auto heard = heardAs(m_line, m_station.config().line);
    for (const Emission &e :
         m_station.receive(std::string_view(buf, static_cast<std::size_t>(got)), arrived, heard)) {
        if (m_pendingBytes + e.bytes.size() > kMaxPending) {
            if (!m_warnedOverflow)
                std::fprintf(stderr, "orvane-plcsim: replies are not being read; dropping\n");
            m_warnedOverflow = true;
            continue;
        }
        m_pendingBytes += e.bytes.size();
        m_pending.emplace(arrived + e.at, e.bytes);
    }
    flushLog();
}

void Program::accept()
{
    const int fd = accept4(m_line.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // One client at a time, as on a serial line: the newest one takes the line over.
    dropConnection();
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_line.fd = fd;
}

void Program::dropConnection()
{
    if (m_line.fd < 0)
        return;
    close(m_line.fd);
    m_line.fd = -1;
    // Replies still due were for the client that left.
    m_pending.clear();
    m_pendingBytes = 0;
    m_unwritten.clear();
}

void Program::writeDue()
{
    const Micros t = now();
    while (!m_pending.empty() && m_pending.begin()->first <= t) {
        m_pendingBytes -= m_pending.begin()->second.size();
        m_unwritten += m_pending.begin()->second;
        m_pending.erase(m_pending.begin());
    }
    if (m_line.fd < 0) {
        m_unwritten.clear(); // nobody on the line to hear it
        return;
    }
    while (!m_unwritten.empty()) {
        const ssize_t n = write(m_line.fd, m_unwritten.data(), m_unwritten.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                std::fprintf(stderr, "orvane-plcsim: write: %s\n", std::strerror(errno));
            if (errno != EAGAIN || m_unwritten.size() > kMaxPending)
                m_unwritten.clear();
            return;
        }
        m_unwritten.erase(0, static_cast<std::size_t>(n));
    }
}

void Program::readStdin()
{
    char buf[1024];
    const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        // End of input is not a reason to stop: the program is often started with stdin closed.
        m_stdinOpen = false;
        if (!m_stdinBuffer.empty())
            command(m_stdinBuffer);
        m_stdinBuffer.clear();
        return;
    }
    m_stdinBuffer.append(buf, static_cast<std::size_t>(got));
    std::size_t nl;
    while (!m_stop && (nl = m_stdinBuffer.find('\n')) != std::string::npos) {
        std::string line = m_stdinBuffer.substr(0, nl);
        m_stdinBuffer.erase(0, nl + 1);
        command(line);
    }
    if (m_stdinBuffer.size() > kMaxStdinLine) {
        std::puts("error line too long");
        std::fflush(stdout);
        m_stdinBuffer.clear();
    }
}

void Program::command(const std::string &raw)
{
    std::string text = raw;
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return;
    text.erase(0, first);
    const std::size_t space = text.find_first_of(" \t");
    const std::string verb = text.substr(0, space);
    std::string arg = space == std::string::npos ? "" : text.substr(space + 1);
    arg.erase(0, std::min(arg.size(), arg.find_first_not_of(" \t")));

    std::string error;
    std::string answer = "ok";
    m_station.advance(now());
    if (verb == "stop" && arg.empty()) {
        m_stop = true;
    } else if (verb == "fault" && !arg.empty()) {
        if (!m_station.addFault(arg, &error))
            answer = "error " + error;
    } else if (verb == "set" && !arg.empty()) {
        if (!m_station.set(arg, &error))
            answer = "error " + error;
    } else if (verb == "get" && !arg.empty()) {
        const auto v = m_station.get(arg);
        answer = v ? "ok " + arg + "=" + std::to_string(*v) : "error no device '" + arg + "'";
    } else {
        answer = "error unknown command '" + text +
                 "' (fault KIND, set [HH:]DEV=VALUE, get [HH:]DEV, stop)";
    }
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
}

void Program::flushLog()
{
    auto entries = m_station.takeLog();
    if (!m_log)
        return;
    for (const auto &e : entries) {
        const std::string line = orvane::plcsim::jsonLine(e);
        std::fputs(line.c_str(), m_log);
        std::fputc('\n', m_log);
    }
    std::fflush(m_log);
}

} // namespace

int main(int argc, char **argv)
{
    // A closed standard descriptor would be handed out again as the line, and then read as
    // standard input.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);

    // Qt Core for the command line only: the program runs its own loop on ppoll().
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("orvane-plcsim");
    QCoreApplication::setApplicationVersion(ORVANE_VERSION);
    Options options = parseArgs(QCoreApplication::arguments());

    Config config;
    config.stations = options.stations;
    config.line = options.line;
    config.protocol = options.protocol;
    config.series = options.series;
    config.baud = options.baud;
    config.turnaround = std::chrono::milliseconds(options.turnaroundMs);
    config.requestLineTime = !options.instantRequests;
    config.runSwitchHeld = options.runSwitchHeld;
    config.live = options.live;
    Station station(config);
    std::string error;
    for (const auto &s : options.sets)
        if (!station.set(s, &error))
            usageError("--set " + s + ": " + error);
    for (const auto &f : options.faults)
        if (!station.addFault(f, &error))
            usageError("--fault " + error);

    std::FILE *log = nullptr;
    if (!options.logPath.empty()) {
        log = std::fopen(options.logPath.c_str(), "w");
        if (!log)
            fatal("cannot write log " + options.logPath + ": " + std::strerror(errno));
    }

    // Signals arrive through a descriptor, so the loop sees them as input and cleans up.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int signalFd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (signalFd < 0)
        fatal(std::string("signalfd: ") + std::strerror(errno));
    std::signal(SIGPIPE, SIG_IGN);
    // The default 50 us of timer slack would blur the 1.04 ms character steps.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    Line line = !options.tcp.empty()   ? openTcp(options.tcp)
                : options.link.empty() ? openDevice(options.device, options.line)
                                       : openLink(options.link, options.line);
    std::printf("ready %s\n", !options.tcp.empty()   ? line.address.c_str()
                              : options.link.empty() ? options.device.c_str()
                                                     : options.link.c_str());
    std::fflush(stdout);

    int status;
    {
        Program program(std::move(options), std::move(station), log, line, signalFd);
        status = program.run();
    }
    closeLine(line);
    if (log)
        std::fclose(log);
    return status;
}
