#include "webfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using namespace orvane;
using test::WebFixture;

// The page in headless Chromium against the simulated station: D10 changing in the table, a
// write only after login and confirmation, a bit's trend drawn as steps, where else a point is
// reached, a point whose writes cannot be read, English and Chinese. ORVANE_SCREENSHOTS keeps the
// pictures in a folder of one's own (the README's are made so).
class TestWebBrowser : public QObject {
    Q_OBJECT
private slots:
    void pageShowsAndWrites();
};

void TestWebBrowser::pageShowsAndWrites()
{
    WebFixture f;
    QVERIFY2(f.failure().empty(), f.failure().c_str());
    QVERIFY(f.sim().command("set D20=5").startsWith("ok"));
    // M0 recorded as 0 then 1, far enough apart that a slope between them would show.
    const auto now = std::chrono::system_clock::now();
    f.source().record({"line1/00:M0", now - std::chrono::seconds(200), 0, "ok"});
    f.source().record({"line1/00:M0", now - std::chrono::seconds(100), 1, "ok"});
    f.source().setRecordFault("tank/level", "database disk image is malformed");
    // Off loopback without a certificate: read-only.
    WebFixture readOnly(WebFixture::Options{"0.0.0.0", true, false, {}, {}, 0});
    QVERIFY2(readOnly.failure().empty(), readOnly.failure().c_str());
    QTemporaryDir shots;
    const QString shotDir = qEnvironmentVariableIsSet("ORVANE_SCREENSHOTS")
                                ? qEnvironmentVariable("ORVANE_SCREENSHOTS")
                                : shots.path();
    QProcess node;
    node.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    node.start("node", {ORVANE_BROWSER_SCRIPT, QString::fromStdString(f.url()), shotDir,
                        QString::fromStdString(WebFixture::kPassword),
                        QString::fromStdString(readOnly.url())});
    QVERIFY2(node.waitForStarted(), "node is needed (and npm ci for playwright-core)");
    QVERIFY(node.waitForFinished(180000));
    const QString out = QString::fromUtf8(node.readAllStandardOutput());
    const qsizetype at = out.indexOf("RESULT ");
    QVERIFY2(at >= 0, qPrintable(out));
    const QJsonObject r = QJsonDocument::fromJson(out.mid(at + 7).toUtf8()).object();
    QVERIFY2(!r.contains("error"), qPrintable(r["error"].toString()));

    const QJsonArray levels = r["levels"].toArray();
    QVERIFY(levels[0].toString().endsWith(" %"));
    QVERIFY(levels[0] != levels[1]);
    QCOMPARE(r["loginButton"].toString(), "Log in");
    QVERIFY(r["writeHiddenBeforeLogin"].toBool());
    QCOMPARE(r["userPlaceholder"].toString(), "User");
    QCOMPARE(r["sessionUser"].toString(), "operator");
    QVERIFY(r["reloadHidden"].toBool());
    QCOMPARE(r["statusWithoutLogin"].toInt(), 403);
    const QString confirm = r["confirmText"].toString();
    QVERIFY2(confirm.contains("Write 123 to D20 of station 00"), qPrintable(confirm));
    QVERIFY(confirm.contains("may endanger the running machine"));
    QCOMPARE(r["writeResult"].toString(), "written");
    QVERIFY2(r["writeLog"].toString().contains("setpoint ← 123: written"),
             qPrintable(r["writeLog"].toString()));
    QVERIFY2(r["refusal"].toString().contains("-32768..32767"),
             qPrintable(r["refusal"].toString()));
    QVERIFY2(r["pointWrites"].toString().contains("Writes of setpoint") &&
                 r["pointWrites"].toString().contains("none kept"),
             qPrintable(r["pointWrites"].toString()));
    QCOMPARE(r["writesUnread"].toArray(),
             (QJsonArray{"Writes of tank/level",
                         "Its writes cannot be shown: database disk image is malformed"}));
    QCOMPARE(r["countAll"].toString(), "3 of 3 points");
    QCOMPARE(r["groups"].toArray().size(), 1);
    QVERIFY2(r["groups"][0].toString().contains("Station 00 (3)"),
             qPrintable(r["groups"][0].toString()));
    QCOMPARE(r["countFiltered"].toString(), "1 of 3 points");
    QCOMPARE(r["rowsFiltered"].toArray(), QJsonArray{"setpoint"});
    QCOMPARE(r["rowsFolded"].toInt(), 0);
    QCOMPARE(r["canvasBeforeChoice"].toInt(), 0);
    QVERIFY(r["hintBeforeChoice"].toBool());
    const QJsonArray legend = r["legend"].toArray();
    QCOMPARE(legend.size(), 3); // the time and the two points
    QVERIFY2(legend[1].toString().contains("tank/level") && legend[2].toString().contains("M0"),
             qPrintable(QJsonDocument(legend).toJson()));
    const QString hash = r["hash"].toString();
    QVERIFY2(hash.contains("points=tank%252Flevel%2C") && hash.contains("range=300"),
             qPrintable(hash));
    // The bit is drawn as steps: level runs joined by upright ones, never a slope.
    const QJsonObject bit = r["bitPath"].toObject();
    QVERIFY2(bit["upright"].toInt() >= 1 && bit["slope"].toInt() == 0,
             qPrintable(QJsonDocument(bit).toJson()));
    QCOMPARE(r["reach"].toArray(),
             (QJsonArray{"Topic: plant/setpoint", "Modbus: unit 1 holding register 20",
                         "OPC UA: ns=1;s=line1/00/setpoint"}));
    QCOMPARE(r["reachOfM0"].toInt(), 0);
    QCOMPARE(r["chosenAgain"].toArray().size(), 2);
    QCOMPARE(r["chosenAgain"][0].toString(), "tank/level");
    QCOMPARE(r["rangeAgain"].toString(), "5 min");
    QCOMPARE(r["ageBelowScreen"].toString(), QString(""));
    QVERIFY2(QRegularExpression("^\\d+(\\.\\d)? s$").match(r["ageInView"].toString()).hasMatch(),
             qPrintable(r["ageInView"].toString()));
    QCOMPARE(r["external"].toArray().size(), 0);
    QVERIFY2(r["errors"].toArray().isEmpty(),
             qPrintable(QJsonDocument(r["errors"].toArray()).toJson()));

    QCOMPARE(r["zhLoginButton"].toString(), "登录");
    QVERIFY(r["zhHeader"].toString().contains("数据点"));
    // The labels and the Modbus address in words are the page's language; the topic and the
    // node are names, as they are.
    QCOMPARE(r["zhReach"].toArray(),
             (QJsonArray{"主题: plant/setpoint", "Modbus 地址: 从站 1 保持寄存器 20",
                         "OPC UA 节点: ns=1;s=line1/00/setpoint"}));
    QCOMPARE(r["zhWritesUnread"].toString(),
             QString("无法显示其写入记录：database disk image is malformed"));
    QVERIFY2(r["zhConfirmText"].toString().contains("改变当前值可能对运行造成危险"),
             qPrintable(r["zhConfirmText"].toString()));
    QVERIFY(r["zhConfirmText"].toString().contains("D20"));
    QCOMPARE(r["zhCancelled"].toString(), "");

    QVERIFY2(r["readOnlyNote"].toString().contains("writes from the page need HTTPS"),
             qPrintable(r["readOnlyNote"].toString()));
    QVERIFY(r["readOnlyLoginHidden"].toBool());

    // Only the confirmed write reached the station: neither the one without a login, the
    // refused one nor the cancelled one.
    QCOMPARE(f.sim().command("get D20"), QString("ok D20=123"));
    for (const char *name : {"web-en.png", "web-zh.png", "web-confirm-en.png"})
        QVERIFY(QFileInfo(QDir(shotDir).filePath(name)).size() > 10000);
}

QTEST_GUILESS_MAIN(TestWebBrowser)
#include "tst_web_browser.moc"
