#pragma once

#include <QByteArray>

// Frames written out by hand for the station's tests: the caller gives the sum check worked out
// from the protocol, never one computed by the code under test.
namespace orvane::plcsim::frames {

inline QByteArray req(const char *body, const char *sum)
{
    return "\x05" + QByteArray(body) + sum;
}
inline QByteArray stx(const QByteArray &body, const char *sum)
{
    return "\x02" + body + "\x03" + sum;
}
inline QByteArray ack(const char *st)
{
    return "\x06" + QByteArray(st) + "FF";
}
inline QByteArray nak(const char *st, const char *code)
{
    return "\x15" + QByteArray(st) + "FF" + code;
}

} // namespace orvane::plcsim::frames
