#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The devices of an FX-series PLC as the computer link reaches them: each letter with its
// numbering, its field on the wire, its kind and its ranges per series. Address entry, the
// writes, the window, the command-line client and the simulated station all ask here.
namespace orvane::device {

enum class Series { FX1S, FX1N, FX2N, FX3U };
inline constexpr Series kDefaultSeries = Series::FX3U;

std::string_view seriesName(Series s);
std::optional<Series> seriesNamed(std::string_view name); // "FX3U", "fx2n"
// The type code the PC command answers with ("F3" for an FX3U).
std::string_view typeCode(Series s);
std::optional<Series> seriesOfTypeCode(std::string_view code);
const std::vector<Series> &allSeries();

// A run of device numbers, both ends included.
struct Range {
    int first;
    int last;
    bool contains(int n) const { return n >= first && n <= last; }
};

struct DeviceType {
    char letter;
    std::string_view name;
    int base;        // X and Y are numbered in octal
    bool word;       // the current value is a word (D, T, C); otherwise a bit
    bool hasContact; // timers and counters also have a contact (bit) of the same number
    int fieldDigits; // digits in a request's device field: 4, or 3 after the N/S of T and C
    bool hasSpecial; // numbers from kSpecialFrom on are the system's special devices
};

// X, Y, M, S, T, C, D; nothing for any other letter (the letter is case-sensitive).
const DeviceType *deviceType(std::string_view letter);
const std::vector<DeviceType> &deviceTypes();

// Numbers from here on are the system's special relays and registers (M8000, D8000...).
inline constexpr int kSpecialFrom = 8000;
// Counters from here on hold 32 bits and travel as one point of eight digits.
inline constexpr int kWideCounterFrom = 200;

// A device number (as read by ValueOf, so it may have a fraction) in the special range.
inline bool isSpecialNumber(double v)
{
    return v > kSpecialFrom - 1;
}
// A counter number in the 32-bit range.
inline bool isWideCounterNumber(double v)
{
    return v > kWideCounterFrom - 1;
}

// The numbers of the letter that exist in the series.
const std::vector<Range> &ranges(const DeviceType &type, Series series = kDefaultSeries);
bool exists(const DeviceType &type, int number, Series series = kDefaultSeries);
// Whether count points from number on all exist and lie in one block: M7679 and M8000 are no
// neighbours, and neither are C199 and C200 (16-bit and 32-bit counters).
bool spans(const DeviceType &type, int number, int count, Series series = kDefaultSeries);

// The most points one request may carry on a series, for every command that reads or writes
// device memory. The FX1S takes shorter frames than the others; a request over its limits is
// refused with a character area error.
struct RequestLimits {
    int bitRead;      // BR: bit points (1 character each)
    int wordRead;     // WR: words of a word device
    int bitWordRead;  // WR: words of 16 bit points each, from a bit device
    int wideRead;     // WR: points of the 32-bit counters (two words each)
    int bitWrite;     // BW: bit points
    int wordWrite;    // WW: words of a word device
    int bitWordWrite; // WW: words of 16 bit points each
    int wideWrite;    // WW: points of the 32-bit counters
    bool operator==(const RequestLimits &) const = default;
};
const RequestLimits &requestLimits(Series series = kDefaultSeries);
// "bit read 54, word read 13 (32-bit counters 6), bit write 46, word write 11 (...)", for
// messages.
std::string limitsText(Series series);

// What of a device a request names: its value (for T and C the current value, N), or the
// contact of a timer or counter (S). Other devices have only the one part.
enum class Part { Value, Contact };

// The device field of a request: the letter and the digits of the number in the letter's base,
// filled to the field's width ("X0017", "D0010", "TN010", "CS200"). Nothing for a number that
// does not fit or a contact of a device without one.
std::optional<std::string> deviceField(const DeviceType &type, int number, Part part = Part::Value);

// A device as read from a request's field or from an operator's text.
struct Address {
    const DeviceType *type = nullptr;
    int number = 0;
    Part part = Part::Value;
    bool operator==(const Address &) const = default;
    // One point of this device is a 32-bit value: a counter from C200 on.
    bool isWide() const;
    // A bit point: X, Y, M, S, or the contact of a timer or counter.
    bool isBit() const;
    // "D10", "X17", "T5", "TS5", "C200".
    std::string name() const;
};

// The 5-character field of a request: "D0010", "X0017" (octal), "M8013", "TN010", "CS200". Only
// the form is checked here, not whether the device exists.
std::optional<Address> parseDeviceField(std::string_view field);
// A request's device field that names 32-bit counter points, eight digits each on the wire.
bool isWideField(std::string_view field);
// A device as an operator types it: "D10", "x17", "M8013", "T5" (value), "TS5" (contact),
// "TN5", "C200", or the 5-character wire form. Letters in either case; the number in the
// letter's base without sign or fraction.
std::optional<Address> parseAddress(std::string_view text);

// The window's own address rules: which numbers the address box accepts for a letter (by the
// decimal reading of the number part), and in which numbering it must be written.
struct WindowRule {
    enum class Numbering { Any, Octal, Decimal };
    Numbering numbering;
    // Open intervals (below, above) of the decimal reading; the first one is also the range in
    // which a key in the value box stops monitoring.
    std::vector<std::pair<double, double>> accepted;
    bool accepts(double v) const;
};
// Nothing for S and letters the window does not monitor.
const WindowRule *windowRule(std::string_view letter);

} // namespace orvane::device
