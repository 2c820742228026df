// The soak run: the real window polls the in-process station for many cycles on a fake port and
// a fake clock, so no real time passes, while faults come and go, the station's values change
// and the operator switches addresses. After every cycle the value box and the SET/RESET caption
// are checked against the station: each must show the station's true current state (as the
// window formats it) or what it showed before the cycle. "ONLINE ERROR" is right only while the
// station answers with the wrong station number.
//
//   orvane_soak [--seed N] [--cycles N] [--record] [--details N]
//
// One cycle is one poll cycle of the window, with the turns that only let the line settle before
// it. The port is the test suite's FakePort with SimLine; it keeps no record of its traffic
// unless --record is given, so that memory growth is the window's own.

#include "benchutil.h"
#include "windowdriver.h"

#include "fakeport.h"
#include "plcsim/station.h"
#include "simport.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <malloc.h>
#include <map>
#include <memory>
#include <random>
#include <set>

using namespace orvane;
using namespace std::chrono_literals;
using bench::format;

namespace {

enum class Target { D16, D32, T10, C200, Y7 };

struct TargetInfo {
    const char *name;
    const char *address;
    bool wide;  // the 32-bit box
    bool value; // the value box shows a value
    bool bit;   // an exchange sets the caption (and may show ONLINE ERROR)
    const char *bitDevice;
};

const TargetInfo &info(Target t)
{
    static const TargetInfo infos[] = {
        {"D10 16-bit", "D10", false, true, false, nullptr},
        {"D10 32-bit", "D10", true, true, false, nullptr},
        {"T10", "T10", false, true, true, "TS10"},
        {"C200", "C200", false, true, true, "CS200"},
        {"Y7", "Y7", false, false, true, "Y7"},
    };
    return infos[static_cast<int>(t)];
}

std::uint32_t raw(const plcsim::Station &s, const char *device)
{
    return static_cast<std::uint32_t>(s.get(device).value_or(0));
}

// What the value box shows for the station's current contents: signed decimal, or the digits
// as the station sends them (high word first for a 32-bit pair).
QString expectedValue(const plcsim::Station &s, Target t, bool hex)
{
    std::uint32_t v = 0;
    bool wide = false;
    switch (t) {
    case Target::D16:
        v = raw(s, "D10");
        break;
    case Target::D32:
        v = raw(s, "D11") << 16 | raw(s, "D10");
        wide = true;
        break;
    case Target::T10:
        v = raw(s, "TN10");
        break;
    case Target::C200:
        v = raw(s, "C200");
        wide = true;
        break;
    case Target::Y7:
        return {};
    }
    if (hex)
        return QStringLiteral("%1").arg(v, wide ? 8 : 4, 16, QLatin1Char('0')).toUpper();
    if (wide)
        return QString::number(static_cast<std::int32_t>(v));
    return QString::number(static_cast<std::int16_t>(static_cast<std::uint16_t>(v)));
}

QString expectedCaption(const plcsim::Station &s, Target t)
{
    return raw(s, info(t).bitDevice) ? QStringLiteral("RESET") : QStringLiteral("SET");
}

// What characters of an earlier answer were: the station's trailing characters, a whole answer
// (it came late), or the rest of one that the window had already stopped reading.
std::string leftoverKind(const std::string &bytes)
{
    if (bytes.find_first_not_of('Z') == std::string::npos)
        return "trailing characters of an earlier answer";
    if (bytes[0] == '\x02' || bytes[0] == '\x15' || bytes[0] == '\x06')
        return "a late answer to an earlier request";
    return "the rest of an earlier answer";
}

const QString kOnlineError = QStringLiteral("ONLINE ERROR");

// One cycle as it happened, kept for the report of a wrong value.
struct CycleRecord {
    long cycle = 0;
    Target target = Target::D16;
    bool hex = false;
    std::string faults;
    std::vector<std::string> events;
    QString textBefore, textAfter, captionBefore, captionAfter, expected, expectedCap;
    double startMs = 0, endMs = 0;
    std::vector<plcsim::LogEntry> log;
    std::vector<test::FakePort::Leftover> leftovers;
};

std::string printable(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        switch (c) {
        case 0x02:
            out += "<STX>";
            break;
        case 0x03:
            out += "<ETX>";
            break;
        case 0x05:
            out += "<ENQ>";
            break;
        case 0x06:
            out += "<ACK>";
            break;
        case 0x15:
            out += "<NAK>";
            break;
        default:
            if (c >= 0x20 && c < 0x7F)
                out.push_back(static_cast<char>(c));
            else
                out += format("<%02X>", c);
        }
    }
    return out;
}

struct Options {
    std::uint64_t seed = 0;
    bool seedGiven = false;
    long cycles = 1000000;
    bool record = false;
    int details = 5;
};

class Soak {
public:
    Soak(const Options &o, test::FakePort &port, test::FakeClock &clock, plcsim::Station &station)
        : m_o(o), m_rng(o.seed), m_clock(clock), m_station(station), m_window(port, clock),
          m_port(port)
    {
        m_origin = clock.now();
    }

    int run();

private:
    std::uint64_t pick(std::uint64_t lo, std::uint64_t hi)
    {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(m_rng);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(m_rng); }
    double ms(LinkTime t) const
    {
        return std::chrono::duration<double, std::milli>(t - m_origin).count();
    }

    std::string randomFault();
    void changeFaults(CycleRecord &rec);
    void changeValue(CycleRecord &rec);
    void switchAddress(CycleRecord &rec);
    void report(const CycleRecord &rec, const std::string &why);

    Options m_o;
    std::mt19937_64 m_rng;
    test::FakeClock &m_clock;
    plcsim::Station &m_station;
    frmfx m_window;
    test::FakePort &m_port;
    LinkTime m_origin{};

    Target m_target = Target::D16;
    bool m_hex = false;
    std::string m_faults = "none";
    long m_faultsUntil = 0;
    long m_addressUntil = 0;
    std::deque<CycleRecord> m_recent;
    std::map<std::string, long> m_wrongKinds;
    std::map<std::string, long> m_errorKinds;
    long m_errorsShown = 0;
    // The last states of each address, to tell a stale value from one never held. A fixed ring,
    // so that the soak's own records do not grow with the run.
    struct Held {
        std::array<QString, 64> ring;
        std::size_t next = 0;
        void add(const QString &s)
        {
            if (ring[(next + ring.size() - 1) % ring.size()] == s)
                return;
            ring[next] = s;
            next = (next + 1) % ring.size();
        }
        bool has(const QString &s) const
        {
            return std::find(ring.begin(), ring.end(), s) != ring.end();
        }
    };
    Held m_held[5];
    Held m_heldCaptions[5];
    std::map<std::string, long> m_faultCycles;
    long m_wrong = 0;
    int m_detailed = 0;
    static constexpr LinkTime kNoisePeriod = std::chrono::milliseconds(400);
    bool m_noise = false;
    LinkTime m_noiseTime{};
    long m_noiseFrames = 0;
};

std::string Soak::randomFault()
{
    switch (pick(0, 8)) {
    case 0:
        return "silent";
    case 1: {
        static const char *codes[] = {"02", "06", "07", "0A", "18"};
        return std::string("nak=") + codes[pick(0, 4)];
    }
    case 2:
        return "wrong-station";
    case 3:
        return "bad-sum";
    case 4:
        return "trailing=" + std::to_string(pick(1, 4));
    case 5:
        return "truncate=" + std::to_string(pick(1, 16));
    case 6:
        return "bytewise";
    case 7:
        // Both sides of the one-second limit, many of them close to it.
        return "delay=" + std::to_string(chance(0.5) ? pick(900, 1100) : pick(0, 3000));
    default:
        return "echo";
    }
}

void Soak::changeFaults(CycleRecord &rec)
{
    m_station.clearFaults();
    std::vector<std::string> kinds;
    const double r = std::uniform_real_distribution<double>(0, 1)(m_rng);
    const int n = r < 0.4 ? 0 : r < 0.85 ? 1 : 2;
    while (static_cast<int>(kinds.size()) < n) {
        // Two of a kind would only replace one another.
        std::string k = randomFault();
        const auto name = k.substr(0, k.find('='));
        if (kinds.empty() || kinds.front().substr(0, kinds.front().find('=')) != name)
            kinds.push_back(std::move(k));
    }
    // A stray character every 0.4 s on the line (an RS-485 pair without bias, a second talker):
    // a fault of the line, not of the station.
    m_noise = chance(0.1);
    m_port.noiseEvery(m_noise ? kNoisePeriod : LinkTime::zero());
    m_faults.clear();
    for (const auto &k : kinds) {
        std::string error;
        if (!m_station.addFault(k, &error))
            std::printf("fault refused: %s\n", error.c_str());
        m_faults += (m_faults.empty() ? "" : ",") + k;
    }
    if (m_noise)
        m_faults += std::string(m_faults.empty() ? "" : ",") + "noise=400";
    if (m_faults.empty())
        m_faults = "none";
    m_port.deliveryTag = m_faults; // the answers say under which faults they were made
    rec.events.push_back("faults " + m_faults);
}

void Soak::changeValue(CycleRecord &rec)
{
    static const char *devices[] = {"D10", "D11", "TN10", "TS10", "C200", "CS200", "Y7"};
    const std::string device = devices[pick(0, 6)];
    std::uint64_t v;
    if (device == "TS10" || device == "CS200" || device == "Y7") {
        v = raw(m_station, device.c_str()) ^ 1u;
    } else if (device == "C200") {
        static const std::uint64_t edges[] = {0,       1,          0x7FFF,     0x8000,    0xFFFF,
                                              0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
        v = chance(0.3) ? edges[pick(0, 8)] : pick(0, 0xFFFFFFFF);
    } else {
        static const std::uint64_t edges[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x0800};
        v = chance(0.3) ? edges[pick(0, 5)] : pick(0, 0xFFFF);
    }
    const std::string assignment = device + "=" + std::to_string(v);
    m_station.set(assignment);
    rec.events.push_back("set " + assignment);
}

void Soak::switchAddress(CycleRecord &rec)
{
    m_target = static_cast<Target>(pick(0, 4));
    m_hex = chance(0.2);
    // C200 is 32 bits whatever the box says; try it both ways.
    const bool wide = m_target == Target::C200 ? chance(0.5) : info(m_target).wide;
    (m_hex ? m_window.OptionH : m_window.OptionD)->setChecked(true);
    test::setWide(m_window, wide);
    test::enterAddress(m_window, QString::fromLatin1(info(m_target).address));
    rec.events.push_back(format("address %s%s%s", info(m_target).address, wide ? " 32-bit" : "",
                                m_hex ? " hex" : ""));
}

void Soak::report(const CycleRecord &rec, const std::string &why)
{
    std::printf("\nWRONG at cycle %ld (seed %" PRIu64 "): %s\n", rec.cycle, m_o.seed, why.c_str());
    for (const auto &r : m_recent) {
        std::printf("  cycle %ld  %s%s  faults [%s]  %.3f..%.3f ms\n", r.cycle, info(r.target).name,
                    r.hex ? " hex" : "", r.faults.c_str(), r.startMs, r.endMs);
        for (const auto &e : r.events)
            std::printf("    before: %s\n", e.c_str());
        for (const auto &l : r.leftovers)
            std::printf("    the window was handed \"%s\", from the answer to request %ld "
                        "(faults then [%s])\n",
                        printable(l.bytes).c_str(), l.frame, l.tag.c_str());
        for (const auto &l : r.log)
            std::printf("    %8.3f ms %s %-22s %s\n",
                        std::chrono::duration<double, std::milli>(
                            l.time - std::chrono::duration_cast<plcsim::Micros>(m_origin))
                            .count(),
                        l.dir.c_str(), printable(l.bytes).c_str(), l.outcome.c_str());
        std::printf(
            "    value box \"%s\" -> \"%s\" (station: \"%s\"); caption \"%s\" -> \"%s\"%s\n",
            r.textBefore.toUtf8().constData(), r.textAfter.toUtf8().constData(),
            r.expected.toUtf8().constData(), r.captionBefore.toUtf8().constData(),
            r.captionAfter.toUtf8().constData(),
            info(r.target).bit ? (" (station: " + r.expectedCap.toStdString() + ")").c_str() : "");
    }
}

int Soak::run()
{
    plcsim::Station &st = m_station;
    st.set("D10=100");
    st.set("D11=2");
    st.set("TN10=30");
    st.set("C200=123456");
    st.set("Y7=1");

    test::startWindow(m_window);

    long rss1000 = 0, rss10000 = 0, rssHalf = 0, heap1000 = 0;
    long timedOut = 0, changedShown = 0;
    std::map<std::string, long> byTarget;
    const double wall0 = bench::monoSeconds();
    const double cpu0 = bench::selfCpuSeconds();

    for (long c = 0; c < m_o.cycles; ++c) {
        CycleRecord rec;
        rec.cycle = c;
        if (c >= m_addressUntil) {
            switchAddress(rec);
            m_addressUntil = c + static_cast<long>(pick(50, 600));
        }
        if (c >= m_faultsUntil) {
            changeFaults(rec);
            m_faultsUntil = c + static_cast<long>(pick(1, 8));
        }
        if (chance(0.1))
            changeValue(rec);
        rec.target = m_target;
        rec.hex = m_hex;
        rec.faults = m_faults;
        rec.textBefore = m_window.Text2->text();
        rec.captionBefore = m_window.SETRST->text();
        const LinkTime start = m_clock.now();
        rec.startMs = ms(start);

        // One cycle is one poll cycle: the turns in which the window only lets the line settle
        // belong to the poll that follows them.
        const long requestsBefore = m_port.framesWritten();
        for (int turns = 0; turns < 1000 && m_port.framesWritten() == requestsBefore; ++turns)
            m_window.monitorTurn(false);

        rec.endMs = ms(m_clock.now());
        if (m_noise) {
            m_noiseTime += m_clock.now() - start;
            m_noiseFrames += m_port.framesWritten() - requestsBefore;
        }
        timedOut += m_clock.now() - start >= 1s;
        rec.textAfter = m_window.Text2->text();
        rec.captionAfter = m_window.SETRST->text();
        rec.log = st.takeLog();
        rec.leftovers = m_port.takeLeftovers();
        const TargetInfo &ti = info(m_target);
        rec.expected = expectedValue(st, m_target, m_hex);
        rec.expectedCap = ti.bit ? expectedCaption(st, m_target) : QString();
        for (const auto &f : {"silent", "nak", "wrong-station", "bad-sum", "trailing", "truncate",
                              "bytewise", "delay", "echo", "noise"})
            if (m_faults.find(f) != std::string::npos)
                ++m_faultCycles[f];
        ++byTarget[ti.name];

        const bool wrongStation = m_faults.find("wrong-station") != std::string::npos;
        // Everything the station's state has been shown as, for telling a stale value from
        // one the station never held.
        auto &held = m_held[static_cast<int>(m_target)];
        auto &heldCaps = m_heldCaptions[static_cast<int>(m_target)];
        std::string why, what;
        if (rec.textAfter != rec.textBefore) {
            ++changedShown;
            const bool right = (ti.value && rec.textAfter == rec.expected) ||
                               (ti.bit && wrongStation && rec.textAfter == kOnlineError);
            if (!right) {
                why = format("%s: value box shows \"%s\", the station holds \"%s\"", ti.name,
                             rec.textAfter.toUtf8().constData(),
                             ti.value ? rec.expected.toUtf8().constData() : "(no value)");
                what = rec.textAfter == kOnlineError ? "ONLINE ERROR without a wrong station"
                       : held.has(rec.textAfter)     ? "a value the device held earlier"
                                                     : "a value the device never held";
            }
        }
        if (rec.captionAfter != rec.captionBefore &&
            !(ti.bit && rec.captionAfter == rec.expectedCap)) {
            why += (why.empty() ? "" : "; ") +
                   format("%s: caption \"%s\", the station's state is \"%s\"", ti.name,
                          rec.captionAfter.toUtf8().constData(),
                          ti.bit ? rec.expectedCap.toUtf8().constData() : "(not a bit)");
            what += std::string(what.empty() ? "" : " and ") +
                    (heldCaps.has(rec.captionAfter) ? "a caption for an earlier state"
                                                    : "a caption for no state");
        }
        if (ti.value)
            held.add(rec.expected);
        if (ti.bit)
            heldCaps.add(rec.expectedCap);

        m_recent.push_back(std::move(rec));
        if (m_recent.size() > 5)
            m_recent.pop_front();
        // "ONLINE ERROR" is the window's text for a bit reply that matched neither state: an
        // error shown, never a value or a state, so it is counted apart from wrong values.
        const bool errorShown = what == "ONLINE ERROR without a wrong station";
        if (!why.empty()) {
            ++(errorShown ? m_errorsShown : m_wrong);
            const CycleRecord &r = m_recent.back();
            std::string key = std::string(ti.name) + ": " + what;
            if (r.leftovers.empty()) {
                key += " | no characters of earlier answers";
            } else if (!r.leftovers.empty()) {
                std::set<std::string> kinds;
                for (const auto &l : r.leftovers)
                    kinds.insert(leftoverKind(l.bytes));
                key += " | it was handed";
                for (const auto &k : kinds)
                    key += (k == *kinds.begin() ? " " : " + ") + k;
            }
            ++(errorShown ? m_errorKinds : m_wrongKinds)[key];
            // Wrong values are what the details are for; errors shown are counted by kind.
            if (!errorShown && m_detailed < m_o.details) {
                ++m_detailed;
                report(r, why + " [" + key + "]");
            }
        }
        if (c + 1 == 1000) {
            rss1000 = bench::rssKiB();
            heap1000 = static_cast<long>(mallinfo2().uordblks);
        }
        if (c + 1 == 10000)
            rss10000 = bench::rssKiB();
        if (c + 1 == m_o.cycles / 2)
            rssHalf = bench::rssKiB();
    }
    const double wall = bench::monoSeconds() - wall0;
    const double cpu = bench::selfCpuSeconds() - cpu0;
    const long rssEnd = bench::rssKiB();
    const long heapEnd = static_cast<long>(mallinfo2().uordblks);

    std::printf("\nSoak: seed %" PRIu64 " (rerun with --seed %" PRIu64 "), %ld cycles on the %s\n",
                m_o.seed, m_o.seed, m_o.cycles,
                m_o.record ? "fake port, with its record" : "fake port");
    std::printf("  %.1f s wall (%.0f cycles/s, CPU %.1f s), %.0f s of line time simulated\n", wall,
                m_o.cycles / wall, cpu, ms(m_clock.now()) / 1e3);
    std::printf("  cycles by address:");
    for (const auto &[k, v] : byTarget)
        std::printf(" %s %ld;", k.c_str(), v);
    std::printf("\n  cycles with each fault on:");
    for (const auto &[k, v] : m_faultCycles)
        std::printf(" %s %ld;", k.c_str(), v);
    std::printf("\n  cycles with a time-out: %ld; cycles that changed the value box: %ld\n",
                timedOut, changedShown);
    std::printf("  wrong values shown: %ld\n", m_wrong);
    for (const auto &[k, v] : m_wrongKinds)
        std::printf("    %6ld  %s\n", v, k.c_str());
    std::printf("  ONLINE ERROR shown without a wrong-station fault (not values): %ld\n",
                m_errorsShown);
    for (const auto &[k, v] : m_errorKinds)
        std::printf("    %6ld  %s\n", v, k.c_str());
    const long growth = rssEnd - rss1000;
    std::printf("  resident: %ld KiB after 1000 cycles, %ld KiB after 10000, %ld KiB half-way, "
                "%ld KiB at the end (growth %+ld KiB)%s\n",
                rss1000, rss10000, rssHalf, rssEnd, growth,
                m_o.record ? " -- includes the port's record of every write" : "");
    std::printf("  heap in use (mallinfo2): %ld KiB after 1000 cycles, %ld KiB at the end "
                "(growth %+ld KiB)\n",
                heap1000 / 1024, heapEnd / 1024, (heapEnd - heap1000) / 1024);

    const double noiseSeconds = std::chrono::duration<double>(m_noiseTime).count();
    const double noisePolls = noiseSeconds > 0 ? m_noiseFrames / noiseSeconds : 0;
    std::printf("  with a stray character every 0.4 s: %ld requests in %.0f s of line time, "
                "%.1f a second\n",
                m_noiseFrames, noiseSeconds, noisePolls);
    bench::row("Soak: requests a second with a stray character every 0.4 s",
               format("%.1f/s over %.0f s of line time (with the other faults as they come)",
                      noisePolls, noiseSeconds),
               "> 2/s", noisePolls > 2);
    bench::row("Soak: wrong values shown",
               format("%ld in %ld cycles (seed %" PRIu64 ")", m_wrong, m_o.cycles, m_o.seed), "0",
               m_wrong == 0);
    bench::row("Soak: memory growth (RSS end − after 1000 cycles)",
               format("%+ld KiB", growth) + (m_o.record ? " (port records)" : ""), "< 1 MB",
               growth * 1024 < 1000 * 1000);
    bench::row("Soak: ran to the end", format("%ld cycles, %.0f s", m_o.cycles, wall), "no crash",
               true);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
            o.seed = std::strtoull(argv[++i], nullptr, 0);
            o.seedGiven = true;
        } else if (!std::strcmp(argv[i], "--cycles") && i + 1 < argc) {
            o.cycles = std::atol(argv[++i]);
        } else if (!std::strcmp(argv[i], "--details") && i + 1 < argc) {
            o.details = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--record")) {
            o.record = true;
        } else {
            std::fprintf(stderr,
                         "usage: orvane_soak [--seed N] [--cycles N] [--record] [--details N]\n");
            return 2;
        }
    }
    if (!o.seedGiven)
        o.seed =
            (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    bench::useOffscreenByDefault();
    QApplication app(argc, argv);
    std::printf("soak seed %" PRIu64 "\n", o.seed);
    std::fflush(stdout);

    plcsim::Config config; // station 00, 9600 baud, no scan time
    test::FakeClock clock;
    test::FakePort port(clock);
    // The record of every write would grow with the run and hide the window's own memory.
    port.keepRecord = o.record;
    test::SimLine line(port, clock, config);
    Soak soak(o, port, clock, line.station());
    return soak.run();
}
