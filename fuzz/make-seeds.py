#!/usr/bin/env python3
"""Writes the hand-picked seed inputs of each fuzz target into fuzz/corpus/<target>/.

The seeds are committed; this script says what they are and recomputes the sum checks, so a
seed can be changed or added without working a sum out by hand. Files found by fuzzing (crash
regressions) sit next to them under their own names and are left alone.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ENQ, STX, ETX, ACK, NAK, EOT, CL = b"\x05", b"\x02", b"\x03", b"\x06", b"\x15", b"\x04", b"\x0c"


def total(body: bytes) -> bytes:
    return b"%02X" % (sum(body) & 0xFF)


def req(body: str) -> bytes:
    b = body.encode()
    return ENQ + b + total(b)


def stx(body: str) -> bytes:
    b = body.encode() + ETX
    return STX + b + total(b)


def write(target: str, name: str, data: bytes) -> None:
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


# fuzz_numbers: fill width byte, then the text.
for name, width, text in [
    ("int", 4, "123"), ("neg", 4, "-5"), ("half", 3, "0.5"), ("exp", 2, "1E+20"),
    ("dexp", 2, "1.5d-7"), ("blanks", 5, " 1 2\t3\n"), ("hex16", 4, "&HFFFF"),
    ("hex32", 8, "&h7FFFFFFF"), ("hexwrap", 8, "&H123456789"), ("oct", 3, "&o777"),
    ("octneg", 6, "&O177777"), ("huge", 1, "9" * 400), ("tiny", 1, "1e-400"),
    ("sub", 1, "4.9E-324"), ("utf8", 6, "D\u65e5\u672c"), ("empty", 0, ""),
    ("raw", 0, "\x00\x00\x00\x00\x00\x00\xf0\x7f"),
]:
    write("fuzz_numbers", name, bytes([width]) + text.encode("latin-1" if name == "raw" else "utf-8"))

# fuzz_address: one action a line (k, e/E <station>|<text>, p <station>|<text>|<key>).
for name, script in [
    ("accept-all", "e00|X0\ne00|Y177\ne00|M1535\ne00|M8255\ne00|D999\nE00|D8000\n"
                   "e00|T255\ne00|C199\ne00|C200\n"),
    ("reject", "e00|Y178\ne00|Y8\ne00|M1536\ne00|M7999\ne00|D1000\ne00|T256\ne00|D010\n"
               "e00|Z1\ne00|\n"),
    ("typing", "e00|D10\nk\np00|D1|0\nk\np00|D10|\r\ne01|D10\n"),
    ("letter-only", "e00|D100\ne00|D\ne00|T\n"),
    ("odd-numbers", "e00|D-5\ne00|T2.5\ne00|M1E+3\ne0F|x17\n"),
    ("utf8", "e00|X\u65e5\u672c\ne00|\u65e5100\n"),
]:
    write("fuzz_address", name, script.encode())

# fuzz_replies: <station>|<reply>.
for name, station, reply in [
    ("bit-off", "00", stx("00FF0")),
    ("bit-on", "00", stx("00FF1")),
    ("word", "00", stx("00FF8000")),
    ("dword", "05", stx("05FF00010000")),
    ("dword-low", "00", stx("00FF80000000")),
    ("ack", "00", ACK + b"00FF"),
    ("nak", "00", NAK + b"00FF06"),
    ("loop", "00", stx("00FF08ABCDEFGH")),
    ("short", "00", STX + b"00F"),
    ("station1", "0", STX + b"0FF0" + ETX),
]:
    write("fuzz_replies", name, station.encode() + b"|" + reply)

# fuzz_writes: flags (1 decimal, 2 32-bit box), then device|number|text|station.
for name, flags, dev, num, text in [
    ("d16", 1, "D", "10", "-32768"), ("d16-max", 1, "D", "10", "32767"),
    ("d32", 3, "D", "10", "-2147483648"), ("d32-max", 3, "D", "10", "2147483647"),
    ("c32", 1, "C", "200", "-1"), ("c16", 1, "C", "199", "100"), ("t", 1, "T", "5", "20"),
    ("hex16", 0, "D", "8000", "FFFF"), ("hex-sign", 0, "D", "10", "FFFF8000"),
    ("hex32", 2, "D", "10", "12345678"), ("hexc", 0, "C", "255", "abc"),
    ("empty", 1, "D", "10", ""), ("fraction", 1, "D", "10", "2.5"),
    ("bit", 1, "Y", "7", "1"),
]:
    write("fuzz_writes", name, bytes([flags]) + f"{dev}|{num}|{text}|00".encode())

# fuzz_plcsim_parser: faults, setup, parameter, 4 seed bytes, then the stream.
def sim(faults=0, setup=0, param=0, seed=0x12345678) -> bytes:
    return bytes([faults, setup, param]) + seed.to_bytes(4, "big")

frames = {
    "br": req("00FFBR0X000008"), "br256": req("00FFBR0M000000"),
    "wr": req("00FFWR0D001002"), "wr-bits": req("00FFWR0Y000002"),
    "wr-wide": req("00FFWR0CN20002"), "bw": req("00FFBW0M000103101"),
    "ww": req("00FFWW0D0010021234ABCD"), "ww-wide": req("00FFWW0CN2000112345678"),
    "rr": req("00FFRR0"), "rs": req("00FFRS0"), "tt": req("00FFTT005ABCDE"),
    "ww-bits": req("00FFWW0M0000021234ABCD"), "wr-bits-set": req("00FFWR0M000002"),
    "ww-not-hex": req("00FFWW0D001001G000"),
    "bad-sum": ENQ + b"00FFBR0X00000800", "other-station": req("01FFWR0D000001"),
    "bad-pc": req("0001WR0D000001"), "unknown": req("00FFXX0"),
}
for name, frame in frames.items():
    write("fuzz_plcsim_parser", name, sim() + frame)
everything = b"".join(frames.values())
write("fuzz_plcsim_parser", "mixed", sim(setup=1) + b"noise" + everything + EOT + ENQ + b"00FF" + CL)
write("fuzz_plcsim_parser", "paced", sim(setup=4 | 128, param=3) + everything)
write("fuzz_plcsim_parser", "faults", sim(faults=4 | 8 | 16 | 128, setup=64, param=2) + everything)
write("fuzz_plcsim_parser", "nak-silent", sim(faults=2, param=0x10) + everything)
write("fuzz_plcsim_parser", "truncate", sim(faults=32 | 64, param=6) + everything)
write("fuzz_plcsim_parser", "live", sim(setup=32 | 16, seed=7) + everything * 3)
write("fuzz_plcsim_parser", "setup-text", sim() + b"D10=-5\n" + req("00FFWR0D001001"))

# fuzz_cli: a mode byte (0 value, 1 device, 2 write, 3 read, 4 options), then its text.
for name, width, text in [
    ("value-word", 1, "-32768"), ("value-word-hex", 1, "0xFFFF"), ("value-word-over", 1, "32768"),
    ("value-dword", 2, "-2147483648"), ("value-dword-hex", 2, "0Xffffffff"),
    ("value-bit", 0, "1"), ("value-text", 1, "abc"), ("value-fraction", 1, "1.5"),
    ("value-plus", 1, "+5"), ("value-neg-hex", 1, "-0x5"), ("value-long", 2, "9" * 30),
]:
    write("fuzz_cli", name, bytes([0, width]) + text.encode())
for name, text in [("device-d", "D10"), ("device-x-octal", "x17"), ("device-contact", "TS5"),
                   ("device-field", "CN200"), ("device-bad", "X8")]:
    write("fuzz_cli", name, bytes([1]) + text.encode())
for name, text in [
    ("write-words", "D10\n\n100\n-5\n0x1F"), ("write-pairs", "D7998\nd\n100000\n-1"),
    ("write-across-c200", "C199\n\n1\n2"), ("write-bits", "Y0\n\n1\n0\n1"),
    ("write-bad-last", "D10\n\n1\n2\n70000"), ("write-past-end", "D8511\n\n1\n2"),
    ("write-many", "M0\n\n" + "\n".join(["1"] * 170)),
]:
    write("fuzz_cli", name, bytes([2]) + text.encode())
for name, text in [
    ("read-split", "D0\n100\n"), ("read-block", "D7990\n20\n"), ("read-bits", "M0\n300\n"),
    ("read-pairs", "D0\n40\nd"), ("read-counters", "C198\n40\n"), ("read-past-end", "X370\n9\n"),
]:
    write("fuzz_cli", name, bytes([3]) + text.encode())
for name, text in [("options-com", "Com10"), ("options-path", "/dev/ttyUSB0"),
                   ("options-line", "19200,e,7,2"), ("options-seconds", "2.5"),
                   ("options-station", "0F")]:
    write("fuzz_cli", name, bytes([4]) + text.encode())

# fuzz_points: point runs, one a line.
for name, text in [
    ("example", "05:D100:4\nM0:16\n01:T3\n05:D200:2:float32\n"),
    ("block-end", "D7996:2:int32\nD7990:10\nD8000:4\n"),
    ("counters", "C199:1\nC200:3:uint32\nCS200:2\n"),
    ("bits", "x17:2:bit\nY0:64\nS0:300\nTS5\nT5:3:uint16\n"),
    ("overlap", "D0:1:int32\nD1:1:int32\nD2:1:int32\nD3:2\n"),
    ("refused", "10:D0\n5:D0\nD0:0\nD0:1:int64\nM0:1:int16\nD7999:2\n::\n"),
    ("gaps", "D0\nD7\nD8\nD70\nM0\nM26\nM300\n0F:D0:64\n"),
]:
    write("fuzz_points", name, text.encode())

# fuzz_modbus: series, unit, function, address and count (high byte first), then values.
def modbus(series: int, unit: int, function: int, address: int, count: int, *values: int) -> bytes:
    out = bytes([series, unit, function]) + address.to_bytes(2, "big") + count.to_bytes(2, "big")
    return out + b"".join(v.to_bytes(2, "big") for v in values)


for name, data in [
    ("holding-100", modbus(3, 1, 3, 0, 100)),
    ("block-end", modbus(3, 0, 3, 7998, 4)),
    ("fx1s", modbus(0, 255, 3, 0, 20)),
    ("wide-counters", modbus(3, 1, 4, 2001, 7)),
    ("coils-y", modbus(3, 1, 1, 10000, 32)),
    ("inputs-contacts", modbus(3, 6, 2, 10000, 20)),
    ("write-registers", modbus(3, 1, 16, 100, 70, *range(70))),
    ("write-coils", modbus(3, 6, 15, 0, 170, *([1, 0] * 85))),
    ("write-coil", modbus(3, 1, 5, 10003, 1, 0xFF00)),
    ("not-writable", modbus(3, 1, 6, 99, 1, 5)),
]:
    write("fuzz_modbus", name, data)

# fuzz_shown: the type ('0' bit .. '5' float32), then SCALE|OFFSET|TEXT.
for name, text in [
    ("int16-tenths", "10.1|0|12.5"),
    ("between-steps", "10.1|0|12.55"),
    ("int32-half-step", "30.1|0|100000000.05"),
    ("uint32-highest", "40.001|0|4294967.295"),
    ("hex-unscaled", "11|0|0xFFFF"),
    ("offset", "20.01|-40|615.35"),
    ("float", "50.5|1|1.5"),
    ("bit", "01|0|1"),
    ("comma", "10.1|0|1,5"),
    ("negative-scale", "1-0.5|10|6.5"),
    ("nan", "10.1|0|nan"),
    ("fraction-unscaled", "11|0|1.5"),
]:
    write("fuzz_shown", name, text.encode())
