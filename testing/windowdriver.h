#pragma once

#include "app/frmfx.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <functional>

// Driving the window as the operator does, for the tests and the benchmarks alike: start-up,
// keys into the address box, the 32-bit box, and turns of its own monitor loop.
namespace orvane::test {

// What main() does before the loop: load (fills the lists, opens Com1), show, start the loop.
inline void startWindow(frmfx &w)
{
    w.Form_Load();
    w.showCentred();
    w.startMonitorLoop();
}

// A key press and release with the given text; any character, ASCII or not.
inline void sendKey(QWidget *target, int key, const QString &text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &release);
}

// Types the text key by key into the widget.
inline void typeKeys(QWidget *target, const QString &text)
{
    for (QChar c : text)
        sendKey(target, Qt::Key_unknown, QString(c));
}

// Types the address into the address box, replacing what is there, then Enter.
inline void enterAddress(frmfx &w, const QString &address)
{
    w.Text1->setFocus();
    w.Text1->selectAll();
    typeKeys(w.Text1, address);
    sendKey(w.Text1, Qt::Key_Return, QStringLiteral("\r"));
}

// The 32-bit box, clicked only when it has to change (a click applies the address again).
inline void setWide(frmfx &w, bool wide)
{
    if (w.Check1->isChecked() != wide)
        w.Check1->click();
}

// Turns of the monitor loop until the condition holds; false when the turns ran out.
inline bool turnUntil(frmfx &w, const std::function<bool()> &done, int maxTurns)
{
    for (int i = 0; i < maxTurns; ++i) {
        if (done())
            return true;
        w.monitorTurn(false);
    }
    return done();
}

} // namespace orvane::test
