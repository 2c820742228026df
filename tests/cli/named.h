#pragma once

#include <QByteArray>

// Frames written by hand with their control characters by name: "<STX>00FF0064<ETX>B9". The sums
// in them are worked out from the protocol, never by the code under test.
namespace orvane::test {

inline QByteArray named(const char *text)
{
    QByteArray s(text);
    static const struct {
        const char *name;
        char c;
    } kNames[] = {{"<ENQ>", '\x05'}, {"<STX>", '\x02'}, {"<ETX>", '\x03'}, {"<ACK>", '\x06'},
                  {"<NAK>", '\x15'}, {"<CR>", '\r'},    {"<LF>", '\n'}};
    for (const auto &n : kNames)
        s.replace(n.name, QByteArray(1, n.c));
    return s;
}

} // namespace orvane::test
