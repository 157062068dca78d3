#!/usr/bin/env python3
"""Writes the "UCVT" script conversion files of resources/Language Support from ICU's converters.

The files are generated once and committed; run this again only to change or add a script:

    python3 scripts/gen_ucvt.py [output folder]    (default: resources/Language Support)

It needs Python 3 (no extra modules) and ICU's command-line converter `uconv` (Debian package
icu-devtools). Every byte, two-byte code and UTF-16 unit is converted by `uconv` in a few batches, one
code per line; a code that ICU cannot convert exactly to or from one UTF-16 unit counts as unmapped.

File layout (all numbers big-endian):
  header, 44 bytes: "UCVT", format version 1, script code, then the file offsets of the to-Unicode
  table, the from-Unicode table, the ANSI to-Unicode table and the fourth table, then 16 zero bytes.
  Every table: a 12-byte table header (4-byte tag, 4-byte length of the data that follows, 16-bit
  bytes per character, 2 zero bytes), then its data:
    to-Unicode (and ANSI), single-byte: 256 UTF-16 units indexed by the byte;
    from-Unicode, single-byte: 65,536 bytes indexed by the unit, 0 = no mapping;
    to-Unicode (and ANSI), double-byte: 256 lead-byte flags, 256 zero bytes, 65,536 UTF-16 units
      indexed by the byte (single byte) or lead * 256 + trail (two-byte code);
    from-Unicode, double-byte: 65,536 16-bit entries, 0 = no mapping, <= 255 one byte, else two bytes
      high byte first.
  Unmapped codes read as U+FFFD. In double-byte scripts bytes below 0x80 are ASCII. A unit is written
  only to a code that reads back as that unit, so every unit a script can write survives a round trip.
  The fourth table (handed on to plug-ins, content not used by the program) is written empty.
"""

import os
import struct
import subprocess
import sys

# (file name, script code, script converter, ANSI converter, double-byte)
#
# The Japanese script: ICU has no converter for the legacy Japanese script, so its double-byte codes
# and half-width katakana come from ICU's Shift_JIS code page 943 (ibm-943_P15A-2003, the Windows
# code page 932 set), and the five single bytes in which the legacy script differs from it are set
# by SINGLE_BYTE_OVERRIDES below.
SCRIPTS = [
    ("mac_roman.ucvt", 0, "macintosh", "windows-1252", False),
    ("mac_japanese.ucvt", 1, "ibm-943_P15A-2003", "windows-932", True),
    ("mac_greek.ucvt", 6, "x-mac-greek", "windows-1253", False),
    ("mac_cyrillic.ucvt", 7, "x-mac-cyrillic", "windows-1251", False),
    ("mac_centraleurroman.ucvt", 29, "x-mac-centraleurroman", "windows-1250", False),
]

# Single bytes of a script that its base converter reads otherwise: byte -> UTF-16 unit. Each byte
# reads as its unit; the unit is written as that byte unless it is ASCII (bytes below 0x80 stay
# ASCII in the double-byte scripts, so the backslash is still written 0x5C; 0x80 reads as one).
SINGLE_BYTE_OVERRIDES = {
    "mac_japanese.ucvt": {
        0x80: 0x005C,  # backslash
        0xA0: 0x00A0,  # no-break space
        0xFD: 0x00A9,  # copyright sign
        0xFE: 0x2122,  # trade mark sign
        0xFF: 0x2026,  # horizontal ellipsis
    },
}

HEADER_SIZE = 44
TABLE_HEADER_SIZE = 12
UNMAPPED = 0xFFFD
NEWLINE = 0x0A


def uconv(data, source, target, callback_option):
    result = subprocess.run(
        ["uconv", "-f", source, "-t", target, "--no-fallback", callback_option, "escape-icu"],
        input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    return result.stdout


def decode_pieces(converter, codes):
    """Decodes each code (a bytes object) alone: a list of UTF-16 units per code, in which ICU spells
    every byte it could not decode as an escape ("%X85")."""
    # The newline separates the codes: no code here contains byte 0x0A, and ICU never lets an
    # invalid sequence swallow a following ASCII byte.
    output = uconv(b"\n".join(codes) + b"\n", converter, "UTF-16BE", "--from-callback")
    units = [output[i:i + 2] for i in range(0, len(output), 2)]
    pieces, current = [], []
    for unit in units:
        if unit == b"\x00\n":
            pieces.append(current)
            current = []
        else:
            current.append(struct.unpack(">H", unit)[0])
    if current or len(pieces) != len(codes):
        sys.exit(f"{converter}: lost the alignment of decoded codes")
    return pieces


def decode_codes(converter, codes):
    """Maps each code (a bytes object) to its single UTF-16 unit, or None."""
    result = []
    for piece in decode_pieces(converter, codes):
        # An escape spells at least four characters, so one unit is always a real mapping.
        ok = len(piece) == 1 and not 0xD800 <= piece[0] <= 0xDFFF
        result.append(piece[0] if ok else None)
    return result


def encode_units(converter, units):
    """Maps each UTF-16 unit to its bytes in the converter's encoding, or None."""
    text = "\n".join(chr(u) for u in units) + "\n"
    output = uconv(text.encode("utf-16-be"), "UTF-16BE", converter, "--to-callback")
    pieces = output.split(b"\n")
    if pieces[-1] != b"" or len(pieces) - 1 != len(units):
        sys.exit(f"{converter}: lost the alignment of encoded units")
    result = []
    for piece in pieces[:-1]:
        # An escape of ICU spells six bytes ("%UXXXX"), so one or two bytes are a real mapping.
        ok = len(piece) in (1, 2)
        result.append(piece if ok else None)
    return result


def table(tag, bytes_per_char, data):
    return tag + struct.pack(">IHH", len(data), bytes_per_char, 0) + data


def single_byte_to_unicode(converter):
    codes = [bytes([b]) for b in range(256) if b != NEWLINE]
    units = dict(zip((c[0] for c in codes), decode_codes(converter, codes)))
    units[NEWLINE] = NEWLINE
    return b"".join(struct.pack(">H", UNMAPPED if units[b] is None else units[b]) for b in range(256))


def double_byte_to_unicode(converter):
    singles = [bytes([b]) for b in range(0x80, 256)]
    single_units = dict(zip(range(0x80, 256), decode_codes(converter, singles)))
    pairs = [bytes([lead, trail]) for lead in range(0x80, 256) for trail in range(256) if trail != NEWLINE]
    pair_units = dict(zip((p[0] * 256 + p[1] for p in pairs), decode_codes(converter, pairs)))
    leads = {code >> 8 for code, unit in pair_units.items() if unit is not None}
    # A lead byte whose codes are all unassigned still takes its trail byte with it in ICU (and in
    # every Shift_JIS reader): "85 40" decodes as one bad sequence, not as a bad byte and "@".
    probes = [bytes([lead, 0x40]) for lead in range(0x80, 256)]
    for lead, piece in zip(range(0x80, 256), decode_pieces(converter, probes)):
        if piece and piece[-1] != 0x40:
            leads.add(lead)
    flags = bytes(1 if b in leads else 0 for b in range(256))
    units = [0] * 65536
    for b in range(256):
        if b < 0x80:
            units[b] = b
        else:
            units[b] = UNMAPPED if b in leads or single_units[b] is None else single_units[b]
    for lead in leads:
        for trail in range(256):
            unit = pair_units.get(lead * 256 + trail)
            units[lead * 256 + trail] = UNMAPPED if unit is None else unit
    return flags + bytes(256) + b"".join(struct.pack(">H", u) for u in units)


def from_unicode(converter, double_byte, to_unicode_data):
    """The from-Unicode table, keeping only the mappings that the to-Unicode table reads back: ICU
    writes a few units (U+F86F in Shift_JIS) to codes that read as another character."""
    def reads_back(code, unit):
        if double_byte:
            units = to_unicode_data[2 * 256:]
            return struct.unpack(">H", units[2 * code:2 * code + 2])[0] == unit
        return struct.unpack(">H", to_unicode_data[2 * code:2 * code + 2])[0] == unit

    units = [u for u in range(1, 65536) if not 0xD800 <= u <= 0xDFFF and u != NEWLINE]
    encoded = dict(zip(units, encode_units(converter, units)))
    encoded[NEWLINE] = b"\n"
    if double_byte:
        entries = [0] * 65536
        for unit, code in encoded.items():
            if unit < 0x80:
                entries[unit] = unit
            elif code is not None:
                value = code[0] if len(code) == 1 else code[0] * 256 + code[1]
                if reads_back(value, unit):
                    entries[unit] = value
        return b"".join(struct.pack(">H", e) for e in entries)
    entries = bytearray(65536)
    for unit, code in encoded.items():
        if code is not None and len(code) == 1 and reads_back(code[0], unit):
            entries[unit] = code[0]
    return bytes(entries)


def apply_overrides(overrides, double_byte, to_unicode_data, from_unicode_data):
    """Sets the single bytes of overrides in both directions."""
    to_unicode = bytearray(to_unicode_data)
    from_unicode = bytearray(from_unicode_data)
    units_at = 2 * 256 if double_byte else 0  # the double-byte table starts with the lead-byte flags
    for byte, unit in overrides.items():
        if double_byte:
            assert to_unicode[byte] == 0, f"byte {byte:#x} is a lead byte"
        # A unit that some other code was written as now goes to the single byte.
        struct.pack_into(">H", to_unicode, units_at + 2 * byte, unit)
        if unit < 0x80:
            continue
        if double_byte:
            struct.pack_into(">H", from_unicode, 2 * unit, byte)
        else:
            from_unicode[unit] = byte
    # No other unit may still be written as one of these bytes: it would read back as another.
    for unit in range(65536):
        if double_byte:
            code = struct.unpack_from(">H", from_unicode, 2 * unit)[0]
            if code in overrides and overrides[code] != unit:
                struct.pack_into(">H", from_unicode, 2 * unit, 0)
        elif from_unicode[unit] in overrides and overrides[from_unicode[unit]] != unit:
            from_unicode[unit] = 0
    return bytes(to_unicode), bytes(from_unicode)


def pad4(data):
    return data + bytes(-len(data) % 4)


def build(name, script, converter, ansi_converter, double_byte):
    bytes_per_char = 2 if double_byte else 1
    to_unicode = double_byte_to_unicode if double_byte else single_byte_to_unicode
    to_unicode_data = to_unicode(converter)
    from_unicode_data = from_unicode(converter, double_byte, to_unicode_data)
    if name in SINGLE_BYTE_OVERRIDES:
        to_unicode_data, from_unicode_data = apply_overrides(
            SINGLE_BYTE_OVERRIDES[name], double_byte, to_unicode_data, from_unicode_data)
    tables = [
        pad4(table(b"toun", bytes_per_char, to_unicode_data)),
        pad4(table(b"frun", bytes_per_char, from_unicode_data)),
        pad4(table(b"ansi", bytes_per_char, to_unicode(ansi_converter))),
        pad4(table(b"xtra", bytes_per_char, b"")),
    ]
    offsets, position = [], HEADER_SIZE
    for t in tables:
        offsets.append(position)
        position += len(t)
    header = b"UCVT" + struct.pack(">IIIIII", 1, script, *offsets) + bytes(16)
    assert len(header) == HEADER_SIZE
    return header + b"".join(tables)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources", "Language Support")
    os.makedirs(folder, exist_ok=True)
    for name, script, converter, ansi_converter, double_byte in SCRIPTS:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(build(name, script, converter, ansi_converter, double_byte))
        print(f"{name}: script {script} from {converter} (ANSI {ansi_converter})")


if __name__ == "__main__":
    main()
