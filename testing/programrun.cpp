/*
 * Runs a program as a child process and gathers its exit status and output; runProgram prepares
 * and starts it, then leaves the waiting and collecting to finishProgram.
 */
#include "programrun.h"

#include <QProcess>

namespace orvane::test {

ProgramRun runProgram(const QString &program, const QStringList &args, const QString &com1,
                      const QString &errFile, int timeoutMs)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!com1.isEmpty())
        env.insert("ORVANE_COM1", com1);
    p.setProcessEnvironment(env);
    p.setProgram(program);
    p.setArguments(args);
    p.setStandardInputFile(QProcess::nullDevice());
    if (!errFile.isEmpty())
        p.setStandardErrorFile(errFile);
    p.start();
    return finishProgram(p, timeoutMs);
}

ProgramRun finishProgram(QProcess &p, int timeoutMs)
{
    ProgramRun r;
    // A program that could not be started ends here too, with status still -1.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        // Gives the kill time to take effect before the process object goes away.
        p.waitForFinished();
        r.err = "did not end within the time given";
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace orvane::test
