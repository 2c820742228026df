/*
 * Offers text, list and regular expression classes under Qt's names, together with the macros that
 * check and report. QString and QByteArray share one base over a std::string and differ in how
 * they count positions. A data function declares columns and fills rows through the QTest
 * functions; runTests then runs the test once a row, and QFETCH copies the values out by column
 * name. The check macros record a failure and return from the function they stand in. Types are
 * matched exactly along the way, from addColumn through the stored value to QFETCH.
 */
#pragma once

// The part of Qt Test and Qt Core that the unit tests of the core and the client use, over the
// standard library, so that the same test sources build and run where there is no Qt (the
// Windows cross build). Test functions are found by mocLite.cmake, which writes the .moc file
// each test includes. Text is held as UTF-8 bytes; the tests that use this are ASCII.

#include <any>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

using qint64 = std::int64_t;
using quint64 = std::uint64_t;
using qint32 = std::int32_t;
using quint32 = std::uint32_t;
using qsizetype = std::ptrdiff_t;
using uint = unsigned int;
using ushort = unsigned short;
using uchar = unsigned char;

namespace Qt {
enum SplitBehaviorFlags { KeepEmptyParts, SkipEmptyParts };
}

// Declared ahead, because QString's members return lists and byte arrays, and the shared base
// compares its parameter with QByteArray.
class QStringList;
class QByteArray;
class QString;

class QChar {
public:
    constexpr QChar() = default;
    // Goes through unsigned char, so that a byte of 0x80 or more becomes 0x80 to 0xFF and is not
    // sign-extended.
    constexpr QChar(char c) : m_c(static_cast<unsigned char>(c)) {}
    constexpr char16_t unicode() const { return m_c; }
    constexpr char toLatin1() const { return m_c < 0x100 ? static_cast<char>(m_c) : 0; }
    bool operator==(const QChar &) const = default;

private:
    char16_t m_c = 0;
};

// What QString and QByteArray share: a run of bytes with Qt's names for the usual operations.
template <class Self> class QtestliteText {
public:
    QtestliteText() = default;
    // A null pointer makes an empty text, since std::string must not be built from one.
    QtestliteText(const char *s) : m_s(s ? s : "") {}
    QtestliteText(const char *s, qsizetype n) : m_s(s, static_cast<std::size_t>(n)) {}
    QtestliteText(qsizetype n, char c) : m_s(static_cast<std::size_t>(n), c) {}

    // Passes the length along, so that zero bytes inside the text survive.
    static Self fromStdString(const std::string &s) { return Self(s.data(), qsizetype(s.size())); }
    std::string toStdString() const { return m_s; }
    const std::string &str() const { return m_s; }
    const char *constData() const { return m_s.c_str(); }
    const char *data() const { return m_s.c_str(); }

    // QString counts UTF-16 units, as Qt does; QByteArray counts bytes.
    qsizetype size() const { return unitsBefore(m_s.size()); }
    qsizetype length() const { return size(); }
    qsizetype count() const { return size(); }
    bool isEmpty() const { return m_s.empty(); }
    void clear() { m_s.clear(); }
    // Indexes bytes, also in a QString, so it matches size() only for ASCII text. An index out of
    // range throws std::out_of_range.
    char at(qsizetype i) const { return m_s.at(std::size_t(i)); }
    char operator[](qsizetype i) const { return m_s.at(std::size_t(i)); }

    // Positions are in the units of size() and are turned into byte offsets first: in the QString
    // "aéb", mid(1, 1) takes bytes 1 to 3, the whole "é". A negative n means up to the end, and a
    // start at or past the end gives an empty text.
    Self mid(qsizetype pos, qsizetype n = -1) const
    {
        if (pos >= size())
            return Self();
        const std::size_t from = bytesBefore(pos);
        const std::size_t to = n < 0 ? m_s.size() : bytesBefore(pos + n);
        return fromStdString(m_s.substr(from, to - from));
    }
    Self left(qsizetype n) const { return fromStdString(m_s.substr(0, bytesBefore(n))); }
    // Asking for as much as there is, or more, gives the whole text; this also keeps the start
    // passed to mid from going negative.
    Self right(qsizetype n) const { return n >= size() ? self() : mid(size() - n); }
    Self repeated(qsizetype times) const
    {
        Self out;
        for (qsizetype i = 0; i < times; ++i)
            out.m_s += m_s;
        return out;
    }
    // Changes ASCII letters only; the bytes of longer UTF-8 characters are outside a to z and pass
    // through untouched.
    Self toUpper() const
    {
        Self out = self();
        for (char &c : out.m_s)
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
        return out;
    }
    Self toLower() const
    {
        Self out = self();
        for (char &c : out.m_s)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return out;
    }
    Self trimmed() const
    {
        const auto b = m_s.find_first_not_of(" \t\r\n\v\f");
        // Text made only of white space ends here, so the search from the back below is sure to
        // find something.
        if (b == std::string::npos)
            return Self();
        const auto e = m_s.find_last_not_of(" \t\r\n\v\f");
        return fromStdString(m_s.substr(b, e - b + 1));
    }

    bool contains(std::string_view s) const { return m_s.find(s) != std::string::npos; }
    bool contains(const Self &s) const { return contains(std::string_view(s.m_s)); }
    bool contains(const char *s) const { return contains(std::string_view(s)); }
    bool contains(char c) const { return m_s.find(c) != std::string::npos; }
    // compare stops at the end of the text, so a prefix longer than the text is simply unequal.
    bool startsWith(std::string_view s) const { return m_s.compare(0, s.size(), s) == 0; }
    bool startsWith(const Self &s) const { return startsWith(std::string_view(s.m_s)); }
    bool startsWith(const char *s) const { return startsWith(std::string_view(s)); }
    bool startsWith(char c) const { return !m_s.empty() && m_s.front() == c; }
    bool endsWith(std::string_view s) const
    {
        // The length is tested first, because the unsigned subtraction would wrap for a text
        // shorter than s.
        return m_s.size() >= s.size() && m_s.compare(m_s.size() - s.size(), s.size(), s) == 0;
    }
    bool endsWith(const Self &s) const { return endsWith(std::string_view(s.m_s)); }
    bool endsWith(const char *s) const { return endsWith(std::string_view(s)); }
    bool endsWith(char c) const { return !m_s.empty() && m_s.back() == c; }
    // Searches bytes but takes and returns positions in the class's own units: "b" in "éb" is at 1
    // in a QString and at 2 in a QByteArray. Returns -1 when nothing is found.
    qsizetype indexOf(std::string_view s, qsizetype from = 0) const
    {
        const auto i = m_s.find(s, bytesBefore(from));
        return i == std::string::npos ? -1 : unitsBefore(i);
    }
    qsizetype indexOf(const Self &s, qsizetype from = 0) const
    {
        return indexOf(std::string_view(s.m_s), from);
    }
    qsizetype indexOf(const char *s, qsizetype from = 0) const
    {
        return indexOf(std::string_view(s), from);
    }
    qsizetype indexOf(char c, qsizetype from = 0) const
    {
        return indexOf(std::string_view(&c, 1), from);
    }
    Self &replace(std::string_view before, std::string_view after)
    {
        // An empty search text matches at every position, and the loop below would not end.
        if (before.empty())
            return static_cast<Self &>(*this);
        // The search goes on behind the inserted text, so replacing "a" by "aa" in "aba" gives
        // "aabaa" and stops.
        for (std::size_t at = m_s.find(before); at != std::string::npos;
             at = m_s.find(before, at + after.size()))
            m_s.replace(at, before.size(), after);
        return static_cast<Self &>(*this);
    }
    Self &replace(const Self &before, const Self &after) { return replace(before.m_s, after.m_s); }
    Self &replace(const char *before, const Self &after) { return replace(before, after.m_s); }
    Self &replace(const char *before, const char *after)
    {
        return replace(std::string_view(before), std::string_view(after));
    }
    Self &replace(char before, char after)
    {
        for (char &c : m_s)
            if (c == before)
                c = after;
        return static_cast<Self &>(*this);
    }
    Self &append(const Self &s)
    {
        m_s += s.m_s;
        return static_cast<Self &>(*this);
    }
    Self &append(char c)
    {
        m_s += c;
        return static_cast<Self &>(*this);
    }
    Self &operator+=(const Self &s) { return append(s); }
    Self &operator+=(const char *s) { return append(Self(s)); }
    Self &operator+=(char c) { return append(c); }

    int toInt(bool *ok = nullptr, int base = 10) const
    {
        return static_cast<int>(toLongLong(ok, base));
    }
    unsigned toUInt(bool *ok = nullptr, int base = 10) const
    {
        return static_cast<unsigned>(toLongLong(ok, base));
    }
    // The whole text, apart from white space around it, has to be a number: " 12 " gives 12, while
    // "12x" and an empty text give 0 with ok set to false.
    qint64 toLongLong(bool *ok = nullptr, int base = 10) const
    {
        const std::string t = trimmed().m_s;
        char *end = nullptr;
        const long long v = t.empty() ? 0 : std::strtoll(t.c_str(), &end, base);
        // end is still null when the text was empty and strtoll was not called.
        const bool good = !t.empty() && end && *end == '\0';
        if (ok)
            *ok = good;
        return good ? v : 0;
    }

    friend bool operator==(const Self &a, const Self &b) { return a.m_s == b.m_s; }
    friend bool operator==(const Self &a, const char *b) { return a.m_s == b; }
    friend bool operator<(const Self &a, const Self &b) { return a.m_s < b.m_s; }
    friend Self operator+(const Self &a, const Self &b) { return fromStdString(a.m_s + b.m_s); }
    friend Self operator+(const Self &a, const char *b) { return fromStdString(a.m_s + b); }
    friend Self operator+(const char *a, const Self &b) { return fromStdString(a + b.m_s); }
    friend Self operator+(const Self &a, char b) { return fromStdString(a.m_s + b); }
    friend Self operator+(char a, const Self &b) { return fromStdString(a + b.m_s); }

protected:
    // Valid because each class derives from this base with itself as the parameter.
    const Self &self() const { return static_cast<const Self &>(*this); }
    // False for QByteArray alone, whose positions are byte offsets and need no conversion.
    static constexpr bool kUnits = !std::is_same_v<Self, QByteArray>;
    // UTF-8 to UTF-16 positions: a lead byte of four starts two units, continuation bytes none.
    qsizetype unitsBefore(std::size_t bytes) const
    {
        if (!kUnits)
            return qsizetype(bytes);
        qsizetype units = 0;
        for (std::size_t i = 0; i < bytes && i < m_s.size(); ++i) {
            const auto c = static_cast<unsigned char>(m_s[i]);
            // "é" is the two bytes C3 A9 and counts 1 + 0; a character led by F0 counts 2, the
            // surrogate pair it takes in UTF-16.
            units += (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1;
        }
        return units;
    }
    // The inverse of unitsBefore. It stops only at a lead byte, so the offset never splits a
    // character: position 1, in the middle of a four-byte character, gives the offset behind it. A
    // position past the end gives the length in bytes.
    std::size_t bytesBefore(qsizetype units) const
    {
        // Negative positions are raised to 0 before the cast, which would otherwise make them
        // huge.
        if (!kUnits)
            return std::min(std::size_t(std::max<qsizetype>(units, 0)), m_s.size());
        std::size_t i = 0;
        for (qsizetype u = 0; i < m_s.size(); ++i) {
            const auto c = static_cast<unsigned char>(m_s[i]);
            if ((c & 0xC0) == 0x80)
                continue;
            if (u >= units)
                break;
            u += c >= 0xF0 ? 2 : 1;
        }
        return i;
    }
    // The only data of either text class; a QString holds UTF-8 here, not UTF-16.
    std::string m_s;
};

class QString : public QtestliteText<QString> {
public:
    using QtestliteText::QtestliteText;
    QString(QChar c) : QtestliteText(1, char(c.unicode())) {}

    // Takes the bytes as they are, without converting them; for ASCII, Latin-1 and UTF-8 are the
    // same. A negative n means that the text ends at its zero byte.
    static QString fromLatin1(const char *s, qsizetype n = -1)
    {
        return n < 0 ? QString(s) : QString(s, n);
    }
    static QString fromLatin1(const std::string &s) { return fromStdString(s); }
    static QString fromLatin1(std::string_view s)
    {
        return fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
    }
    static QString fromUtf8(const char *s, qsizetype n = -1) { return fromLatin1(s, n); }
    static QString fromUtf8(const std::string &s) { return fromStdString(s); }
    QByteArray toLatin1() const;
    QByteArray toUtf8() const;
    QByteArray toLocal8Bit() const;
    static QString fromLocal8Bit(const char *s, qsizetype n = -1) { return fromLatin1(s, n); }
    // Works for every integer type; floating-point values go to the overload with a format.
    template <class T>
    requires std::is_integral_v<T>
    static QString number(T n, int base = 10)
    {
        if (base == 10)
            return fromStdString(std::to_string(n));
        std::string digits;
        auto u = static_cast<std::make_unsigned_t<T>>(n < 0 ? -n : n);
        // Digits come out lowest first and are put in front: 255 in base 16 gives "f", then "ff".
        // The body runs at least once, so that 0 gives "0". The digit table allows bases 2 to 36.
        do {
            digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[u % base]);
            u /= base;
        } while (u);
        return fromStdString((n < 0 ? "-" : "") + digits);
    }
    // The format is a printf conversion letter such as 'f', 'e' or 'g'.
    static QString number(double n, char format = 'g', int precision = 6);

    QStringList split(char sep, Qt::SplitBehaviorFlags behavior = Qt::KeepEmptyParts) const;
    QStringList split(const QString &sep,
                      Qt::SplitBehaviorFlags behavior = Qt::KeepEmptyParts) const;
    // Fields count from 0 and negative positions from the end, so the default end takes everything
    // from start on.
    QString section(char sep, qsizetype start, qsizetype end = -1) const;

    // The lowest %1..%99 in the text, every place it stands, replaced.
    QString arg(const QString &a) const;
    QString arg(const char *a) const { return arg(QString(a)); }
    // Being no template, this overload wins for a char; the integer template would insert 'A' as
    // 65.
    QString arg(char a) const { return arg(QString(qsizetype(1), a)); }
    QString arg(QChar a) const { return arg(QString(a)); }
    template <class T>
    requires std::is_integral_v<T> QString arg(T a)
    const { return arg(number(a)); }
    // As Qt has it: a number in the base, filled to the width (right-aligned; a negative width
    // left-aligns).
    template <class T>
    requires std::is_integral_v<T> QString arg(T a, int fieldWidth, int base = 10,
                                               QChar fill = QChar(' '))
    const
    {
        std::string n = number(a, base).toStdString();
        const std::size_t width =
            static_cast<std::size_t>(fieldWidth < 0 ? -fieldWidth : fieldWidth);
        // Width 3 with fill '0' turns 7 into "007", and width -3 with a blank puts two blanks
        // behind it. A number already wider is not cut.
        if (n.size() < width)
            n = fieldWidth < 0 ? n + std::string(width - n.size(), fill.toLatin1())
                               : std::string(width - n.size(), fill.toLatin1()) + n;
        return arg(fromStdString(n));
    }
    QString arg(double a) const { return arg(number(a)); }
    template <class A, class B, class... More>
    QString arg(const A &a, const B &b, const More &...more) const
    {
        // Each step fills the lowest marker still in the text, so "%1-%2" with "a" and "b" becomes
        // "a-%2" and then "a-b".
        return arg(a).arg(b, more...);
    }
};

// Adds nothing to the base, but being a type of its own it is counted in bytes and does not mix
// with QString unnoticed.
class QByteArray : public QtestliteText<QByteArray> {
public:
    using QtestliteText::QtestliteText;
};

// This conversion and the two below hand back the stored bytes unchanged, which is right for ASCII
// in all three encodings.
inline QByteArray QString::toLatin1() const
{
    return QByteArray::fromStdString(m_s);
}
inline QByteArray QString::toUtf8() const
{
    return toLatin1();
}
inline QByteArray QString::toLocal8Bit() const
{
    return toLatin1();
}

// A std::vector with Qt's names added, so that range loops and standard algorithms work on it
// directly.
template <class T> class QList : public std::vector<T> {
public:
    using std::vector<T>::vector;
    QList() = default;
    QList(const std::vector<T> &v) : std::vector<T>(v) {}

    // Hides the vector's unsigned size, so that comparing it with a signed index, as mid does,
    // stays in signed arithmetic.
    qsizetype size() const { return qsizetype(std::vector<T>::size()); }
    qsizetype count() const { return size(); }
    qsizetype length() const { return size(); }
    bool isEmpty() const { return this->empty(); }
    // Throws std::out_of_range for a bad index; operator[] is the vector's own and does not check.
    const T &at(qsizetype i) const { return std::vector<T>::at(std::size_t(i)); }
    // The list must not be empty here, nor in the three accessors below.
    const T &first() const { return this->front(); }
    const T &last() const { return this->back(); }
    const T &constFirst() const { return this->front(); }
    const T &constLast() const { return this->back(); }
    void append(const T &t) { this->push_back(t); }
    bool contains(const T &t) const
    {
        for (const T &e : *this)
            if (e == t)
                return true;
        return false;
    }
    // A negative n takes the rest, and a range reaching past the end is cut: (1, 2, 3, 4) with pos
    // 1 and n 2 gives (2, 3).
    QList mid(qsizetype pos, qsizetype n = -1) const
    {
        QList out;
        for (qsizetype i = pos; i < size() && (n < 0 || i < pos + n); ++i)
            out.push_back(at(i));
        return out;
    }
    QList &operator<<(const T &t)
    {
        this->push_back(t);
        return *this;
    }
    QList &operator<<(const QList &more)
    {
        this->insert(this->end(), more.begin(), more.end());
        return *this;
    }
    QList &operator+=(const QList &more) { return *this << more; }
    // The left operand is taken by value, so the append works on a copy and leaves the caller's
    // list alone.
    friend QList operator+(QList a, const QList &b) { return a << b; }
};

class QStringList : public QList<QString> {
public:
    using QList<QString>::QList;
    QStringList() = default;
    // Lets what the inherited functions return, such as the QList from mid, be used as a
    // QStringList again.
    QStringList(const QList<QString> &l) : QList<QString>(l) {}
    QStringList(std::initializer_list<QString> l) : QList<QString>(l) {}

    QString join(const QString &sep) const;
    QString join(char sep) const { return join(QString(qsizetype(1), sep)); }
    bool contains(const QString &s) const { return QList<QString>::contains(s); }
    // Defined again, though the base has it, so that a chain of << stays a QStringList and can end
    // in join.
    QStringList &operator<<(const QString &s)
    {
        push_back(s);
        return *this;
    }
    QStringList &operator<<(const QStringList &more)
    {
        insert(end(), more.begin(), more.end());
        return *this;
    }
    friend QStringList operator+(QStringList a, const QStringList &b) { return a << b; }
};

// ECMAScript syntax through std::regex: what the tests write is common to both.
class QRegularExpressionMatch {
public:
    bool hasMatch() const { return m_has; }
    // Group 0 is the whole match. After a failed match there are no groups, so every number from 0
    // up gives an empty text, as does one past the last group.
    QString captured(int n = 0) const
    {
        return n < int(m_m.size()) ? QString::fromStdString(m_m[std::size_t(n)].str()) : QString();
    }

private:
    // The match object has no setters; QRegularExpression::match fills its members directly.
    friend class QRegularExpression;
    bool m_has = false;
    std::smatch m_m;
    std::string m_subject;
};

class QRegularExpression {
public:
    // A pattern that std::regex cannot parse throws std::regex_error from here.
    explicit QRegularExpression(const QString &pattern) : m_re(pattern.str()) {}
    explicit QRegularExpression(const char *pattern) : m_re(pattern) {}
    QRegularExpressionMatch match(const QString &subject) const;

private:
    std::regex m_re;
};

// QObject and moc's keywords: a test class derives from QObject and declares its test functions
// as private slots; Q_OBJECT lets the generated table reach them.
namespace qtestlite {
// Only declared here, so that Q_OBJECT can name it as a friend.
template <class T> struct Slots;
}
class QObject {
public:
    virtual ~QObject() = default;
};
// Befriends every specialisation of Slots, since private slots could not be called from outside
// the class otherwise. With slots defined as nothing, "private slots:" reads as plain "private:".
#define Q_OBJECT template <class> friend struct ::qtestlite::Slots;
#define slots
// Makes "signals:" an ordinary public section.
#define signals public
#define Q_SLOTS
// Expands to nothing, because a std::any takes any copyable type without registration.
#define Q_DECLARE_METATYPE(...)

bool qFuzzyCompare(double a, double b);
bool qputenv(const char *name, const QByteArray &value);
bool qFuzzyIsNull(double d);

namespace qtestlite {

// Anything a failed comparison shows.
template <class T> std::string describe(const T &v);

std::string quoted(std::string_view bytes);

// Shows a list as "(1, 2)". Elements go through describe, which comes back here for a list within
// a list.
template <class T> std::string describeList(const T &list)
{
    std::string out = "(";
    bool first = true;
    for (const auto &e : list) {
        out += (first ? "" : ", ") + describe(e);
        first = false;
    }
    return out + ")";
}

// The order of the branches matters. Text comes before the test for begin() and end(), or it would
// be shown character by character; bool and char come before the arithmetic types, to which they
// also belong. An enum is shown as its number.
template <class T> std::string describe(const T &v)
{
    if constexpr (std::is_same_v<T, QString> || std::is_same_v<T, QByteArray>)
        return quoted(v.str());
    else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
        return quoted(v);
    else if constexpr (std::is_same_v<T, bool>)
        return v ? "true" : "false";
    else if constexpr (std::is_same_v<T, char>)
        return quoted(std::string_view(&v, 1));
    else if constexpr (std::is_same_v<T, QChar>)
        return std::to_string(int(v.unicode()));
    else if constexpr (std::is_enum_v<T>)
        return std::to_string(static_cast<long long>(v));
    else if constexpr (std::is_arithmetic_v<T>) {
        std::ostringstream s;
        // With 17 significant digits two different doubles never look alike in a failure message;
        // 0.1 shows as 0.10000000000000001.
        s.precision(17);
        s << v;
        return s.str();
    } else if constexpr (std::is_array_v<T> && std::is_convertible_v<const T &, const char *>)
        return quoted(v);
    else if constexpr (std::is_convertible_v<const T &, const char *>)
        return v ? quoted(v) : "(null)";
    else if constexpr (requires {
                           v.begin();
                           v.end();
                       })
        return describeList(v);
    else if constexpr (requires(std::ostream & o) { o << v; }) {
        std::ostringstream s;
        s << v;
        return s.str();
    } else
        return "<a value that cannot be shown>";
}

// The state of the test function that runs: whether it failed or was skipped.
void fail(const std::string &message, const char *file, int line);
// Records the skip but does not leave the test function; the return is in QSKIP.
void skip(const std::string &message, const char *file, int line);
// Speaks of the current step only, since runTests clears both flags before each one.
bool failedOrSkipped();
void info(const std::string &message);

bool sameDouble(double actual, double expected);

// Returns false after recording the failure, so that QCOMPARE can leave the test function. The two
// texts are the source expressions, shown next to the values.
template <class A, class E>
bool compare(const A &actual, const E &expected, const char *actualText, const char *expectedText,
             const char *file, int line)
{
    bool same;
    // The tolerance applies only when both sides are floating-point; a double against an int is
    // compared with ==.
    if constexpr (std::is_floating_point_v<A> && std::is_floating_point_v<E>)
        same = sameDouble(double(actual), double(expected));
    else
        same = actual == expected;
    if (same)
        return true;
    fail(std::string("Compared values are not the same\n   Actual   (") + actualText + "): " +
             describe(actual) + "\n   Expected (" + expectedText + "): " + describe(expected),
         file, line);
    return false;
}

// The data table of the function that runs.
struct Column {
    std::string name;
    // A pointer is enough, because type_info objects live until the program ends.
    const std::type_info *type;
};
struct Row {
    std::string name;
    // In the order of the addColumn calls: fetch finds a column's index by name and takes the
    // value at the same index.
    std::vector<std::any> values;
};
void addColumn(const std::string &name, const std::type_info &type);
Row &newRow(const std::string &name);
const std::any &fetch(const char *name, const std::type_info &type);
bool rowHasRoomFor(const std::type_info &type);

// Each << appends the value for the next column. Neither type nor number is checked here: fetch
// checks the types, and runTests the number before the row runs.
class RowBuilder {
public:
    explicit RowBuilder(Row &row) : m_row(row) {}
    // Stores the value under its own type without conversion, so 5 is an int and does not satisfy
    // a column declared as qint64.
    template <class T> RowBuilder &operator<<(const T &value)
    {
        if constexpr (std::is_convertible_v<const T &, const char *> &&
                      !std::is_same_v<T, QString> && !std::is_same_v<T, QByteArray>)
            m_row.values.emplace_back(QString(value)); // as Qt Test stores a C string
        else
            m_row.values.emplace_back(value);
        return *this;
    }

private:
    // Refers to the row in the runner's table, so a builder must not be used after that table is
    // cleared for the next function.
    Row &m_row;
};

struct TestFunction {
    // The bare name, without parentheses, as it is matched against the command line.
    std::string name;
    std::function<void()> run;
    std::function<void()> data; // empty: no table
};
// Functions run around the tests: the first two once a class, the other two once a row. Any of
// them may be left empty, which counts as passing.
struct Special {
    std::function<void()> initTestCase, cleanupTestCase, init, cleanup;
};
// Returns the number of failures, so 0 means that nothing failed.
int runTests(const char *className, int argc, char **argv, const std::vector<TestFunction> &tests,
             const Special &special);
bool registerMain(int (*main)(int, char **));
int runRegistered(int argc, char **argv);

// Uses toStdString where the type has it and otherwise builds a std::string, which covers C
// strings.
template <class T> std::string printable(const T &v)
{
    if constexpr (requires { v.toStdString(); })
        return v.toStdString();
    else
        return std::string(v);
}

} // namespace qtestlite

namespace QTest {
// T has to be the very type that the rows store and QFETCH names; for C strings in the rows that
// is QString.
template <class T> void addColumn(const char *name)
{
    qtestlite::addColumn(name, typeid(T));
}
inline qtestlite::RowBuilder newRow(const char *name)
{
    return qtestlite::RowBuilder(qtestlite::newRow(name));
}
} // namespace QTest

// The pointer belongs to a temporary and is valid until the end of the full expression, so pass it
// straight to a call and do not keep it.
#define qPrintable(s) ::qtestlite::printable(s).c_str()
// Formats as printf does; a message over 1023 characters is cut to fit the buffer.
#define qInfo(...)                                                                                 \
    do {                                                                                           \
        char qtestliteText[1024];                                                                  \
        std::snprintf(qtestliteText, sizeof qtestliteText, __VA_ARGS__);                           \
        ::qtestlite::info(qtestliteText);                                                          \
    } while (false)

// The return leaves only the function the macro stands in: after a failure in a helper, its caller
// goes on unless it checks for itself. That function has to return void. The do-while makes the
// macro a single statement, usable in an if without braces.
#define QVERIFY(cond)                                                                              \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ::qtestlite::fail("'" #cond "' returned FALSE.", __FILE__, __LINE__);                  \
            return;                                                                                \
        }                                                                                          \
    } while (false)
// The message is evaluated only on failure and may be a C string or a std::string.
#define QVERIFY2(cond, message)                                                                    \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ::qtestlite::fail(std::string("'" #cond "' returned FALSE. (") + (message) + ")",      \
                              __FILE__, __LINE__);                                                 \
            return;                                                                                \
        }                                                                                          \
    } while (false)
// Both arguments are passed to a function and so evaluated once, even though their text is used as
// well.
#define QCOMPARE(actual, expected)                                                                 \
    do {                                                                                           \
        if (!::qtestlite::compare(actual, expected, #actual, #expected, __FILE__, __LINE__))       \
            return;                                                                                \
    } while (false)
#define QFAIL(message)                                                                             \
    do {                                                                                           \
        ::qtestlite::fail(message, __FILE__, __LINE__);                                            \
        return;                                                                                    \
    } while (false)
// The row counts as skipped unless a failure was recorded before or cleanup fails afterwards.
#define QSKIP(message)                                                                             \
    do {                                                                                           \
        ::qtestlite::skip(message, __FILE__, __LINE__);                                            \
        return;                                                                                    \
    } while (false)
// The code under test is variadic, so that it may contain commas. Exceptions derived from the type
// are accepted too, because it is caught by reference.
#define QVERIFY_THROWS_EXCEPTION(type, ...)                                                        \
    do {                                                                                           \
        bool qtestliteThrew = false;                                                               \
        try {                                                                                      \
            __VA_ARGS__;                                                                           \
        } catch (const type &) {                                                                   \
            qtestliteThrew = true;                                                                 \
        } catch (...) {                                                                            \
            ::qtestlite::fail("Expected exception of type " #type                                  \
                              " to be thrown, but caught another one.",                            \
                              __FILE__, __LINE__);                                                 \
            return;                                                                                \
        }                                                                                          \
        if (!qtestliteThrew) {                                                                     \
            ::qtestlite::fail("Expected exception of type " #type                                  \
                              " to be thrown, but no exception was thrown.",                       \
                              __FILE__, __LINE__);                                                 \
            return;                                                                                \
        }                                                                                          \
    } while (false)
// Declares a local variable named after the column, holding a copy of the current row's value. On
// a missing column or a wrong type, fetch throws and the test function ends there as failed.
#define QFETCH(Type, name) Type name = std::any_cast<Type>(::qtestlite::fetch(#name, typeid(Type)))

// The argument is not used: the class to run is the one passed to registerMain, and without one
// the program reports a failure.
#define QTEST_APPLESS_MAIN(TestObject)                                                             \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        return ::qtestlite::runRegistered(argc, argv);                                             \
    }
// The same as above, since no application object is created in either case.
#define QTEST_GUILESS_MAIN(TestObject) QTEST_APPLESS_MAIN(TestObject)
