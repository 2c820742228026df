#pragma once

#include <QString>

class QWidget;

namespace orvane::ui {

enum class Icon { None, Exclamation, Critical };
enum class Buttons { Ok, OkCancel };

// Every message box of the program goes through here. The box is modal; Ctrl+C in it copies its
// title and text to the clipboard. Returns false when Cancel was chosen or the box was closed.
bool showMessage(QWidget *parent, const QString &text, const QString &title, Icon icon,
                 Buttons buttons = Buttons::Ok);

inline const QString kAppTitle = QStringLiteral("Orvane");

} // namespace orvane::ui
