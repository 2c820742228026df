/*
 * Parses point runs and reads them over the link in poll cycles. parsePointRun() turns a text into
 * a run, make() plans the runs once, and cycle() then sends the planned requests in order and
 * makes samples of the replies. The source keeps only a pointer to the link, which must outlive
 * it.
 */
#include "cli/publishsource.h"

namespace orvane::cli {

namespace {

// The casts are needed because std::isxdigit is undefined for a negative char.
bool isHexPair(std::string_view s)
{
    return s.size() == 2 && std::isxdigit(static_cast<unsigned char>(s[0])) &&
           std::isxdigit(static_cast<unsigned char>(s[1]));
}

// The result holds at least one field, an empty one for an empty text, and "D1:" gives "D1" and
// "". The fields are views and last only as long as the text.
std::vector<std::string_view> fields(std::string_view text)
{
    std::vector<std::string_view> out;
    while (true) {
        const auto at = text.find(':');
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return out;
        text.remove_prefix(at + 1);
    }
}

} // namespace

std::optional<PointRun> parsePointRun(std::string_view text, const std::string &defaultStation,
                                      std::string &why)
{
    auto f = fields(text);
    PointRun run;
    run.station = defaultStation;
    // "D1:4" is a device and a count, "05:D1" a station and a device: the station is taken only
    // when a device follows it.
    if (f.size() >= 2 && isHexPair(f[0]) && device::parseAddress(f[1])) {
        // "D1" in "D1:4" is a hexadecimal pair too; only "4" not being a device keeps it from
        // becoming the station.
        run.station = std::string(f[0]);
        // "0a" becomes "0A", so a station has one spelling.
        for (char &c : run.station)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        f.erase(f.begin());
    }
    // Counted after the station is taken off: "05:D1:4:int16" has four fields, of which three
    // remain.
    if (f.size() > 3) {
        why = "bad point '" + std::string(text) + "': give [HH:]DEV[:COUNT[:TYPE]]";
        return std::nullopt;
    }
    const auto dev = parseDevice(f[0], why);
    if (!dev)
        return std::nullopt;
    run.first = *dev;
    // An empty count, as in "D1:", goes to parseCount() and does not mean the default of 1.
    if (f.size() > 1) {
        const auto c = parseCount(f[1], why);
        if (!c)
            return std::nullopt;
        run.count = *c;
    }
    if (f.size() > 2) {
        const std::string_view type = f[2];
        // The type is checked but not kept, since the device alone decides how a point is read.
        const bool fits = (type == "bit" && dev->isBit()) || (type == "int16" && !dev->isBit());
        if (!fits) {
            why = "bad point '" + std::string(text) + "': type " + std::string(type) +
                  " is not one this command reads (int16 for words, bit for bits)";
            return std::nullopt;
        }
    }
    return run;
}

std::optional<SampleSource> SampleSource::make(Link &link, const std::vector<PointRun> &runs,
                                               std::string &why)
{
    SampleSource s(link);
    for (const PointRun &r : runs) {
        auto plan = planRead(r.station, r.first, r.count, false, why);
        if (!plan)
            return std::nullopt;
        // std::stoi throws on a text that does not start with a number, so the station must
        // already be hexadecimal; "0A" gives 10.
        s.m_runs.push_back({std::stoi(r.station, nullptr, 16), r.station, std::move(*plan)});
    }
    return s;
}

std::vector<poll::Sample>
SampleSource::cycle(const std::function<std::chrono::system_clock::time_point()> &wallClock)
{
    std::vector<poll::Sample> out;
    for (const Run &run : m_runs) {
        Session session(*m_link, run.stationText);
        for (const Request &r : run.plan.requests) {
            const auto time = wallClock();
            const Reply reply = session.exchange(r.body, r.dataChars);
            std::optional<std::vector<std::uint32_t>> values;
            if (reply.kind == Reply::Kind::Data)
                values = decodeRead(run.plan, r, reply.data);
            // A failed request still gives one sample for each of its points, and the cycle goes
            // on with the next request.
            for (std::size_t i = 0; i < r.points; ++i) {
                const Point &p = run.plan.points[r.firstPoint + i];
                poll::Sample s;
                s.time = time;
                s.station = run.station;
                s.device = p.address.name();
                if (values) {
                    // Values are counted from the start of the request, points from the start of
                    // the plan: with firstPoint 64 and i 2, value 2 belongs to point 66. The casts
                    // restore the sign, so a word of FFFFh gives -1.
                    const std::uint32_t raw = (*values)[i];
                    s.value = p.shape == Shape::Bit    ? double(raw)
                              : p.shape == Shape::Word ? double(std::int16_t(raw))
                                                       : double(std::int32_t(raw));
                } else if (reply.kind == Reply::Kind::NoAnswer) {
                    s.status = poll::SampleStatus::TimedOut;
                } else if (reply.kind == Reply::Kind::Nak) {
                    s.status = poll::SampleStatus::Refused;
                    s.nakCode = reply.nakCode;
                } else {
                    // A data reply that could not be decoded ends here too, as it left values
                    // empty.
                    s.status = poll::SampleStatus::Bad;
                }
                out.push_back(std::move(s));
            }
        }
    }
    return out;
}

} // namespace orvane::cli
