#pragma once

#include "plcsim/devices.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A simulated FX-series station on the computer link: dedicated protocol, format 1 (ASCII with
// sum check). The station is a pure state machine: it is handed the bytes that arrive and the
// time they arrived, and answers with the bytes to put on the line and when. It owns no file
// descriptor, never sleeps and never reads a clock, so tests can run it in-process.
namespace orvane::plcsim {

// A point in time on the caller's monotonic clock, or an offset from one.
using Micros = std::chrono::microseconds;

struct Config {
    std::vector<int> stations{0}; // the station numbers answered, 0x00..0x0F
    int baud = 9600;              // reply pacing; 0 sends each reply at once
    Micros turnaround{0};         // the scan time between a request and its reply
    bool runSwitchHeld = false;   // RR and RS are refused with NAK 18h
    bool live = false;            // a few devices change on their own (see advance)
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
    bool bytewise = false;       // "bytewise": paced at 9600 baud even when baud is 0
    Micros delay{0};             // "delay=MS": extra time before each reply
    bool echo = false;           // "echo": received bytes come back at once, as from a 2-wire
                                 //  RS-485 adapter
    bool operator==(const Faults &) const = default;
};

// One line of the station's record. Received frames (dir "rx") have the outcome "reply" (STX
// data), "ack", "nak HH", "ignored" (another station), "silent" (silent fault), "discarded"
// (bytes outside a frame, a frame cut off by a new ENQ) or "reset" (EOT / CL). Sent replies (dir
// "tx") repeat the outcome of their request, echoes have "echo".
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
    std::vector<Emission> receive(std::string_view bytes, Micros now);

    // Brings the live devices up to `now`; receive() does this itself. Without live behaviour
    // it does nothing. Live state is a function of the elapsed time, so a caller need not call
    // this on every tick: once before reading the memory is enough.
    void advance(Micros now);

    // "D10=100", "Y7=1", "C200=123456", "D100=-5", "TS3=1", "x17=0x1". Decimal (with a sign) or
    // 0x hexadecimal; 16-bit devices take -32768..65535, C200..C255 -2^31..2^32-1, bits 0 or 1.
    bool set(std::string_view assignment, std::string *error = nullptr);
    // The raw contents: 0/1 for a bit, 0..65535 or 0..2^32-1 for a value.
    std::optional<std::int64_t> get(std::string_view device) const;

    // "silent", "nak=06", "wrong-station", "bad-sum", "trailing=3", "truncate=4", "bytewise",
    // "delay=50", "echo"; "none" clears them all. A kind given again replaces its setting.
    bool addFault(std::string_view kind, std::string *error = nullptr);
    void clearFaults() { m_faults = Faults{}; }
    const Faults &faults() const { return m_faults; }

    bool running() const { return m_running; }
    const Config &config() const { return m_config; }
    Memory &memory() { return m_memory; }
    const Memory &memory() const { return m_memory; }

    // The record, oldest first. It keeps the last kLogLimit entries; takeLog() hands them over
    // and empties it.
    static constexpr std::size_t kLogLimit = 10000;
    const std::deque<LogEntry> &log() const { return m_log; }
    std::vector<LogEntry> takeLog();

private:
    void consume(char c, Micros now, std::vector<Emission> &out);
    void complete(Micros now, std::vector<Emission> &out);
    bool unanswered(std::string_view station, LogEntry &rec);
    void refuseEarly(Micros now, std::vector<Emission> &out);
    std::string execute(std::string_view st, std::string_view cmd, std::string_view data);
    std::string readBits(std::string_view st, std::string_view data);
    std::string readWords(std::string_view st, std::string_view data);
    std::string writeBits(std::string_view st, std::string_view data);
    std::string writeWords(std::string_view st, std::string_view data);
    std::string loopBack(std::string_view st, std::string_view data);
    std::string remote(std::string_view st, bool run);
    void send(std::string reply, int waitDigit, Micros now, LogEntry record,
              std::vector<Emission> &out);
    bool answers(std::string_view station) const;
    void record(LogEntry entry);
    void flushDiscarded(Micros now);

    Config m_config;
    Memory m_memory;
    Faults m_faults;
    bool m_running = true;

    bool m_inFrame = false;
    std::string m_frame; // the frame after its ENQ, while it is coming in
    std::string m_discarded;
    Micros m_lineFree{0}; // when the last queued reply has left the line
    Micros m_lastNow{0};

    std::optional<Micros> m_liveStart;
    std::int64_t m_liveTicks = 0; // 100 ms ticks applied

    std::deque<LogEntry> m_log;
};

} // namespace orvane::plcsim
