/*
 * Implements the text functions too long for the header and the runner that drives a test class.
 * One State object connects the parts: the data function fills its columns and rows, runTests
 * points it at the current row, fetch reads from there, and the check macros set its failed and
 * skipped flags. runTests clears the flags before each step and reads them after it, so a check
 * reports its result through this state and not through a return value. None of the state is
 * locked, so checks belong on the thread that runs the tests.
 */
#include "qtestlite.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>

QString QString::number(double n, char format, int precision)
{
    // Format 'f' with precision 2 gives "%.*f", and the star takes the 2 from the argument list.
    const char conversion[] = {'%', '.', '*', format, '\0'};
    char text[64];
    std::snprintf(text, sizeof text, conversion, precision, n);
    return QString(text);
}

QStringList QString::split(char sep, Qt::SplitBehaviorFlags behavior) const
{
    return split(QString(qsizetype(1), sep), behavior);
}

QStringList QString::split(const QString &sep, Qt::SplitBehaviorFlags behavior) const
{
    QStringList out;
    std::size_t from = 0;
    while (true) {
        // An empty separator counts as not found, so the whole text comes back as one part.
        const std::size_t at = sep.isEmpty() ? std::string::npos : m_s.find(sep.m_s, from);
        const std::string part = m_s.substr(from, at == std::string::npos ? at : at - from);
        if (!part.empty() || behavior == Qt::KeepEmptyParts)
            out << fromStdString(part);
        if (at == std::string::npos)
            return out;
        from = at + sep.m_s.size();
    }
}

QString QString::section(char sep, qsizetype start, qsizetype end) const
{
    // Empty parts are kept, so that they count as fields. Negative positions count from the end:
    // in "a/b/c", -1 becomes 2, the field "c".
    const QStringList parts = split(sep);
    if (start < 0)
        start += parts.size();
    if (end < 0)
        end += parts.size();
    QStringList kept;
    for (qsizetype i = std::max<qsizetype>(start, 0); i <= end && i < parts.size(); ++i)
        kept << parts.at(i);
    return kept.join(sep);
}

QString QString::arg(const QString &a) const
{
    // 100 is above any two-digit marker and so means that none was found.
    int lowest = 100;
    for (std::size_t i = 0; i + 1 < m_s.size(); ++i)
        if (m_s[i] == '%' && std::isdigit(static_cast<unsigned char>(m_s[i + 1]))) {
            int n = m_s[i + 1] - '0';
            if (i + 2 < m_s.size() && std::isdigit(static_cast<unsigned char>(m_s[i + 2])))
                n = n * 10 + (m_s[i + 2] - '0');
            if (n > 0)
                lowest = std::min(lowest, n);
        }
    if (lowest == 100)
        return *this;
    const std::string marker = "%" + std::to_string(lowest);
    std::string out;
    for (std::size_t i = 0; i < m_s.size();) {
        // A one-digit marker must not match the start of a longer one: with lowest 1, "%1 %12" and
        // the argument x give "x %12".
        if (m_s.compare(i, marker.size(), marker) == 0 &&
            !(lowest < 10 && i + 2 < m_s.size() &&
              std::isdigit(static_cast<unsigned char>(m_s[i + 2])))) {
            // The inserted text goes to the output only, so a marker inside it is not replaced in
            // this call.
            out += a.m_s;
            i += marker.size();
        } else {
            out += m_s[i++];
        }
    }
    return fromStdString(out);
}

QString QStringList::join(const QString &sep) const
{
    std::string out;
    for (qsizetype i = 0; i < size(); ++i)
        out += (i ? sep.str() : std::string()) + at(i).str();
    return QString::fromStdString(out);
}

QRegularExpressionMatch QRegularExpression::match(const QString &subject) const
{
    QRegularExpressionMatch m;
    m.m_subject = subject.str();
    m.m_has = std::regex_search(m.m_subject, m.m_m, m_re);
    return m;
}

bool qFuzzyCompare(double a, double b)
{
    // The tolerance scales with the smaller magnitude, so against zero only zero itself is equal;
    // sameDouble turns to qFuzzyIsNull for that case.
    return std::abs(a - b) * 1000000000000. <= std::min(std::abs(a), std::abs(b));
}

bool qputenv(const char *name, const QByteArray &value)
{
#ifdef _WIN32
    return _putenv_s(name, value.constData()) == 0;
#else
    return setenv(name, value.constData(), 1) == 0;
#endif
}

bool qFuzzyIsNull(double d)
{
    return std::abs(d) <= 0.000000000001;
}

namespace qtestlite {

namespace {

struct State {
    std::vector<Column> columns;
    // A deque, because newRow hands out a reference that has to stay valid while further rows are
    // added behind it.
    std::deque<Row> rows;
    // Null while no row is being run; fetch then fails.
    const Row *current = nullptr;
    bool failed = false;
    bool skipped = false;
    std::string where; // Class::function(row)
    int (*main)(int, char **) = nullptr;
};

State &state()
{
    // Built on first use, so that registerMain can already use it while other static objects are
    // being initialised.
    static State s;
    return s;
}

void report(const char *kind, const std::string &message, const char *file, int line)
{
    std::printf("%s: %s %s\n", kind, state().where.c_str(), message.c_str());
    if (file)
        std::printf("   Loc: [%s(%d)]\n", file, line);
    // Flushed at once, so that the line is out even if the test crashes next.
    std::fflush(stdout);
}

} // namespace

std::string quoted(std::string_view bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        // Quotes and backslashes are escaped too, so the shown text is unambiguous: a line feed
        // appears as \x0A and a quote as \x22.
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

void fail(const std::string &message, const char *file, int line)
{
    // Only the first failure of a step is reported; later ones usually follow from it.
    if (state().failed)
        return;
    state().failed = true;
    report("FAIL!  ", message, file, line);
}

void skip(const std::string &message, const char *file, int line)
{
    state().skipped = true;
    report("SKIP   ", message, file, line);
}

bool failedOrSkipped()
{
    return state().failed || state().skipped;
}

void info(const std::string &message)
{
    report("QINFO  ", message, nullptr, 0);
}

// The expected value picks the rule: an infinity needs the same sign, NaN equals NaN, a value
// within 1e-12 of zero is compared absolutely, and the rest relatively.
bool sameDouble(double actual, double expected)
{
    switch (std::fpclassify(expected)) {
    case FP_INFINITE:
        return (expected < 0) == (actual < 0) && std::isinf(actual);
    case FP_NAN:
        return std::isnan(actual);
    default:
        if (!qFuzzyIsNull(expected))
            return qFuzzyCompare(actual, expected);
        return qFuzzyIsNull(actual);
    }
}

void addColumn(const std::string &name, const std::type_info &type)
{
    state().columns.push_back({name, &type});
}

Row &newRow(const std::string &name)
{
    state().rows.push_back({name, {}});
    return state().rows.back();
}

namespace {
// Thrown by a QFETCH that cannot be met; the function ends there, as a failure.
struct FetchFailed {};
} // namespace

const std::any &fetch(const char *name, const std::type_info &type)
{
    State &s = state();
    for (std::size_t i = 0; i < s.columns.size(); ++i) {
        if (s.columns[i].name != name)
            continue;
        // The declared column, the stored value and the requested type must agree exactly, so that
        // the any_cast in QFETCH succeeds.
        if (*s.columns[i].type != type || !s.current || i >= s.current->values.size() ||
            s.current->values[i].type() != type) {
            fail(std::string("QFETCH of '") + name + "': the row or the column holds another type",
                 nullptr, 0);
            throw FetchFailed{};
        }
        return s.current->values[i];
    }
    fail(std::string("QFETCH: no column '") + name + "'", nullptr, 0);
    throw FetchFailed{};
}

int runTests(const char *className, int argc, char **argv, const std::vector<TestFunction> &tests,
             const Special &special)
{
    State &s = state();
    // Arguments after the program name select test functions by name; without any, all run. The
    // min covers an argc of 0.
    std::vector<std::string> only(argv + std::min(argc, 1), argv + argc);
    int passed = 0, failed = 0, skipped = 0;
    // Runs one function with fresh flags and turns an escaping exception into a failure. An empty
    // function passes. FetchFailed needs no report here, because fetch has already made one.
    auto step = [&](const std::string &where, const std::function<void()> &f) {
        s.where = std::string(className) + "::" + where;
        s.failed = s.skipped = false;
        try {
            if (f)
                f();
        } catch (const FetchFailed &) {
        } catch (const std::exception &e) {
            fail(std::string("Caught unhandled exception: ") + e.what(), nullptr, 0);
        } catch (...) {
            fail("Caught unhandled exception", nullptr, 0);
        }
        return !failedOrSkipped();
    };
    std::printf("********* Start testing of %s *********\n", className);
    // As Qt Test does, initTestCase and cleanupTestCase count as functions of their own.
    if (!step("initTestCase()", special.initTestCase)) {
        std::printf("Totals: 0 passed, 1 failed, 0 skipped\n");
        return 1;
    }
    std::printf("PASS   : %s\n", s.where.c_str());
    ++passed;
    for (const TestFunction &t : tests) {
        if (!only.empty() && std::find(only.begin(), only.end(), t.name) == only.end())
            continue;
        s.columns.clear();
        s.rows.clear();
        if (t.data && !step(t.name + "_data()", t.data)) {
            ++failed;
            continue;
        }
        // The current pointer refers to this copy, which does not change while the rows run.
        const std::deque<Row> rows = s.rows;
        const bool table = !s.columns.empty();
        // Without columns the function runs once, with no row; with columns but no rows it does
        // not run at all.
        const std::size_t count = table ? rows.size() : 1;
        for (std::size_t r = 0; r < count; ++r) {
            s.current = table ? &rows[r] : nullptr;
            const std::string where = t.name + "(" + (table ? rows[r].name : "") + ")";
            // RowBuilder takes any number of values, so the count can only be checked once the row
            // is complete.
            if (table && rows[r].values.size() != s.columns.size()) {
                s.where = std::string(className) + "::" + where;
                report("FAIL!  ", "the row has not one value a column", nullptr, 0);
                ++failed;
                continue;
            }
            bool ok = step(where, special.init);
            if (ok)
                ok = step(where, t.run);
            // Saved now, because the cleanup step clears both flags. Cleanup runs even when init
            // or the test failed, and its own failure counts against the row.
            const bool wasSkipped = s.skipped;
            const bool wasFailed = s.failed;
            step(where, special.cleanup);
            if (wasFailed || s.failed)
                ++failed;
            else if (wasSkipped)
                ++skipped;
            else {
                ++passed;
                std::printf("PASS   : %s\n", s.where.c_str());
            }
        }
        s.current = nullptr;
    }
    if (step("cleanupTestCase()", special.cleanupTestCase)) {
        std::printf("PASS   : %s\n", s.where.c_str());
        ++passed;
    } else if (s.failed) {
        ++failed;
    }
    std::printf("Totals: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
    std::printf("********* Finished testing of %s *********\n", className);
    return failed;
}

// The result lets the call initialise a variable, which gets it run before main. A later
// registration replaces an earlier one.
bool registerMain(int (*main)(int, char **))
{
    state().main = main;
    return true;
}

int runRegistered(int argc, char **argv)
{
    if (!state().main) {
        std::printf("FAIL!  : no test class was registered (is the .moc file included?)\n");
        return 1;
    }
    return state().main(argc, argv);
}

} // namespace qtestlite
