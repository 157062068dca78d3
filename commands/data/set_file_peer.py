#!/usr/bin/env python3
"""A peer for set files, written from the file layout alone.

  read PATH                       prints the current record then the members, on one line
  write-big CURRENT N... PATH     writes the current format in big-endian order
  write-old CURRENT N... PATH     writes the older bit-array format
  write-empty CURRENT PATH        writes a header followed by two bytes: an empty set
"""
import struct
import sys

MARKER = b"Q707"
SET_MARKER = b"q7st"


def members_of_bits(data, count):
    return [n for n in range(count) if data[n // 8] >> (n % 8) & 1]


def read(path):
    data = open(path, "rb").read()
    current, bit_count = struct.unpack_from(">ii", data, 0)
    if bit_count != 0:
        return current, members_of_bits(data[8:], bit_count)
    if len(data) - 8 <= 2:
        return current, []
    marker = data[8:12]
    if marker == MARKER:
        order = ">"
    elif marker == MARKER[::-1]:
        order = "<"
    else:
        raise SystemExit("bad marker")
    version, _ = struct.unpack_from(order + "hh", data, 12)
    if version != 1:
        raise SystemExit("bad version")
    set_marker = struct.unpack_from(order + "I", data, 16)[0]
    if set_marker != struct.unpack(">I", SET_MARKER)[0]:
        raise SystemExit("bad set marker")
    capacity, used = struct.unpack_from(order + "qq", data, 20)
    words = struct.unpack_from(order + "%dQ" % used, data, 36)
    members = [i * 64 + b for i, w in enumerate(words) for b in range(64) if w >> b & 1]
    assert all(m < capacity for m in members)
    return current, members


def bits_of(members):
    count = max(members) + 1 if members else 0
    data = bytearray(count // 8 + 2)
    for m in members:
        data[m // 8] |= 1 << (m % 8)
    return count, bytes(data)


def write_big(current, members):
    capacity = max(members) + 1 if members else 0
    words = [0] * ((capacity + 63) // 64)
    for m in members:
        words[m // 64] |= 1 << (m % 64)
    body = struct.pack(">ii", current, 0) + MARKER + struct.pack(">hh", 1, 0)
    body += SET_MARKER + struct.pack(">qq", capacity, len(words))
    body += b"".join(struct.pack(">Q", w) for w in words)
    return body


def write_old(current, members):
    count, data = bits_of(members)
    return struct.pack(">ii", current, count) + data


def main(args):
    mode = args[0]
    if mode == "read":
        current, members = read(args[1])
        print(" ".join(str(v) for v in [current] + members))
        return
    numbers = [int(a) for a in args[1:-1]]
    current, members = numbers[0], numbers[1:]
    if mode == "write-big":
        body = write_big(current, members)
    elif mode == "write-old":
        body = write_old(current, members)
    elif mode == "write-empty":
        body = struct.pack(">ii", current, 0) + b"\0\0"
    else:
        raise SystemExit("unknown mode " + mode)
    with open(args[-1], "wb") as out:
        out.write(body)


if __name__ == "__main__":
    main(sys.argv[1:])
