// orvane-link: the command-line client. Everything but the terminal, the signals and the real
// serial port lives in the cli library, where the tests reach it.

#include "cli/cliargs.h"
#include "cli/commands.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include "link/wincommport.h"
#include <io.h>
#include <windows.h>
#elif defined(ORVANE_LINK_LEAN)
#include "link/endpoint.h"
#include "link/qtcommport.h"
#include <QCoreApplication>
#include <cerrno>
#include <climits>
#include <unistd.h>
#else
#include "link/netcommport.h"
#include <QCoreApplication>
#include <QGuiApplication>
#include <unistd.h>
#endif

namespace {

volatile std::sig_atomic_t g_stop = 0;

#ifdef _WIN32
// Ctrl+C, Ctrl+Break and a closed console window come to this handler on a thread of its own;
// the watch or probe sees the flag between two exchanges. Returning TRUE keeps the process alive
// until then (a closed window gives it a few seconds).
BOOL WINAPI onConsoleEvent(DWORD)
{
    g_stop = 1;
    return TRUE;
}

using Port = orvane::WinCommPort;

// A console, not just a character device: _isatty() also holds for NUL, where no one could
// answer a question.
bool isTerminal(std::FILE *f)
{
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

void catchStops()
{
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}
#else
void onStopSignal(int)
{
    g_stop = 1;
}

#ifdef ORVANE_LINK_LEAN
using Port = orvane::QtCommPort; // a serial device; the rest goes to the full program
#else
using Port = orvane::NetCommPort; // a serial device, or a device server on tcp://
#endif

bool isTerminal(std::FILE *f)
{
    return isatty(fileno(f)) != 0;
}

// Signals end a watch or a probe between two exchanges, with its summary; a closed pipe on
// standard output is noticed by the write that fails.
void catchStops()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}
#endif

void write(std::FILE *f, std::string_view text)
{
    // A reader that went away (watch ... | head) ends the program as an interruption does.
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0)
        g_stop = 1;
}

bool askOnTerminal(const std::string &question)
{
    write(stderr, question);
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

#ifdef ORVANE_LINK_LEAN
// Whether the command needs a part the lean program is built without: the recorder, the picture,
// the broker, or a device server's network connection.
bool needsFull(const orvane::cli::Options &o, const Port &port)
{
    for (const char *c : {"record", "history", "plot", "publish"})
        if (o.command == c)
            return true;
    const std::string name =
        o.port.path.empty() ? port.deviceName(o.port.com > 0 ? o.port.com : 1) : o.port.path;
    return orvane::isTcpName(name);
}

// Executes the full program in this process's place: beside this one in a build, in libexec
// when installed. Returns only when neither can be executed.
int runFull(char *argv[])
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/') + 1);
    int why = ENOENT;
    for (const std::string &path : {dir + ORVANE_LINK_FULL, dir + ORVANE_LINK_FULL_FROM_BIN}) {
        execv(path.c_str(), argv);
        if (errno != ENOENT)
            why = errno;
    }
    write(stderr, std::string("orvane-link: this command needs ") + ORVANE_LINK_FULL + ", which " +
                      "cannot be started from " + dir + ": " + std::strerror(why) + "\n");
    return orvane::cli::kExitNoAnswer;
}
#endif

} // namespace

int main(int argc, char *argv[])
{
#ifdef ORVANE_LINK_LEAN
    // Qt Serial Port's notifiers need an application object, though no event loop runs.
    QCoreApplication app(argc, argv);
#elif !defined(_WIN32)
    // Qt Serial Port's notifiers need an application object, though no event loop runs. plot
    // paints, and text needs a GUI application; on a machine without a display it draws
    // offscreen.
    bool paints = false;
    for (int i = 1; i < argc; ++i)
        paints = paints || std::strcmp(argv[i], "plot") == 0;
    if (paints && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Without a desktop session there is no XDG_RUNTIME_DIR, and the GUI application's start
    // warns that it falls back to one in /tmp, though a picture drawn offscreen never uses it.
    static QtMessageHandler passOn = nullptr;
    if (paints)
        passOn = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &text) {
                if (!text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
                    passOn(type, context, text);
            });
    std::unique_ptr<QCoreApplication> app(paints ? new QGuiApplication(argc, argv)
                                                 : new QCoreApplication(argc, argv));
    if (paints)
        qInstallMessageHandler(passOn);
#endif
    using orvane::cli::ParsedArgs;
    const ParsedArgs parsed =
        orvane::cli::parseArguments(std::vector<std::string>(argv, argv + argc));
    switch (parsed.outcome) {
    case ParsedArgs::Outcome::Help:
    case ParsedArgs::Outcome::Version:
        write(stdout, parsed.text);
        return orvane::cli::kExitOk;
    case ParsedArgs::Outcome::Usage:
        write(stderr, "orvane-link: " + parsed.text + "\nTry 'orvane-link --help' for more.\n");
        return orvane::cli::kExitUsage;
    case ParsedArgs::Outcome::Run:
        break;
    }

    catchStops();

    orvane::cli::Io io;
    io.out = [](std::string_view t) { write(stdout, t); };
    io.err = [](std::string_view t) { write(stderr, t); };
    const bool terminal = isTerminal(stdin) && isTerminal(stderr);
    if (terminal)
        io.confirm = askOnTerminal;
    io.progress = isTerminal(stderr);
    io.stopRequested = [] { return g_stop != 0; };
    io.wallClock = [] { return std::chrono::system_clock::now(); };
    io.trace = [](std::string_view t) {
        return std::fwrite(t.data(), 1, t.size(), stderr) == t.size() && std::fflush(stderr) == 0;
    };

    Port port;
    if (!parsed.options.port.path.empty())
        port.setDevicePath(parsed.options.port.path);
#ifdef ORVANE_LINK_LEAN
    if (needsFull(parsed.options, port))
        return runFull(argv);
#endif
    orvane::SteadyLinkClock clock;
    return orvane::cli::run(parsed.options, port, clock, io);
}
