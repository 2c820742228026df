#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace orvane::test {

// One run of a built program: standard input closed (no terminal), Com1 pointed at a link when
// one is given, standard error to a file when one is given.
struct ProgramRun {
    int status = -1; // -1: crashed, or did not end within the time given
    QString out;
    QString err;
    QStringList lines() const { return out.split('\n', Qt::SkipEmptyParts); }
    QStringList errLines() const { return err.split('\n', Qt::SkipEmptyParts); }
};
ProgramRun runProgram(const QString &program, const QStringList &args, const QString &com1 = {},
                      const QString &errFile = {}, int timeoutMs = 30000);
// Waits for a program started by the caller (who set up its environment or signals it) and
// takes what it printed; one that does not end in time is killed and reported as such.
ProgramRun finishProgram(QProcess &process, int timeoutMs);

} // namespace orvane::test
