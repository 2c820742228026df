/*
 * Builds the body of one request from a device address and a count, or from the data to be
 * written. The run builders check first that the address is the kind their command carries and
 * that the run is within its limit, then call head, which forms the device field and passes
 * everything to the protocol. The writers take their point count from the data itself. The remote,
 * type and loop bodies name no device, so they go straight to the protocol and cannot be refused
 * here.
 */
#include "actions/requests.h"

#include "common/numbers.h"
#include "link/protocol.h"

namespace orvane::actions {

namespace {

// Limits are the caller's duty: count is passed on as given. Nothing comes back when the address
// has no type, its field cannot be formed, or deviceBody itself yields nothing.
std::optional<std::string> head(std::string_view station, wire::Command command,
                                const device::Address &first, int count,
                                const wire::Protocol &protocol, std::string_view data = {})
{
    if (!first.type)
        return std::nullopt;
    const auto field = device::deviceField(*first.type, first.number, first.part);
    if (!field)
        return std::nullopt;
    return protocol.deviceBody(station, command, *field, count, data);
}

} // namespace

std::optional<std::string> readBitsBody(std::string_view station, const device::Address &first,
                                        int count, const wire::Protocol &protocol)
{
    if (!first.isBit() || count > wire::kMaxBitReadPoints)
        return std::nullopt;
    return head(station, wire::Command::BitRead, first, count, protocol);
}

std::optional<std::string> readWordsBody(std::string_view station, const device::Address &first,
                                         int count, const wire::Protocol &protocol)
{
    // A wide point fills two words of the reply, so it has its own, smaller limit.
    if (first.isBit() ||
        count > (first.isWide() ? wire::kMaxWideReadPoints : wire::kMaxWordReadWords))
        return std::nullopt;
    return head(station, wire::Command::WordRead, first, count, protocol);
}

std::optional<std::string> readBitWordsBody(std::string_view station, const device::Address &first,
                                            int words, const wire::Protocol &protocol)
{
    // A first number of 32 passes, while 40 leaves a remainder of 8 and is refused.
    if (!first.isBit() || first.number % wire::kBitsPerWord != 0 ||
        words > wire::kMaxWordReadWords / 2)
        return std::nullopt;
    return head(station, wire::Command::WordRead, first, words, protocol);
}

std::optional<std::string> writeBitsBody(std::string_view station, const device::Address &first,
                                         std::string_view bits, const wire::Protocol &protocol)
{
    if (!first.isBit() || bits.size() > std::size_t(wire::kMaxBitWritePoints))
        return std::nullopt;
    // The characters go into the request unchanged, so each is checked first.
    for (char c : bits)
        if (c != '0' && c != '1')
            return std::nullopt;
    return head(station, wire::Command::BitWrite, first, static_cast<int>(bits.size()), protocol,
                bits);
}

std::optional<std::string> writeWordsBody(std::string_view station, const device::Address &first,
                                          const std::vector<std::uint32_t> &values,
                                          const wire::Protocol &protocol)
{
    const bool wide = first.isWide();
    if (first.isBit() ||
        values.size() > std::size_t(wide ? wire::kMaxWideWritePoints : wire::kMaxWordWriteWords))
        return std::nullopt;
    std::string data;
    for (std::uint32_t v : values) {
        // 0x10000 would need a fifth digit, so one such value refuses the whole request.
        if (!wide && v > 0xFFFF)
            return std::nullopt;
        data.append(hexDigits(v, wide ? wire::kWideDigits : wire::kWordDigits));
    }
    return head(station, wire::Command::WordWrite, first, static_cast<int>(values.size()), protocol,
                data);
}

std::string remoteBody(std::string_view station, bool run, const wire::Protocol &protocol)
{
    return protocol.body(station, run ? wire::Command::RemoteRun : wire::Command::RemoteStop);
}

std::string typeReadBody(std::string_view station, const wire::Protocol &protocol)
{
    return protocol.body(station, wire::Command::TypeRead);
}

std::string loopBackBody(std::string_view station, const wire::Protocol &protocol)
{
    return protocol.body(station, wire::Command::LoopBack, wire::kLoopEchoData);
}

} // namespace orvane::actions
