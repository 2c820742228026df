#include "app/messagebox.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QShortcut>

namespace orvane::ui
{

bool showMessage(QWidget *parent, const QString &text, const QString &title, Icon icon,
                 Buttons buttons)
{
    QMessageBox box(parent);
    box.setWindowTitle(title);
    box.setText(text);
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
    QShortcut copy(QKeySequence::Copy, &box);
    QObject::connect(&copy, &QShortcut::activated, &box, [&box] {
        QApplication::clipboard()->setText(box.windowTitle() + QLatin1Char('\n') + box.text());
    });
    const int answer = box.exec();
    return buttons == Buttons::Ok || answer == QMessageBox::Ok;
}

} // namespace orvane::ui
