#include "device/address.h"

#include <QTest>

using namespace orvane::device;

// Typed address (what the box holds when Enter is pressed), the number part left by earlier keys,
// the 32-bit box -> every field address entry writes and the controls it enables.
class TestAddress : public QObject {
    Q_OBJECT
private slots:
    void enter_data();
    void enter();
    void keysSwitchMonitoringOffAndShowFrames();
    void oneLetterReusesTheLastNumber();
    void rejectedEnterKeepsThePollSet();
};

namespace {
const QString kPrevPoll = "00FFWR0D099901"; // left by an earlier accepted address
const QString kPrevState = "00FFBR0TS00101";
} // namespace

void TestAddress::enter_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("check1");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("devNo");
    QTest::addColumn<QString>("poll");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("setrst");
    QTest::addColumn<bool>("text2");

    auto ok = [](const char *name, const char *typed, bool check1, const char *devNo,
                 const char *poll, const char *state, const char *kind, bool setrst, bool text2) {
        QTest::newRow(name) << QString(typed) << check1 << true << QString(devNo) << QString(poll)
                            << (state ? QString(state) : kPrevState) << QString(kind) << setrst
                            << text2;
    };
    auto no = [](const char *name, const char *typed) {
        QTest::newRow(name) << QString::fromUtf8(typed) << false << false << QString("0999")
                            << kPrevPoll << kPrevState << QString("D") << false << true;
    };
    ok("X17", "X17", false, "0017", "00FFBR0X001701", nullptr, "XYM", true, false);
    ok("X8 is not examined", "X8", false, "0008", "00FFBR0X000801", nullptr, "XYM", true, false);
    ok("XABC", "XABC", false, "0ABC", "00FFBR0X0ABC01", nullptr, "XYM", true, false);
    ok("X12345 cut", "X12345", false, "2345", "00FFBR0X234501", nullptr, "XYM", true, false);
    ok("X1E999", "X1E999", false, "E999", "00FFBR0XE99901", nullptr, "XYM", true, false);
    ok("Y7", "Y7", false, "0007", "00FFBR0Y000701", nullptr, "XYM", true, false);
    ok("Y0", "Y0", false, "0000", "00FFBR0Y000001", nullptr, "XYM", true, false);
    ok("Y177", "Y177", false, "0177", "00FFBR0Y017701", nullptr, "XYM", true, false);
    no("Y200", "Y200");
    no("Y8", "Y8");
    no("Y07", "Y07");
    ok("M0", "M0", false, "0000", "00FFBR0M000001", nullptr, "XYM", true, false);
    ok("M1535", "M1535", false, "1535", "00FFBR0M153501", nullptr, "XYM", true, false);
    no("M1536", "M1536");
    no("M7999", "M7999");
    ok("M8000", "M8000", false, "8000", "00FFBR0M800001", nullptr, "XYM", true, false);
    ok("M8002", "M8002", false, "8002", "00FFBR0M800201", nullptr, "XYM", true, false);
    ok("M8255", "M8255", false, "8255", "00FFBR0M825501", nullptr, "XYM", true, false);
    no("M8256", "M8256");
    no("M0100", "M0100");
    ok("D0", "D0", false, "0000", "00FFWR0D000001", nullptr, "D", false, true);
    ok("D10", "D10", false, "0010", "00FFWR0D001001", nullptr, "D", false, true);
    ok("D10 32-bit", "D10", true, "0010", "00FFWR0D001002", nullptr, "2D", false, true);
    ok("D999", "D999", false, "0999", "00FFWR0D099901", nullptr, "D", false, true);
    no("D1000", "D1000");
    no("D7999", "D7999");
    ok("D8255", "D8255", false, "8255", "00FFWR0D825501", nullptr, "D", false, true);
    no("D8256", "D8256");
    no("D010", "D010");
    no("D 10", "D 10");
    no("D10 trailing blank", "D10 ");
    no("D1 0", "D1 0");
    no("D+5", "D+5");
    ok("D-5", "D-5", false, "00-5", "00FFWR0D00-501", nullptr, "D", false, true);
    ok("T0", "T0", false, "000", "00FFWR0TN00001", "00FFBR0TS00001", "D", true, true);
    ok("T10", "T10", false, "010", "00FFWR0TN01001", "00FFBR0TS01001", "D", true, true);
    ok("T2.5", "T2.5", false, "2.5", "00FFWR0TN2.501", "00FFBR0TS2.501", "D", true, true);
    ok("T255", "T255", false, "255", "00FFWR0TN25501", "00FFBR0TS25501", "D", true, true);
    no("T256", "T256");
    no("T010", "T010");
    ok("C5", "C5", false, "005", "00FFWR0CN00501", "00FFBR0CS00501", "D", true, true);
    ok("C199", "C199", false, "199", "00FFWR0CN19901", "00FFBR0CS19901", "D", true, true);
    ok("C200", "C200", false, "200", "00FFWR0CN20001", "00FFBR0CS20001", "2D", true, true);
    ok("C200 ignores 32-bit box", "C200", true, "200", "00FFWR0CN20001", "00FFBR0CS20001", "2D",
       true, true);
    ok("C255", "C255", false, "255", "00FFWR0CN25501", "00FFBR0CS25501", "2D", true, true);
    no("lower-case pasted d10", "d10");
    no("other letter", "K10");
    no("empty box", "");
    no("wide first character", "中10");
}

void TestAddress::enter()
{
    QFETCH(QString, typed);
    QFETCH(bool, check1);
    QFETCH(bool, accepted);
    QFETCH(QString, devNo);
    QFETCH(QString, poll);
    QFETCH(QString, state);
    QFETCH(QString, kind);
    QFETCH(bool, setrst);
    QFETCH(bool, text2);

    AddressState s;
    s.strNumber = "999"; // from the keys that typed the address
    s.strDevNo = "0999";
    s.strPollCmd = kPrevPoll.toStdString();
    s.strStateCmd = kPrevState.toStdString();
    s.strReplyKind = "D";
    addressKeyDown(s);
    QVERIFY(addressKeyPress(s, "\r", true, typed.toStdString(), "00", check1));

    QCOMPARE(s.blnMonitor, accepted);
    QCOMPARE(s.hasPollSet, accepted);
    QCOMPARE(s.appliedText, accepted ? typed.toStdString() : std::string());
    QCOMPARE(QString::fromStdString(s.strDevNo), devNo);
    QCOMPARE(QString::fromStdString(s.strPollCmd), poll);
    QCOMPARE(QString::fromStdString(s.strStateCmd), state);
    QCOMPARE(QString::fromStdString(s.strReplyKind), kind);
    QCOMPARE(s.setrstEnabled, setrst);
    QCOMPARE(s.text2Enabled, text2);
    QCOMPARE(s.framesShown, false);
    QCOMPARE(QString::fromStdString(s.strDevice), typed.left(1));
    QCOMPARE(QString::fromStdString(s.strAddress), typed);
    QCOMPARE(s.strKey, std::string("\r"));
}

void TestAddress::keysSwitchMonitoringOffAndShowFrames()
{
    AddressState s;
    QVERIFY(addressKeyPress(s, "\r", true, "Y7", "00", false));
    QVERIFY(s.blnMonitor && !s.framesShown && s.setrstEnabled);
    addressKeyDown(s); // a key without a character, e.g. an arrow
    QVERIFY(!s.blnMonitor && s.framesShown && !s.setrstEnabled);
    QVERIFY(addressKeyPress(s, "\r", true, "Y7", "00", false));
    QVERIFY(!addressKeyPress(s, "a", false, "Y7", "00", false)); // key press without key-down
    QVERIFY(!s.blnMonitor && s.framesShown);
    QCOMPARE(s.strNumber, std::string("7"));
    QCOMPARE(s.strDevice, std::string("Y")); // the device changes only on Enter
    QCOMPARE(s.strKey, std::string("a"));
}

void TestAddress::oneLetterReusesTheLastNumber()
{
    AddressState s;
    addressKeyPress(s, "\r", true, "D10", "00", false);
    // "t" replaces the selected D10: its key press still sees D10, so the number stays 10.
    addressKeyDown(s);
    addressKeyPress(s, "t", false, "D10", "00", false);
    addressKeyDown(s);
    addressKeyPress(s, "\r", true, "T", "00", false);
    QCOMPARE(s.strPollCmd, std::string("00FFWR0TN01001"));
    QVERIFY(s.blnMonitor);

    // With no number before it, a lone letter is refused, but X alone polls X0000.
    AddressState fresh;
    addressKeyPress(fresh, "\r", true, "T", "00", false);
    QVERIFY(!fresh.blnMonitor);
    addressKeyPress(fresh, "\r", true, "X", "00", false);
    QCOMPARE(fresh.strPollCmd, std::string("00FFBR0X000001"));
}

void TestAddress::rejectedEnterKeepsThePollSet()
{
    AddressState s;
    addressKeyPress(s, "\r", true, "T10", "0F", false);
    QCOMPARE(s.strPollCmd, std::string("0FFFWR0TN01001"));
    // The 32-bit box re-applies without a key-down: a rejected text leaves monitoring as it was.
    addressKeyPress(s, "\r", true, "T999", "0F", true);
    QVERIFY(s.blnMonitor);
    QCOMPARE(s.appliedText, std::string("T10")); // the poll set is still T10's
    QCOMPARE(s.appliedDevice, std::string("T"));
    QVERIFY(s.setrstEnabled); // not touched by a rejected Enter
    QCOMPARE(s.strPollCmd, std::string("0FFFWR0TN01001"));
    QCOMPARE(s.strDevice, std::string("T"));
    QCOMPARE(s.strNumber, std::string("999"));
}

QTEST_APPLESS_MAIN(TestAddress)
#include "tst_address.moc"
