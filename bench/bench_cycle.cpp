// Instructions of one poll cycle of the window: the real window polls the in-process station on
// the fake port and the fake clock, so nothing waits and every instruction counted is the
// window's, the link's or the port's own work (the station's and the fake port's with them).
//
//   valgrind --tool=callgrind --collect-atstart=no bench_cycle [--cycles N]
//
// Collection is switched on only around the cycles of each case, so that start-up, address entry
// and the first cycles (which settle the line) are not counted. Without valgrind it runs the same
// cycles and prints nothing but the cases; bench/cycle_instructions.sh divides the counts.

#include "benchutil.h"
#include "windowdriver.h"

#include "fakeport.h"
#include "plcsim/station.h"
#include "simport.h"

#include <QApplication>
#include <QLineEdit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <valgrind/callgrind.h>

using namespace orvane;

int main(int argc, char **argv)
{
    int cycles = 2000;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--cycles") && i + 1 < argc) {
            cycles = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_cycle [--cycles N]\n");
            return 2;
        }
    }
    bench::useOffscreenByDefault();
    QApplication app(argc, argv);

    plcsim::Config config; // station 00, replies paced at 9600 baud on the fake clock
    test::FakeClock clock;
    test::FakePort port(clock);
    port.keepRecord = false;
    test::SimLine line(port, clock, config);
    frmfx w(port, clock);
    test::startWindow(w);

    struct Case {
        const char *name;
        const char *address;
    };
    for (const Case c : {Case{"D10 16-bit", "D10"}, Case{"T10, two exchanges", "T10"}}) {
        test::enterAddress(w, QString::fromLatin1(c.address));
        for (int i = 0; i < 20; ++i)
            w.monitorTurn(false);
        const QString shown = w.Text2->text();
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
        for (int i = 0; i < cycles; ++i)
            w.monitorTurn(false);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT(c.name);
        std::printf("%s: %d cycles, value shown %s\n", c.name, cycles, qPrintable(shown));
    }
    return 0;
}
