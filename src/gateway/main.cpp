// orvane-gateway: the service. Reads its file, runs its lines, and ends on SIGTERM or SIGINT;
// SIGHUP reads the file again. Everything but the signals, the log and systemd's notifications
// lives in the gateway library.

#include "common/arenas.h"
#include "gateway/config.h"
#include "gateway/gateway.h"
#include "gateway/line.h"
#include "gateway/users.h"

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#ifdef ORVANE_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

// Returned by --add-user for whatever goes wrong once the command line has been accepted, and by
// the service when a good file cannot be started.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// Also the answer to a CONFIG file with errors, with --check and at the start alike, since both go
// through load().
constexpr int kExitUsage = 2;

// logLine() is also handed to the Gateway as its log, so calls can come from other threads than
// main's; the lock keeps a line and its flush together.
std::mutex g_logLock;

// One line an event on standard error; journald adds the time itself.
void logLine(const std::string &line)
{
    std::lock_guard lk(g_logLock);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// sd_notify does nothing when NOTIFY_SOCKET is not set, so calls need no test for whether systemd
// started the process. Built without systemd, the body is empty.
void notify(const char *state)
{
#ifdef ORVANE_HAVE_SYSTEMD
    sd_notify(0, state);
#else
    (void)state;
#endif
}

const char *kHelp =
    "Usage: orvane-gateway [--check] CONFIG.toml\n"
    "       orvane-gateway --add-user NAME --role ROLE --users FILE [--replace]\n"
    "Polls the FX stations of every [[line]] of the file, each line on its own thread with its\n"
    "own port, and hands every sample to the recording and the MQTT broker of the file at once.\n"
    "\n"
    "Options:\n"
    "  --check      read the file and say what would run (exit 0), or list every error as\n"
    "               FILE:LINE:COLUMN: reason (exit 2); nothing is opened\n"
    "  --add-user NAME --role viewer|operator|admin --users FILE [--replace]\n"
    "               add a user to the users file (made with mode 0600): the password is asked\n"
    "               twice on a terminal, or read as one line from a pipe; a name that is there\n"
    "               already is refused unless --replace\n"
    "  --help       show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Signals: SIGTERM and SIGINT end the service cleanly; SIGHUP reads the file again and\n"
    "replaces the running set-up when the file is good (lines whose settings did not change\n"
    "keep polling), or logs its errors and keeps the running set-up.\n";

// Every line planned, as the start would: a file whose points no request can hold is an error of
// the file.
bool plansHold(const orvane::gateway::Config &config, std::string &why)
{
    // Each LineService is made for its verdict alone and destroyed at once, with a log that
    // swallows its words. The first line that cannot be planned ends the loop, so why holds one
    // reason even if later lines would fail too; a file with no lines passes.
    for (const auto &line : config.lines)
        if (!orvane::gateway::LineService::make(
                line, {}, [](const std::string &) {}, why))
            return false;
    return true;
}

// Two gates in a fixed order: the file must read without errors, then its lines must plan. Either
// failure is logged here and comes back as nullopt, so the caller only decides what follows:
// main() exits with 2 at the start, but keeps the running set-up on a reload.
std::optional<orvane::gateway::Config> load(const std::string &path)
{
    const auto result = orvane::gateway::readConfigFile(path);
    if (!result.config) {
        // The text may hold several errors, one a line, and logLine() adds a newline of its own;
        // the last one is taken off so that no blank line follows. The list goes out in one call,
        // so no other log line lands inside it.
        std::string text = result.errorText(path);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        logLine(text);
        return std::nullopt;
    }
    std::string why;
    if (!plansHold(*result.config, why)) {
        logLine(path + ": " + why);
        return std::nullopt;
    }
    return result.config;
}

// One line of standard input; on a terminal without echo, after the prompt on standard error.
// The echo is off before the prompt shows: what is typed once the prompt is seen is never shown
// (nor thrown away with the input the flush discards).
std::optional<std::string> readSecretLine(const char *prompt, bool terminal)
{
    termios before{};
    if (terminal) {
        tcgetattr(STDIN_FILENO, &before);
        termios quiet = before;
        // Only the echo is cleared: line editing and the interrupt key work as they did before.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs(prompt, stderr);
        std::fflush(stderr);
    }
    std::string line;
    // Input that ends without a newline still counts as a line, so a pipe holding just "abc" gives
    // "abc"; an empty pipe gives nullopt. A bare newline gives an empty string, which addUser()
    // turns down.
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        // Put back before any return, whether a line came or not; otherwise the shell would be
        // left without echo. The Enter that was typed did not show either, so the newline is
        // written by hand.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
        std::fputs("\n", stderr);
    }
    if (!got)
        return std::nullopt;
    // Piped text with CRLF line ends leaves the \r on the line, where it would become part of the
    // password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Whatever can be refused without the password is checked first: the role, the name, the file and
// a trial withUser(). Nothing on disk changes before writeUsersFile(), so a refusal up to there
// leaves the users file as it was.
int addUser(const std::string &name, const std::string &roleText, const std::string &path,
            bool replace)
{
    using namespace orvane::gateway;
    const auto fail = [](const std::string &why) {
        std::fprintf(stderr, "orvane-gateway: %s\n", why.c_str());
        return kExitFailed;
    };
    const auto role = roleFromText(roleText);
    if (!role)
        return fail("the role '" + roleText + "' is not viewer, operator or admin");
    if (!userNameAllowed(name))
        return fail("the name '" + name + "' is not 1 to 64 letters, digits and the signs . _ @ -");
    std::string text;
    // Three cases: a file that opens is read whole; one that exists but does not open is an error,
    // as going on with empty text would drop its users; one that does not exist leaves text empty
    // and is made by the write.
    if (std::ifstream in(path, std::ios::binary); in) {
        std::ostringstream s;
        s << in.rdbuf();
        text = s.str();
    } else if (access(path.c_str(), F_OK) == 0) {
        return fail("cannot read the users file " + path);
    }
    std::string why;
    // Refused before the password is asked for: the file must take the line.
    if (!withUser(text, User{name, *role, hashPassword("")}, replace, why))
        return fail(path + ": " + why);
    const bool terminal = isatty(STDIN_FILENO) == 1;
    auto password = readSecretLine(("Password for " + name + ": ").c_str(), terminal);
    if (!password || password->empty())
        return fail("no password given");
    if (terminal) {
        auto again = readSecretLine("The same again: ", true);
        // End of input at the second prompt counts as a difference. The second copy is wiped
        // before the result is acted on, so neither branch has to do it.
        const bool same = again && *again == *password;
        if (again)
            OPENSSL_cleanse(again->data(), again->size());
        if (!same) {
            OPENSSL_cleanse(password->data(), password->size());
            return fail("the two passwords differ; nothing was written");
        }
    }
    // The hash has to be taken before the wipe, which overwrites the characters in place.
    // OPENSSL_cleanse does that where a compiler may leave out a plain memset on memory that is
    // not read again.
    const User user{name, *role, hashPassword(*password)};
    OPENSSL_cleanse(password->data(), password->size());
    const auto next = withUser(text, user, replace, why);
    if (!next || !writeUsersFile(path, *next, why))
        return fail(why);
    // With --replace the word is "put" whether or not the name was there before.
    std::fprintf(stderr, "orvane-gateway: %s %s as %s in %s\n", replace ? "put" : "added",
                 name.c_str(), roleText.c_str(), path.c_str());
    return kExitOk;
}

} // namespace

// After the command line comes one of three paths: addUser(), the --check report, or the service.
// The first two return before any signal is blocked or the application object is made.
int main(int argc, char *argv[])
{
    bool check = false;
    std::string path;
    std::optional<std::string> addName, addRole, usersFile;
    bool replace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The next argument is taken as the value whatever it looks like: "--role --check" gives
        // the role "--check", which addUser() later refuses. If an option is repeated, the last
        // value stands.
        if (a == "--add-user" || a == "--role" || a == "--users") {
            if (i + 1 >= argc) {
                std::fprintf(stderr,
                             "orvane-gateway: %s needs its value\nTry 'orvane-gateway --help' "
                             "for more.\n",
                             a.c_str());
                return kExitUsage;
            }
            (a == "--add-user" ? addName : a == "--role" ? addRole : usersFile) = argv[++i];
            continue;
        }
        if (a == "--replace") {
            replace = true;
            continue;
        }
        // Acts as soon as it is met: "--help --bogus" prints the help and exits with 0, while
        // "--bogus --help" stops at the unknown option with 2.
        if (a == "--help") {
            std::fputs(kHelp, stdout);
            return kExitOk;
        }
        if (a == "--version") {
            std::printf("orvane-gateway %s\n", ORVANE_VERSION);
            return kExitOk;
        }
        if (a == "--check") {
            check = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr,
                         "orvane-gateway: unknown option '%s'\nTry 'orvane-gateway "
                         "--help' for more.\n",
                         a.c_str());
            return kExitUsage;
        } else if (path.empty()) {
            path = a;
        } else {
            std::fprintf(stderr, "orvane-gateway: one CONFIG file only\nTry 'orvane-gateway "
                                 "--help' for more.\n");
            return kExitUsage;
        }
    }
    // Any one of the four options selects this mode, and then the name, role and users file are
    // all required. So "--replace gateway.toml" ends here with exit 2 and is not run as a service.
    if (addName || addRole || usersFile || replace) {
        if (!addName || !addRole || !usersFile || !path.empty() || check) {
            std::fprintf(stderr, "orvane-gateway: --add-user NAME --role ROLE --users FILE "
                                 "[--replace], and nothing else\nTry 'orvane-gateway --help' "
                                 "for more.\n");
            return kExitUsage;
        }
        return addUser(*addName, *addRole, *usersFile, replace);
    }
    if (path.empty()) {
        std::fprintf(stderr, "orvane-gateway: give the CONFIG file\nTry 'orvane-gateway --help' "
                             "for more.\n");
        return kExitUsage;
    }
    const auto config = load(path);
    if (!config)
        return kExitUsage;
    if (check) {
        std::fputs(orvane::gateway::describe(*config).c_str(), stdout);
        return kExitOk;
    }

    // Before any other thread exists, so that none has an arena of its own.
    orvane::shareAllocatorArenas();

    // The signals are taken by this thread alone, with sigtimedwait: blocked before any other
    // thread exists, so every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // A blocked signal stays pending: a SIGTERM that comes during a start or a reload is taken by
    // the next sigtimedwait. Unblocked, its default action would end the process without
    // gateway.stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // By default a write to a socket or pipe closed at the other end kills the process; ignored,
    // the write fails with EPIPE and the caller can handle it.
    std::signal(SIGPIPE, SIG_IGN);

    // Qt Serial Port's notifiers need an application object, though no event loop runs.
    QCoreApplication app(argc, argv);
    // Declared after app, so it is destroyed before the application object goes.
    orvane::gateway::Gateway gateway(logLine);
    std::string why;
    if (!gateway.start(*config, why)) {
        logLine("orvane-gateway: " + why);
        return kExitFailed;
    }
    logLine("orvane-gateway: " + std::to_string(config->lines.size()) +
            (config->lines.size() == 1 ? " line" : " lines") + " from " + path);

    std::uint64_t watchdogUs = 0;
#ifdef ORVANE_HAVE_SYSTEMD
    // A positive result means systemd expects to be fed, with the interval in microseconds; the 0
    // kept otherwise turns the feeding in the loop off.
    if (sd_watchdog_enabled(0, &watchdogUs) <= 0)
        watchdogUs = 0;
#endif
    bool ready = false;
    auto lastFeed = std::chrono::steady_clock::now();
    for (;;) {
        const timespec step{0, 100 * 1000 * 1000};
        // With no signal this returns -1 after 100 ms, so the loop turns about ten times a second.
        // That is the pace at which a reload asked from the page, the readiness and the watchdog
        // are looked at.
        const int sig = sigtimedwait(&stopSignals, nullptr, &step);
        if (sig == SIGTERM || sig == SIGINT) {
            notify("STOPPING=1");
            logLine(std::string("orvane-gateway: ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                    ": ending");
            break;
        }
        // An admin's reload from the page is a SIGHUP of its own.
        if (sig == SIGHUP || gateway.takeReloadAsked()) {
            // For systemd the service is reloading until the READY=1 below. That is sent after a
            // failed reload too, since the old set-up still runs.
            notify("RELOADING=1");
            if (const auto next = load(path)) {
                if (gateway.reload(*next, why))
                    logLine("orvane-gateway: reloaded " + path);
                else
                    logLine("orvane-gateway: " + why + "; the running set-up is kept");
            } else {
                logLine("orvane-gateway: " + path + " has errors; the running set-up is kept");
            }
            notify("READY=1");
        }
        if (!ready && gateway.ready()) {
            ready = true;
            notify("READY=1");
        }
        // Fed only while every line's loop turns: a line stuck in its port stops the feeding.
        const auto now = std::chrono::steady_clock::now();
        // Feeding at half the interval leaves room for a late turn: 30,000,000 us is fed every 15
        // s. lastFeed moves only when a feed is sent, so while allTurned() says no, the question
        // is put again on the next pass.
        if (watchdogUs && now - lastFeed >= std::chrono::microseconds(watchdogUs / 2) &&
            gateway.allTurned()) {
            notify("WATCHDOG=1");
            lastFeed = now;
        }
    }
    // Stopped here and not left to the destructor, so that "ended" is logged after the gateway has
    // stopped.
    gateway.stop();
    logLine("orvane-gateway: ended");
    return kExitOk;
}
