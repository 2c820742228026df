#include "plcsim/devices.h"

#include <array>
#include <cctype>
#include <utility>

namespace orvane::plcsim {

namespace {

struct Block {
    int first;
    int last;
};

// The device ranges of an FX3U-class station.
std::vector<Block> blocksOf(Area area)
{
    switch (area) {
    case Area::X:
    case Area::Y:
        return {{0, 0377}};
    case Area::M:
        return {{0, 7679}, {8000, 8511}};
    case Area::S:
        return {{0, 4095}};
    case Area::TS:
    case Area::TN:
        return {{0, 511}};
    case Area::CS:
        return {{0, 255}};
    case Area::CN:
        return {{0, 199}, {200, 255}};
    case Area::D:
        return {{0, 7999}, {8000, 8511}};
    }
    return {};
}

std::optional<int> digitsValue(std::string_view digits, int base)
{
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    int v = 0;
    for (char c : digits) {
        if (c < '0' || c >= '0' + base)
            return std::nullopt;
        v = v * base + (c - '0');
    }
    return v;
}

} // namespace

bool isBitArea(Area area)
{
    switch (area) {
    case Area::X:
    case Area::Y:
    case Area::M:
    case Area::S:
    case Area::TS:
    case Area::CS:
        return true;
    default:
        return false;
    }
}

std::optional<Device> parseDeviceField(std::string_view field)
{
    if (field.size() != 5)
        return std::nullopt;
    const char c = field[0];
    if (c == 'T' || c == 'C') {
        Area area;
        if (field[1] == 'N')
            area = c == 'T' ? Area::TN : Area::CN;
        else if (field[1] == 'S')
            area = c == 'T' ? Area::TS : Area::CS;
        else
            return std::nullopt;
        auto n = digitsValue(field.substr(2), 10);
        if (!n)
            return std::nullopt;
        return Device{area, *n};
    }
    Area area;
    switch (c) {
    case 'X':
        area = Area::X;
        break;
    case 'Y':
        area = Area::Y;
        break;
    case 'M':
        area = Area::M;
        break;
    case 'S':
        area = Area::S;
        break;
    case 'D':
        area = Area::D;
        break;
    default:
        return std::nullopt;
    }
    auto n = digitsValue(field.substr(1), area == Area::X || area == Area::Y ? 8 : 10);
    if (!n)
        return std::nullopt;
    return Device{area, *n};
}

std::optional<Device> parseDeviceName(std::string_view name)
{
    std::string up;
    for (char c : name)
        up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    static const std::array<std::pair<std::string_view, Area>, 11> prefixes{{
        {"TN", Area::TN},
        {"TS", Area::TS},
        {"CN", Area::CN},
        {"CS", Area::CS},
        {"T", Area::TN},
        {"C", Area::CN},
        {"X", Area::X},
        {"Y", Area::Y},
        {"M", Area::M},
        {"S", Area::S},
        {"D", Area::D},
    }};
    for (const auto &[prefix, area] : prefixes) {
        if (!std::string_view(up).starts_with(prefix))
            continue;
        std::string_view digits = std::string_view(up).substr(prefix.size());
        if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])))
            continue;
        auto n = digitsValue(digits, area == Area::X || area == Area::Y ? 8 : 10);
        if (!n)
            return std::nullopt;
        return Device{area, *n};
    }
    return std::nullopt;
}

std::string deviceName(Device d)
{
    static const std::array<const char *, 9> names{"X", "Y", "M", "S", "TS", "CS", "TN", "CN", "D"};
    std::string n = names[static_cast<int>(d.area)];
    if (d.area == Area::X || d.area == Area::Y) {
        std::string oct;
        int v = d.number;
        do {
            oct.insert(oct.begin(), static_cast<char>('0' + v % 8));
            v /= 8;
        } while (v > 0);
        return n + oct;
    }
    return n + std::to_string(d.number);
}

Memory::Memory()
    : m_x(256), m_y(256), m_m(8512), m_s(4096), m_ts(512), m_cs(256), m_tn(512), m_cn(256),
      m_d(8512)
{
}

bool Memory::spans(Device head, int points) const
{
    if (points < 1)
        return false;
    const long long last = static_cast<long long>(head.number) + points - 1;
    for (const Block &b : blocksOf(head.area))
        if (head.number >= b.first && last <= b.last)
            return true;
    return false;
}

std::vector<std::uint8_t> &Memory::bits(Area area)
{
    return const_cast<std::vector<std::uint8_t> &>(std::as_const(*this).bits(area));
}

const std::vector<std::uint8_t> &Memory::bits(Area area) const
{
    switch (area) {
    case Area::X:
        return m_x;
    case Area::Y:
        return m_y;
    case Area::M:
        return m_m;
    case Area::S:
        return m_s;
    case Area::TS:
        return m_ts;
    default:
        return m_cs;
    }
}

std::vector<std::uint32_t> &Memory::words(Area area)
{
    return const_cast<std::vector<std::uint32_t> &>(std::as_const(*this).words(area));
}

const std::vector<std::uint32_t> &Memory::words(Area area) const
{
    switch (area) {
    case Area::TN:
        return m_tn;
    case Area::CN:
        return m_cn;
    default:
        return m_d;
    }
}

bool Memory::bit(Device d) const
{
    return bits(d.area).at(d.number) != 0;
}

void Memory::setBit(Device d, bool on)
{
    bits(d.area).at(d.number) = on ? 1 : 0;
}

std::uint32_t Memory::value(Device d) const
{
    return words(d.area).at(d.number);
}

void Memory::setValue(Device d, std::uint32_t v)
{
    words(d.area).at(d.number) = isWideCounter(d) ? v : (v & 0xFFFFu);
}

} // namespace orvane::plcsim
