// Numbers the gateway reads and writes under a locale with a decimal comma: the file, shown
// values to write, set messages, payloads, discovery and /metrics all keep the decimal point.
// The locale is made for the test from the system's locale sources (localedef into a folder of
// its own), so nothing of the machine's is changed.
#include "gateway/config.h"
#include "gateway/scaling.h"
#include "publish/payload.h"
#include "publish/setmessage.h"
#include "web/metrics.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace orvane;
using namespace orvane::gateway;

class TestGatewayLocale : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void numbersKeepTheirPoint();

private:
    QTemporaryDir m_dir;
};

void TestGatewayLocale::initTestCase()
{
    const int made = QProcess::execute(
        "localedef", {"-i", "de_DE", "-f", "UTF-8", m_dir.filePath("de_DE.UTF-8")});
    if (made != 0 && made != 1) // 1: made, with warnings
        QSKIP("no locale sources to make de_DE.UTF-8 from (the locales package)");
    qputenv("LOCPATH", m_dir.path().toLocal8Bit());
    // The C++ global locale, and through it C's (a named locale sets both). C's setlocale keeps
    // the search path of LOCPATH for good: not a leak of ours.
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler keptByC;
#endif
    try {
        std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (const std::runtime_error &) {
        QSKIP("de_DE.UTF-8 could not be set");
    }
    // The locale is in force: C's own formatting writes a comma.
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 12.5);
    QCOMPARE(QString(text), QString("12,5"));
}

void TestGatewayLocale::cleanupTestCase()
{
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
}

void TestGatewayLocale::numbersKeepTheirPoint()
{
    // The file.
    const auto r = parseConfig("[[line]]\nname = \"l1\"\nport = \"Com2\"\n"
                               "[[line.point]]\nname = \"t\"\ndevice = \"D0\"\nscale = 0.1\n"
                               "offset = -2.5\ndeadband = 0.25\nwritable = true\n");
    QVERIFY2(r.config, r.errorText("f").c_str());
    const NamedPoint &p = r.config->lines.at(0).points.at(0);
    QCOMPARE(p.scale, 0.1);
    QCOMPARE(p.offset, -2.5);
    QCOMPARE(p.deadband, 0.25);

    // A shown value to write, from the broker or the page.
    const Scaling s = scalingOf(0.1, 0, poll::ValueType::Int16);
    WriteRefusal refusal;
    const auto v = rawValueOf("12.5", s, poll::ValueType::Int16, refusal);
    QVERIFY2(v, refusal.text.c_str());
    QCOMPARE(v->whole, std::int64_t(125));
    QVERIFY(!rawValueOf("12,5", s, poll::ValueType::Int16, refusal));
    QCOMPARE(refusal.kind, WriteRefusal::Kind::NotANumber);
    QVERIFY(!rawValueOf("12.55", s, poll::ValueType::Int16, refusal));
    QVERIFY2(refusal.text.find("12.55 is not a whole step of 0.1") != std::string::npos,
             refusal.text.c_str());
    const auto f = rawValueOf("21.5", {}, poll::ValueType::Float32, refusal);
    QVERIFY2(f, refusal.text.c_str());
    QCOMPARE(f->real, 21.5f);

    // A set message's JSON number becomes the text the point's type reads.
    const poll::Point point =
        poll::pointsOf({*poll::parsePointRun("05:D100", "00", refusal.text)}).front();
    const publish::SetTopics topics("plant", {point},
                                    [](const poll::Point &) { return std::string("plant/sp"); });
    const auto d = publish::judgeSetMessage("plant/sp/set", "{\"value\": 21.5}", false, topics);
    QCOMPARE(d.value, std::string("21.5"));

    // Payloads, discovery's numbers and /metrics.
    QCOMPARE(publish::jsonNumber(12.5), std::string("12.5"));
    QVERIFY(publish::samplePayload(3276.7, "t", "ok", std::nullopt).find("3276.7") !=
            std::string::npos);
    QCOMPARE(numberText(shownOf(32767, s)), std::string("3276.7"));
    web::LineState line;
    line.name = "l1";
    line.cycleSeconds = 0.25;
    web::PointInfo info;
    info.id = info.name = "t";
    info.line = "l1";
    const std::string metrics = web::metricsText({line}, {}, {info}, {{"t", {}, 12.5, "ok"}});
    QVERIFY2(metrics.find("} 12.5\n") != std::string::npos, metrics.c_str());
    QVERIFY2(metrics.find("} 0.25\n") != std::string::npos, metrics.c_str());
}

QTEST_GUILESS_MAIN(TestGatewayLocale)
#include "tst_gateway_locale.moc"
