#include "actions/requests.h"

#include "common/numbers.h"
#include "common/text.h"
#include "link/protocol.h"

namespace orvane::actions {

namespace {

std::optional<std::string> head(std::string_view station, std::string_view command,
                                const device::Address &first, int count)
{
    if (!first.type)
        return std::nullopt;
    const auto field = device::deviceField(*first.type, first.number, first.part);
    const auto points = wire::countField(count);
    if (!field || !points)
        return std::nullopt;
    return cat({station, command, *field, *points});
}

} // namespace

std::optional<std::string> readBitsBody(std::string_view station, const device::Address &first,
                                        int count)
{
    if (!first.isBit() || count > wire::kMaxBitReadPoints)
        return std::nullopt;
    return head(station, wire::kBitRead, first, count);
}

std::optional<std::string> readWordsBody(std::string_view station, const device::Address &first,
                                         int count)
{
    if (first.isBit() ||
        count > (first.isWide() ? wire::kMaxWideReadPoints : wire::kMaxWordReadWords))
        return std::nullopt;
    return head(station, wire::kWordRead, first, count);
}

std::optional<std::string> writeBitsBody(std::string_view station, const device::Address &first,
                                         std::string_view bits)
{
    if (!first.isBit() || bits.size() > std::size_t(wire::kMaxBitWritePoints))
        return std::nullopt;
    for (char c : bits)
        if (c != '0' && c != '1')
            return std::nullopt;
    auto body = head(station, wire::kBitWrite, first, static_cast<int>(bits.size()));
    if (body)
        body->append(bits);
    return body;
}

std::optional<std::string> writeWordsBody(std::string_view station, const device::Address &first,
                                          const std::vector<std::uint32_t> &values)
{
    const bool wide = first.isWide();
    if (first.isBit() ||
        values.size() > std::size_t(wide ? wire::kMaxWideWritePoints : wire::kMaxWordWriteWords))
        return std::nullopt;
    auto body = head(station, wire::kWordWrite, first, static_cast<int>(values.size()));
    if (!body)
        return std::nullopt;
    for (std::uint32_t v : values) {
        if (!wide && v > 0xFFFF)
            return std::nullopt;
        body->append(hexDigits(v, wide ? wire::kWideDigits : wire::kWordDigits));
    }
    return body;
}

std::string remoteBody(std::string_view station, bool run)
{
    return cat({station, run ? wire::kRemoteRun : wire::kRemoteStop});
}

std::string typeReadBody(std::string_view station)
{
    return cat({station, wire::kTypeRead});
}

std::string loopBackBody(std::string_view station)
{
    return cat({station, wire::kLoopBack});
}

} // namespace orvane::actions
