#pragma once

#include <QString>
#include <QStringList>

// The languages the window can be shown in. Its texts are written in Chinese in the source, and
// that is what shows unless another language is asked for by name: the system locale is never
// consulted, so a window on an English desktop looks the same as on a Chinese one.
namespace orvane::i18n {

// The code of the language of the source texts.
inline const QString kSourceLanguage = QStringLiteral("zh");

// Every code that useLanguage() takes, the source language first.
QStringList languages();

// Shows every text created from now on in the language of the code: installs its translation
// into the application, or, for the source language, removes any that was installed. Returns
// false for a code that is not in languages() or whose translation cannot be loaded; the
// language is then unchanged.
bool useLanguage(const QString &code);

} // namespace orvane::i18n
