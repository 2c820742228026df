#pragma once

#include "link/netcommport.h"
#include "simprocess.h"
#include "windowfixture.h"

#include <QDeadlineTimer>
#include <QTest>

namespace orvane::test {

// The window on the real port backend, with the simulated station program on a pseudo-terminal
// (or behind a device server on TCP) as Com1.
struct SimWindow {
    // The window on the line and framing given (the station's own are in simArgs).
    explicit SimWindow(const QStringList &simArgs, const LineSettings &line = {},
                       const wire::Protocol &protocol = {})
        : sim(simArgs)
    {
        start(line, protocol);
    }
    SimWindow(SimProcess::Tcp tcp, const QStringList &simArgs, const LineSettings &line = {},
              const wire::Protocol &protocol = {})
        : sim(tcp, simArgs)
    {
        start(line, protocol);
    }
    void start(const LineSettings &line, const wire::Protocol &protocol)
    {
        qputenv("ORVANE_COM1", sim.link().toUtf8());
        w = std::make_unique<frmfx>(port, clock, line, protocol);
        test::startWindow(*w);
    }
    ~SimWindow()
    {
        w.reset();
        qunsetenv("ORVANE_COM1");
    }
    // Runs the monitor loop until the condition holds or the time is up.
    bool until(const std::function<bool()> &done, int ms = 5000)
    {
        QDeadlineTimer deadline(ms);
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            w->monitorTurn(false);
        }
        return true;
    }
    void enterAddress(const QString &address) { test::enterAddress(*w, address); }
    bool shows(const QString &text)
    {
        return until([&] { return w->Text2->text() == text; });
    }
    bool caption(const QString &text)
    {
        return until([&] { return w->SETRST->text() == text; });
    }

    SimProcess sim;
    NetCommPort port;
    SteadyLinkClock clock;
    std::unique_ptr<frmfx> w;
    BoxAnswerer boxes;
};

} // namespace orvane::test
