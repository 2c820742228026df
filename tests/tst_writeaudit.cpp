// The audit of writes in a recording: rows back as written, chosen by time, point and count; a
// file that is no recording refused; the samples of the same file untouched.
#include "store/samplestore.h"
#include "store/writeaudit.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>

using namespace orvane;
using namespace orvane::store;
using namespace std::chrono_literals;

class TestWriteAudit : public QObject {
    Q_OBJECT

private slots:
    void rowsBackAsWritten();
    void filesRefusedOrEmpty();
};

namespace {

const TimePoint t0 = *parseIsoUtc("2027-01-03T08:00:00.000Z");

std::vector<WriteRow> readAll(WriteAudit &a, const WriteAudit::Query &q = {})
{
    std::vector<WriteRow> rows;
    std::string why;
    if (!a.read(
            q,
            [&](const WriteRow &r) {
                rows.push_back(r);
                return true;
            },
            why))
        qWarning("%s", why.c_str());
    return rows;
}

} // namespace

void TestWriteAudit::rowsBackAsWritten()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("plant.db").toStdString();
    std::string why;
    auto audit = WriteAudit::openForWriting(path, why);
    QVERIFY2(audit, why.c_str());
    const std::vector<WriteRow> rows{
        {t0, t0 + 40ms, "page", "ann", "line1", 5, "D100", "2.5", "0019", 7.7, "ok"},
        // Refused before anything was sent: no answer time, no words, no value read before.
        {t0 + 1s,
         {},
         "modbus",
         "127.0.0.1:39106",
         "line1",
         5,
         "D101",
         "9",
         "",
         {},
         "refused: not writable"},
        {t0 + 2s, t0 + 3s, "set", "plant/tank/setpoint/set", "line2", 0, "D100", "-1e3", "FC18",
         -0.5, "no answer"},
        {t0 + 3s, t0 + 3s + 50ms, "page", "bob\n'); DROP TABLE writes; --", "line1", 5, "D100", "1",
         "000A", 2.5, "nak 02"},
    };
    for (const WriteRow &r : rows)
        QVERIFY2(audit->append(r, why), why.c_str());
    QCOMPARE(readAll(*audit), rows);

    // A reader of its own sees them too, and the file's samples are still the store's.
    auto reader = WriteAudit::openForReading(path, why);
    QVERIFY2(reader, why.c_str());
    QCOMPARE(readAll(*reader), rows);
    QVERIFY2(SampleStore::openForWriting(path, why), why.c_str());

    const struct {
        const char *name;
        WriteAudit::Query query;
        std::vector<int> expected; // indices into rows
    } cases[] = {
        {"since, inclusive", {t0 + 2s, {}, {}, {}, {}, -1}, {2, 3}},
        {"until, exclusive", {{}, t0 + 2s, {}, {}, {}, -1}, {0, 1}},
        {"one point", {{}, {}, "line1", 5, "D100", -1}, {0, 3}},
        {"one line", {{}, {}, "line2", {}, {}, -1}, {2}},
        {"the last two, oldest first", {{}, {}, {}, {}, {}, 2}, {2, 3}},
        {"the last of a point", {{}, {}, "line1", 5, "D100", 1}, {3}},
        {"none", {t0 + 10s, {}, {}, {}, {}, -1}, {}},
    };
    for (const auto &c : cases) {
        std::vector<WriteRow> expected;
        for (int i : c.expected)
            expected.push_back(rows[static_cast<std::size_t>(i)]);
        QVERIFY2(readAll(*reader, c.query) == expected, c.name);
    }
}

void TestWriteAudit::filesRefusedOrEmpty()
{
    QTemporaryDir dir;
    std::string why;
    const std::string text = dir.filePath("notes.txt").toStdString();
    std::ofstream(text) << "not a database\n";
    QVERIFY(!WriteAudit::openForWriting(text, why));
    QVERIFY(!why.empty());
    QVERIFY(!WriteAudit::openForReading(text, why));
    // A recording made before writes were kept: read, with no rows.
    const std::string old = dir.filePath("old.db").toStdString();
    QVERIFY(SampleStore::openForWriting(old, why));
    auto reader = WriteAudit::openForReading(old, why);
    QVERIFY2(reader, why.c_str());
    QVERIFY(readAll(*reader).empty());
    QVERIFY(!WriteAudit::openForReading(dir.filePath("none.db").toStdString(), why));
}

QTEST_GUILESS_MAIN(TestWriteAudit)
#include "tst_writeaudit.moc"
