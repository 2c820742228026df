#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The one guarded write path of the gateway: who asked for a write, why one was refused, and
// the record every write attempt leaves, refused or done. Every door (the page, set messages,
// Modbus, the share, ...) writes through LineService::writeShown and no other way.
namespace orvane::gateway {

// Who asked for a write.
struct WriteOrigin {
    std::string door; // "page", "set", "modbus", "share", "opcua", "sparkplug", "link"
    std::string who;  // the user, the client's address, or the topic; may be empty
    // For the log: "the page (alice)", "the broker (plant/l1/01/D100/set)",
    // "modbus 127.0.0.1:39106".
    std::string text() const;
};

// Why a write was refused before anything was sent.
struct WriteRefusal {
    enum class Kind {
        NotWritable,  // the point is not one the file lets be written
        OutOfRange,   // beyond what the point's type holds (through its scale)
        BetweenSteps, // between two raw values of a scaled point
        NotANumber,   // no value of the point's type at all
        Role,         // the one who asked may not write
        NoSuchPoint,  // no point by that name or address
        Unavailable,  // the line takes no requests now (stopping, or its queue is full)
    };
    Kind kind = Kind::NotWritable;
    std::string text; // worded for a message: "01:D100 is not writable"
};

// "not writable", "out of range", "between steps", "not a number", "role", "no such point",
// "unavailable".
std::string_view refusalName(WriteRefusal::Kind kind);

// One write attempt, as the audit of writes keeps it.
struct WriteRecord {
    std::chrono::system_clock::time_point asked, answered;
    WriteOrigin origin;
    std::string line;
    int station = 0;
    std::string device;
    std::string value;            // as asked
    std::string words;            // the data characters sent; empty when nothing was sent
    std::optional<double> before; // the point's last shown value, when one was read
    // "ok", "nak 02", "no answer", "no acknowledgement", "refused: not writable", ...
    std::string outcome;
};

// Called with every write attempt: a refusal on the thread that asked, an answer on the line's
// thread. It must not block.
using WriteHook = std::function<void(const WriteRecord &)>;

// The record's outcome for a refusal: "refused: " and the refusal's name.
std::string refusedOutcome(WriteRefusal::Kind kind);

} // namespace orvane::gateway
