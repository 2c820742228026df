/*
 * Builds the request and reply frames of the computer link, takes received replies apart and
 * judges them, and turns line settings into text and into bits of the D8120 word. A request goes
 * from deviceBody or body into request, which puts ENQ in front and the sum and terminator behind.
 * A reply goes the other way: replyLength picks its length from the first character, parse cuts it
 * into views, dataOf and nakCodeOf test those, and judge copies the result into a Reply. The
 * format and sum fields steer both directions, so both ends must hold the same values. Views cut
 * from a reply point into the caller's text, which must outlive them.
 */
#include "link/protocol.h"

#include "common/numbers.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace orvane::wire {

std::string CheckSum(std::string_view body)
{
    std::int64_t total = 0;
    // Each char goes through unsigned char so that a byte from 80h up adds 128 to 255; where char
    // is signed it would otherwise subtract from the total.
    for (char c : body)
        total += static_cast<unsigned char>(c);
    // A total of 1B9h gives "1B9", of which "B9" is kept.
    std::string hex = HexText(static_cast<double>(total));
    return hex.size() <= 2 ? hex : hex.substr(hex.size() - 2);
}

// ---- Line settings ------------------------------------------------------------------------

namespace {

// Succeeds only when the whole text is one number that fits an int: empty text, a leading space or
// plus sign, and trailing characters all fail. A minus sign is accepted, so callers check the
// range themselves. After a failure out may still have been changed, as with "96x".
bool toInt(std::string_view s, int &out)
{
    auto res = std::from_chars(s.data(), s.data() + s.size(), out);
    return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// The baud field of D8120 (b7..b4) for each rate, in the order of fxBaudRates().
constexpr int kBaudCodes[] = {0x3, 0x4, 0x5, 0x6, 0x7, 0x8, 0x9};

} // namespace

std::string LineSettings::text() const
{
    return std::to_string(baud) + "," + parity + "," + std::to_string(dataBits) + "," +
           std::to_string(stopBits);
}

// 8 data bits without parity and 1 stop bit make 10, and so do 7 data bits with even parity and 1
// stop bit.
int LineSettings::bitsPerCharacter() const
{
    return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits;
}

LinkTime LineSettings::characterTime() const
{
    // Multiplying before dividing leaves a single rounding, at the end: 10 bits at 9600 baud take
    // about 1.04 ms. The baud must not be zero, which parseLineSettings ensures for typed
    // settings.
    return LinkTime(std::chrono::seconds(1)) * bitsPerCharacter() / baud;
}

bool LineSettings::isFxSetting() const
{
    return d8120Bits().has_value();
}

// The default 9600,N,8,1 finds its rate at index 5, code 8, and gives 80h for the baud plus 1 for
// 8 data bits, 81h in all. 9600,E,7,1 gives 80h plus 6 for even parity, 86h.
std::optional<int> LineSettings::d8120Bits() const
{
    const auto &rates = fxBaudRates();
    // The index found here also picks the entry of kBaudCodes, so a rate added to one list needs
    // its code at the same place in the other.
    std::size_t i = 0;
    while (i < rates.size() && rates[i] != baud)
        ++i;
    if (i == rates.size() || (dataBits != 7 && dataBits != 8) || (stopBits != 1 && stopBits != 2))
        return std::nullopt;
    int parityBits;
    switch (parity) {
    case 'N':
        parityBits = 0b00;
        break;
    case 'O':
        parityBits = 0b01;
        break;
    case 'E':
        parityBits = 0b11;
        break;
    // M and S pass parseLineSettings but have no code here, so isFxSetting is false for them.
    default:
        return std::nullopt;
    }
    return (dataBits == 8 ? 1 : 0) | parityBits << 1 | (stopBits == 2 ? 1 : 0) << 3 |
           kBaudCodes[i] << 4;
}

std::optional<LineSettings> parseLineSettings(std::string_view text)
{
    std::string_view parts[4];
    std::size_t n = 0, start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // Tested before the part is stored, so a fifth part never writes past the array. A
        // trailing comma counts as starting a fifth, empty part, so "9600,N,8,1," is refused.
        if (n == 4)
            return std::nullopt;
        parts[n++] = text.substr(start, comma == text.npos ? text.npos : comma - start);
        if (comma == text.npos)
            break;
        start = comma + 1;
    }
    LineSettings ls;
    // The order of the tests matters: n == 4 comes first because later parts would be empty, and
    // the size of parts[1] is checked before its first character is read.
    const bool ok = n == 4 && toInt(parts[0], ls.baud) && ls.baud > 0 && parts[1].size() == 1 &&
                    std::string_view("NEOMSneoms").find(parts[1][0]) != parts[1].npos &&
                    toInt(parts[2], ls.dataBits) && ls.dataBits >= 5 && ls.dataBits <= 8 &&
                    toInt(parts[3], ls.stopBits) && (ls.stopBits == 1 || ls.stopBits == 2);
    if (!ok)
        return std::nullopt;
    // Clearing bit 20h turns a lower-case letter into its capital, 'n' (6Eh) into 'N' (4Eh). This
    // holds only because the test above has let through nothing but letters.
    ls.parity = static_cast<char>(parts[1][0] & ~0x20);
    return ls;
}

std::optional<int> parseMessageWait(std::string_view text)
{
    if (text.size() != 1)
        return std::nullopt;
    const int d = hexDigitValue(text[0]);
    if (d < 0)
        return std::nullopt;
    return d;
}

// The list is built on the first call and lives until the program ends, so the reference stays
// good. The order is part of the contract, since d8120Bits pairs it with kBaudCodes by index.
const std::vector<int> &fxBaudRates()
{
    static const std::vector<int> rates{300, 600, 1200, 2400, 4800, 9600, 19200};
    return rates;
}

std::vector<LineSettings> fxLineSettings()
{
    // The rates most often set first, so that a search finds the usual settings soonest.
    static const int byLikelihood[] = {9600, 19200, 4800, 2400, 1200, 600, 300};
    // The default goes in first and is skipped in the loops below, so it appears once. The result
    // has 7 rates times 2 data lengths, 3 parities and 2 stop lengths, 84 settings in all, each of
    // which d8120Bits accepts.
    std::vector<LineSettings> out{LineSettings{}};
    for (int baud : byLikelihood)
        for (int dataBits : {8, 7})
            for (char parity : {'N', 'E', 'O'})
                for (int stopBits : {1, 2}) {
                    LineSettings ls{baud, parity, dataBits, stopBits};
                    if (!(ls == LineSettings{}))
                        out.push_back(ls);
                }
    return out;
}

// ---- Framing ------------------------------------------------------------------------------

std::string Protocol::text() const
{
    return std::string(format == ControlFormat::Format4 ? "format 4" : "format 1") +
           (sum ? " with sum" : " without sum");
}

int Protocol::d8120Bits() const
{
    return (sum ? 1 << 13 : 0) | (format == ControlFormat::Format4 ? 1 << 15 : 0);
}

std::string_view Protocol::terminator() const
{
    // The array has no closing zero, so the length 2 must be given with it. Being static, it
    // outlives the view that is returned.
    static constexpr char kCrLf[] = {CR, LF};
    return format == ControlFormat::Format4 ? std::string_view(kCrLf, 2) : std::string_view();
}

std::size_t Protocol::trailerLength() const
{
    return (sum ? 2 : 0) + terminator().size();
}

std::string Protocol::trailer(std::string_view summed) const
{
    std::string t;
    // CheckSum gives one digit for a total below 16; filling it to two keeps the trailer at the
    // length that trailerLength counts.
    if (sum)
        t = ZeroFill(CheckSum(summed), 2);
    t.append(terminator());
    return t;
}

std::string_view commandCode(Command command)
{
    switch (command) {
    case Command::BitRead:
        return "BR";
    case Command::WordRead:
        return "WR";
    case Command::BitWrite:
        return "BW";
    case Command::WordWrite:
        return "WW";
    case Command::RemoteRun:
        return "RR";
    case Command::RemoteStop:
        return "RS";
    case Command::TypeRead:
        return "PC";
    // LoopBack shares the return after the switch, so every path yields a code. With no default
    // case, a compiler can warn when a new command is left out here.
    case Command::LoopBack:
        break;
    }
    return "TT";
}

// For station "00", a word read, no message wait and the data "D001001", the body is
// "00FFWR0D001001". The station is taken as it is, whatever its length.
std::string Protocol::body(std::string_view station, Command command, std::string_view data) const
{
    std::string b;
    // The station's two characters are taken out of the fixed header length and its real length is
    // added, because typed text may be shorter or longer.
    b.reserve(station.size() + kBodyHeader - kStationField + data.size());
    b.append(station);
    b.append(kPcNumber);
    b.append(commandCode(command));
    b.push_back(waitDigit());
    b.append(data);
    return b;
}

// Only the range of countField is checked here, 1 to 256; the smaller limits of each command are
// left to the caller. The field "D0010" and a count of 1 give the data "D001001".
std::optional<std::string> Protocol::deviceBody(std::string_view station, Command command,
                                                std::string_view field, int count,
                                                std::string_view data) const
{
    const auto points = countField(count);
    if (!points)
        return std::nullopt;
    std::string d(field);
    d.append(*points);
    d.append(data);
    return body(station, command, d);
}

std::string Protocol::request(std::string_view body) const
{
    std::string frame;
    frame.reserve(body.size() + 1 + trailerLength());
    // ENQ stays outside the sum. The body "00FFWR0D001001" adds up to 32Bh, so "2B" follows it.
    frame.push_back(ENQ);
    frame.append(body);
    // A body the window builds always sums to two digits; one typed into the station box that
    // sums to less is sent with its one digit, as it is summed.
    if (sum)
        frame.append(CheckSum(body));
    frame.append(terminator());
    return frame;
}

// Four data characters make 5 + 4 + 1 + 2 = 12 in format 1 with the sum, and 14 in format 4.
std::size_t Protocol::dataReplyLength(std::size_t dataChars) const
{
    return kReplyDataAt + dataChars + 1 + trailerLength();
}

// Neither an acknowledgement nor a refusal carries a sum, even when sum is set; only the
// terminator changes their length, from 5 to 7 here and from 7 to 9 in nakLength.
std::size_t Protocol::ackLength() const
{
    return 1 + kStationField + 2 + terminator().size();
}

std::size_t Protocol::nakLength() const
{
    return 1 + kStationField + 2 + 2 + terminator().size();
}

std::string Protocol::dataReply(std::string_view station, std::string_view data) const
{
    std::string summed(station);
    summed.append(kPcNumber);
    summed.append(data);
    // ETX must be in place before trailer is called, because the sum covers it. STX is put in
    // front only afterwards and is not summed.
    summed.push_back(ETX);
    return STX + summed + trailer(summed);
}

std::string Protocol::ackReply(std::string_view station) const
{
    std::string s(1, ACK);
    s.append(station);
    s.append(kPcNumber);
    s.append(terminator());
    return s;
}

std::string Protocol::nakReply(std::string_view station, int code) const
{
    char digits[3];
    // The mask keeps the code to two digits, which with the closing zero just fill the buffer.
    std::snprintf(digits, sizeof digits, "%02X", code & 0xFF);
    std::string s(1, NAK);
    s.append(station);
    s.append(kPcNumber);
    s.append(digits);
    s.append(terminator());
    return s;
}

std::optional<std::size_t> Protocol::replyLength(std::string_view head, std::size_t dataChars) const
{
    if (head.empty())
        return std::nullopt;
    switch (head[0]) {
    case STX:
        return dataReplyLength(dataChars);
    case ACK:
        return ackLength();
    case NAK:
        return nakLength();
    default:
        return std::nullopt;
    }
}

namespace {

// Reads a refusal's code: "18" gives 1 * 16 + 8 = 24. Lower-case letters are turned away before
// hexDigitValue sees them.
std::optional<int> hexByte(std::string_view two)
{
    int v = 0;
    if (two.size() != 2)
        return std::nullopt;
    for (char c : two) {
        // Stations send upper-case digits only.
        const int d = c >= 'a' && c <= 'f' ? -1 : hexDigitValue(c);
        if (d < 0)
            return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

} // namespace

Protocol::ReplyParts Protocol::parse(std::string_view reply, std::size_t dataChars,
                                     Leniency leniency) const
{
    const bool strict = leniency == Leniency::Strict;
    ReplyParts p;
    // Without a length the parts keep lead 0, which both dataOf and nakCodeOf refuse. With one,
    // the reply has at least one character, so cutting at position 1 below cannot throw.
    const auto length = replyLength(reply, dataChars);
    if (!length)
        return p;
    p.lead = reply[0];
    p.length = *length;
    p.station = reply.substr(1, kStationField);
    // The text may have stopped inside the station field, and substr throws when its start lies
    // past the end; the size is therefore tested before each later cut.
    if (reply.size() > 1 + kStationField)
        p.pcNumber = reply.substr(1 + kStationField, kPcNumber.size());
    const std::size_t dataAt = kReplyDataAt;
    std::size_t afterData = dataAt;
    if (p.lead == STX) {
        if (reply.size() > dataAt)
            p.data = reply.substr(dataAt, dataChars);
        afterData = dataAt + dataChars;
        p.endInPlace = reply.size() > afterData && reply[afterData] == ETX;
        if (strict && p.endInPlace && reply.size() >= p.length) {
            // The sum covers everything after STX up to and including ETX.
            const std::string_view summed = reply.substr(1, afterData);
            p.trailerRight =
                reply.substr(afterData + 1, p.length - afterData - 1) == trailer(summed);
        }
    } else {
        if (p.lead == NAK) {
            if (reply.size() > dataAt)
                p.data = reply.substr(dataAt, 2);
            afterData = dataAt + 2;
        }
        // These replies have no ETX, so there is nothing to miss. What follows the station and
        // "FF", or a refusal's code, must be the terminator alone; in format 1 that is empty and
        // matches.
        p.endInPlace = true;
        p.trailerRight = reply.size() >= p.length &&
                         reply.substr(afterData, p.length - afterData) == terminator();
    }
    return p;
}

// The view returned points into reply. A data part cut short fails in both modes, because its size
// must equal dataChars.
std::optional<std::string_view> Protocol::dataOf(std::string_view reply, std::string_view station,
                                                 std::size_t dataChars, Leniency leniency) const
{
    const ReplyParts p = parse(reply, dataChars, leniency);
    if (p.lead != STX || !p.endInPlace || p.data.size() != dataChars)
        return std::nullopt;
    // Hexadecimal digits are demanded only here: the strict path also serves the loop test, whose
    // echo "08ABCDEFGH" contains G and H.
    if (leniency == Leniency::Window) {
        for (char c : p.data)
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
                return std::nullopt;
        return p.data;
    }
    // A strict reply must end exactly at its computed length, so extra characters after the
    // trailer make it fail even when everything before them is right.
    if (reply.size() != p.length || station.size() != kStationField || p.station != station ||
        p.pcNumber != kPcNumber || !p.trailerRight)
        return std::nullopt;
    return p.data;
}

std::optional<std::string_view> Protocol::dataOf(std::string_view reply, std::string_view station,
                                                 std::size_t dataChars) const
{
    return dataOf(reply, station, dataChars, Leniency::Strict);
}

std::optional<int> Protocol::nakCodeOf(std::string_view reply, std::string_view station) const
{
    // The data length passed is 0 because a refusal's length does not depend on it.
    const ReplyParts p = parse(reply, 0);
    if (p.lead != NAK || reply.size() != p.length || station.size() != kStationField ||
        p.station != station || p.pcNumber != kPcNumber || !p.trailerRight)
        return std::nullopt;
    return hexByte(p.data);
}

// Starts from Bad and changes that only when one of the three tests passes. Their first characters
// differ, so no reply can pass two. An empty reply also comes out as Bad; NoAnswer is for the
// caller to set. The texts are copied, so the Reply does not depend on the buffer the reply came
// in.
Reply Protocol::judge(std::string_view reply, std::string_view station, std::size_t dataChars) const
{
    Reply r;
    r.kind = Reply::Kind::Bad;
    r.received = std::string(reply);
    if (const auto data = dataOf(reply, station, dataChars)) {
        r.kind = Reply::Kind::Data;
        r.data = std::string(*data);
    } else if (reply == ackReply(station)) {
        r.kind = Reply::Kind::Ack;
    } else if (const auto code = nakCodeOf(reply, station)) {
        r.kind = Reply::Kind::Nak;
        r.nakCode = *code;
    }
    return r;
}

std::optional<std::string> countField(int points)
{
    if (points < 1 || points > kMaxBitReadPoints)
        return std::nullopt;
    char digits[3];
    // The mask turns 256 into 0 and so into "00"; 10 becomes "0A".
    std::snprintf(digits, sizeof digits, "%02X", points & 0xFF);
    return std::string(digits);
}

std::optional<int> d8120Value(const LineSettings &line, const Protocol &protocol, bool rs232c)
{
    const auto bits = line.d8120Bits();
    if (!bits)
        return std::nullopt;
    // The parts use separate bits, so they can simply be combined. The default line and framing
    // give 81h, 2000h for the sum and 4000h for the dedicated protocol, 6081h together, or 6881h
    // with the RS-232C bit.
    return *bits | protocol.d8120Bits() | kD8120DedicatedProtocol | (rs232c ? kD8120Rs232c : 0);
}

// ---- Replies ------------------------------------------------------------------------------

std::string_view replyData(std::string_view reply, std::size_t count)
{
    // A reply that ends at or before the data start gives an empty view instead of reaching a
    // substr that could throw.
    if (reply.size() <= kReplyDataAt)
        return {};
    return reply.substr(kReplyDataAt, count);
}

bool isFramedDataReply(std::string_view reply, std::size_t digits)
{
    // The framing is the same in every control format up to ETX.
    return Protocol{}.dataOf(reply, {}, digits, Protocol::Leniency::Window).has_value();
}

// The text ends at ETX, before any sum or terminator, so it is the same in both control formats.
std::string bitReplyPrefix(std::string_view station, char bit)
{
    std::string s(1, STX);
    s.append(station);
    s.append(kPcNumber);
    s.push_back(bit);
    s.push_back(ETX);
    return s;
}

// For a two-character station this is 16 characters, the number in kLoopEchoCompared.
std::string loopEchoPrefix(std::string_view station)
{
    std::string s(1, STX);
    s.append(station);
    s.append(kPcNumber);
    s.append(kLoopEchoData);
    s.push_back(ETX);
    return s;
}

std::string nakCodeName(int code)
{
    switch (code) {
    case kNakSumError:
        return "sum error";
    case kNakProtocolError:
        return "protocol error";
    case kNakCharacterArea:
        return "character area error";
    case kNakCharacterError:
        return "character error";
    case kNakPcNumberError:
        return "PC number error";
    case kNakRemoteError:
        return "remote error";
    case kNakWritesNotShared:
        return "writes not shared on this line";
    default: {
        char text[24];
        std::snprintf(text, sizeof text, "error code %02Xh", code & 0xFF);
        return text;
    }
    }
}

std::string namedControls(std::string_view bytes)
{
    std::string out;
    // Reading bytes as unsigned makes those from 80h up pass the test against 7Fh and print as two
    // digits, such as FE.
    for (unsigned char c : bytes) {
        const char *name = nullptr;
        switch (c) {
        case ENQ:
            name = "ENQ";
            break;
        case STX:
            name = "STX";
            break;
        case ETX:
            name = "ETX";
            break;
        case EOT:
            name = "EOT";
            break;
        case ACK:
            name = "ACK";
            break;
        case LF:
            name = "LF";
            break;
        case CL:
            name = "CL";
            break;
        case CR:
            name = "CR";
            break;
        case NAK:
            name = "NAK";
            break;
        default:
            break;
        }
        if (name) {
            out += '<';
            out += name;
            out += '>';
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Can be called again as more of the body arrives. Each branch checks that the characters it reads
// are there and otherwise returns with the length at NotYet or, for a read, already Known.
RequestShape requestShape(std::string_view body, WideField wide)
{
    using L = RequestShape::Length;
    RequestShape s;
    if (body.size() < kBodyHeader)
        return s;
    constexpr std::size_t kHead = kDeviceField + kCountField;
    // A count field as a station reads it: upper-case digits only.
    const auto countAt = [&](std::size_t at) {
        return hexValue(body.substr(at, kCountField), HexLetters::Upper);
    };
    const auto known = [&](std::size_t n) {
        s.length = L::Known;
        s.bodyLength = n;
    };
    const std::string_view cmd = body.substr(kCommandAt, 2);
    const auto is = [&](Command c) { return cmd == commandCode(c); };
    if (is(Command::BitRead) || is(Command::WordRead)) {
        s.changesPlc = false;
        // A read always has 14 characters, so its length is known before the count has come. For
        // the same reason a bad count leaves it Known, where the writes and the loop test below
        // turn to Unknown.
        known(kBodyHeader + kHead);
        if (body.size() < s.bodyLength)
            return s;
        // A count that is no count is refused by the station, with a NAK and no data.
        const auto n = countAt(kBodyHeader + kDeviceField);
        if (n && is(Command::BitRead))
            s.dataChars = (*n == 0 ? kMaxBitReadPoints : *n) * kBitChars;
        else if (n)
            s.dataChars =
                *n * (wide(body.substr(kBodyHeader, kDeviceField)) ? kWideDigits : kWordDigits);
        return s;
    }
    // changesPlc keeps its starting value of true here, as it does for the writes and for unknown
    // commands.
    if (is(Command::RemoteRun) || is(Command::RemoteStop)) {
        known(kBodyHeader);
        return s;
    }
    if (is(Command::TypeRead)) {
        s.changesPlc = false;
        s.dataChars = kTypeCodeLength;
        known(kBodyHeader);
        return s;
    }
    if (is(Command::LoopBack)) {
        s.changesPlc = false;
        if (body.size() < kBodyHeader + kCountField)
            return s;
        const auto n = countAt(kBodyHeader);
        if (!n) {
            s.length = L::Unknown;
            return s;
        }
        s.dataChars = kCountField + *n; // the echo: the count, then the characters
        // For "08ABCDEFGH" the body has 7 + 2 + 8 = 17 characters and the reply's data has 10.
        known(kBodyHeader + kCountField + *n);
        return s;
    }
    if (is(Command::BitWrite) || is(Command::WordWrite)) {
        if (body.size() < kBodyHeader + kHead)
            return s;
        const auto n = countAt(kBodyHeader + kDeviceField);
        if (!n) {
            s.length = L::Unknown;
            return s;
        }
        std::size_t per = kBitChars;
        if (is(Command::WordWrite))
            per = wide(body.substr(kBodyHeader, kDeviceField)) ? kWideDigits : kWordDigits;
        // A word write of two points has 14 + 2 * 4 = 22 characters, or 30 with eight-digit
        // points. dataChars stays 0 because an acknowledgement answers a write.
        known(kBodyHeader + kHead + *n * per);
        return s;
    }
    s.length = L::Unknown;
    return s;
}

} // namespace orvane::wire
