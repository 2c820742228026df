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

// Without the sum check: a request is ENQ and its body, a data reply ends with its ETX.
inline QByteArray reqNoSum(const char *body)
{
    return "\x05" + QByteArray(body);
}
inline QByteArray stxNoSum(const QByteArray &body)
{
    return "\x02" + body + "\x03";
}
// Control format 4 ends every frame, both ways, with CR LF.
inline QByteArray crlf(const QByteArray &frame)
{
    return frame + "\r\n";
}

} // namespace orvane::plcsim::frames
