/*
 * Runs the real window on a fake port and clock, and answers its modal boxes from a timer. A test
 * queues answers with expect() or sets chooser, then drives the window by turns and keys; poll()
 * records each box before it clicks a button on it.
 */
#include "windowfixture.h"

#include "link/protocol.h"

#include <QApplication>
#include <QTest>

namespace orvane::test {

BoxAnswerer::BoxAnswerer()
{
    // A zero interval fires whenever an event loop is idle, the nested loop of a modal box
    // included, which is how a box gets answered while the code that opened it still waits.
    m_timer.setInterval(0);
    connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
    m_timer.start();
}

void BoxAnswerer::expect(std::initializer_list<Answer> answers)
{
    m_answers.insert(m_answers.end(), answers);
}

void BoxAnswerer::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    // A box can stay active for several ticks and must be answered once. m_last is a QPointer, so
    // it turns null when the box is deleted.
    if (!box || box == m_last)
        return;
    m_last = box;
    seen.append({box->text(), box->windowTitle(), box->icon(), box->standardButtons()});
    if (onBox)
        onBox(box);
    Answer a = Answer::Ok;
    if (chooser) {
        a = chooser(box);
    } else if (m_answers.empty()) {
        ++unexpected;
    } else {
        a = m_answers.front();
        m_answers.pop_front();
    }
    switch (a) {
    case Answer::Ok:
        box->button(QMessageBox::Ok)->click();
        break;
    case Answer::Cancel:
        if (QAbstractButton *cancel = box->button(QMessageBox::Cancel))
            cancel->click();
        else
            box->close(); // a box with OK alone
        break;
    case Answer::Close:
        box->close();
        break;
    }
}

WindowFixture::WindowFixture(bool load, const LineSettings &line, const wire::Protocol &protocol)
{
    w = std::make_unique<frmfx>(port, clock, line, protocol);
    if (!load)
        return;
    test::startWindow(*w);
}

WindowFixture::~WindowFixture()
{
    w.reset();
}

void WindowFixture::turn(int n)
{
    for (int i = 0; i < n; ++i)
        w->monitorTurn(false);
}

void WindowFixture::typeInto(QWidget *target, const QString &text)
{
    typeKeys(target, text);
}

void WindowFixture::pressEnter(QWidget *target)
{
    QTest::keyClick(target, Qt::Key_Return);
}

void WindowFixture::enterAddress(const QString &address)
{
    test::enterAddress(*w, address);
}

void WindowFixture::respond(std::function<std::string(const std::string &)> reply, LinkTime after)
{
    // An empty reply leaves the request unanswered.
    port.onWrite = [this, reply, after](const std::string &frame) {
        std::string r = reply(frame);
        if (!r.empty())
            port.deliver(r, after);
    };
}

} // namespace orvane::test
