#include "app/frmfx.h"
#include "app/language.h"
#include "app/options.h"
#include "link/netcommport.h"

#include <QApplication>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// Qt aborts with a cryptic message when there is no display; say what to do instead.
bool haveDisplay()
{
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    auto set = [](const char *name) {
        const char *v = std::getenv(name);
        return v && *v;
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
#else
    return true;
#endif
}

// On Windows the window is a program of the window subsystem, started without a console: what it
// prints for --help, --version or a bad option would go nowhere from a command prompt. It takes
// the prompt's console for the streams that lead nowhere; those redirected to a file or a pipe
// keep their way.
void useParentConsole()
{
#ifdef Q_OS_WIN
    const bool out = GetStdHandle(STD_OUTPUT_HANDLE) != nullptr;
    const bool err = GetStdHandle(STD_ERROR_HANDLE) != nullptr;
    if ((out && err) || !AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!out)
        std::freopen("CONOUT$", "w", stdout);
    if (!err)
        std::freopen("CONOUT$", "w", stderr);
#endif
}

// The command line is read before there is a window, and so before a display is needed: a
// console application lives just long enough for that.
orvane::CommandLine readCommandLine(int &argc, char **argv)
{
    QCoreApplication console(argc, argv);
    return orvane::parseCommandLine(QCoreApplication::arguments(),
                                    QProcessEnvironment::systemEnvironment());
}

// A file that takes no line (a full disk, /dev/full) is found out at once, before there is a
// window: the first line is written and flushed before anything is sent.
std::FILE *openTrace(const QString &file)
{
    std::FILE *trace = std::fopen(QFile::encodeName(file).constData(), "w");
    if (trace &&
        std::fputs("# orvane trace: seconds, > sent, < received, x dropped\n", trace) >= 0 &&
        std::fflush(trace) == 0)
        return trace;
    std::fprintf(stderr, "orvane: cannot write the trace to %s: %s\n",
                 file.toLocal8Bit().constData(), std::strerror(errno));
    if (trace)
        std::fclose(trace);
    return nullptr;
}

// Every byte both ways, the dropped ones marked. A write that fails later is reported once, and
// tracing stops there.
void hookTrace(orvane::Link &link, std::FILE *trace, const QByteArray &name,
               orvane::LinkTime origin)
{
    auto failed = std::make_shared<bool>(false);
    auto writeLine = [trace, failed, name](const std::string &line) {
        if (*failed)
            return;
        if (std::fprintf(trace, "%s\n", line.c_str()) < 0 || std::fflush(trace) != 0) {
            *failed = true;
            std::fprintf(stderr,
                         "orvane: the trace to %s could not be written (%s); tracing stopped\n",
                         name.constData(), std::strerror(errno));
        }
    };
    orvane::traceLines(link, writeLine, origin);
}

} // namespace

int main(int argc, char *argv[])
{
    useParentConsole();
    const orvane::CommandLine commandLine = readCommandLine(argc, argv);
    if (commandLine.exitCode) {
        std::fputs(commandLine.standardOutput.toLocal8Bit().constData(), stdout);
        std::fputs(commandLine.standardError.toLocal8Bit().constData(), stderr);
        return *commandLine.exitCode;
    }
    std::FILE *trace = nullptr;
    if (!commandLine.options.traceFile.isEmpty()) {
        trace = openTrace(commandLine.options.traceFile);
        if (!trace)
            return orvane::kExitUsage;
    }
    if (!haveDisplay()) {
        std::fprintf(stderr, "orvane: no display found (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                             "Start it from a desktop session, or under a virtual display:\n"
                             "  xvfb-run -a orvane\n");
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane"));
    if (!orvane::i18n::useLanguage(commandLine.options.language)) {
        std::fprintf(stderr, "orvane: the %s translation is missing from the program\n",
                     commandLine.options.language.toLocal8Bit().constData());
        return 1;
    }

    orvane::NetCommPort port;
    orvane::SteadyLinkClock clock;
    const orvane::Options &options = commandLine.options;
    orvane::frmfx window(port, clock, options.line, options.protocol);
    if (trace)
        hookTrace(window.link(), trace, commandLine.options.traceFile.toLocal8Bit(), clock.now());
    window.Form_Load();
    window.showCentred();
    window.runMonitorLoop();
    if (trace)
        std::fclose(trace);
    return 0;
}
