#include "errandrunner.h"
#include "doors/share.h"
#include "programrun.h"
#include "simprocess.h"
#include "windowfixture.h"

#include "link/netcommport.h"

#include <QDeadlineTimer>
#include <QTest>

#include <memory>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

// The simulated station program on a pseudo-terminal, the line's run loop on the real serial
// backend (a read of its own before each errand, as the poll's), and the share in front of it.
struct SharedLine {
    test::SimProcess sim{{"--set", "D10=1234"}};
    poll::ErrandQueue queue;
    test::ErrandRunner runner{
        queue, test::ErrandRunner::serial(sim.link().toStdString()), [](Link &link) {
            link.exchange("00", link.protocol().body("00", wire::Command::WordRead, "D000001"), 4);
        }};
    doors::ShareServer share{"line1", device::Series::FX3U,    wire::Protocol{},
                               queue,   doors::ShareOptions{}, [](const std::string &) {}};
    SharedLine()
    {
        std::string why;
        if (!share.start(why))
            qFatal("share: %s", why.c_str());
    }
    QString url() const { return "tcp://127.0.0.1:" + QString::number(share.port()); }
};

} // namespace

class TestShareEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void windowReadsThroughTheShare();
    void orvaneLinkReadsThroughTheShare();
};

void TestShareEndToEnd::windowReadsThroughTheShare()
{
    SharedLine line;
    qputenv("ORVANE_COM1", line.url().toUtf8());
    NetCommPort port;
    SteadyLinkClock clock;
    test::BoxAnswerer boxes;
    auto w = std::make_unique<frmfx>(port, clock);
    test::startWindow(*w);
    test::enterAddress(*w, "D10");
    QDeadlineTimer deadline(10000);
    while (w->Text2->text() != "1234" && !deadline.hasExpired())
        w->monitorTurn(false);
    QCOMPARE(w->Text2->text(), QString("1234"));
    // Stop through a share without writes: the window reports the station's refusal, and the
    // station keeps running.
    boxes.expect({test::Answer::Ok, test::Answer::Ok});
    w->cmdRun->click();
    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen[1].text, QString("状态无法改变，PLC运行开关常闭或已处于该状态！"));
    QCOMPARE(line.sim.command("get D10"), QString("ok D10=1234"));
    QVERIFY(line.runner.served() >= 1);
    w.reset();
    qunsetenv("ORVANE_COM1");
}

void TestShareEndToEnd::orvaneLinkReadsThroughTheShare()
{
    SharedLine line;
    auto r = test::runProgram(ORVANE_LINK, {"--port", line.url(), "read", "D10"});
    QCOMPARE(r.status, 0);
    QCOMPARE(r.out, QString("D10=1234\n"));
    r = test::runProgram(ORVANE_LINK, {"--port", line.url(), "write", "D10", "5", "--yes"});
    QVERIFY(r.status != 0);
    QVERIFY2(r.err.contains("the PLC refused: writes not shared on this line (7Eh)"),
             qPrintable(r.err));
    QCOMPARE(line.sim.command("get D10"), QString("ok D10=1234"));
}

QTEST_MAIN(TestShareEndToEnd)
#include "tst_share_e2e.moc"
