#include "app/language.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTranslator>

namespace orvane::i18n {

namespace {

// The translations are compiled into the program, one per language other than the source's.
QString translationFile(const QString &code)
{
    return QStringLiteral(":/i18n/orvane_%1.qm").arg(code);
}

QPointer<QTranslator> &installed()
{
    static QPointer<QTranslator> translator;
    return translator;
}

} // namespace

QStringList languages()
{
    return {kSourceLanguage, QStringLiteral("en")};
}

bool useLanguage(const QString &code)
{
    if (!languages().contains(code))
        return false;
    QTranslator *next = nullptr;
    if (code != kSourceLanguage) {
        // Owned by the application, so that it lives exactly as long as the texts it serves.
        next = new QTranslator(QCoreApplication::instance());
        if (!next->load(translationFile(code))) {
            delete next;
            return false;
        }
    }
    if (QTranslator *old = installed()) {
        QCoreApplication::removeTranslator(old);
        delete old;
    }
    if (next)
        QCoreApplication::installTranslator(next);
    installed() = next;
    return true;
}

} // namespace orvane::i18n
