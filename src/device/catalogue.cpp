/*
 * Answers every question about devices from fixed tables: which letters there are, how their
 * numbers are written, which numbers a series has and how many points a request may carry. The
 * parsers turn a wire field or an operator's text into an Address that points into the device
 * table, and deviceField goes the other way. Parsing checks the form only; whether the device
 * exists in a series is a separate question for exists or spans. The window's narrower rules stand
 * apart from the series ranges.
 */
#include "device/catalogue.h"

#include "link/protocol.h"

#include <cctype>
#include <limits>

namespace orvane::device {

namespace {

struct SeriesInfo {
    Series series;
    std::string_view name;
    std::string_view typeCode;
};

constexpr SeriesInfo kSeries[] = {
    {Series::FX1S, "FX1S", "F1"},
    {Series::FX1N, "FX1N", "9E"},
    {Series::FX2N, "FX2N", "9D"},
    {Series::FX3U, "FX3U", "F3"},
};

// A value outside the table falls back to the last row, FX3U, which is also the default series.
// The index is fixed, so a row added or moved must keep it pointing there.
const SeriesInfo &info(Series s)
{
    for (const auto &i : kSeries)
        if (i.series == s)
            return i;
    return kSeries[3];
}

bool sameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// At most six digits, so that the largest number, 999999, fits an int without an overflow check. A
// digit outside the base refuses the whole text: in base 8 "017" gives 15 and "018" gives nothing.
std::optional<int> digitsValue(std::string_view digits, int base)
{
    if (digits.empty() || digits.size() > 6)
        return std::nullopt;
    int v = 0;
    for (char c : digits) {
        if (c < '0' || c >= '0' + base)
            return std::nullopt;
        v = v * base + (c - '0');
    }
    return v;
}

// Fills from the right over a row of zeros: 15 in base 8 at width 4 becomes "0017". A number too
// long for the width would lose its leading digits, so deviceField checks the limit first.
std::string digitsOf(int number, int base, int width)
{
    std::string s(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0 && number > 0; --i, number /= base)
        s[static_cast<std::size_t>(i)] = static_cast<char>('0' + number % base);
    return s;
}

} // namespace

std::string_view seriesName(Series s)
{
    return info(s).name;
}

std::optional<Series> seriesNamed(std::string_view name)
{
    for (const auto &i : kSeries)
        if (sameLetters(i.name, name))
            return i.series;
    return std::nullopt;
}

std::string_view typeCode(Series s)
{
    return info(s).typeCode;
}

std::optional<Series> seriesOfTypeCode(std::string_view code)
{
    for (const auto &i : kSeries)
        if (sameLetters(i.typeCode, code))
            return i.series;
    return std::nullopt;
}

const std::vector<Series> &allSeries()
{
    static const std::vector<Series> all{Series::FX1S, Series::FX1N, Series::FX2N, Series::FX3U};
    return all;
}

// The table is built once and never changed, so pointers to its entries stay valid for the whole
// run. Address keeps such a pointer and compares by it.
const std::vector<DeviceType> &deviceTypes()
{
    static const std::vector<DeviceType> types{
        {'X', "input", 8, false, false, 4, false},
        {'Y', "output", 8, false, false, 4, false},
        {'M', "auxiliary relay", 10, false, false, 4, true},
        {'S', "state relay", 10, false, false, 4, false},
        {'T', "timer", 10, true, true, 3, false},
        {'C', "counter", 10, true, true, 3, false},
        {'D', "data register", 10, true, false, 4, true},
    };
    return types;
}

const DeviceType *deviceType(std::string_view letter)
{
    if (letter.size() != 1)
        return nullptr;
    for (const auto &t : deviceTypes())
        if (t.letter == letter[0])
            return &t;
    return nullptr;
}

const std::vector<Range> &ranges(const DeviceType &type, Series series)
{
    // Per series and letter; octal numbers are written as such. Counters are split where the
    // 32-bit ones begin, and relays and registers where the special ones begin, so that a span
    // never crosses from one block into the next.
    struct Row {
        Series series;
        char letter;
        std::vector<Range> ranges;
    };
    static const std::vector<Row> table{
        {Series::FX3U, 'X', {{0, 0377}}},
        {Series::FX3U, 'Y', {{0, 0377}}},
        {Series::FX3U, 'M', {{0, 7679}, {8000, 8511}}},
        {Series::FX3U, 'S', {{0, 4095}}},
        {Series::FX3U, 'T', {{0, 511}}},
        {Series::FX3U, 'C', {{0, 199}, {200, 255}}},
        {Series::FX3U, 'D', {{0, 7999}, {8000, 8511}}},
        {Series::FX2N, 'X', {{0, 0267}}},
        {Series::FX2N, 'Y', {{0, 0267}}},
        {Series::FX2N, 'M', {{0, 3071}, {8000, 8255}}},
        {Series::FX2N, 'S', {{0, 999}}},
        {Series::FX2N, 'T', {{0, 255}}},
        {Series::FX2N, 'C', {{0, 199}, {200, 255}}},
        {Series::FX2N, 'D', {{0, 7999}, {8000, 8255}}},
        {Series::FX1N, 'X', {{0, 0177}}},
        {Series::FX1N, 'Y', {{0, 0177}}},
        {Series::FX1N, 'M', {{0, 1535}, {8000, 8255}}},
        {Series::FX1N, 'S', {{0, 999}}},
        {Series::FX1N, 'T', {{0, 255}}},
        {Series::FX1N, 'C', {{0, 199}, {200, 255}}},
        {Series::FX1N, 'D', {{0, 7999}, {8000, 8255}}},
        {Series::FX1S, 'X', {{0, 017}}},
        {Series::FX1S, 'Y', {{0, 015}}},
        {Series::FX1S, 'M', {{0, 511}, {8000, 8255}}},
        {Series::FX1S, 'S', {{0, 127}}},
        {Series::FX1S, 'T', {{0, 63}}},
        {Series::FX1S, 'C', {{0, 31}, {235, 255}}},
        {Series::FX1S, 'D', {{0, 255}, {8000, 8255}}},
    };
    for (const auto &row : table)
        if (row.series == series && row.letter == type.letter)
            return row.ranges;
    // A series and letter without a row have no numbers, so exists and spans answer false for
    // them.
    static const std::vector<Range> none;
    return none;
}

const RequestLimits &requestLimits(Series series)
{
    // From the vendor's command descriptions of the computer link: the protocol's own maxima for
    // all but the FX1S, whose shorter frames the manual gives command by command. A 32-bit
    // counter point takes the room of two words.
    static const RequestLimits full{
        wire::kMaxBitReadPoints,       wire::kMaxWordReadWords,   wire::kMaxWordReadWords / 2,
        wire::kMaxWideReadPoints,      wire::kMaxBitWritePoints,  wire::kMaxWordWriteWords,
        wire::kMaxBitWritePoints / 16, wire::kMaxWideWritePoints,
    };
    // The values stand in the order of the struct's fields. The last one divides whole: 11 words
    // hold five 32-bit counters and the odd word stays unused.
    static const RequestLimits small{54, 13, 13, 6, 46, 11, wire::kMaxBitWritePoints / 16, 11 / 2};
    return series == Series::FX1S ? small : full;
}

std::string limitsText(Series series)
{
    const RequestLimits &l = requestLimits(series);
    auto n = [](int v) { return std::to_string(v); };
    return "bit read " + n(l.bitRead) + ", word read " + n(l.wordRead) + " (32-bit counters " +
           n(l.wideRead) + "), bit write " + n(l.bitWrite) + ", word write " + n(l.wordWrite) +
           " (32-bit counters " + n(l.wideWrite) + ")";
}

bool exists(const DeviceType &type, int number, Series series)
{
    return spans(type, number, 1, series);
}

bool spans(const DeviceType &type, int number, int count, Series series)
{
    if (count < 1)
        return false;
    // The block that holds the first number decides alone, as the blocks do not overlap. Five
    // points from M7676 end at M7680, past 7679, and are refused even though a later block exists.
    for (const Range &r : ranges(type, series))
        if (r.contains(number))
            return number + (count - 1) <= r.last;
    return false;
}

std::optional<std::string> deviceField(const DeviceType &type, int number, Part part)
{
    if (number < 0 || (part == Part::Contact && !type.hasContact))
        return std::nullopt;
    // The limit is the base raised to the field's digits: 4096 for X with four octal digits, 1000
    // for T with three decimal ones. T999 fits and T1000 gives nothing.
    int limit = 1;
    for (int i = 0; i < type.fieldDigits; ++i)
        limit *= type.base;
    if (number >= limit)
        return std::nullopt;
    std::string field(1, type.letter);
    if (type.hasContact)
        field.push_back(part == Part::Contact ? 'S' : 'N');
    return field + digitsOf(number, type.base, type.fieldDigits);
}

// The contact of a 32-bit counter is still a single bit, so the part counts as well as the number:
// C200 is wide, CS200 is not.
bool Address::isWide() const
{
    return type && type->letter == 'C' && part == Part::Value && number >= kWideCounterFrom;
}

bool Address::isBit() const
{
    return type && (!type->word || part == Part::Contact);
}

std::string Address::name() const
{
    if (!type)
        return {};
    std::string s(1, type->letter);
    if (part == Part::Contact)
        s.push_back('S');
    std::string digits;
    int n = number;
    // Runs at least once, so that number 0 gives the digit "0" and not an empty text. Digits come
    // lowest first and are put in front: 15 on an X is written X17.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + n % type->base));
        n /= type->base;
    } while (n > 0);
    return s + digits;
}

bool isWideField(std::string_view field)
{
    const auto a = parseDeviceField(field);
    return a && a->isWide();
}

std::optional<Address> parseDeviceField(std::string_view field)
{
    if (field.size() != 5)
        return std::nullopt;
    const DeviceType *type = deviceType(field.substr(0, 1));
    if (!type)
        return std::nullopt;
    Address a{type, 0, Part::Value};
    std::string_view digits = field.substr(1);
    // The field is five characters long, so there is a marker to look at here, and N or S is
    // required. Three digits remain after it, four for the other devices.
    if (type->hasContact) {
        if (digits[0] != 'N' && digits[0] != 'S')
            return std::nullopt;
        a.part = digits[0] == 'S' ? Part::Contact : Part::Value;
        digits.remove_prefix(1);
    }
    const auto n = digitsValue(digits, type->base);
    if (!n)
        return std::nullopt;
    a.number = *n;
    return a;
}

std::optional<Address> parseAddress(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    const DeviceType *type = deviceType(std::string_view(&letter, 1));
    if (!type)
        return std::nullopt;
    Address a{type, 0, Part::Value};
    std::string_view digits = text.substr(1);
    // The marker is optional here and looked for only after T and C, so the S of "S5" is taken as
    // the state relay's own letter. "TS" alone leaves no digits and is refused below.
    if (type->hasContact && !digits.empty()) {
        const char p = static_cast<char>(std::toupper(static_cast<unsigned char>(digits[0])));
        if (p == 'N' || p == 'S') {
            a.part = p == 'S' ? Part::Contact : Part::Value;
            digits.remove_prefix(1);
        }
    }
    const auto n = digitsValue(digits, type->base);
    if (!n)
        return std::nullopt;
    a.number = *n;
    return a;
}

bool WindowRule::accepts(double v) const
{
    if (numbering == Numbering::Any)
        return true;
    // Both ends are excluded, so the tables give the first number that no longer fits: for M, 1535
    // passes, 1536 and 7999 do not, and 8000 passes again.
    for (auto [below, above] : accepted)
        if (v > below && v < above)
            return true;
    return false;
}

// These bounds do not depend on the series. D1000 exists in an FX3U, yet the address box refuses
// it, because the first interval for D ends below 1000.
const WindowRule *windowRule(std::string_view letter)
{
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    using N = WindowRule::Numbering;
    static const WindowRule x{N::Any, {}};
    // Y: the bound applies to the decimal reading of the octal digits (Y177 reads 177).
    static const WindowRule y{N::Octal, {{kNone, 178}}};
    static const WindowRule m{N::Decimal, {{kNone, 1536}, {kSpecialFrom - 1, 8256}}};
    static const WindowRule d{N::Decimal, {{kNone, 1000}, {kSpecialFrom - 1, 8256}}};
    static const WindowRule tc{N::Decimal, {{kNone, 256}}};
    if (letter == "X")
        return &x;
    if (letter == "Y")
        return &y;
    if (letter == "M")
        return &m;
    if (letter == "D")
        return &d;
    if (letter == "T" || letter == "C")
        return &tc;
    return nullptr;
}

} // namespace orvane::device
