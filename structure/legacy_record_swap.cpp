// Rules by type for current and older resources, and the walkers of older records.
#include "structure/legacy_record_swap.h"

#include <cstring>
#include <string_view>

#include "core/binary/byte_swap.h"
#include "core/binary/method_stream_swap.h"
#include "platform/basalt/types.h"
#include "structure/bounded_swap.h"
#include "structure/pseudo_resources.h"
#include "structure/resource_byte_swap.h"

using kelp::MakeOsType;

namespace {

// ---------------------------------------------------------------------------------------------
// Bounded units (a unit that does not lie wholly inside the data is left alone), with what the
// older records add.

struct Data : VBoundedSwap {
  using VBoundedSwap::VBoundedSwap;

  // The native value of the 16-bit unit at offset without converting it.
  int32_t PeekWord(int64_t offset) const {
    // Nothing here checks bounds: callers test Holds(offset, 2) first. memcpy reads the unit at
    // any alignment.
    uint16_t value;
    std::memcpy(&value, bytes + offset, 2);
    // When toNative the stored unit is in the foreign order, so its bytes are exchanged to get the
    // native value; the data themselves stay unchanged.
    if (toNative) value = uint16_t(value >> 8 | value << 8);
    // Signed, so a stored 0xFFFE reads as -2, the marker SwapObjectTail looks for.
    return int16_t(value);
  }
  // A description walk within [offset, offset + length) of the data, toward native or in the call's
  // direction.
  void Described(int32_t number, int64_t offset, int64_t length, bool native) const {
    // Nothing is done when not even one byte lies at offset.
    if (!Holds(offset, 1)) return;
    // The walk is clamped to the bytes left: a 68-byte description at offset 40 of 100 bytes walks
    // only 60.
    int64_t limit = std::min<int64_t>(length, size - offset);
    if (native)
      SwapBytes2(number, bytes + offset, 0, nullptr, limit);
    else
      SwapBytesEnvoi2(number, bytes + offset, 0, nullptr, limit);
  }
  // Follows the direction the Data were built with; callers pass true instead where a layout is
  // walked toward native whatever the call's direction.
  void Described(int32_t number, int64_t offset, int64_t length) const { Described(number, offset, length, toNative); }
};

// The first character goes in the top byte: "SYNT" packs 'S' << 24 | 'Y' << 16 | 'N' << 8 | 'T'.
uint32_t CodeAt(const char* code) {
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
         uint32_t(uint8_t(code[3]));
}

// Steps by four characters, so every code in a list must start at a multiple of 4 (a space counts,
// as in "STR "); a trailing piece shorter than four is ignored.
bool In(uint32_t type, std::string_view codes) {
  for (size_t i = 0; i + 4 <= codes.size(); i += 4)
    if (CodeAt(codes.data() + i) == type) return true;
  return false;
}

// The top byte of a packed code is its first character; Second gives the next one.
char First(uint32_t type) { return char(type >> 24); }
char Second(uint32_t type) { return char(type >> 16); }

// The offset after a length-prefixed string at offset padded to an even size; -1 past the data.
int64_t AfterPaddedString(const Data& d, int64_t offset) {
  // -1 as well when the length byte itself lies outside.
  if (!d.Holds(offset, 1)) return -1;
  int64_t end = offset + 1 + d.bytes[offset];
  // Rounded up to even: a 4-character string at offset 2 ends at 7 and the result is 8.
  end += end & 1;
  // An end exactly at the data's size is accepted.
  return end <= d.size ? end : -1;
}

// ---------------------------------------------------------------------------------------------
// Fixed layouts of the older rules

void SwapFON(const Data& d) {
  // The entry count; each entry is a 16-bit unit followed by a padded string.
  int32_t count = d.CountWord(0);
  int64_t position = 2;
  for (int32_t i = 0; i < count; ++i) {
    // Three bytes cover the unit and the string's length byte; any shortfall is an error that
    // stops the walk.
    if (!d.Holds(position, 3)) {
      errSwap = 1;
      return;
    }
    d.Word(position);
    position = AfterPaddedString(d, position + 2);
    if (position < 0) {
      errSwap = 1;
      return;
    }
  }
}

void SwapNAM(const Data& d) {
  // A count of groups, each a 32-bit unit, a 32-bit item count and that many 34-byte items whose
  // first 16-bit unit is converted; the walk stops without an error where the data end.
  int32_t count = d.CountLong(0);
  int64_t position = 4;
  for (int32_t i = 0; i < count && d.Holds(position, 8); ++i) {
    d.Long(position);
    int32_t items = d.CountLong(position + 4);
    position += 8;
    for (int32_t j = 0; j < items && d.Holds(position, 34); ++j, position += 34) d.Word(position);
    if (items > 0 && !d.Holds(position, 0)) return;
  }
}

void SwapClut(const Data& d) {
  d.Long(0);
  d.Word(4);
  int32_t entries = d.CountWord(6);
  // Runs entries + 1 times, so a stored 0 converts one 8-byte entry of four 16-bit units; it stops
  // at the first entry past the data.
  for (int64_t i = 0, position = 8; i <= entries && d.Holds(position, 8); ++i, position += 8) d.Words(position, 4);
}

// True when the bytes begin with one of the four listed signatures; the caller leaves such
// pictures unconverted.
bool IsReadablePicture(const Data& d) {
  auto starts = [&](std::string_view magic) {
    return d.size >= int64_t(magic.size()) && std::memcmp(d.bytes, magic.data(), magic.size()) == 0;
  };
  return starts("\x89PNG") || starts("\xFF\xD8\xFF") || starts("GIF8") || starts("%PDF");
}

// The tail shared by page objects of kinds 1 and 9: a name, an optional 0xFFFE pair, a flag, and with
// the flag 68 bytes by description 27 and a string. The position after it, or -1.
int64_t SwapObjectTail(const Data& d, int64_t position) {
  position = AfterPaddedString(d, position);
  if (position < 0 || !d.Holds(position, 2)) return -1;
  // PeekWord gives the native value in either direction without converting, leaving the pair to
  // Words: -2 marks two 16-bit units to convert and skip.
  if (d.PeekWord(position) == -2) {
    if (!d.Holds(position, 4)) return -1;
    d.Words(position, 2);
    position += 4;
  }
  int32_t flag = d.CountWord(position);
  // A flag below -1 refuses the record; any other nonzero flag brings the 68-byte block and a
  // string.
  if (flag < -1 || !d.Holds(position, 2)) return -1;
  position += 2;
  if (flag != 0) {
    if (!d.Holds(position, 68)) return -1;
    // This block is walked toward native whatever the call's direction.
    d.Described(27, position, 68, true);
    position = AfterPaddedString(d, position + 68);
  }
  return position;
}

// A sequence of page objects from position, ended by an object of an unknown kind (2 bytes). The
// position after the end object, or -1.
int64_t SwapObjects(const Data& d, int64_t position, int depth) {
  // Each group nests one level; deeper than 32 is refused, which bounds the recursion.
  if (depth > 32) return -1;
  for (;;) {
    if (!d.Holds(position, 2)) return -1;
    // The kind is the first byte of a 2-byte header; the second byte is not read.
    uint8_t kind = d.bytes[position];
    int64_t body = position + 2;
    int64_t next = -1;
    switch (kind) {
      case 1:
        if (!d.Holds(body, 28)) return -1;
        d.Described(29, body, 28, true);
        next = SwapObjectTail(d, body + 28);
        break;
      case 2: case 3: case 4: case 6:
        if (!d.Holds(body, 34)) return -1;
        d.Described(32, body, 34, true);
        next = body + 34;
        break;
      case 5: case 20: {
        if (!d.Holds(body, 30)) return -1;
        // Holds checked 30 bytes: the 28 described plus the count g at 28, then g bytes padded to
        // even, so g = 3 gives next = body + 34.
        d.Described(28, body, 28, true);
        int32_t g = d.CountWord(body + 28);
        if (g < 0) return -1;
        next = body + 30 + g + (g & 1);
        break;
      }
      case 9:
        // Kind 9 measures its 44-byte header from the kind byte, not from body. Bytes 10 and 11
        // decide whether the 32-bit unit at 12 is converted before the description walks the body.
        if (!d.Holds(position, 44)) return -1;
        if (d.bytes[position + 10] == 5 && (d.bytes[position + 11] == 7 || d.bytes[position + 11] == 1))
          d.Long(position + 12);
        d.Described(25, body, 42, true);
        next = SwapObjectTail(d, position + 44);
        break;
      case 10: {
        if (!d.Holds(body, 12)) return -1;
        d.Words(body, 4);
        // The data of that length follow; only up to their first five 16-bit units are converted.
        // A length of 7 converts three and, with padding, gives next = body + 20.
        int32_t length = d.CountLong(body + 8);
        if (length < 0 || !d.Holds(body + 12, length)) return -1;
        d.Words(body + 12, std::min<int32_t>(length / 2, 5));
        next = body + 12 + length + (length & 1);
        break;
      }
      case 11:
        if (!d.Holds(body, 48)) return -1;
        d.Described(30, body, 48, true);
        next = body + 48;
        break;
      case 18:
        if (!d.Holds(body, 8)) return -1;
        d.Words(body, 4);
        // The group's inner sequence ends with its own end object; next is the position after it.
        next = SwapObjects(d, body + 8, depth + 1);
        break;
      case 19:
        if (!d.Holds(body, 38)) return -1;
        d.Described(24, body, 38, true);
        next = body + 38;
        break;
      default:
        // An unknown kind is the end marker: the sequence ends after its two bytes.
        return position + 2;
    }
    // A skip past the data fails the whole walk before the loop goes on.
    if (next < 0 || next > d.size) return -1;
    position = next;
  }
}

void SwapSYNT(const Data& d) {
  // The count, then count 32-bit units, then count entries: a count word k, a 16-bit unit, and k
  // 12-byte items with units converted at 2, 8 and 10.
  int32_t count = d.CountLong(0);
  if (count < 0) return;
  d.Longs(4, count);
  // Computed in 64 bits so that a large count cannot overflow the offset; the loop then stops at
  // the data's end.
  int64_t position = 4 + 4 * int64_t(count);
  for (int32_t i = 0; i < count && d.Holds(position, 4); ++i) {
    int32_t k = d.CountWord(position);
    d.Word(position + 2);
    position += 4;
    for (int32_t j = 0; j < k && d.Holds(position, 12); ++j, position += 12) {
      d.Word(position + 2);
      d.Word(position + 8);
      d.Word(position + 10);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool IsV11FormEditorPrefResource(uint32_t type, int32_t length) { return length == 24 && First(type) == 'f'; }

bool StructByteSwap(bool toNative, uint32_t type, int32_t length, void* data) {
  // Null or empty data are refused.
  if (!data || length <= 0) return false;
  Data d{static_cast<uint8_t*>(data), length, toNative};
  static const struct {
    const char* code;
    int32_t number;
  } kDescribed[] = {{"ENQ7", 21},  {"MEN4", 35},  {"4BNX", 53},  {"Item", 110}, {"FOCU", 111}, {"CLAC", 112},
                    {"StyS", 116}, {"SCD#", 118}, {"TAB#", 120}, {"FGps", 123}, {"FGS#", 125}, {"FGls", 126},
                    {"FGpp", 127}, {"FGlp", 128}, {"FGdl", 129}, {"FGb#", 134}, {"FGa#", 137}};
  // The first code that matches wins; these walk in the call's direction, while CUST's walk below
  // always goes toward native.
  for (const auto& described : kDescribed)
    if (CodeAt(described.code) == type) {
      d.Described(described.number, 0, length);
      return true;
    }
  if (type == MakeOsType("CUST")) {
    d.Described(51, 0, length, true);
    return true;
  }
  if (type == MakeOsType("SYNT")) {
    SwapSYNT(d);
    return true;
  }
  // No rule here knows the type.
  return false;
}

bool SwapFormat(bool toNative, int32_t length, void* data) {
  if (!data || length < 4) return false;
  auto* bytes = static_cast<uint8_t*>(data);
  // Data beginning with "FORM", or with its byte-reversed spelling, are left unchanged and count
  // as handled.
  if (std::memcmp(bytes, "FORM", 4) == 0 || std::memcmp(bytes, "MROF", 4) == 0) return true;
  Data d{bytes, length, toNative};
  // The first byte is copied over the second before the page count at 2 is read.
  bytes[1] = bytes[0];
  int32_t pages = d.CountWord(2);
  int64_t position = 4;
  // Pages follow one another from offset 4; the loop stops at the first failure, yet the result is
  // still true, so callers read errSwap.
  for (int32_t i = 0; i < pages && !errSwap; ++i) {
    // Each page is given all the bytes left and answers how many it used.
    int32_t after = SwapPage(toNative, int32_t(length - position), bytes + position);
    if (after < 0) break;
    position += after;
  }
  return true;
}

int32_t SwapPage(bool toNative, int32_t length, void* data) {
  // SwapPage only sets errSwap, never clears it; whoever reads it clears it first.
  if (!data || length < 2) {
    errSwap = 1;
    return -1;
  }
  Data d{static_cast<uint8_t*>(data), length, toNative};
  int64_t after = SwapObjects(d, 0, 0);
  if (after < 0) {
    errSwap = 1;
    return -1;
  }
  return int32_t(after);
}

int32_t SwapDoc(bool toNative, int32_t length, void* data) {
  // Cleared so that a success leaves 0.
  errSwap = 0;
  // Null data count as zero bytes and fail the first check.
  Data d{static_cast<uint8_t*>(data), data ? length : 0, toNative};
  auto fail = [] {
    errSwap = 1;
    return -1;
  };
  if (!d.Holds(0, 4)) return fail();
  int32_t tag = d.CountLong(0);
  // The low byte of the native tag is the code's fourth character, so a tag "abcO" selects the
  // entries form.
  char fourth = char(tag & 0xFF);
  if (fourth == 'O' || fourth == 'H') {
    if (!d.Holds(4, 14)) return fail();
    d.Longs(4, 2);
    int32_t c = d.CountWord(12);
    d.Long(14);
    // Two 32-bit units at 4, the count c at 12 and a 32-bit unit at 14 come first; c entries of 20
    // bytes (eight 16-bit units and a 32-bit unit) start at 18, so c = 1 returns 38.
    if (c < 0 || !d.Holds(18, int64_t(c) * 20)) return fail();
    for (int32_t i = 0; i < c; ++i) {
      d.Words(18 + 20 * int64_t(i), 8);
      d.Long(18 + 20 * int64_t(i) + 16);
    }
    return 18 + 20 * c;
  }
  int64_t position = 4;
  // A block is a 32-bit size and that many bytes padded to even; position moves past the padding.
  auto block = [&](int64_t& start, int32_t& size) {
    if (!d.Holds(position, 4)) return false;
    size = d.CountLong(position);
    start = position + 4;
    if (size < 0 || !d.Holds(start, size)) return false;
    position = start + size + (size & 1);
    // The pad byte must fit too: a 3-byte block ending at the data's last byte fails.
    return position <= d.size;
  };
  int64_t text, runs, styles;
  int32_t textSize, runsSize, stylesSize;
  // The text block is skipped unconverted; the runs block needs its 20-byte header.
  if (!block(text, textSize) || !block(runs, runsSize) || runsSize < 20) return fail();
  int32_t r = d.CountWord(runs);
  int32_t s = d.CountWord(runs + 2);
  d.Longs(runs + 4, 4);
  // The r run entries of 4 bytes must fit in the runs block: r = 1 needs at least 24 bytes.
  if (r < 0 || s < 0 || 20 + 4 * int64_t(r) > runsSize) return fail();
  d.Words(runs + 20, 2 * int64_t(r));
  // Each of the s style entries takes 18 bytes of the styles block.
  if (!block(styles, stylesSize) || 18 * int64_t(s) > stylesSize) return fail();
  for (int32_t i = 0; i < s; ++i) {
    int64_t entry = styles + 18 * int64_t(i);
    d.Words(entry, 4);
    // Bytes 8 and 9 of each entry stay as they are.
    d.Words(entry + 10, 4);
  }
  return int32_t(position);
}

void SwapPictList(bool toNative, int32_t length, void* data) {
  if (!data || length < 2) return;
  Data d{static_cast<uint8_t*>(data), length, toNative};
  // Reading the count converts it, so a list of the wrong length still has its count converted.
  int32_t count = d.CountWord(0);
  // The entries are converted only at the exact length: a count of 2 needs 70 bytes.
  if (count < 0 || length != 2 + 34 * int64_t(count)) return;
  for (int32_t i = 0; i < count; ++i) d.Word(2 + 34 * int64_t(i));
}

bool SwapResource_60(bool toNative, uint32_t type, int32_t length, void* data) {
  // Cleared here; only the walkers called below set it.
  errSwap = 0;
  if (!data || length < 0) return false;
  Data d{static_cast<uint8_t*>(data), length, toNative};
  // Nothing to convert for these types. The lists are tested in order, so the first rule that
  // names a type wins.
  if (In(type, "****ALDNBKBKBKBPBKDPBKSPBLDABXPPCMN#DFOMDOCHFO4UHEQ7HTadIOthIPPCIX86LBKPLCKMLPMELPOMList"
               "LookM68KMAP4MEGAMEPLMNFGMOD4MPPCMUTtMX86MovROLGVOMPLPBNMPRPGPrToQATZSENMSGANSGGASHCWSOna"
               "SOprSOseSTR StlNUUIDVARTVLFGWEDDWFSHWNQ7WebfXTDEXXQ7atblbrklbrkpcompdbprdbwsfnamformhmpg"
               "moQ7pathsqacsqcssqonsqsstmpfumodvhoswebl"
               "wlbkwlto"))
    return true;
  // Only the first 32-bit unit.
  if (In(type, "AUreCPELCrShFEc3FEsuHTpoHTprMUTsNwPRPUBLQ7CoRTOLRWDBRtoLSEpoSOOKTMSWTRHEafgncmpscookcregcset"
               "dusreSSLfDLVfDSMfnumfsizkeAlkeMRkeTIpverrmaxshprsqipsslPtmpmwBMdwaswwcgiwconwcptwePRwgen"
               "wjscwlogwpaswpgcwpgowprswslawvarxchr")) {
    d.Long(0);
    return true;
  }
  // Every 16-bit unit from the start.
  if (In(type, "#GMO#GRP#MODCRCMDBPRDICSDTPTDTSWFGdfFOR#INQ7KEYSLAYcLIBAOMWPPOSWPRO#Q7TRSHDTTRI2VEQ7ZRNTenu "
               "explexrufbo_passprocrex1schdsqptstrux001xfon")) {
    d.WordsFrom(0);
    return true;
  }
  // Every 32-bit unit from the start.
  if (In(type, "DPrtQ7Q7TBa2TBarXCXCgracmem!offstim!")) {
    d.LongsFrom(0);
    return true;
  }
  static const struct {
    const char* code;
    int32_t number;
  } kDescribed[] = {{"BAQ7", 37},  {"ENQ7", 21},  {"FGS#", 125}, {"FGa#", 137}, {"FGb#", 134}, {"FGdl", 129},
                    {"FGlp", 128}, {"FGls", 126}, {"FGpp", 127}, {"FGps", 123}, {"FIQ7", 13},  {"LEQ7", 19},
                    {"MEN4", 35},  {"SCD#", 118}, {"STQ7", 43},  {"StyS", 116}, {"TAB#", 120}, {"TFQ7", 15},
                    {"WLQ7", 23}};
  for (const auto& described : kDescribed)
    if (CodeAt(described.code) == type) {
      d.Described(described.number, 0, length);
      return true;
    }
  if (type == MakeOsType("PRQ7")) {
    // Fewer than 10 bytes are left unconverted, still with true.
    if (length >= 10) d.Described(11, 0, length);
    return true;
  }
  if (type == MakeOsType("TPQ7")) {
    // Consecutive 44-byte records, walked toward native; a tail shorter than 44 stays.
    for (int64_t position = 0; position + 44 <= length; position += 44) d.Described(16, position, 44, true);
    return true;
  }
  if (In(type, "Q7HEBAHECCHEFIHEFOHEGRHEIHHEMEHE")) {
    // The walker's result and errSwap are not looked at here; the answer is true either way.
    SwapDoc(toNative, length, data);
    return true;
  }
  // The comma runs the walker and then answers true whatever it did.
  if (type == MakeOsType("FOQ7")) return SwapFormat(toNative, length, data), true;
  if (In(type, "CCQ7ccq7")) return SwapProcQ7(toNative, length, data), true;
  if (type == MakeOsType("SYNT")) return StructByteSwap(toNative, type, length, data), true;
  if (type == MakeOsType("PIC#")) return SwapPictList(toNative, length, data), true;
  if (In(type, "StlxStyl")) return SwapStyleSheets(toNative, length, data), true;
  if (type == MakeOsType("PSQ7")) {
    // The print settings record: its 64-byte header of 32-bit units (the embedded record and the data
    // blocks after it stay).
    if (length >= 66) d.Longs(0, 16);
    return true;
  }
  if (type == MakeOsType("PAQ7")) {
    // Converted only when a swapper is found for the type; true either way.
    if (ResSwapProc swapper = FindResourceSwapper(type)) swapper(toNative, type, length, data);
    return true;
  }
  if (type == MakeOsType("FON#")) return SwapFON(d), true;
  if (type == MakeOsType("NAM#")) return SwapNAM(d), true;
  if (type == MakeOsType("clut")) return SwapClut(d), true;
  if (In(type, "PICTMEPI")) {
    // Without a listed signature the first five 16-bit units are converted.
    if (!IsReadablePicture(d)) d.Words(0, 5);
    return true;
  }
  if (type == MakeOsType("plpr")) {
    d.Long(0);
    d.Words(4, 2);
    d.Longs(8, 2);
    return true;
  }
  if (type == MakeOsType("PIWZ")) {
    d.Longs(0, 2);
    d.Words(8, 4);
    return true;
  }
  if (type == MakeOsType("cdQ7")) {
    d.Longs(0, 2);
    d.Word(8);
    d.Long(10);
    return true;
  }
  // The prefix rules come after every exact code: "QTab" reaches the QT layout, 32-bit units at 0
  // to 15, one at 16, a 16-bit unit at 20 and four from 22.
  char first = First(type), second = Second(type);
  if (first == 'Q' && second == 'T') {
    d.Longs(0, 4);
    d.Long(16);
    d.Word(20);
    d.Longs(22, 4);
    return true;
  }
  // Only at exactly 8 bytes; a 9-byte 'x' type falls through to false.
  if ((first == 'x' || first == 'm') && length == 8) return d.Words(0, 4), true;
  if (first == 'l' && length == 14) return d.Words(0, 7), true;
  // Types starting "Fi" or "HE" need nothing and answer true.
  if ((first == 'F' && second == 'i') || (first == 'H' && second == 'E')) return true;
  if (first == 'f' && length == 48) return d.Described(33, 0, length), true;
  return false;
}

bool SwapResourceByType(bool toNative, uint32_t type, int32_t length, void* data) {
  if (!data || length < 0) return false;
  Data d{static_cast<uint8_t*>(data), length, toNative};
  if (type == MakeOsType("WLQ7")) {
    if (length >= 4) {
      d.Long(0);
      // After the first 32-bit unit come 6-byte entries, each with a 32-bit unit at its offset 2;
      // a remainder shorter than 6 stays. Length 20 gives two entries, units at 6 and 12.
      for (int64_t i = 0, n = (length - 4) / 6; i < n; ++i) d.Long(4 + 6 * i + 2);
    }
    return true;
  }
  if (In(type, "DBPRFOV5LIBA")) return d.LongsFrom(0), true;
  if (In(type, "PCTSRFUPSEFLSEGQSEHISEOM")) return d.Long(0), true;
  // Left unconverted here; since this comes before the older rules, conversions they have for some
  // of these (BAQ7, MEN4, STQ7) are never reached from this function.
  if (In(type, "4PCT4pctBAQ7CPELCRCMLEQ7ListMEN4PAQ7PIC#STQ7")) return true;
  if (In(type, "Q7HEBAHECCHEFIHEFLHEFOHEGRHEIHHEMEHE")) {
    // Three 32-bit units, then every 16-bit unit from 12.
    d.Longs(0, 3);
    d.WordsFrom(12);
    return true;
  }
  if (type == MakeOsType("PRQ7")) {
    // Description 146 here, where the older rules use 11.
    if (length >= 10) d.Described(146, 0, length);
    return true;
  }
  if (type == MakeOsType("#GRP")) {
    // Refused and left untouched: fewer than 8 bytes, or a length such as 10 that is not a
    // multiple of 4.
    if (length < 8 || length % 4 != 0) return false;
    d.Words(0, 2);
    d.LongsFrom(4);
    return true;
  }
  char first = First(type);
  if (first == 'l' && length == 8) return d.Words(0, 4), true;
  if (IsV11FormEditorPrefResource(type, length)) return d.Words(0, 4), true;
  // These answer true unconverted, so the older rules' conversions of 14-byte 'l' and 8-byte 'm'
  // types are not reached from here.
  if ((first == 'l' && length == 14) || (first == 'f' && length == 52) || (first == 'm' && length == 8)) return true;
  // Everything else goes to the older rules, which clear errSwap first.
  return SwapResource_60(toNative, type, length, data);
}

// The codes registered with the platform's flipper, in order, zero-terminated.
const uint32_t gl_AppResType[] = {
    MakeOsType("Micn"), MakeOsType("Byte"), MakeOsType("TEST"), MakeOsType("LANG"), MakeOsType("FOQ7"),
    MakeOsType("CCQ7"), MakeOsType("ICN*"), MakeOsType("CODE"), MakeOsType("CUST"), MakeOsType("INT4"),
    MakeOsType("TRIC"), MakeOsType("TRI2"), MakeOsType("TRI#"), MakeOsType("Q7TR"), MakeOsType("TR2#"),
    MakeOsType("UPdt"), MakeOsType("INQ7"), MakeOsType("COM#"), MakeOsType("4Rec"), MakeOsType("Cach"),
    MakeOsType("SYNT"), MakeOsType("4STK"), MakeOsType("COL#"), MakeOsType("FON#"), MakeOsType("THM#"),
    MakeOsType("ISO "), MakeOsType("w2mT"), MakeOsType("ExtW"), MakeOsType("WEDD"), MakeOsType("4BNX"),
    MakeOsType("BBOX"), MakeOsType("itl1"), MakeOsType("Q7TY"), MakeOsType("Q7Q7"), MakeOsType("nCom"),
    MakeOsType("RCTX"), MakeOsType("Swap"), MakeOsType("Look"), MakeOsType("xxxx"), 0x8B5896BF, MakeOsType("CALC"),
    MakeOsType("CLAC"), MakeOsType("Styl"), MakeOsType("STyl"), MakeOsType("Stl#"), MakeOsType("Q7K#"),
    MakeOsType("HEQ7"), MakeOsType("ENQ7"), MakeOsType("STIP"), MakeOsType("WNDX"), MakeOsType("StyS"),
    MakeOsType("TAB#"), MakeOsType("SCD#"), MakeOsType("FGps"), MakeOsType("FGls"), MakeOsType("FGpp"),
    MakeOsType("FGlp"), MakeOsType("FGdl"), MakeOsType("FGS#"), MakeOsType("FGb#"), MakeOsType("FGa#"),
    MakeOsType("FSt#"), MakeOsType("ccq7"), MakeOsType("vers"), MakeOsType("TFLT"), MakeOsType("SPC#"),
    MakeOsType("SP2#"), MakeOsType("Q7TE"), MakeOsType("Q7te"), MakeOsType("Q7EX"), MakeOsType("Q7PX"),
    MakeOsType("4BND"), MakeOsType("4BNX"), MakeOsType("CFLT"), MakeOsType("FLT2"), MakeOsType("FLTR"),
    MakeOsType("FLTX"), MakeOsType("Oblk"), MakeOsType("C_PR"), MakeOsType("C_Pm"), MakeOsType("C_mn"),
    MakeOsType("@FNT"), MakeOsType("APRM"), MakeOsType("EPRM"), MakeOsType("MMBR"), MakeOsType("MITM"),
    MakeOsType("xPRM"), MakeOsType("WNDD"), MakeOsType("PREF"), MakeOsType("EMap"), MakeOsType("#GRP"),
    MakeOsType("#MOD"), MakeOsType("#GMO"), MakeOsType("moQ7"), MakeOsType("Comm"), MakeOsType("cdQ7"),
    MakeOsType("NUM#"), MakeOsType("Tmpl"), MakeOsType("CHR#"), MakeOsType("MSTL"), MakeOsType("DPRF"),
    MakeOsType("dLST"), MakeOsType("xMAP"), MakeOsType("Eti4"), MakeOsType("mem!"), MakeOsType("offs"),
    MakeOsType("tim!"), MakeOsType("expl"), MakeOsType("Html"), MakeOsType("TBar"), MakeOsType("TXT#"),
    MakeOsType("W4CA"), MakeOsType("W4TA"), MakeOsType("uset"), MakeOsType("char"), MakeOsType("lowr"),
    MakeOsType("uppr"), MakeOsType("sort"), MakeOsType("diac"), MakeOsType("uprn"), MakeOsType("lwrn"),
    MakeOsType("upra"), MakeOsType("lwra"), MakeOsType("uwin"), MakeOsType("winu"), MakeOsType("umac"),
    MakeOsType("macu"), MakeOsType("xVER"), MakeOsType("TIPS"), MakeOsType("FPUT"), MakeOsType("FGET"),
    MakeOsType("FMAP"), MakeOsType("XPRF"), MakeOsType("BLFI"), MakeOsType("XCAT"), MakeOsType("XCOM"),
    MakeOsType("XKEY"), MakeOsType("DOCK"), MakeOsType("XDOK"), MakeOsType("XDVE"), MakeOsType("XBAR"),
    MakeOsType("XMBA"), MakeOsType("XMBU"), MakeOsType("XKLI"), MakeOsType("XTXT"), MakeOsType("XICO"),
    MakeOsType("XCCH"), MakeOsType("XBUT"), MakeOsType("XEDT"), MakeOsType("XDRP"), MakeOsType("XDRE"),
    MakeOsType("XEBT"), MakeOsType("XEST"), MakeOsType("XCHK"), MakeOsType("XRAD"), MakeOsType("XMBR"),
    MakeOsType("XMNU"), MakeOsType("4SAM"), MakeOsType("XIC#"), MakeOsType("XDLN"), MakeOsType("XDLC"),
    MakeOsType("XTH#"), MakeOsType("XTHM"), MakeOsType("XPRO"), MakeOsType("bprf"), MakeOsType("x001"),
    MakeOsType("Q7T5"), MakeOsType("PRLA"), MakeOsType("fnum"), MakeOsType("fsiz"), MakeOsType("TOOL"),
    MakeOsType("MBQ7"), MakeOsType("MMQ7"), MakeOsType("Q7SH"), MakeOsType("VEQ7"), MakeOsType("euro"),
    MakeOsType("PDM*"), MakeOsType("BROM"), MakeOsType("SCSS"), MakeOsType("Stlx"), MakeOsType("MeP#"),
    MakeOsType("MEN4"), MakeOsType("DOCH"), MakeOsType("XTDE"), MakeOsType("BLDA"), MakeOsType("MEGA"),
    MakeOsType("GRAM"), MakeOsType("LPME"), MakeOsType("MEPL"), MakeOsType("OMPL"), MakeOsType("LPOM"),
    MakeOsType("OMWP"), MakeOsType("PSQ7"), MakeOsType("WFSH"), MakeOsType("PRPG"), MakeOsType("ZRNT"),
    MakeOsType("DICS"), MakeOsType("SHDT"), MakeOsType("KEYS"), MakeOsType("Xsyn"), MakeOsType("XTV#"),
    MakeOsType("FOpt"), MakeOsType("XDOM"), MakeOsType("TPQ7"), MakeOsType("PFPG"), MakeOsType("EnCm"),
    MakeOsType("ope#"), MakeOsType("FSF#"), MakeOsType("TBa2"), MakeOsType("BKBK"), MakeOsType("BKDP"),
    MakeOsType("BKSP"), MakeOsType("fnam"), MakeOsType("RTX4"), MakeOsType("BKBP"), MakeOsType("SmK#"),
    MakeOsType("MASK"), MakeOsType("Q7ID"), MakeOsType("Q7SG"), MakeOsType("SEFL"), MakeOsType("StlN"),
    MakeOsType("DPrt"), MakeOsType("MEP#"), MakeOsType("fDSM"), MakeOsType("fDLV"), MakeOsType("vhos"),
    MakeOsType("DFOM"), MakeOsType("4PCT"), MakeOsType("4pct"), MakeOsType("SEHI"), MakeOsType("SEGQ"),
    MakeOsType("SEOM"), MakeOsType("RFUP"), MakeOsType("DBSt"), 0};
