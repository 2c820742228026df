// Commands and primary host states from the broker to the edge node: which may become a write.
// The first byte picks the topic (a DCMD to the node's device, a DCMD to a device it does not
// have, an NCMD, the primary host's STATE); the rest is the payload. The node has one device,
// line1_05, with a bit M0 (alias 1), a scaled setpoint D100 (alias 2) and a word D10 (alias 3),
// and is born (its primary host online) before the message comes.
// What must hold, restated here rather than taken from the code under test:
//   - a write comes only from a DCMD to line1_05, for a metric that the payload names by that
//     name or alias, and its value is the text of a value the payload carries;
//   - NCMD and STATE never write; an NCMD is a rebirth only when it asks for one;
//   - every message the node publishes is a payload that parses, and seq counts on by one from
//     each NBIRTH's 0.
#include "check.h"
#include "fakebroker.h"
#include "sparkplug/edgenode.h"
#include "sparkplug_b.pb.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::sparkplug;
using Payload = org::eclipse::tahu::protobuf::Payload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const int which = data[0] % 4;
    const std::string payload(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *topics[] = {"spBv1.0/g/DCMD/n/line1_05", "spBv1.0/g/DCMD/n/line1_06",
                            "spBv1.0/g/NCMD/n", "spBv1.0/STATE/scada"};

    NodeDevice d;
    d.id = "line1_05";
    d.line = "line1";
    d.station = 5;
    d.metrics = {{"M0", "M0", 1, DataType::Boolean, ""},
                 {"tank/setpoint", "D100", 2, DataType::Float, "l/min"},
                 {"count", "D10", 3, DataType::Int16, ""}};
    test::FakeBroker broker;
    struct Write {
        std::size_t metric;
        std::string value;
    };
    std::vector<Write> writes;
    NodeSettings s;
    s.group = "g";
    s.node = "n";
    s.primaryHost = "scada";
    EdgeNode node(
        s, {d}, broker, [](const publish::Message &) {},
        [&](std::size_t dev, std::size_t metric,
            const std::string &v) -> std::optional<std::string> {
            FUZZ_CHECK(dev == 0);
            writes.push_back({metric, v});
            return std::nullopt;
        },
        [](const std::string &) {});
    const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    auto incoming = [&](const std::string &topic, const std::string &body) {
        publish::BrokerEvent e;
        e.kind = publish::BrokerEvent::Kind::Incoming;
        e.text = topic;
        e.payload = body;
        node.handle(e, now);
    };
    node.start(now);
    publish::BrokerEvent up;
    up.kind = publish::BrokerEvent::Kind::Connected;
    node.handle(up, now);
    incoming(topics[3], "{\"online\": true, \"timestamp\": 1}");
    node.availability("line1", 5, true, now);
    poll::Sample m0{std::chrono::system_clock::now(), 5, "M0", 1.0, poll::SampleStatus::Ok, 0};
    poll::Sample d100 = m0, d10 = m0;
    d100.device = "D100";
    d10.device = "D10";
    node.samples("line1", {m0, d100, d10}, now);
    const std::size_t before = broker.sent.size();

    incoming(topics[which], payload);

    Payload p;
    const bool parses = p.ParseFromString(payload);
    if (which != 0 || !parses)
        FUZZ_CHECK(writes.empty());
    for (const Write &w : writes) {
        bool named = false;
        for (const auto &m : p.metrics()) {
            const bool same = m.has_alias() ? m.alias() == d.metrics[w.metric].alias
                                            : m.name() == d.metrics[w.metric].name;
            if (!same)
                continue;
            std::string carried;
            switch (m.value_case()) {
            case Payload::Metric::kBooleanValue:
                carried = m.boolean_value() ? "1" : "0";
                break;
            case Payload::Metric::kStringValue:
                carried = m.string_value();
                break;
            case Payload::Metric::kIntValue:
            case Payload::Metric::kLongValue:
            case Payload::Metric::kFloatValue:
            case Payload::Metric::kDoubleValue: {
                // A number: its text is a whole decimal number, as a write reads one.
                char *end = nullptr;
                std::strtod(w.value.c_str(), &end);
                if (!w.value.empty() && end == w.value.c_str() + w.value.size())
                    carried = w.value;
                break;
            }
            default:
                break; // no value a write could take
            }
            named = named || carried == w.value;
        }
        FUZZ_CHECK(named);
    }
    // What the node published, before and after the message: parseable, seq without a gap.
    long expected = -1;
    for (std::size_t i = 0; i < broker.sent.size(); ++i) {
        Payload out;
        FUZZ_CHECK(out.ParseFromString(broker.sent[i].message.payload));
        const std::string &topic = broker.sent[i].message.topic;
        if (topic.find("/NBIRTH/") != std::string::npos) {
            FUZZ_CHECK(out.seq() == 0);
        } else {
            FUZZ_CHECK(expected >= 0 && out.seq() == static_cast<std::uint64_t>(expected));
        }
        expected = static_cast<long>((out.seq() + 1) % 256);
        // Only a rebirth answers an NCMD.
        if (i >= before)
            FUZZ_CHECK(which == 2 && (topic.find("/NBIRTH/") != std::string::npos ||
                                      topic.find("/DBIRTH/") != std::string::npos));
    }
    return 0;
}
