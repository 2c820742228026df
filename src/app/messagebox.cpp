/*
 * Shows a modal message box and reduces the answer to a bool. showMessage() sets up the box and,
 * before running it, installs an event filter that puts title and text on the clipboard when the
 * copy shortcut is pressed.
 */
#include "app/messagebox.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMessageBox>

namespace orvane::ui {

namespace {

// Keys the box's buttons leave alone reach the box itself.
class CopyOnCtrlC : public QObject {
public:
    // The box is also the parent, so it deletes the filter.
    explicit CopyOnCtrlC(QMessageBox *box) : QObject(box), m_box(box) {}

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent *>(event)->matches(QKeySequence::Copy)) {
            QApplication::clipboard()->setText(m_box->windowTitle() + QLatin1Char('\n') +
                                               m_box->text());
            // Consumed, so the box does not handle the same key press as well.
            return true;
        }
        return false;
    }

private:
    QMessageBox *m_box;
};

} // namespace

bool showMessage(QWidget *parent, const QString &text, const QString &title, Icon icon,
                 Buttons buttons)
{
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setText(text);
    // Otherwise Qt guesses the format, and text that looks like HTML would lose its tags.
    box.setTextFormat(Qt::PlainText);
    box.setIcon(icon == Icon::Critical      ? QMessageBox::Critical
                : icon == Icon::Exclamation ? QMessageBox::Warning
                                            : QMessageBox::NoIcon);
    if (buttons == Buttons::OkCancel) {
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Cancel);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    // Operators paste errors into reports; Qt copies a box only on Windows by itself.
    box.installEventFilter(new CopyOnCtrlC(&box));
    const int answer = box.exec();
    // A box with only Ok returns true however it is closed.
    return buttons == Buttons::Ok || answer == QMessageBox::Ok;
}

} // namespace orvane::ui
