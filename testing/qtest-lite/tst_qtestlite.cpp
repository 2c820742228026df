// The runner itself: a table reaches its function row by row, and every kind of failure ends the
// program with a failing status (CMake runs each failing function alone and expects it to fail).

#include <QTest>
#include <stdexcept>

class TestQtestLite : public QObject {
    Q_OBJECT
private slots:
    void rows_data();
    void rows();
    void textAsQt();
    // Each of these must fail.
    void failsCompare();
    void failsCompareOfDoubles();
    void failsVerify();
    void failsThrowsNothing();
    void failsFetchOfAnotherType_data();
    void failsFetchOfAnotherType();
    void failsInARow_data();
    void failsInARow();
};

void TestQtestLite::rows_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("length");
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("three") << "abc" << 3;
    QTest::newRow("a wide character counts one") << "\xE4\xB8\xAD" << 1;
}

void TestQtestLite::rows()
{
    QFETCH(QString, text);
    QFETCH(int, length);
    QCOMPARE(int(text.size()), length);
}

void TestQtestLite::textAsQt()
{
    QCOMPARE(QString("%1 of %2").arg(3).arg("D10"), QString("3 of D10"));
    QCOMPARE(QString("a,,b").split(',', Qt::SkipEmptyParts), (QStringList{"a", "b"}));
    QCOMPARE(QString("9600,N,8,1").section(',', 2, 2), QString("8"));
    QCOMPARE(QString::number(255, 16).toUpper(), QString("FF"));
    QCOMPARE(QString("\xE4\xB8\xAD"
                     "D10")
                 .mid(1),
             QString("D10"));
    QVERIFY(QRegularExpression("^D[0-9]+$").match("D10").hasMatch());
    QCOMPARE(0.1 + 0.2, 0.3); // compared as Qt Test compares doubles
}

void TestQtestLite::failsCompare()
{
    QCOMPARE(QString("D10"), QString("D11"));
}

void TestQtestLite::failsCompareOfDoubles()
{
    QCOMPARE(1.0, 1.001);
}

void TestQtestLite::failsVerify()
{
    QVERIFY(1 + 1 == 3);
}

void TestQtestLite::failsThrowsNothing()
{
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, (void)0);
}

void TestQtestLite::failsFetchOfAnotherType_data()
{
    QTest::addColumn<int>("n");
    QTest::newRow("a double in an int column") << 1.5;
}

void TestQtestLite::failsFetchOfAnotherType()
{
    QFETCH(int, n);
    QVERIFY(n >= 0);
}

void TestQtestLite::failsInARow_data()
{
    QTest::addColumn<int>("n");
    QTest::newRow("passes") << 1;
    QTest::newRow("fails") << 2;
}

void TestQtestLite::failsInARow()
{
    QFETCH(int, n);
    QCOMPARE(n, 1);
}

QTEST_APPLESS_MAIN(TestQtestLite)
#include "tst_qtestlite.moc"
