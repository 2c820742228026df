#pragma once

#include <string>
#include <string_view>

// What travels on the line: the computer-link dedicated protocol, format 1, with sum check.
// Texts here are byte strings, one character per byte on the line. A station text typed with
// characters outside ASCII is carried as its UTF-8 bytes, and the sum check adds those same
// bytes, so the sum always covers exactly what is sent.
namespace orvane::wire {

inline constexpr char ENQ = '\x05';
inline constexpr char STX = '\x02';
inline constexpr char ETX = '\x03';
inline constexpr char ACK = '\x06';
inline constexpr char NAK = '\x15';
inline constexpr char EOT = '\x04';
inline constexpr char CL = '\x0C';

// Request literals: PC number "FF", command, wait digit "0" (and the loop test's data).
inline constexpr std::string_view kBitRead = "FFBR0";
inline constexpr std::string_view kWordRead = "FFWR0";
inline constexpr std::string_view kBitWrite = "FFBW0";
inline constexpr std::string_view kWordWrite = "FFWW0";
inline constexpr std::string_view kRemoteRun = "FFRR0";
inline constexpr std::string_view kRemoteStop = "FFRS0";
inline constexpr std::string_view kLoopBack = "FFTT008ABCDEFGH";

// Sum of the body's byte values written as HexText does, last two digits of it: a single digit
// for totals below 16 (only bodies the window never builds can have those).
std::string CheckSum(std::string_view body);

// ENQ + body + CheckSum(body): the one text that SendRequest writes.
std::string requestFrame(std::string_view body);

// Reply templates the window compares against.
std::string bitReplyPrefix(std::string_view station, char bit); // STX st "FF" bit ETX
std::string ackReply(std::string_view station);                 // ACK st "FF"
std::string loopEchoPrefix(std::string_view station);           // STX st "FF08ABCDEFGH" ETX

} // namespace orvane::wire
