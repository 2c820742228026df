#pragma once

#include "device/catalogue.h"

#include <string>
#include <string_view>
#include <vector>

// Messages on the set topics: which of them may become a write, and of what text. Nothing is
// written here; a message that passes is handed to the writer, which checks the value as the
// write command does.
namespace orvane::publish {

// A run of points of one station that may be written from the broker: count points of the
// device's letter and part from first on.
struct WritableRun {
    int station = 0;
    device::Address first;
    int count = 1;
    bool contains(int station, const device::Address &device) const;
};

struct SetDecision {
    enum class Kind {
        NotSet,  // not a set topic under the prefix: not ours to answer
        Ignored, // a retained message: each reconnect would replay it as a write
        Refused, // a set topic, but nothing may be written from it (why says what)
        Write,   // write value to the device of the station
    };
    Kind kind = Kind::NotSet;
    int station = 0;
    device::Address device;
    std::string value;       // the value text as sent, for the writer to check
    std::string why;         // Ignored, Refused
    std::string resultTopic; // where the outcome goes (all but NotSet)
};

// Values are short: anything longer is no value of a device.
inline constexpr std::size_t kMaxValueText = 32;

// A set message: PREFIX/<HH>/<DEV>/set with the value as the payload, either as text ("123",
// "-5", "0x1F", "1") or as JSON {"value": 123} or {"value": "0x1F"}.
SetDecision judgeSetMessage(std::string_view prefix, std::string_view topic,
                            std::string_view payload, bool retained,
                            const std::vector<WritableRun> &writable);

} // namespace orvane::publish
