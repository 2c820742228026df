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

// The command line is read before there is a window, and so before a display is needed: a
// console application lives just long enough for that.
orvane::CommandLine readCommandLine(int &argc, char **argv)
{
    QCoreApplication console(argc, argv);
    return orvane::parseCommandLine(QCoreApplication::arguments(),
                                    QProcessEnvironment::systemEnvironment());
}

} // namespace

int main(int argc, char *argv[])
{
    const orvane::CommandLine commandLine = readCommandLine(argc, argv);
    if (commandLine.exitCode) {
        std::fputs(commandLine.standardOutput.toLocal8Bit().constData(), stdout);
        std::fputs(commandLine.standardError.toLocal8Bit().constData(), stderr);
        return *commandLine.exitCode;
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
    std::FILE *trace = nullptr;
    if (!options.traceFile.isEmpty()) {
        trace = std::fopen(QFile::encodeName(options.traceFile).constData(), "w");
        if (!trace) {
            std::fprintf(stderr, "orvane: cannot write the trace to %s: %s\n",
                         options.traceFile.toLocal8Bit().constData(), std::strerror(errno));
            return orvane::kExitUsage;
        }
        const orvane::LinkTime origin = clock.now();
        window.link().trace = [trace, origin](char direction, std::string_view bytes,
                                              orvane::LinkTime at) {
            std::fprintf(trace, "%s\n", orvane::traceLine(direction, bytes, at, origin).c_str());
            std::fflush(trace);
        };
    }
    window.Form_Load();
    window.showCentred();
    window.runMonitorLoop();
    if (trace)
        std::fclose(trace);
    return 0;
}
