#include "programrun.h"
#include "simprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ORVANE_LINK
#error "ORVANE_LINK must name the orvane-link program"
#endif

using namespace orvane::test;

namespace {

using Run = ProgramRun;

void prepare(QProcess &p, const QString &com1, const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ORVANE_COM1", com1);
    env.insert("TZ", "UTC");
    p.setProcessEnvironment(env);
    p.setProgram(QStringLiteral(ORVANE_LINK));
    p.setArguments(args);
    p.setStandardInputFile(QProcess::nullDevice());
}

Run orvaneLink(const QString &com1, const QStringList &args, int timeoutMs = 60000)
{
    QProcess p;
    prepare(p, com1, args);
    p.start();
    return finishProgram(p, timeoutMs);
}

// A query on the file as any SQLite client makes it, "|" between columns.
QStringList sql(const QString &path, const char *query)
{
    sqlite3 *db = nullptr;
    QStringList rows;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, query, -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                QStringList cols;
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    const auto *t = sqlite3_column_text(st, i);
                    cols << (t ? QString::fromUtf8(reinterpret_cast<const char *>(t))
                               : QString("NULL"));
                }
                rows << cols.join('|');
            }
        } else {
            rows << QString("error: ") + sqlite3_errmsg(db);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
}

int count(const QString &path, const char *query)
{
    const QStringList r = sql(path, query);
    return r.size() == 1 ? r[0].toInt() : -1;
}

#define CHECK_RUN(run, expected)                                                                   \
    QVERIFY2((run).status == (expected), qPrintable(QString("status %1, stdout: %2 stderr: %3")    \
                                                        .arg((run).status)                         \
                                                        .arg((run).out, (run).err)))

} // namespace

// record, history and plot of the real program against the simulated station on a pty.
class TestCliRecord : public QObject {
    Q_OBJECT
private slots:
    void recordsValuesAndTimeouts();
    void historyAndPlot();
    void aRecordingTheUserMayNotWrite();
    void wholeAfterSigkill();
    void endsCleanlyOnSigterm();
    void aFileThatCannotBeWritten_data();
    void aFileThatCannotBeWritten();
    void aFullDiskStopsTheRecording();

private:
    QTemporaryDir m_dir;
};

namespace {

// The cycles a run's summary reports.
int cyclesOf(const Run &r)
{
    const auto m = QRegularExpression("^record: (\\d+) cycles, (\\d+) samples").match(r.err);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

} // namespace

void TestCliRecord::recordsValuesAndTimeouts()
{
    SimProcess sim({"--set", "D100=7", "--set", "D101=-3", "--set", "M1=1"});
    QVERIFY(sim.isReady());
    const QString file = m_dir.filePath("run.db");
    // Station 05 is not on the line.
    Run r = orvaneLink(sim.link(), {"--timeout", "100", "record", file, "D100:2", "05:D0", "M0:2",
                                    "--interval", "200", "--for", "1"});
    CHECK_RUN(r, 0);
    const int n = cyclesOf(r);
    QVERIFY2(n >= 2 && r.err.startsWith(
                           QString("record: %1 cycles, %2 samples written").arg(n).arg(5 * n)),
             qPrintable(r.err));
    const QString all = QString::number(n);
    QCOMPARE(sql(file, "SELECT station, device, value, status, count(*) FROM sample "
                       "GROUP BY station, device ORDER BY min(id)"),
             (QStringList{"0|D100|7|ok|" + all, "0|D101|-3|ok|" + all, "5|D0|NULL|timeout|" + all,
                          "0|M0|0|ok|" + all, "0|M1|1|ok|" + all}));
    // Times are UTC with milliseconds; a cycle starts no sooner than the interval after the one
    // before.
    const QStringList times = sql(file, "SELECT time FROM sample WHERE device='D100'");
    QCOMPARE(times.size(), n);
    for (int i = 0; i < n; ++i) {
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$")
                     .match(times[i])
                     .hasMatch(),
                 qPrintable(times[i]));
        if (i > 0) {
            const qint64 step = QDateTime::fromString(times[i - 1], Qt::ISODateWithMs)
                                    .msecsTo(QDateTime::fromString(times[i], Qt::ISODateWithMs));
            QVERIFY2(step >= 199, qPrintable(QString::number(step)));
        }
    }

    // A second run adds to the file; a changed value is the new value. It makes one cycle: the
    // next would start when --for has passed.
    QCOMPARE(sim.command("set D100=8"), "ok");
    r = orvaneLink(sim.link(), {"record", file, "D100:2", "05:D0", "M0:2", "--timeout", "100",
                                "--for", "0.2", "--interval", "200"});
    CHECK_RUN(r, 0);
    QCOMPARE(cyclesOf(r), 1);
    QCOMPARE(count(file, "SELECT count(*) FROM sample"), 5 * n + 5);
    QCOMPARE(sql(file, "SELECT id, value FROM sample WHERE device='D100' ORDER BY id DESC LIMIT 2"),
             (QStringList{QString("%1|8").arg(5 * n + 1), QString("%1|7").arg(5 * n - 4)}));

    // Only changes, and a heartbeat: D100 and M1 do not change, so only the first cycle's
    // samples and one each half second at most are kept.
    const QString changes = m_dir.filePath("changes.db");
    r = orvaneLink(sim.link(), {"record", changes, "D100", "M1", "--on-change", "--heartbeat",
                                "0.5", "--interval", "100", "--for", "1"});
    CHECK_RUN(r, 0);
    const QStringList kept = sql(changes, "SELECT time FROM sample WHERE device='D100'");
    QVERIFY2(!kept.isEmpty() && kept.size() < cyclesOf(r), qPrintable(r.err));
    for (int i = 1; i < kept.size(); ++i)
        QVERIFY(QDateTime::fromString(kept[i - 1], Qt::ISODateWithMs)
                    .msecsTo(QDateTime::fromString(kept[i], Qt::ISODateWithMs)) >= 500);
    QCOMPARE(count(changes, "SELECT count(*) FROM sample"), 2 * kept.size());

    QCOMPARE(sql(file, "PRAGMA integrity_check"), QStringList{"ok"});
    QCOMPARE(orvaneLink(sim.link(), {"record", file}).status, 2);
}

void TestCliRecord::historyAndPlot()
{
    SimProcess sim({"--set", "D100=7", "--set", "M1=1"});
    QVERIFY(sim.isReady());
    const QString file = m_dir.filePath("history.db");
    const Run rec = orvaneLink(sim.link(), {"--timeout", "100", "record", file, "D100", "05:D0",
                                            "M1", "--interval", "100", "--for", "0.3"});
    CHECK_RUN(rec, 0);
    const int n = cyclesOf(rec);
    QVERIFY2(n >= 1, qPrintable(rec.err));
    Run r = orvaneLink(sim.link(), {"history", file, "--csv"});
    CHECK_RUN(r, 0);
    QVERIFY2(r.lines().size() == 1 + 3 * n, qPrintable(r.out));
    QCOMPARE(r.lines()[0], "time,station,device,value,status");
    QVERIFY2(QRegularExpression("^\\S+Z,00,D100,7,ok$").match(r.lines()[1]).hasMatch(),
             qPrintable(r.lines()[1]));
    QVERIFY2(r.lines()[2].endsWith(",05,D0,,timeout"), qPrintable(r.lines()[2]));
    // A point, and times: the whole recording lies within the last hour and before now.
    r = orvaneLink(sim.link(), {"history", file, "05:D0", "--since", "-1h", "--until", "now"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.lines().size(), 1 + n);
    QVERIFY2(r.lines()[1].contains(QRegularExpression("Z 05 D0 +timeout$")),
             qPrintable(r.lines()[1]));
    r = orvaneLink(sim.link(), {"history", file, "--until", "2000-01-01", "--csv"});
    CHECK_RUN(r, 0);
    QCOMPARE(r.lines(), QStringList{"time,station,device,value,status"});
    QCOMPARE(orvaneLink(sim.link(), {"history", file, "--since", "yesterday"}).status, 2);
    QCOMPARE(orvaneLink(sim.link(), {"history", m_dir.filePath("none.db")}).status, 3);

    const QString png = m_dir.filePath("trend.png");
    r = orvaneLink(sim.link(), {"plot", file, "D100", "M1", "-o", png});
    CHECK_RUN(r, 0);
    QCOMPARE(QImage(png).size(), QSize(1200, 600));
    r = orvaneLink(sim.link(), {"plot", file, "-o", m_dir.filePath("trend.svg")});
    CHECK_RUN(r, 0);
    QVERIFY(QFile(m_dir.filePath("trend.svg")).size() > 0);
    QCOMPARE(orvaneLink(sim.link(), {"plot", file}).status, 2);
    // Without a desktop session the picture is drawn as quietly.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    r = orvaneLink(sim.link(), {"plot", file, "D100", "-o", png});
    if (!runtime.isNull())
        qputenv("XDG_RUNTIME_DIR", runtime);
    CHECK_RUN(r, 0);
    QCOMPARE(r.err, QString());
    // What cannot make a picture is said, and no picture is written.
    const struct {
        QStringList args;
        int status;
        const char *says;
    } refused[] = {
        {{"plot", file, "-o", m_dir.filePath("x.jpg")}, 2, "-o OUT.png or -o OUT.svg"},
        {{"plot", file, "--since", "-1m", "--until", "-2m", "-o", png}, 2, "before --until"},
        {{"plot", file, "--since", "now", "--until", "now", "-o", png}, 2, "before --until"},
        {{"plot", file, "D999", "-o", m_dir.filePath("none.png")}, 1, "nothing to plot"},
        {{"plot", file, "--until", "2000-01-01", "-o", m_dir.filePath("none.png")},
         1,
         "nothing to plot"},
    };
    for (const auto &c : refused) {
        r = orvaneLink(sim.link(), c.args);
        QVERIFY2(r.status == c.status && r.err.contains(c.says),
                 qPrintable(c.args.join(' ') + ": " + r.err));
    }
    QVERIFY(!QFile::exists(m_dir.filePath("x.jpg")));
    QVERIFY(!QFile::exists(m_dir.filePath("none.png")));
    // None of this spoke to the station beyond the recording's own requests.
    QCOMPARE(sim.framesReceived(), 3 * n);
}

void TestCliRecord::aRecordingTheUserMayNotWrite()
{
    // A service's recording, in a folder an operator may only read: history and plot read it.
    SimProcess sim({"--set", "D100=7"});
    QVERIFY(sim.isReady());
    QTemporaryDir dir;
    const QString service = dir.filePath("service"), out = dir.filePath("out");
    QVERIFY(QDir().mkdir(service) && QDir().mkdir(out));
    const QString file = service + "/run.db";
    CHECK_RUN(orvaneLink(sim.link(), {"record", file, "D100", "--for", "0.3"}), 0);
    // The operator runs a copy of the program from a folder anyone may enter; as root the
    // program runs as nobody, whom the permissions hold.
    // orvane-link hands history and plot to orvane-link-full beside it: both are copied.
    const QString program = dir.filePath("orvane-link");
    for (const QString &name :
         {QStringLiteral("orvane-link"), QStringLiteral("orvane-link-full")}) {
        const QString from = QFileInfo(QStringLiteral(ORVANE_LINK)).dir().filePath(name);
        QVERIFY(QFile::copy(from, dir.filePath(name)));
        QVERIFY(QFile::setPermissions(dir.filePath(name), QFile::ExeOwner | QFile::ReadOwner |
                                                              QFile::ExeOther | QFile::ReadOther |
                                                              QFile::ExeGroup | QFile::ReadGroup));
    }
    QVERIFY(::chmod(file.toUtf8().constData(), 0444) == 0 &&
            ::chmod(service.toUtf8().constData(), 0555) == 0 &&
            ::chmod(out.toUtf8().constData(), 0777) == 0 &&
            ::chmod(dir.path().toUtf8().constData(), 0755) == 0);
    auto asOperator = [&](const QStringList &args) {
        QProcess p;
        prepare(p, sim.link(), args);
        if (::geteuid() == 0) {
            p.setProgram("setpriv");
            p.setArguments(
                QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", program} + args);
        } else {
            p.setProgram(program);
        }
        p.start();
        return finishProgram(p, 60000);
    };
    Run r = asOperator({"history", file, "--csv"});
    CHECK_RUN(r, 0);
    QVERIFY2(r.lines().size() >= 2 && r.lines()[1].endsWith(",00,D100,7,ok"), qPrintable(r.out));
    r = asOperator({"plot", file, "-o", out + "/trend.png"});
    CHECK_RUN(r, 0);
    QVERIFY(!QImage(out + "/trend.png").isNull());
    // Recording there is refused with the permission named, not as a file that is not there.
    for (const QString &target : {file, service + "/new.db"}) {
        r = asOperator({"record", target, "D100", "--for", "0.1"});
        QVERIFY2(r.status == 3 && r.err.contains("permission denied") &&
                     !r.err.contains("No such file"),
                 qPrintable(target + ": " + r.err));
    }
    // Nothing was made beside the file.
    QCOMPARE(QDir(service).entryList(QDir::Files), QStringList{"run.db"});
    ::chmod(service.toUtf8().constData(), 0755);
}

void TestCliRecord::wholeAfterSigkill()
{
    SimProcess sim({"--set", "D0=1"});
    QVERIFY(sim.isReady());
    const QString file = m_dir.filePath("killed.db");
    QProcess p;
    prepare(p, sim.link(), {"record", file, "D0:8", "M0:8", "--for", "60"});
    p.start();
    QVERIFY(p.waitForStarted());
    // Committed cycles are seen by another reader while the recording runs.
    QTRY_VERIFY_WITH_TIMEOUT(count(file, "SELECT count(*) FROM sample") >= 16 * 5, 20000);
    const int seen = count(file, "SELECT count(*) FROM sample");
    ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    QCOMPARE(sql(file, "PRAGMA integrity_check"), QStringList{"ok"});
    const int rows = count(file, "SELECT count(*) FROM sample");
    // Nothing committed is lost, and only whole cycles are there.
    QVERIFY2(rows >= seen, qPrintable(QString("%1 rows, %2 seen before").arg(rows).arg(seen)));
    QCOMPARE(rows % 16, 0);
    // And the file takes the next recording.
    CHECK_RUN(orvaneLink(sim.link(), {"record", file, "D0", "--for", "0.1"}), 0);
}

void TestCliRecord::endsCleanlyOnSigterm()
{
    SimProcess sim;
    QVERIFY(sim.isReady());
    const QString file = m_dir.filePath("stopped.db");
    QProcess p;
    prepare(p, sim.link(), {"record", file, "D0:4"});
    p.start();
    QVERIFY(p.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(count(file, "SELECT count(*) FROM sample") >= 4 * 3, 20000);
    p.terminate();
    const Run r = finishProgram(p, 10000);
    CHECK_RUN(r, 0);
    QVERIFY2(r.err.startsWith("record: "), qPrintable(r.err));
    // The log went into the file on the way out: the file alone holds the recording.
    QVERIFY(!QFile::exists(file + "-wal"));
    const auto m = QRegularExpression("(\\d+) samples written").match(r.err);
    QVERIFY2(m.hasMatch(), qPrintable(r.err));
    QCOMPARE(count(file, "SELECT count(*) FROM sample"), m.captured(1).toInt());
}

void TestCliRecord::aFileThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("make"); // what lies at the path first
    QTest::addColumn<QString>("path");
    QTest::newRow("no such directory") << ""
                                       << "none/run.db";
    QTest::newRow("a directory") << "dir"
                                 << "blocked";
    QTest::newRow("under a plain file") << "file"
                                        << "blocked/run.db";
    QTest::newRow("not a database") << "file"
                                    << "blocked";
    QTest::newRow("another program's database") << "users"
                                                << "blocked";
}

void TestCliRecord::aFileThatCannotBeWritten()
{
    QFETCH(QString, make);
    QFETCH(QString, path);
    QTemporaryDir dir;
    if (make == "dir")
        QVERIFY(QDir(dir.path()).mkdir("blocked"));
    if (make == "file") {
        QFile f(dir.filePath("blocked"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("these bytes are no SQLite database, not even its header\n");
    }
    if (make == "users") {
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(dir.filePath("blocked").toUtf8().constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "CREATE TABLE users(name TEXT); INSERT INTO users VALUES('ann')",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);
    }
    QByteArray before;
    if (QFile f(dir.filePath("blocked")); f.open(QIODevice::ReadOnly))
        before = f.readAll();
    SimProcess sim;
    QVERIFY(sim.isReady());
    const Run r = orvaneLink(sim.link(), {"record", dir.filePath(path), "D0"});
    CHECK_RUN(r, 3);
    QVERIFY2(r.err.contains(dir.filePath(path)), qPrintable(r.err));
    QCOMPARE(sim.framesReceived(), 0);
    // What was there is left as it was, with nothing beside it.
    if (QFile f(dir.filePath("blocked")); f.open(QIODevice::ReadOnly))
        QCOMPARE(f.readAll(), before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot),
             make == "file" || make == "users" ? QStringList{"blocked"} : QStringList());
}

void TestCliRecord::aFullDiskStopsTheRecording()
{
    // A file size limit on the program stands for a full disk: writes past it fail (with
    // SIGXFSZ ignored, as EFBIG), as they fail with ENOSPC on a full file system.
    SimProcess sim;
    QVERIFY(sim.isReady());
    const QString file = m_dir.filePath("full.db");
    QProcess p;
    prepare(p, sim.link(), {"record", file, "D0:64", "M0:256", "--for", "120"});
    p.setChildProcessModifier([] {
        constexpr rlim_t kLimit = 96 * 1024;
        const struct rlimit limit {
            kLimit, kLimit
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
    });
    p.start();
    const Run r = finishProgram(p, 120000);
    CHECK_RUN(r, 3);
    QVERIFY2(r.err.contains("recording into " + file + " stopped"), qPrintable(r.err));
    QCOMPARE(sql(file, "PRAGMA integrity_check"), QStringList{"ok"});
    const int rows = count(file, "SELECT count(*) FROM sample");
    QVERIFY2(rows > 0 && rows % 320 == 0, qPrintable(QString::number(rows)));
    // The summary says how many cycles were kept, and they are all there.
    const auto m = QRegularExpression("the (\\d+) cycles before").match(r.err);
    QVERIFY2(m.hasMatch(), qPrintable(r.err));
    QCOMPARE(rows, m.captured(1).toInt() * 320);
}

QTEST_MAIN(TestCliRecord)
#include "tst_cli_record.moc"
