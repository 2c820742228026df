#pragma once

#include "device/catalogue.h"
#include "link/protocol.h"
#include "poll/points.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// The Modbus view of the stations on a line: which device a unit, table and address stand for,
// and the computer-link requests that answer a Modbus request. One rule for every station:
//
//   unit: station + 1 (stations 00..0F are units 1..16); units 0 and 255 are station 00.
//   holding registers (3, 6, 16): D n at n.
//   input registers (4): T n at n; C n at 1000 + n below C200; from C200 on two registers a
//     counter, low word first, at 2000 + 2 (n - 200).
//   coils (1, 5, 15): M n at n; Y at 10000 + its number (octal); S n at 20000 + n.
//   discrete inputs (2): X at its number (octal); TS n at 10000 + n; CS n at 20000 + n.
namespace orvane::modbus {

enum Function : int {
    kReadCoils = 1,
    kReadDiscreteInputs = 2,
    kReadHoldingRegisters = 3,
    kReadInputRegisters = 4,
    kWriteSingleCoil = 5,
    kWriteSingleRegister = 6,
    kWriteMultipleCoils = 15,
    kWriteMultipleRegisters = 16,
};

// The exception codes a request can earn.
enum Exception : int {
    kNoException = 0,
    kIllegalFunction = 1,
    kIllegalDataAddress = 2,
    kIllegalDataValue = 3,
    kServerFailure = 4,
    kGatewayPathUnavailable = 10,
    kGatewayTargetFailed = 11,
};

struct Request {
    int unit = 1;
    int function = kReadHoldingRegisters;
    int address = 0;
    int count = 1;
    // A write's registers; a write of coils: one entry a coil, 0 or 1, except that a single coil
    // carries its value field as sent (FF00h on, 0 off).
    std::vector<std::uint16_t> values;
};

// The station a unit identifier stands for; nothing for a unit no station answers to.
std::optional<int> stationOfUnit(int unit);
// The unit a client names the station by.
int unitOf(int station);

// One register of a 32-bit counter is half of the counter.
enum class Half { Whole, Low, High };
struct Item {
    device::Address device;
    Half half = Half::Whole;
    bool operator==(const Item &) const = default;
};
// The device at an address of the table a function reads or writes; nothing when the series has
// no such device there.
std::optional<Item> itemAt(int function, int address,
                           device::Series series = device::kDefaultSeries);

// Where a client reaches a device: the table, named by the function that reads it, and the
// address (a 32-bit counter at its low word). Nothing where no table holds the device.
struct Place {
    int function = kReadHoldingRegisters;
    int address = 0;
    bool operator==(const Place &) const = default;
};
std::optional<Place> placeOf(const device::Address &device,
                             device::Series series = device::kDefaultSeries);
// "holding register 100", "coil 10005".
std::string placeText(const Place &place);
// The table alone: "coil", "discrete input", "input register", "holding register".
std::string tableText(const Place &place);

// The point runs a client may write (every device of every point of the runs); nothing else is.
class Writable {
public:
    Writable() = default;
    explicit Writable(const std::vector<poll::PointRun> &runs);
    // As in the file: "05:D100:10". Nothing, with the reason, for a run that is no run.
    static std::optional<Writable> parse(const std::vector<std::string> &runs, std::string &why);
    bool allows(int station, const device::Address &device) const;

private:
    std::set<std::tuple<int, char, int, int>> m_devices; // station, letter, part, number
};

// A request of the computer link that a Modbus request becomes.
struct FxRequest {
    std::string body;
    std::size_t dataChars = 0; // of the data reply to a read; 0 when an ACK answers a write
};

// Where a read's item comes from: which request's reply, and which data characters of it.
struct ItemSource {
    std::size_t request = 0;
    std::size_t at = 0;
    std::size_t chars = 0; // one for a bit, four for a word, eight for a 32-bit counter
    Half half = Half::Whole;
    int bit = -1; // a bit read in a word of 16 bits: which of its bits, lowest first
};

struct Mapped {
    Exception exception = kNoException;
    std::string why; // with an exception, for the log
    std::string station;
    bool write = false;
    std::vector<FxRequest> requests;
    std::vector<ItemSource> items; // a read's items in address order
};

// The fewest requests the series allows, split at its request limits and the blocks of a device
// (D7999 and D8000 go in two), or the exception the request earns: 1 for a function not mapped,
// 3 for a count Modbus does not allow or a coil value other than on or off, 2 for an address
// without a device of the series or a write to a device that is not writable, 10 for a unit
// without a station.
Mapped map(const Request &request, const Writable &writable,
           device::Series series = device::kDefaultSeries, const wire::Protocol &protocol = {});

// A read's items from the data of each request's reply, in request order: coils and inputs 0 or
// 1, registers their 16 bits. Nothing when a reply's data is not what its request reads.
std::optional<std::vector<std::uint16_t>> decode(const Mapped &mapped,
                                                 const std::vector<std::string> &data);

} // namespace orvane::modbus
