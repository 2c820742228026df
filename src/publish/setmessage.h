#pragma once

#include "poll/points.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Messages on the set topics: which of them may become a write, and of what text. Nothing is
// written here; a message that passes is handed to the writer, which reads the value as the
// point's type, as the write command does.
namespace orvane::publish {

struct SetDecision {
    enum class Kind {
        NotSet,  // not a set topic under the prefix: not ours to answer
        Ignored, // a retained message: each reconnect would replay it as a write
        Refused, // a set topic, but nothing may be written from it (why says what)
        Write,   // write value to the point
    };
    Kind kind = Kind::NotSet;
    poll::Point point;
    std::string value;       // the value text as sent, for the writer to read; empty when none
    std::string why;         // Ignored, Refused
    std::string resultTopic; // where the outcome goes (all but NotSet)
};

// Values are short: anything longer is no value of a device.
inline constexpr std::size_t kMaxValueText = 32;
// A set message longer than this is refused by its length alone, before it is read: the
// longest value in the longest JSON form with room for blanks.
inline constexpr std::size_t kMaxSetPayload = 256;

// The writable points by their set topics, each exactly as its point is published (a register
// pair once, at its first register): a set message on any other spelling of a point (another
// case, leading zeros, another station text) writes nothing, so a broker's access rules written
// for the published topics hold for the writes too.
class SetTopics {
public:
    // topicOf gives a point's published topic; "/set" follows it.
    template <class TopicOf>
    SetTopics(std::string_view prefix, const std::vector<poll::Point> &writable, TopicOf topicOf)
        : m_prefix(prefix)
    {
        for (const poll::Point &p : writable)
            m_points.emplace(topicOf(p) + "/set", p);
    }
    const std::string &prefix() const { return m_prefix; }
    const poll::Point *find(std::string_view topic) const;
    std::vector<std::string> topics() const
    {
        std::vector<std::string> all;
        for (const auto &entry : m_points)
            all.push_back(entry.first);
        return all;
    }

private:
    std::string m_prefix;
    std::map<std::string, poll::Point, std::less<>> m_points;
};

// A set message: a writable point's set topic with the value as the payload, either as text
// ("123", "-5", "0x1F", "21.5") or as JSON {"value": 123} or {"value": "0x1F"}.
SetDecision judgeSetMessage(std::string_view topic, std::string_view payload, bool retained,
                            const SetTopics &topics);

} // namespace orvane::publish
