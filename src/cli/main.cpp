// orvane-link: the command-line client. Everything but the terminal, the signals and the real
// serial port lives in the cli library, where the tests reach it.

#include "cli/cliargs.h"
#include "cli/commands.h"
#include "link/qtcommport.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onStopSignal(int)
{
    g_stop = 1;
}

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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvane-link"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVANE_VERSION));

    using orvane::cli::ParsedArgs;
    const ParsedArgs parsed = orvane::cli::parseArguments(QCoreApplication::arguments());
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

    // Signals end a watch or a probe between two exchanges, with its summary; a closed pipe on
    // standard output is noticed by the write that fails.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    orvane::cli::Io io;
    io.out = [](std::string_view t) { write(stdout, t); };
    io.err = [](std::string_view t) { write(stderr, t); };
    const bool terminal = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
    if (terminal)
        io.confirm = askOnTerminal;
    io.progress = isatty(STDERR_FILENO);
    io.stopRequested = [] { return g_stop != 0; };
    io.wallClock = [] { return std::chrono::system_clock::now(); };
    io.trace = [](std::string_view t) {
        return std::fwrite(t.data(), 1, t.size(), stderr) == t.size() && std::fflush(stderr) == 0;
    };

    orvane::QtCommPort port;
    if (!parsed.options.port.path.empty())
        port.setDevicePath(parsed.options.port.path);
    orvane::SteadyLinkClock clock;
    return orvane::cli::run(parsed.options, port, clock, io);
}
