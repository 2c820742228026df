#include "link/protocol.h"

#include <QTest>

using namespace orvane;

// Expected sums come from the protocol's worked examples and the vendor manual's own frames.
class TestFrame : public QObject {
    Q_OBJECT
private slots:
    void checkSum_data();
    void checkSum();
    void frameOfRemoteRun();
    void templates();
};

void TestFrame::checkSum_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("sum");
    QTest::newRow("00FFRR0") << QByteArray("00FFRR0") << QByteArray("C0");
    QTest::newRow("00FFRS0") << QByteArray("00FFRS0") << QByteArray("C1");
    QTest::newRow("00FFTT008ABCDEFGH") << QByteArray("00FFTT008ABCDEFGH") << QByteArray("50");
    QTest::newRow("00FFBR0X000001") << QByteArray("00FFBR0X000001") << QByteArray("29");
    QTest::newRow("00FFWR0D001001") << QByteArray("00FFWR0D001001") << QByteArray("2B");
    QTest::newRow("00FFBW0Y0000011") << QByteArray("00FFBW0Y0000011") << QByteArray("60");
    QTest::newRow("00FFBW0Y0000010") << QByteArray("00FFBW0Y0000010") << QByteArray("5F");
    QTest::newRow("00FFWW0D0010010064") << QByteArray("00FFWW0D0010010064") << QByteArray("FA");
    QTest::newRow("0FFFRR0") << QByteArray("0FFFRR0") << QByteArray("D6");
    QTest::newRow("05FFRR0") << QByteArray("05FFRR0") << QByteArray("C5");
    QTest::newRow("0FFFPC0") << QByteArray("0FFFPC0") << QByteArray("C5");
    QTest::newRow("05FFWR0D023201") << QByteArray("05FFWR0D023201") << QByteArray("36");
    QTest::newRow("empty body") << QByteArray("") << QByteArray("0");
    QTest::newRow("total 15 is one digit") << QByteArray("\x0F") << QByteArray("F");
    QTest::newRow("total 16") << QByteArray("\x10") << QByteArray("10");
    QTest::newRow("station 1") << QByteArray("1FFRR0") << QByteArray("91");
    // "中" is E4 B8 AD in UTF-8: 249h more than the body without it.
    QTest::newRow("non-ASCII station sums its UTF-8 bytes") << QByteArray("\xE4\xB8\xAD"
                                                                          "FFRR0")
                                                            << QByteArray("A9");
}

void TestFrame::checkSum()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, sum);
    QCOMPARE(QByteArray::fromStdString(wire::CheckSum(body.toStdString())), sum);
}

void TestFrame::frameOfRemoteRun()
{
    QCOMPARE(QByteArray::fromStdString(wire::requestFrame("00FFRR0")), QByteArray("\x05"
                                                                                  "00FFRR0C0"));
    QCOMPARE(wire::requestFrame("00FFTT008ABCDEFGH").size(), std::size_t(20));
}

void TestFrame::templates()
{
    QCOMPARE(QByteArray::fromStdString(wire::bitReplyPrefix("00", '1')), QByteArray("\x02"
                                                                                    "00FF1\x03"));
    QCOMPARE(QByteArray::fromStdString(wire::ackReply("0F")), QByteArray("\x06"
                                                                         "0FFF"));
    QCOMPARE(QByteArray::fromStdString(wire::loopEchoPrefix("00")),
             QByteArray("\x02"
                        "00FF08ABCDEFGH\x03"));
}

QTEST_APPLESS_MAIN(TestFrame)
#include "tst_frame.moc"
