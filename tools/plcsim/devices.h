#pragma once

#include "device/catalogue.h"

#include <cstdint>
#include <vector>

// The device memory of one simulated station, as the computer link reaches it. What exists, and
// which numbers are neighbours, is the catalogue's word for the station's series; this class
// only holds the contents.
namespace orvane::plcsim {

class Memory {
public:
    explicit Memory(device::Series series = device::kDefaultSeries);

    device::Series series() const { return m_series; }

    // Whether `points` devices from head on all exist and lie in one block: M7679 and M8000 are
    // not neighbours, and neither are D7999 and D8000 or C199 and C200.
    bool spans(const device::Address &head, int points) const;
    bool exists(const device::Address &d) const { return spans(d, 1); }

    // Bit points (X, Y, M, S, the contacts of T and C); d must exist.
    bool bit(const device::Address &d) const;
    void setBit(const device::Address &d, bool on);

    // Values of T, C and D; d must exist. C200 on hold 32 bits, the rest 16.
    std::uint32_t value(const device::Address &d) const;
    void setValue(const device::Address &d, std::uint32_t v);

private:
    // Per letter, in the catalogue's order: bit points or contacts, and values.
    struct Cells {
        std::vector<std::uint8_t> bits;
        std::vector<std::uint32_t> words;
    };
    const Cells &cells(const device::Address &d) const;
    Cells &cells(const device::Address &d);

    device::Series m_series;
    std::vector<Cells> m_cells;
};

} // namespace orvane::plcsim
