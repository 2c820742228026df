#include "app/frmfx.h"
#include "link/qtcommport.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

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

} // namespace

int main(int argc, char *argv[])
{
    if (!haveDisplay()) {
        std::fprintf(stderr, "orvane: no display found (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                             "Start it from a desktop session, or under a virtual display:\n"
                             "  xvfb-run -a orvane\n");
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvane"));

    orvane::QtCommPort port;
    orvane::SteadyLinkClock clock;
    orvane::frmfx window(port, clock);
    window.Form_Load();
    window.showCentred();
    window.runMonitorLoop();
    return 0;
}
