#pragma once

#include "link/linkclock.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// What came back for one request, judged by the protocol's own framing.
struct Reply {
    enum class Kind {
        Data,     // a whole data reply from the station, sum check right
        Ack,      // the station's acknowledgement
        Nak,      // the station's refusal, with its code
        NoAnswer, // nothing came back within the reply limit, or the connection to the line
                  // went before a whole reply came (what did come is in received)
        Bad,      // something came back, but not a whole reply of the station
    };
    Kind kind = Kind::NoAnswer;
    std::string received; // everything taken for this request, from the first character of the
                          // reply on (characters before it are dropped)
    std::string data;     // the data of a data reply
    int nakCode = 0;
};

} // namespace orvane

// What travels on the line: the computer-link dedicated protocol. This is the one place that
// knows the frame of every request and reply, how long each reply is, where its data sits, the
// sum check and the line settings; every caller asks it.
//
// Texts here are byte strings, one character per byte on the line. A station text typed with
// characters outside ASCII is carried as its UTF-8 bytes, and the sum check adds those same
// bytes, so the sum always covers exactly what is sent.
namespace orvane::wire {

inline constexpr char ENQ = '\x05';
inline constexpr char STX = '\x02';
inline constexpr char ETX = '\x03';
inline constexpr char EOT = '\x04';
inline constexpr char ACK = '\x06';
inline constexpr char LF = '\x0A';
inline constexpr char CL = '\x0C';
inline constexpr char CR = '\x0D';
inline constexpr char NAK = '\x15';

// The commands of the dedicated protocol that Orvane sends.
enum class Command {
    BitRead,
    WordRead,
    BitWrite,
    WordWrite,
    RemoteRun,
    RemoteStop,
    TypeRead,
    LoopBack
};
// The two letters of a command: "BR", "WR", "BW", "WW", "RR", "RS", "PC", "TT".
std::string_view commandCode(Command command);
// The PC number of every request and reply: the station itself.
inline constexpr std::string_view kPcNumber = "FF";
// The data of the loop test: the character count, then the characters it sends and expects back.
inline constexpr std::string_view kLoopEchoData = "08ABCDEFGH";
inline constexpr std::string_view kLoopData = kLoopEchoData.substr(2);

// A request body: station (2), PC number (2), command (2), wait digit (1), then the command's
// data. Offsets count from 0 at the first character after ENQ.
inline constexpr std::size_t kStationField = 2;
inline constexpr std::size_t kBodyHeader = 7;
inline constexpr std::size_t kCommandAt = 4;
inline constexpr std::size_t kWaitAt = 6;
// A device field in a request: a letter and four digits, or a letter, N/S and three digits.
inline constexpr std::size_t kDeviceField = 5;
// The point count after the device field: two hexadecimal digits.
inline constexpr std::size_t kCountField = 2;

// Most points one request may carry.
inline constexpr int kMaxBitReadPoints = 256; // count 00 stands for 256
inline constexpr int kMaxWordReadWords = 64;
inline constexpr int kMaxBitWritePoints = 160;
inline constexpr int kMaxWordWriteWords = 64;
// A 32-bit counter point (C200 on) travels as eight digits and takes the room of two words, so a
// word read or write carries half as many of them.
inline constexpr int kMaxWideReadPoints = kMaxWordReadWords / 2;
inline constexpr int kMaxWideWritePoints = kMaxWordWriteWords / 2;
// A word read or write of a bit device carries 16 points a word, the first point in bit 0, and
// begins at a device number that is a multiple of 16 (X0, X20, M16, S32, TS48...).
inline constexpr int kBitsPerWord = 16;

// Data characters per point: a bit is one character ("0" or "1"), a word four hexadecimal digits
// and a 32-bit counter point eight, most significant digit first.
inline constexpr std::size_t kBitChars = 1;
inline constexpr std::size_t kWordDigits = 4;
inline constexpr std::size_t kWideDigits = 8;

// The data of a type read's reply: the two-character code of the PLC's series.
inline constexpr std::size_t kTypeCodeLength = 2;

// The point count of a request: two upper-case hexadecimal digits. A bit read's most, 256,
// travels as "00". Nothing for a count no request can carry (below 1 or above 256).
std::optional<std::string> countField(int points);

// Sum of the body's byte values written as HexText does, last two digits of it: a single digit
// for totals below 16 (only bodies the window never builds can have those).
std::string CheckSum(std::string_view body);

// The line: baud, data bits, parity and stop bits, as "9600,N,8,1".
struct LineSettings {
    int baud = 9600;
    char parity = 'N'; // N, O, E (a serial port also takes M and S)
    int dataBits = 8;
    int stopBits = 1;

    bool operator==(const LineSettings &) const = default;
    std::string text() const;
    // A start bit, the data bits, the parity bit if any and the stop bits.
    int bitsPerCharacter() const;
    LinkTime characterTime() const;
    // What an FX port can be set to: 300 to 19200 baud, 7 or 8 data bits, N/O/E, 1 or 2 stop.
    bool isFxSetting() const;
    // D8120 bits b0 to b7 for this setting (data length, parity, stop bits, baud); nothing for a
    // setting an FX port cannot take.
    std::optional<int> d8120Bits() const;
};

// "9600,N,8,1" with a parity of N, E, O, M or S (either case), 5 to 8 data bits, 1 or 2 stop
// bits and any positive baud rate. Nothing for anything else.
std::optional<LineSettings> parseLineSettings(std::string_view text);

// A message wait as typed: one hexadecimal digit, 0 to F in either case. Nothing for anything
// else.
std::optional<int> parseMessageWait(std::string_view text);

// The baud rates of an FX port, slowest first.
const std::vector<int> &fxBaudRates();
// Every setting an FX port takes: the default first, then the other rates and character formats.
std::vector<LineSettings> fxLineSettings();

// How many received characters end a wait: more than n, or exactly n.
struct WaitRule {
    enum Kind { MoreThan, Exactly } kind;
    int n;
    bool metBy(int count) const { return kind == MoreThan ? count > n : count == n; }
    static WaitRule moreThan(int n) { return {MoreThan, n}; }
    static WaitRule exactly(int n) { return {Exactly, n}; }
    bool operator==(const WaitRule &) const = default;
};

enum class ControlFormat { Format1 = 1, Format4 = 4 };

// The framing both ends agree on: the control format (format 4 ends every frame with CR LF)
// and whether a sum check is carried (both ways). The default is format 1 with the sum.
struct Protocol {
    ControlFormat format = ControlFormat::Format1;
    bool sum = true;
    // The message wait every request asks for: the station waits this many tens of milliseconds
    // before it answers, for an RS-485 converter that needs time to turn the line around.
    int messageWait = 0;
    // The wait digit of a request: one upper-case hexadecimal digit.
    char waitDigit() const { return "0123456789ABCDEF"[messageWait & 0xF]; }
    LinkTime messageWaitTime() const { return std::chrono::milliseconds(10) * messageWait; }

    bool operator==(const Protocol &) const = default;
    std::string text() const; // "format 1 with sum"
    // D8120 bits b13 (sum) and b15 (format).
    int d8120Bits() const;

    // The one request builder: station + PC number + command + wait digit + data.
    std::string body(std::string_view station, Command command, std::string_view data = {}) const;
    // A request that names a device field and a point count: the data is the field, the count
    // in two hexadecimal digits, then any further data. Nothing for a count no request carries.
    std::optional<std::string> deviceBody(std::string_view station, Command command,
                                          std::string_view field, int count,
                                          std::string_view data = {}) const;

    // ENQ + body + [CheckSum(body)] + [CR LF]: the one text that SendRequest writes.
    std::string request(std::string_view body) const;
    // What follows the body of a request, or the ETX of a data reply: the sum and CR LF.
    std::size_t trailerLength() const;
    std::string trailer(std::string_view summed) const;
    std::string_view terminator() const;

    // Replies from a station, whose station field always has two characters.
    // STX, station, "FF", data, ETX, [sum], [CR LF].
    std::size_t dataReplyLength(std::size_t dataChars) const;
    // ACK, station, "FF", [CR LF].
    std::size_t ackLength() const;
    // NAK, station, "FF", error code (2), [CR LF].
    std::size_t nakLength() const;

    std::string dataReply(std::string_view station, std::string_view data) const;
    std::string ackReply(std::string_view station) const;
    std::string nakReply(std::string_view station, int code) const;

    // Reading a reply whole, as a client that judges every answer does. Station texts here have
    // the two characters of a station field.
    //
    // How many characters the reply that begins with `head` has in all, when a data reply to the
    // request would carry dataChars characters: the first character tells a data reply (STX), an
    // acknowledgement (ACK) or a refusal (NAK) apart. Nothing while nothing has arrived, or when
    // the first character begins no reply.
    std::optional<std::size_t> replyLength(std::string_view head, std::size_t dataChars) const;
    // The data of a whole data reply from the station: STX, station, "FF", exactly dataChars
    // characters, ETX, and the trailer (the sum over station to ETX, when carried, and the
    // terminator). Nothing for anything else, a wrong sum check included.
    std::optional<std::string_view> dataOf(std::string_view reply, std::string_view station,
                                           std::size_t dataChars) const;
    // The error code of a whole refusal from the station (two hexadecimal digits after "FF");
    // nothing for anything else.
    std::optional<int> nakCodeOf(std::string_view reply, std::string_view station) const;

    // The one judge of a whole reply from the station, for every caller that reads replies by
    // their shape (the exchange, the probe): a data reply of dataChars data characters with its
    // data, the acknowledgement, a refusal with its code, or Bad for anything else (a wrong sum,
    // another station, a reply of another length). received holds the reply.
    Reply judge(std::string_view reply, std::string_view station, std::size_t dataChars) const;

    // The one reply parser: a reply read once into its parts, which dataOf and nakCodeOf judge
    // strictly and the window leniently (it takes a data reply by its framing alone).
    struct ReplyParts {
        char lead = 0;             // STX, ACK or NAK; 0 for a text that begins no reply
        std::string_view station;  // the two characters after the lead
        std::string_view pcNumber; // the two after those
        std::string_view data;     // a data reply's data characters, a refusal's code
        bool endInPlace = false;   // ETX after a data reply's data
        bool trailerRight = false; // the sum (when carried) and the terminator are right
        std::size_t length = 0;    // how many characters the whole reply has
    };
    enum class Leniency {
        Strict, // the whole reply, exactly, from the station, with "FF" and a right sum
        Window, // STX, the data in hexadecimal digits and ETX in place; station, PC number, sum
                // and anything after ETX not examined
    };
    // A reply as far as it goes; a data reply is taken to carry dataChars data characters. The
    // trailer is examined only when judging strictly (the window's leniency leaves trailerRight
    // false, and computes no sum it would not look at).
    ReplyParts parse(std::string_view reply, std::size_t dataChars,
                     Leniency leniency = Leniency::Strict) const;
    // The data of a data reply, judged as asked; nothing when it does not pass.
    std::optional<std::string_view> dataOf(std::string_view reply, std::string_view station,
                                           std::size_t dataChars, Leniency leniency) const;

    // The wait that each exchange of the window uses.
    // A bit read of one point: the reply is complete with its last character.
    WaitRule bitReadWait() const { return WaitRule::moreThan(int(dataReplyLength(1)) - 1); }
    // A word read whose data has this many hexadecimal digits.
    WaitRule wordReadWait(std::size_t digits) const
    {
        return WaitRule::exactly(int(dataReplyLength(digits)));
    }
    // A write: the length of an acknowledgement.
    WaitRule writeWait() const { return WaitRule::exactly(int(ackLength())); }
    // Run or stop: the length of a refusal, so that a refusal is seen at once and an
    // acknowledgement is taken when the second has run out.
    WaitRule runStopWait() const { return WaitRule::exactly(int(nakLength())); }
    // The loop test: its whole echo, count and characters included.
    WaitRule loopWait() const
    {
        return WaitRule::moreThan(int(dataReplyLength(kCountField + kLoopData.size())) - 1);
    }
};

// Where the data of a data reply starts: after STX, the station and "FF".
inline constexpr std::size_t kReplyDataAt = 1 + kStationField + 2;
// The data of a data reply: count characters from kReplyDataAt (fewer if the reply is short).
std::string_view replyData(std::string_view reply, std::size_t count);
// STX, then station and "FF", the given number of hexadecimal data digits, and ETX. Bytes that
// come after a reply already taken (noise, extra characters) can slip past the clearing of the
// next exchange and shift its reply; such a shifted text carries no value. The station and the
// sum check are not examined.
bool isFramedDataReply(std::string_view reply, std::size_t digits); // the window's leniency

// Reply templates the window compares against.
std::string bitReplyPrefix(std::string_view station, char bit); // STX st "FF" bit ETX
std::string loopEchoPrefix(std::string_view station);           // STX st "FF08ABCDEFGH" ETX
// How many characters of a bit reply are compared: STX, a station field of two characters, "FF",
// the bit and ETX.
inline constexpr std::size_t kBitReplyCompared = 1 + kStationField + 2 + 1 + 1;
// How many characters of a loop-test answer are compared: the echo's prefix for a station field
// of two characters.
inline constexpr std::size_t kLoopEchoCompared =
    1 + kStationField + 2 + kCountField + kLoopData.size() + 1;

// What a request asks for and how long it is, judged from its body as far as it has come. A
// request has no length field: its end follows from its command and point count.
struct RequestShape {
    enum class Length {
        NotYet,  // more of the body must come before its length is known
        Known,   // the body has bodyLength characters in all
        Unknown, // no command we know, or a count that is not hexadecimal: no end can be found
    };
    Length length = Length::NotYet;
    std::size_t bodyLength = 0; // station field to the last data character
    // Data characters of the data reply, once the whole body is in; 0 when an ACK answers.
    std::size_t dataChars = 0;
    // Only the reads, the type read and the loop test leave the PLC as it was; a command not
    // known to read is taken to change it.
    bool changesPlc = true;
};
// Whether a word request's device field names points of eight digits (the 32-bit counters): the
// device catalogue knows, this layer does not.
using WideField = bool (*)(std::string_view field);
RequestShape requestShape(std::string_view body, WideField wide);

// The error codes of a refusal (NAK) that a station sends.
inline constexpr int kNakSumError = 0x02;       // the sum check does not match
inline constexpr int kNakProtocolError = 0x03;  // the frame is not in the control format set
inline constexpr int kNakCharacterArea = 0x06;  // a command, device, count or range is wrong
inline constexpr int kNakCharacterError = 0x07; // data characters that do not fit the command
inline constexpr int kNakPcNumberError = 0x0A;  // a PC number other than FF
inline constexpr int kNakRemoteError = 0x18;    // remote run or stop is not possible now
// Sent by a shared line (never by a station) for a request that would change the PLC while the
// line shares no writes: nothing of it reached the station.
inline constexpr int kNakWritesNotShared = 0x7E;

// A refusal's error code, named: "sum error" for 02h, and so on; "error code 1Fh" for a code
// without a name.
std::string nakCodeName(int code);

// D8120, the PLC's communication format register, bits the computer link adds to those of the
// line (LineSettings::d8120Bits) and of the framing (Protocol::d8120Bits).
inline constexpr int kD8120DedicatedProtocol = 1 << 14; // b14: dedicated protocol
inline constexpr int kD8120Rs232c = 1 << 11;            // b11 b10 = 10: RS-232C; 00: RS-485/422
// The whole D8120 word that makes a PLC speak the computer link at this line setting and framing:
// the line's bits, the sum and the format, the dedicated protocol, and the interface bits of an
// RS-232C board when asked for (those of an RS-485 or RS-422 board are zero). Nothing for a line
// setting an FX port cannot take.
std::optional<int> d8120Value(const LineSettings &line, const Protocol &protocol,
                              bool rs232c = false);

// The default framing (format 1 with the sum), for callers and tests that speak nothing else.
inline std::string requestFrame(std::string_view body)
{
    return Protocol{}.request(body);
}
inline std::string ackReply(std::string_view station)
{
    return Protocol{}.ackReply(station);
}

// The bytes with control characters named and other bytes outside printable ASCII in hex:
// "<ENQ>00FFWR0D0010012B", "<STX>00FF0064<ETX>B9<CR><LF>", "<FE>".
std::string namedControls(std::string_view bytes);
} // namespace orvane::wire
