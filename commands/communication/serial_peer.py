#!/usr/bin/env python3
"""A serial peer for the channel tests, on one end of a linked pseudo-terminal pair.

Usage: serial_peer.py DEVICE LOG [HEX]

Sets the device raw (keeping what already waits on it), creates LOG, writes the bytes HEX names (if
given), then echoes every byte it receives and appends it to LOG, until the line stays silent for 60
seconds or closes.
"""
import os
import select
import sys
import termios
import tty


def main():
    device, log = sys.argv[1], sys.argv[2]
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    with open(log, "ab", buffering=0) as out:
        if len(sys.argv) > 3 and sys.argv[3]:
            os.write(fd, bytes.fromhex(sys.argv[3]))
        while True:
            ready, _, _ = select.select([fd], [], [], 60)
            if not ready:
                break
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            out.write(data)
            os.write(fd, data)


if __name__ == "__main__":
    main()
