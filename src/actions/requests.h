#pragma once

#include "device/catalogue.h"
#include "link/protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Request bodies for runs of points, as a client that reads and writes more than one device at a
// time builds them. Each is station + command + the device field of the first point + the point
// count + the data. Nothing is returned for a request the protocol cannot carry: a device field
// that cannot be formed, a count out of the command's range, or data that does not fit.
namespace orvane::actions {

// BR: count bit points (up to 256) from the first, which is a bit (X, Y, M, S, or a contact).
std::optional<std::string> readBitsBody(std::string_view station, const device::Address &first,
                                        int count, const wire::Protocol &protocol = {});
// WR: count words (up to 64) of a word device, or count 32-bit points (up to 32) from a counter
// of the 32-bit range.
std::optional<std::string> readWordsBody(std::string_view station, const device::Address &first,
                                         int count, const wire::Protocol &protocol = {});
// WR of a bit device: words (up to 32) of 16 points each, from a first point whose number is a
// multiple of 16.
std::optional<std::string> readBitWordsBody(std::string_view station, const device::Address &first,
                                            int words, const wire::Protocol &protocol = {});
// BW: one point a character of bits, each '0' or '1' (up to 160).
std::optional<std::string> writeBitsBody(std::string_view station, const device::Address &first,
                                         std::string_view bits,
                                         const wire::Protocol &protocol = {});
// WW: the words (up to 64) as four hexadecimal digits each; from a counter of the 32-bit range on,
// the values (up to 32) as eight digits each. Values must fit the width: 16 bits, or 32 bits for
// those counters.
std::optional<std::string> writeWordsBody(std::string_view station, const device::Address &first,
                                          const std::vector<std::uint32_t> &values,
                                          const wire::Protocol &protocol = {});

// RR or RS.
std::string remoteBody(std::string_view station, bool run, const wire::Protocol &protocol = {});
// PC: the type of the PLC.
std::string typeReadBody(std::string_view station, const wire::Protocol &protocol = {});
// TT with the loop test's characters.
std::string loopBackBody(std::string_view station, const wire::Protocol &protocol = {});

} // namespace orvane::actions
