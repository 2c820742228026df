// orvane-gateway --add-user on a pseudo-terminal of the test's own, as a person at a console
// meets it: both prompts, the password never echoed, two passwords that differ refused with
// nothing written, and the line written with the file's mode 0600.
#include "gateway/users.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ORVANE_GATEWAY
#error "ORVANE_GATEWAY must name the orvane-gateway program"
#endif

using namespace orvane::gateway;

namespace {

struct TerminalRun {
    int status = -1; // -1: it did not end in time, or was killed
    QByteArray seen; // everything the terminal showed
};

// The program on a terminal; each answer is typed once its prompt has shown, as a person does.
TerminalRun onTerminal(const QStringList &args,
                       const std::vector<std::pair<QByteArray, QByteArray>> &dialogue)
{
    std::vector<QByteArray> texts{QByteArray(ORVANE_GATEWAY)};
    for (const QString &a : args)
        texts.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &t : texts)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    TerminalRun run;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return run;
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::size_t answered = 0;
    qsizetype from = 0; // where the next prompt is looked for
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // the program ended and its terminal closed
        run.seen.append(buffer, n);
        if (answered < dialogue.size()) {
            const qsizetype at = run.seen.indexOf(dialogue[answered].first, from);
            if (at >= 0) {
                from = at + dialogue[answered].first.size();
                const QByteArray &line = dialogue[answered++].second;
                if (::write(master, line.constData(), size_t(line.size())) != line.size())
                    break;
            }
        }
    }
    int status = 0;
    if (deadline.hasExpired())
        ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(master);
    if (!deadline.hasExpired() && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

} // namespace

class TestGatewayTerminal : public QObject {
    Q_OBJECT
private slots:
    void addUserAsksTwiceWithoutEcho_data();
    void addUserAsksTwiceWithoutEcho();
};

void TestGatewayTerminal::addUserAsksTwiceWithoutEcho_data()
{
    QTest::addColumn<QByteArray>("again");
    QTest::addColumn<bool>("written");
    QTest::newRow("the same twice") << QByteArray("tiger lily 7\r") << true;
    QTest::newRow("two that differ") << QByteArray("tiger lily 8\r") << false;
}

void TestGatewayTerminal::addUserAsksTwiceWithoutEcho()
{
    QFETCH(QByteArray, again);
    QFETCH(bool, written);
    QTemporaryDir dir;
    const QString users = dir.filePath("users");
    const TerminalRun r =
        onTerminal({"--add-user", "ann", "--role", "operator", "--users", users},
                   {{"Password for ann: ", "tiger lily 7\r"}, {"The same again: ", again}});
    const QString seen = QString::fromUtf8(r.seen);
    QVERIFY2(seen.contains("Password for ann: ") && seen.contains("The same again: "),
             qPrintable(seen));
    // Not a letter of either password reached the screen.
    QVERIFY2(!seen.contains("tiger") && !seen.contains("lily"), qPrintable(seen));
    if (!written) {
        QVERIFY(r.status != 0);
        QVERIFY2(seen.contains("the two passwords differ; nothing was written"), qPrintable(seen));
        QVERIFY(!QFile::exists(users));
        return;
    }
    QVERIFY2(r.status == 0, qPrintable(seen));
    QVERIFY2(seen.contains("added ann as operator in " + users), qPrintable(seen));
    struct stat st {};
    QCOMPARE(::stat(users.toLocal8Bit().constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
    QFile f(users);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const std::string text = f.readAll().toStdString();
    QVERIFY(text.rfind("ann:operator:pbkdf2-sha256$", 0) == 0);
    QCOMPARE(std::count(text.begin(), text.end(), '\n'), 1);
    // What was typed, without the terminal's end of line, is the password the file checks.
    std::string why;
    const auto parsed = Users::parse(text, why);
    QVERIFY2(parsed, why.c_str());
    QCOMPARE(parsed->check("ann", "tiger lily 7"), std::optional<Role>(Role::Operator));
}

QTEST_GUILESS_MAIN(TestGatewayTerminal)
#include "tst_gateway_terminal.moc"
