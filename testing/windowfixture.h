#pragma once

#include "app/frmfx.h"
#include "fakeport.h"
#include "replies.h"
#include "windowdriver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <deque>
#include <memory>

namespace orvane::test {

// What a message box showed, and how the test answered it.
struct BoxSeen {
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

enum class Answer { Ok, Cancel, Close };

// Answers the real modal boxes as they come up, in order, and records each one. A box that comes
// up with no answer left is answered Ok and flagged as unexpected.
class BoxAnswerer : public QObject {
public:
    BoxAnswerer();
    void expect(std::initializer_list<Answer> answers);
    QList<BoxSeen> seen;
    int unexpected = 0;
    // Runs on each box before it is answered.
    std::function<void(QMessageBox *)> onBox;
    // When set, decides every answer (the queue of expect() is then unused).
    std::function<Answer(QMessageBox *)> chooser;

private:
    void poll();
    QTimer m_timer;
    std::deque<Answer> m_answers;
    QPointer<QWidget> m_last;
};

// A window on a fake port and a fake clock, loaded, shown and with its loop started.
struct WindowFixture {
    explicit WindowFixture(bool load = true, const LineSettings &line = {},
                           const wire::Protocol &protocol = {});
    ~WindowFixture();

    // One turn of the monitor loop, never blocking.
    void turn(int n = 1);
    // Types the text into the address box key by key, then Enter.
    void enterAddress(const QString &address);
    void typeInto(QWidget *w, const QString &text);
    void pressEnter(QWidget *w);
    // Answers every request with its reply after a short delay.
    void respond(std::function<std::string(const std::string &frame)> reply,
                 LinkTime after = std::chrono::milliseconds(5));

    FakeClock clock;
    FakePort port{clock};
    std::unique_ptr<frmfx> w;
    BoxAnswerer boxes;
};

} // namespace orvane::test
