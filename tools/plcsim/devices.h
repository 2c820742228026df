#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The device memory of an FX3U-class station, as the computer link reaches it.
namespace orvane::plcsim {

// TS / CS are the contacts of timers and counters, TN / CN their current values.
enum class Area { X, Y, M, S, TS, CS, TN, CN, D };

struct Device {
    Area area;
    int number; // for X and Y the value of the octal address: X17 is 15
    bool operator==(const Device &) const = default;
};

bool isBitArea(Area area);

// C200..C255 are 32-bit counters: one point of 8 hex digits on the wire.
inline bool isWideCounter(Device d)
{
    return d.area == Area::CN && d.number >= 200;
}

// The 5-character device field of a request: "D0010", "X0017" (octal), "M8013", "TN010",
// "CS200". Only the form is checked here, not whether the device exists.
std::optional<Device> parseDeviceField(std::string_view field);

// A device as an operator types it: "D10", "x17", "M8013", "T5" (value), "TS5" (contact),
// "C200", "CN200", "CS3", or the 5-character wire form.
std::optional<Device> parseDeviceName(std::string_view name);

// "D10", "X17", "TN5", "CS200".
std::string deviceName(Device d);

class Memory {
public:
    Memory();

    // Whether `points` devices from head on all exist and lie in one block: M7679 and M8000 are
    // not neighbours, and neither are D7999 and D8000 or C199 and C200.
    bool spans(Device head, int points) const;
    bool exists(Device d) const { return spans(d, 1); }

    // Bit areas only; d must exist.
    bool bit(Device d) const;
    void setBit(Device d, bool on);

    // Word areas only (TN, CN, D); d must exist. C200..C255 hold 32 bits, the rest 16.
    std::uint32_t value(Device d) const;
    void setValue(Device d, std::uint32_t v);

private:
    std::vector<std::uint8_t> &bits(Area area);
    const std::vector<std::uint8_t> &bits(Area area) const;
    std::vector<std::uint32_t> &words(Area area);
    const std::vector<std::uint32_t> &words(Area area) const;

    std::vector<std::uint8_t> m_x, m_y, m_m, m_s, m_ts, m_cs;
    std::vector<std::uint32_t> m_tn, m_cn, m_d;
};

} // namespace orvane::plcsim
