// Point runs as a user types them, and the plan of the points they name. The input is one or
// more runs, one a line. Each accepted run is written back as HH:DEV:COUNT:TYPE and must read
// the same; each of its points exists and a 32-bit point lies in one block; the plan of all the
// accepted runs carries every point exactly once, in requests within the command's limits that
// never leave a block, and reads no more than the points need when each point had a request of
// its own.
#include "check.h"
#include "link/protocol.h"
#include "poll/planner.h"
#include "poll/points.h"

#include <string>
#include <vector>

using namespace orvane;
using fuzz::takeField;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::vector<poll::PointRun> runs;
    long total = 0;
    while (!in.empty() && runs.size() < 16) {
        const std::string_view text = takeField(in, '\n');
        std::string why;
        const auto run = poll::parsePointRun(text, "0A", why);
        if (!run) {
            FUZZ_CHECK(!why.empty());
            continue;
        }
        FUZZ_CHECK(run->count >= 1 && run->count <= poll::kMaxRunPoints);
        FUZZ_CHECK(run->station.size() == 2);
        const std::string back = run->station + ":" + run->first.name() + ":" +
                                 std::to_string(run->count) + ":" +
                                 std::string(valueTypeName(run->type));
        const auto again = poll::parsePointRun(back, "00", why);
        FUZZ_CHECK(again && *again == *run);
        FUZZ_CHECK(run->first.isBit() == (run->type == poll::ValueType::Bit));
        if (total + run->count > 2000)
            continue;
        total += run->count;
        runs.push_back(*run);
    }
    const auto points = poll::pointsOf(runs);
    for (const auto &p : points) {
        FUZZ_CHECK(device::spans(*p.address.type, p.address.number, p.span()));
        FUZZ_CHECK(p.stationNumber() >= 0 && p.stationNumber() <= 0x0F);
    }
    for (const wire::Protocol protocol :
         {wire::Protocol{}, wire::Protocol{wire::ControlFormat::Format4, false}}) {
        std::string why;
        const auto plan = poll::plan(points, protocol, why);
        if (!plan) {
            // Only 32-bit points chained over more registers than a request reads.
            FUZZ_CHECK(why.find("overlap") != std::string::npos);
            continue;
        }
        std::vector<int> carried(points.size(), 0);
        std::size_t alone = 0;
        for (const auto &p : points)
            alone += poll::requestLineChars(protocol, poll::kindOf(p), p.span());
        for (const auto &r : plan->requests) {
            FUZZ_CHECK(r.count >= 1 && r.count <= poll::capacityOf(r.kind));
            FUZZ_CHECK(device::spans(*r.first.type, r.first.number, r.count));
            FUZZ_CHECK(r.body.compare(0, 2, r.station) == 0);
            FUZZ_CHECK(r.body.compare(2, 5, r.kind == poll::ReadKind::Bits ? "FFBR0" : "FFWR0") ==
                       0);
            for (std::size_t i : r.points) {
                FUZZ_CHECK(i < points.size());
                ++carried[i];
                const auto &p = points[i];
                FUZZ_CHECK(p.station == r.station && p.address.type == r.first.type &&
                           p.address.part == r.first.part);
                FUZZ_CHECK(p.address.number >= r.first.number &&
                           p.address.number + p.span() <= r.first.number + r.count);
            }
        }
        for (int c : carried)
            FUZZ_CHECK(c == 1);
        FUZZ_CHECK(plan->lineChars() <= alone);
    }
    return 0;
}
