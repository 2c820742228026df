/*
 * Holds the contents of a simulated station's devices, with one Cells entry per catalogue type.
 * The constructor sizes the entries, and each access finds its own by the type pointer's position
 * in device::deviceTypes().
 */
#include "plcsim/devices.h"

#include <algorithm>
#include <utility>

namespace orvane::plcsim {

using device::Address;

Memory::Memory(device::Series series) : m_series(series)
{
    for (const device::DeviceType &type : device::deviceTypes()) {
        std::size_t size = 0;
        // The highest number sets the size, so gaps between ranges take cells too: a last number
        // of 255 gives 256.
        for (const device::Range &r : device::ranges(type, series))
            size = std::max(size, static_cast<std::size_t>(r.last) + 1);
        Cells c;
        // A timer or counter has a contact and a value of each number.
        if (!type.word || type.hasContact)
            c.bits.resize(size);
        if (type.word)
            c.words.resize(size);
        m_cells.push_back(std::move(c));
    }
}

bool Memory::spans(const Address &head, int points) const
{
    // The null check must come first, as the rest dereferences type.
    return head.type && (head.part == device::Part::Value || head.type->hasContact) &&
           device::spans(*head.type, head.number, points, m_series);
}

const Memory::Cells &Memory::cells(const Address &d) const
{
    // The type must point into the catalogue's own array; a copied entry would give a meaningless
    // index.
    return m_cells.at(static_cast<std::size_t>(d.type - device::deviceTypes().data()));
}

Memory::Cells &Memory::cells(const Address &d)
{
    return const_cast<Cells &>(std::as_const(*this).cells(d));
}

bool Memory::bit(const Address &d) const
{
    return cells(d).bits.at(static_cast<std::size_t>(d.number)) != 0;
}

void Memory::setBit(const Address &d, bool on)
{
    cells(d).bits.at(static_cast<std::size_t>(d.number)) = on ? 1 : 0;
}

std::uint32_t Memory::value(const Address &d) const
{
    return cells(d).words.at(static_cast<std::size_t>(d.number));
}

void Memory::setValue(const Address &d, std::uint32_t v)
{
    // Unless d is wide, only the low 16 bits stay: 0x12345 becomes 0x2345.
    cells(d).words.at(static_cast<std::size_t>(d.number)) = d.isWide() ? v : (v & 0xFFFFu);
}

} // namespace orvane::plcsim
