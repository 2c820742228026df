#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// What the poller hands to its consumers (watch, the recorder, the publisher): one point's
// reading from one poll cycle. A point that gave no value carries no value, never the previous
// one; its status says why.
namespace orvane::poll {

enum class SampleStatus {
    Ok,       // the station answered and the value is the point's
    TimedOut, // nothing came back within the reply limit
    Refused,  // the station refused the request (nakCode says why)
    Bad,      // something came back that was not the answer to this request
};

struct Sample {
    std::chrono::system_clock::time_point time; // when the request was sent, wall clock
    int station = 0;                            // 0x00..0x0F
    std::string device;                         // "D100", "M8002", "TS3"
    std::optional<double> value;                // bits 0/1, integers exactly, float32 as read
    SampleStatus status = SampleStatus::Ok;
    int nakCode = 0; // for Refused
    bool operator==(const Sample &) const = default;
};

// "ok", "timeout", "refused 06", "bad reply": the status as the recorder stores it and the
// publisher sends it.
std::string statusText(SampleStatus status, int nakCode);
// And back: anything else is a bad reply.
SampleStatus statusNamed(std::string_view text, int &nakCode);

} // namespace orvane::poll
