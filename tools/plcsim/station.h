#pragma once

#include "device/catalogue.h"
#include "link/framereader.h"
#include "link/protocol.h"
#include "plcsim/devices.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A simulated FX-series station on the computer link: dedicated protocol, format 1 or 4, with or
// without the sum check. The station is a pure state machine: it is handed the bytes that arrive
// and the time they arrived, and answers with the bytes to put on the line and when. It owns no
// file descriptor, never sleeps and never reads a clock, so tests can run it in-process.
namespace orvane::plcsim {

using wire::FrameEvent;
using wire::FrameReader;

// A point in time on the caller's monotonic clock, or an offset from one.
using Micros = std::chrono::microseconds;

struct Config {
    std::vector<int> stations{0}; // the station numbers answered, 0x00..0x0F, each with its own
                                  // memory and run state
    wire::LineSettings line;      // the station's port; bytes sent at other settings go unheard
    wire::Protocol protocol;      // control format and sum check, both ways
    device::Series series = device::kDefaultSeries; // type code and device ranges
    // Reply pacing: characters at this baud rate (in the line's character format) instead of
    // the line's own; 0 sends each reply at once.
    std::optional<int> baud;
    Micros turnaround{0}; // the scan time between a request and its reply
    // A request's characters take their time on the line (at the line's own rate) before the
    // station has heard it, as on a real line; off, a request is heard the moment it arrives,
    // for a caller that puts the request's line time in itself.
    bool requestLineTime = false;
    bool runSwitchHeld = false; // RR and RS are refused with NAK 18h
    bool live = false;          // a few devices change on their own (see advance)
};

// Bytes to put on the line and when: `at` counts from the `now` given to receive().
struct Emission {
    std::string bytes;
    Micros at;
    bool operator==(const Emission &) const = default;
};

// Misbehaviour on demand. Kinds combine: nak and wrong-station, bad-sum and trailing, delay with
// anything. silent wins over every reply fault; echo works below the station, so it holds even
// when the station is silent.
struct Faults {
    bool silent = false;         // "silent": no reply at all
    std::optional<int> nak;      // "nak=HH": every frame for us is refused with this code
    bool wrongStation = false;   // "wrong-station": replies carry station + 1
    bool badSum = false;         // "bad-sum": STX replies carry their sum check plus one
    int trailing = 0;            // "trailing=N": N characters 'Z' after each reply
    std::optional<int> truncate; // "truncate=N": only the first N characters of each reply
    bool bytewise = false;       // "bytewise": paced at the line's baud even when baud is 0
    Micros delay{0};             // "delay=MS": extra time before each reply
    Micros stall{0};             // "stall=MS": each reply pauses this long halfway through
    bool echo = false;           // "echo": received bytes come back at once, as from a 2-wire
                                 //  RS-485 adapter
    Micros noise{0};             // "noise=MS": a stray 'Z' on the line every MS, as from an
                                 //  RS-485 pair without bias or a second talker
    bool operator==(const Faults &) const = default;
};

// One line of the station's record. Received frames (dir "rx") have the outcome "reply" (STX
// data), "ack", "nak HH", "ignored" (another station), "line mismatch" (sent at other line
// settings than the station's), "silent" (silent fault), "discarded" (bytes outside a frame, a
// frame cut off by a new ENQ) or "reset" (EOT / CL). Sent replies (dir "tx") repeat the outcome
// of their request, echoes have "echo".
struct LogEntry {
    Micros time; // rx: when it arrived; tx: when its first byte goes out
    std::string dir;
    std::string bytes;
    std::string station;
    std::string command;
    std::string device;
    std::string outcome;
};

// {"t":1.250000,"dir":"rx","bytes":"\u000500FFWR0D001001 2B",...}: one JSON object, no newline.
// t is in seconds from origin.
std::string jsonLine(const LogEntry &entry, Micros origin = Micros{0});

class Station {
public:
    explicit Station(Config config = {});

    // Takes the bytes that arrived at `now` (which must not go backwards) and returns what to
    // send, in time order. Frames may come split over many calls or several in one; replies are
    // queued one after another on the line, never overlapping an earlier one.
    // `heardAs` is the line as the sending side has set it, where the caller can tell; bytes
    // heard at other settings than the station's own are read but never answered. Without it
    // the sender is taken to match.
    std::vector<Emission> receive(std::string_view bytes, Micros now,
                                  const std::optional<wire::LineSettings> &heardAs = std::nullopt);

    // Brings the live devices up to `now`; receive() does this itself. Without live behaviour
    // it does nothing. Live state is a function of the elapsed time, so a caller need not call
    // this on every tick: once before reading the memory is enough.
    void advance(Micros now);

    // The stray characters of the noise fault that are due by `now`, to go out at once; the
    // first comes one period after the first call with the fault on. nextStray(): when the next
    // one is due, for a caller that sleeps until then (nothing without the fault).
    std::vector<Emission> straysUntil(Micros now);
    std::optional<Micros> nextStray() const;

    // "D10=100", "Y7=1", "C200=123456", "D100=-5", "TS3=1", "x17=0x1". Decimal (with a sign) or
    // 0x hexadecimal; 16-bit devices take -32768..65535, C200..C255 -2^31..2^32-1, bits 0 or 1.
    // "05:D10=100" addresses station 05; without a station the first one configured.
    bool set(std::string_view assignment, std::string *error = nullptr);
    // The raw contents: 0/1 for a bit, 0..65535 or 0..2^32-1 for a value. "05:D10" as for set.
    std::optional<std::int64_t> get(std::string_view device) const;

    // "silent", "nak=06", "wrong-station", "bad-sum", "trailing=3", "truncate=4", "bytewise",
    // "delay=50", "stall=20", "echo"; "none" clears them all. A kind given again replaces its
    // setting.
    bool addFault(std::string_view kind, std::string *error = nullptr);
    void clearFaults() { m_faults = Faults{}; }
    const Faults &faults() const { return m_faults; }

    // The first station configured, or the given one; a station not configured is running.
    bool running() const;
    bool running(int station) const;
    const Config &config() const { return m_config; }
    // The rate replies are paced at; 0 when they go out in one piece.
    int pacingBaud() const;
    // The memory of a configured station; nothing for another number.
    Memory *memory(int station);
    const Memory *memory(int station) const;

    // The record, oldest first. It keeps the last kLogLimit entries; takeLog() hands them over
    // and empties it.
    static constexpr std::size_t kLogLimit = 10000;
    const std::deque<LogEntry> &log() const { return m_log; }
    std::vector<LogEntry> takeLog();

private:
    // One PLC on the line.
    struct Unit {
        Memory memory;
        bool running = true;
    };
    // What a request earns, before the faults shape it into bytes.
    struct Answer {
        enum Kind { Data, Ack, Nak } kind;
        std::string data;
        int code = 0;
        static Answer reply(std::string data) { return {Data, std::move(data), 0}; }
        static Answer ack() { return {Ack, {}, 0}; }
        static Answer nak(int code) { return {Nak, {}, code}; }
    };

    // heard: when the event's last character has crossed the line; now: what emissions count
    // from.
    void handle(FrameEvent event, Micros heard, Micros now, std::vector<Emission> &out);
    // When a character that arrives at `now` has crossed the line.
    Micros heardAt(Micros now);
    Answer judge(const FrameEvent &event, Unit &unit);
    Answer execute(Unit &unit, std::string_view cmd, std::string_view data);
    Answer readBits(const Memory &memory, std::string_view data);
    Answer readWords(const Memory &memory, std::string_view data);
    Answer writeBits(Memory &memory, std::string_view data);
    Answer writeWords(Memory &memory, std::string_view data);
    Answer loopBack(std::string_view data);
    Answer remote(Unit &unit, bool run);
    void send(const Answer &answer, std::string_view station, int waitDigit, Micros heard,
              Micros now, LogEntry record, std::vector<Emission> &out);
    Unit *unitOf(std::string_view station);
    // "05:" before a device or assignment: the station it names (the first one without), and
    // the rest of the text.
    std::optional<int> addressed(std::string_view &text, std::string *error) const;
    void record(LogEntry entry);

    Config m_config;
    std::map<int, Unit> m_units;
    Faults m_faults;

    FrameReader m_reader;
    std::vector<FrameEvent> m_events;
    bool m_misheard = false; // a byte of the frame coming in was sent at other line settings
    Micros m_lineFree{0};    // when the last queued reply has left the line
    // The characters of a request crossing the line: since when, how many so far.
    Micros m_crossingSince{0};
    std::int64_t m_crossing = 0;
    Micros m_lastNow{0};

    std::optional<Micros> m_liveStart;
    std::int64_t m_liveTicks = 0; // 100 ms ticks applied

    std::deque<LogEntry> m_log;
    std::optional<Micros> m_nextStray;
};

} // namespace orvane::plcsim
