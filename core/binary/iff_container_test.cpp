// Tests of the chunk container: the memory file, reading hand-made containers of either byte order
// through both interfaces, refusing malformed ones, exact bytes of what the writers produce, misuse of
// the writers, and the string items.
#include "core/binary/iff_container.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/text/legacy_handles.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kelp::VString;

// ------------------------------------------------------------------------------------------------
// Fixture builders: containers laid out by hand, in either byte order.

int32_t ID(const char* s) { return IffChunkID(s[0], s[1], s[2], s[3]); }

std::string IDText(int32_t id) {
  if (id <= 0) return std::to_string(id);
  return {char(uint32_t(id) >> 24), char(uint32_t(id) >> 16), char(uint32_t(id) >> 8), char(id)};
}

// Writes v as four bytes, most significant first when big and least significant first otherwise.
// For example, 0x01020304 becomes 01 02 03 04 big-endian and 04 03 02 01 little-endian.
void Put32(Bytes& b, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (big ? 24 - 8 * i : 8 * i)));
}
// Same as Put32 for a 16-bit value: 0xFFFE gives FF FE big-endian and FE FF little-endian.
void Put16(Bytes& b, uint16_t v, bool big) {
  b.push_back(uint8_t(big ? v >> 8 : v));
  b.push_back(uint8_t(big ? v : v >> 8));
}

// Copies the characters with no terminator, so "abcde" yields exactly five bytes of chunk data.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A header with the given length (the real one by default), the data and the pad.
Bytes Chunk(const char* id, const Bytes& data, bool big, int64_t length = -1) {
  // The layout is an 8-byte header (identifier, then length) followed by the data and, for an odd
  // count, one zero pad byte that the length leaves out.
  Bytes b;
  Put32(b, uint32_t(ID(id)), big);
  // A non-negative length overrides the real size so a header can lie. The cast keeps the low 32
  // bits, so 0xFFFFFFF0 comes back as a negative int32 when read.
  Put32(b, uint32_t(length < 0 ? int64_t(data.size()) : length), big);
  b.insert(b.end(), data.begin(), data.end());
  // "abc" gives a header saying 3 but 12 bytes in all; the pad keeps the next header on an even
  // offset.
  if (data.size() & 1) b.push_back(0);
  return b;
}

// The group's data is its 4-byte type followed by the already padded children, so the group length
// counts the type. For example, an empty group has length 4.
Bytes Group(const char* group, const char* type, const std::vector<Bytes>& children, bool big) {
  Bytes data;
  Put32(data, uint32_t(ID(type)), big);
  for (const Bytes& c : children) data.insert(data.end(), c.begin(), c.end());
  return Chunk(group, data, big);
}

// Each value takes four bytes in the chosen order; the result is used as chunk data, as in the
// LONG chunk of Sample.
Bytes Longs(std::initializer_list<int32_t> values, bool big) {
  Bytes b;
  for (int32_t v : values) Put32(b, uint32_t(v), big);
  return b;
}
// Each value takes two bytes in the chosen order; negative values go through their uint16_t bit
// pattern, so -2 is FF FE big-endian.
Bytes Words(std::initializer_list<int16_t> values, bool big) {
  Bytes b;
  for (int16_t v : values) Put16(b, uint16_t(v), big);
  return b;
}

// Two lowercase hex digits per byte; buf holds the two digits and the terminator snprintf writes.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

// ------------------------------------------------------------------------------------------------
// Readers that descend into every group and describe what they meet, one per interface. Chunks are
// read by kind: LONG as longs, WORD as words, PART only its first byte, SKIP not at all, STOP ends
// the read with kIffDone; any other as bytes.

// Reads the current chunk (of size bytes) through the three readers and appends its description.
template <class ReadBytes, class ReadWords, class ReadLongs>
int32_t DescribeChunk(int32_t id, int32_t size, std::string& log, ReadBytes readBytes, ReadWords readWords,
                      ReadLongs readLongs) {
  // Logs "ID[" then the contents, then "]". It returns the reader's result, kIffDone for STOP, or
  // 0 for SKIP without reading, and the callers stop at any nonzero value.
  log += IDText(id) + "[";
  int32_t r = 0;
  if (id == ID("LONG")) {
    // The count is in bytes and is rounded down to whole longs, so a 12-byte LONG chunk is read as
    // three values.
    std::vector<int32_t> v(size_t(size) / 4);
    r = readLongs(v.data(), int32_t(v.size() * 4));
    for (int32_t x : v) log += std::to_string(x) + ",";
  } else if (id == ID("WORD")) {
    // WORD is handled like LONG with 2-byte units; the sample's 4-byte WORD logs "1,-2,".
    std::vector<int16_t> v(size_t(size) / 2);
    r = readWords(v.data(), int32_t(v.size() * 2));
    for (int16_t x : v) log += std::to_string(x) + ",";
  } else if (id == ID("PART")) {
    // Only one byte is taken; the rest of the chunk is left for the next header call to pass over,
    // so the sample's "xyz" logs just 78.
    uint8_t b = 0;
    r = readBytes(&b, 1);
    log += Hex(&b, 1);
  } else if (id == ID("STOP")) {
    r = kIffDone;
  } else if (id != ID("SKIP")) {
    // The spare byte keeps the buffer non-empty when size is 0, as for the sample's TAIL chunk.
    Bytes b(size_t(size) + 1);
    r = readBytes(b.data(), size);
    log += Hex(b.data(), size_t(size));
  }
  log += "]";
  return r;
}

// The reader hands this frame back as ctx->frame and the handlers cast it back, so the frame given
// to ReadIFF must be a Recorder.
struct Recorder : _ClientFrame {
  std::string log;
};

int32_t RecordGroup(_GroupContext* ctx);
int32_t RecordList(_GroupContext* ctx);

// FORM and PROP go to RecordGroup, which reads chunks itself. LIST and CAT go to RecordList, whose
// ReadIList calls back into these handlers for each nested group.
Recorder NewRecorder() {
  Recorder rec;
  rec.getList = RecordList;
  rec.getProp = RecordGroup;
  rec.getForm = RecordGroup;
  rec.getCat = RecordList;
  return rec;
}

// Walks one FORM or PROP by hand. It opens a child context, then calls GetF1ChunkHdr until it
// returns a negative value. A positive value is a chunk identifier whose data is described.
int32_t RecordGroup(_GroupContext* ctx) {
  auto* rec = static_cast<Recorder*>(ctx->frame);
  rec->log += IDText(ctx->ckID) + " " + IDText(ctx->subtype) + "{";
  _GroupContext group;
  int32_t r = OpenRGroup(ctx, &group);
  if (r != 0) return r;
  // 0 follows a nested group that its handler read; the next header comes after it.
  while ((r = GetF1ChunkHdr(&group)) >= 0) {
    if (r == 0) continue;
    r = DescribeChunk(
        r, group.ckSize, rec->log, [&](void* b, int32_t n) { return IFFReadBytes(&group, b, n); },
        [&](void* b, int32_t n) { return IFFReadWords(&group, b, n); },
        [&](void* b, int32_t n) { return IFFReadLongs(&group, b, n); });
    // A handler result such as kIffDone returns before this group's closing brace. This is why the
    // STOP test expects "LIST ITEM{FORM ITEM{STOP[]}" with only the LIST's brace.
    if (r != 0) return r;
  }
  rec->log += "}";
  // The end mark is the only normal finish; any other negative result, such as kIffBadIff, is
  // returned without closing the child context.
  if (r != kIffEndMark) return r;
  return CloseRGroup(&group);
}

// The list's children are read by ReadIList. The closing brace is logged whatever it returns, even
// when a nested handler stopped the read.
int32_t RecordList(_GroupContext* ctx) {
  auto* rec = static_cast<Recorder*>(ctx->frame);
  rec->log += IDText(ctx->ckID) + " " + IDText(ctx->subtype) + "{";
  int32_t r = ReadIList(ctx, ctx->frame);
  rec->log += "}";
  return r;
}

// Reads bytes as a container in a handle, through the procedural interface.
std::string ReadProcedural(const Bytes& bytes, int32_t* result) {
  // The handle is sized exactly to the input. The copy is skipped when there is nothing to copy.
  char** h = nouvhandle(int64_t(bytes.size()));
  if (!bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
  // The file starts at offset 0 of the handle; the memory-file test shows that a larger offset
  // keeps the bytes before it.
  IOFile* file = MemoryOpen(h, 0);
  Recorder rec = NewRecorder();
  *result = ReadIFF(file, &rec);
  FClose(file);
  EXPECT_EQ(gethsize(h), int64_t(bytes.size()));  // reading never resizes
  effhandle(h);
  return rec.log;
}

// Mirrors Recorder through the class interface. Overridden virtual handlers replace the frame's
// function pointers, and the calls take no context because the class tracks the current one in
// fCurrent.
class RecordingReader : public CIFF_File {
 public:
  using CIFF_File::CIFF_File;
  std::string log;

  int32_t GetForm(_GroupContext* ctx) override { return ReadGroup(ctx); }
  int32_t GetProp(_GroupContext* ctx) override { return ReadGroup(ctx); }
  int32_t GetList(_GroupContext* ctx) override { return ReadList(ctx); }
  int32_t GetCat(_GroupContext* ctx) override { return ReadList(ctx); }

 private:
  // Checks, besides logging, that fCurrent is ctx on entry, is the new group after a successful
  // open, and returns to ctx after the close.
  int32_t ReadGroup(_GroupContext* ctx) {
    EXPECT_EQ(fCurrent, ctx);
    log += IDText(ctx->ckID) + " " + IDText(ctx->subtype) + "{";
    _GroupContext group;
    int32_t r = OpenRGroup(&group);
    if (r != 0) {
      EXPECT_EQ(fCurrent, ctx);  // a failed open leaves the parent current
      return r;
    }
    EXPECT_EQ(fCurrent, &group);
    // The loop is the same as RecordGroup's: 0 means a nested group already read, a positive value
    // is a chunk to describe, and a negative value ends the walk.
    while ((r = GetF1ChunkHdr()) >= 0) {
      if (r == 0) continue;
      r = DescribeChunk(
          r, group.ckSize, log, [&](void* b, int32_t n) { return IFFReadBytes(b, n); },
          [&](void* b, int32_t n) { return IFFReadWords(b, n); },
          [&](void* b, int32_t n) { return IFFReadLongs(b, n); });
      if (r != 0) return r;
    }
    log += "}";
    if (r != kIffEndMark) return r;
    r = CloseRGroup();
    EXPECT_EQ(fCurrent, ctx);
    return r;
  }
  // Like RecordList, but ReadIList works on the class's current context, so no argument is passed.
  int32_t ReadList(_GroupContext* ctx) {
    log += IDText(ctx->ckID) + " " + IDText(ctx->subtype) + "{";
    int32_t r = ReadIList();
    log += "}";
    return r;
  }
};

// Reads bytes placed after a 3-byte prefix of a stream, through the class.
std::string ReadWithClass(const Bytes& bytes, int32_t* result) {
  // The three leading bytes and SetStartingOffset(3) check that the reader takes every position
  // from the starting offset rather than from the start of the stream.
  Bytes withPrefix = {0xEE, 0xEE, 0xEE};
  withPrefix.insert(withPrefix.end(), bytes.begin(), bytes.end());
  kelp::VMemoryStream stream(withPrefix.data(), withPrefix.size());
  stream.OpenReading();
  RecordingReader reader(&stream);
  reader.SetStartingOffset(3);
  *result = reader.ReadIFF();
  stream.CloseReading();
  return reader.log;
}

// A document using every kind of group and chunk.
Bytes Sample(bool big) {
  // Exercises each DescribeChunk branch, odd data sizes that need a pad (5, 3, 1, 1), zero-length
  // data (an empty FORM and TAIL), a PROP ahead of FORMs in a LIST, and a CAT holding a FORM.
  return Group(
      "FORM", "TEST",
      {Chunk("NAME", Text("abcde"), big), Chunk("LONG", Longs({1, 0x01020304, -5}, big), big),
       Chunk("WORD", Words({1, -2}, big), big), Chunk("PART", Text("xyz"), big), Chunk("SKIP", Text("s"), big),
       Group("LIST", "ITEM",
             {Group("PROP", "ITEM", {Chunk("DFLT", Text("d"), big)}, big),
              Group("FORM", "ITEM", {Chunk("TEXT", Text("hi"), big)}, big), Group("FORM", "ITEM", {}, big)},
             big),
       Group("CAT ", "PICS", {Group("FORM", "PICT", {Chunk("DATA", Text("z"), big)}, big)}, big),
       Chunk("TAIL", {}, big)},
      big);
}

// The logged values trace back to Sample: 0x01020304 logs as 16909060, PART logs only its first
// byte 'x' as 78, and "CAT " shows two spaces because its identifier ends in a space before the
// separator.
const char* const kSampleLog =
    "FORM TEST{NAME[6162636465]LONG[1,16909060,-5,]WORD[1,-2,]PART[78]SKIP[]"
    "LIST ITEM{PROP ITEM{DFLT[64]}FORM ITEM{TEXT[6869]}FORM ITEM{}}"
    "CAT  PICS{FORM PICT{DATA[7a]}}TAIL[]}";

// ------------------------------------------------------------------------------------------------
// Memory file

TEST(IffMemoryFile, GrowsSeeksReadsAndShrinksOnClose) {
  // The handle holds 10 bytes filled with 'p'. Opening at offset 11 lies past its end and gives
  // null. Offset 4 leaves a 6-byte file whose size and capacity are both 6.
  char** h = nouvhandle(10, 'p');
  EXPECT_EQ(MemoryOpen(h, 11), nullptr);
  IOFile* f = MemoryOpen(h, 4);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, 6);
  EXPECT_EQ(f->capacity, 6);

  // Eight bytes at position 0 exceed the capacity of 6. The handle grows to offset 4 plus 8 needed
  // plus 4000, that is 4016, and the capacity becomes 4008.
  ASSERT_EQ(FWrite(f, "12345678", 8), 0);
  EXPECT_EQ(gethsize(h), 4 + 8 + 4000);  // the need plus 4000
  EXPECT_EQ(f->capacity, 8 + 4000);
  EXPECT_EQ(f->size, 8);
  ASSERT_EQ(FWrite(f, "9", 1), 0);
  EXPECT_EQ(gethsize(h), 4 + 8 + 4000);  // within capacity: no resize

  // Seeking 0 from the end lands on 9. Going 1 past the end gives the EOF error and keeps position
  // 9. Going 20 back from 9 gives the position error, and the position is left at 0.
  EXPECT_EQ(FSeek(f, 0, kMemFileFromEnd), 0);
  EXPECT_EQ(f->position, 9);
  EXPECT_EQ(FSeek(f, 1, kMemFileFromMark), kMemFileEOFErr);
  EXPECT_EQ(f->position, 9);
  EXPECT_EQ(FSeek(f, -20, kMemFileFromMark), kMemFilePositionErr);
  EXPECT_EQ(f->position, 0);
  EXPECT_EQ(FSeek(f, 2, kMemFileFromStart), 0);
  EXPECT_EQ(FSeek(f, 5, 7), 0);  // an unknown mode leaves the position
  EXPECT_EQ(f->position, 2);

  char buf[100] = {};
  // Reading from position 2 returns the 7 bytes up to the logical end. buf was zeroed, so the
  // result compares as a C string.
  EXPECT_EQ(FRead(f, buf, 100), 7);  // never past the logical end
  EXPECT_STREQ(buf, "3456789");
  EXPECT_EQ(FRead(f, buf, 1), 0);

  // Closing shrinks the handle to the offset plus the logical size, 4 + 9 = 13, and keeps the four
  // 'p' bytes ahead of the offset.
  FClose(f);
  ASSERT_EQ(gethsize(h), 13);
  EXPECT_EQ(std::string(*h, 13), "pppp123456789");
  effhandle(h);
}

// ------------------------------------------------------------------------------------------------
// Reading

TEST(IffReading, BothInterfacesReadEitherByteOrder) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    Bytes sample = Sample(big);
    // The top-level identifier tells the order: M,R,O,F on this machine, F,O,R,M from the others.
    EXPECT_EQ(sample[0], big ? 'F' : 'M');
    // Seeding a nonzero result proves that the read stored 0 rather than leaving the value
    // untouched.
    int32_t result = 1;
    EXPECT_EQ(ReadProcedural(sample, &result), kSampleLog);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadWithClass(sample, &result), kSampleLog);
    EXPECT_EQ(result, 0);
  }
}

TEST(IffReading, HandlerDoneStopsTheWholeRead) {
  // The STOP chunk in the first FORM makes its handler return kIffDone. ReadIList and ReadIFF pass
  // it up, so the second FORM is never logged.
  Bytes b = Group("LIST", "ITEM",
                  {Group("FORM", "ITEM", {Chunk("STOP", {}, false)}, false),
                   Group("FORM", "ITEM", {Chunk("NAME", Text("n"), false)}, false)},
                  false);
  int32_t result = 0;
  EXPECT_EQ(ReadProcedural(b, &result), "LIST ITEM{FORM ITEM{STOP[]}");
  EXPECT_EQ(result, kIffDone);
  EXPECT_EQ(ReadWithClass(b, &result), "LIST ITEM{FORM ITEM{STOP[]}");
  EXPECT_EQ(result, kIffDone);
}

TEST(IffReading, ChunkReadsStayInTheChunk) {
  Bytes b = Group("FORM", "TEST", {Chunk("ODD ", Text("abc"), false), Chunk("NEXT", Text("z"), false)}, false);
  // The file is walked step by step with the procedural calls to check positions and counters that
  // the recorders do not see.
  char** h = nouvhandle(int64_t(b.size()));
  std::memcpy(*h, b.data(), b.size());
  IOFile* file = MemoryOpen(h, 0);
  _GroupContext top, form;
  ASSERT_EQ(OpenRIFF(file, &top, nullptr), 0);
  // GetChunkHdr on the top context reads the group type too: subtype is TEST, and bytesDone
  // already counts its 4 bytes.
  ASSERT_EQ(GetChunkHdr(&top), kIffFORM);
  EXPECT_EQ(top.subtype, ID("TEST"));
  EXPECT_EQ(top.bytesDone, 4);
  ASSERT_EQ(OpenRGroup(&top, &form), 0);
  ASSERT_EQ(GetChunkHdr(&form), ID("ODD "));

  char buf[8] = {};
  // Asking for 4 bytes of a 3-byte chunk fails as a whole and consumes nothing. A negative count
  // is a client error, and a count of 0 succeeds.
  EXPECT_EQ(IFFReadBytes(&form, buf, 4), kIffShortChunk);
  EXPECT_EQ(form.bytesDone, 0);  // nothing was read
  EXPECT_EQ(IFFReadBytes(&form, buf, -1), kIffClientError);
  EXPECT_EQ(IFFReadBytes(&form, buf, 0), 0);
  EXPECT_EQ(IFFReadBytes(&form, buf, 2), 0);
  EXPECT_EQ(std::string(buf), "ab");
  // Skipping 100 bytes would leave the group's bounds, so it is refused.
  EXPECT_EQ(SkipFwd(&form, 100), kIffBadIff);  // not past the group
  // The rest of the chunk and its pad are skipped.
  ASSERT_EQ(GetChunkHdr(&form), ID("NEXT"));
  EXPECT_EQ(IFFReadBytes(&form, buf, 1), 0);
  EXPECT_EQ(buf[0], 'z');
  // After the last chunk the end mark is returned again on each further call.
  EXPECT_EQ(GetChunkHdr(&form), kIffEndMark);
  EXPECT_EQ(GetChunkHdr(&form), kIffEndMark);
  EXPECT_EQ(CloseRGroup(&form), 0);
  // Closing the FORM moves the top context to the end of the file and counts every byte of its
  // chunk as done.
  EXPECT_EQ(top.position, int32_t(b.size()));
  EXPECT_EQ(top.bytesDone, top.ckSize);
  FClose(file);
  effhandle(h);
}

TEST(IffReading, EmptyGroupsEndAtOnce) {
  // An empty group holds only its type, so the first header call already returns the end mark,
  // whichever interface and byte order are used.
  int32_t result = 1;
  EXPECT_EQ(ReadProcedural(Group("LIST", "ITEM", {}, false), &result), "LIST ITEM{}");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ReadWithClass(Group("FORM", "TEST", {}, true), &result), "FORM TEST{}");
  EXPECT_EQ(result, 0);
}

// Nests depth LIST groups, the innermost holding a FORM.
Bytes Nested(int depth) {
  Bytes b = Group("FORM", "LEAF", {}, false);
  // Each pass wraps the previous bytes in one more LIST, so depth passes give depth LISTs around
  // the innermost FORM.
  for (int i = 0; i < depth; ++i) b = Group("LIST", "DEEP", {b}, false);
  return b;
}

TEST(IffReading, MalformedContainersAreRefused) {
  const bool le = false;
  // DATA claims 9 bytes but holds 4, so its claimed end lies past the end of the FORM.
  Bytes lengthPastGroup = Group("FORM", "TEST", {Chunk("DATA", Text("abcd"), le, 9)}, le);
  // The inner FORM's 5 bytes give a group of odd length; the pad after them is not counted in its
  // length.
  Bytes oddGroup = Group("FORM", "TEST", {Chunk("FORM", Text("TESTx"), le)}, le);
  // The top-level header claims 10 bytes, but only the 4-byte type follows.
  Bytes topPastFile = Chunk("FORM", Text("TEST"), le, 6 + 4);
  // 0xFFFFFFF0 reads back as a negative int32 length.
  Bytes negativeLength = Group("FORM", "TEST", {Chunk("DATA", {}, le, 0xFFFFFFF0u)}, le);
  // All four identifier bytes are zero, so the identifier is 0.
  Bytes zeroID = Group("FORM", "TEST", {Chunk("\0\0\0\0", {}, le)}, le);
  // Four loose bytes after DATA are too few for another 8-byte header.
  Bytes trailing = Group("FORM", "TEST", {Chunk("DATA", {}, le), Text("abcd")}, le);
  // The inner FORM holds 2 bytes, less than the 4-byte type a group needs, which gives a
  // short-chunk result rather than kIffBadIff.
  Bytes shortGroup = Group("FORM", "TEST", {Chunk("FORM", Text("TE"), le)}, le);
  // Two complete FORMs back to back; the reader stops after the first and reports success.
  Bytes second = Group("FORM", "TEST", {}, le);
  Bytes twoTop = second;
  twoTop.insert(twoTop.end(), second.begin(), second.end());

  struct Case {
    const char* name;
    Bytes bytes;
    int32_t result;
  } cases[] = {
      {"shorter than a header", Text("FORM"), kIffNotIff},
      {"top-level chunk not a group", Chunk("DATA", Text("abcd"), le), kIffNotIff},
      {"top-level PROP", Group("PROP", "TEST", {}, le), kIffNotIff},
      {"top-level length past the file", topPastFile, kIffBadIff},
      {"chunk length past its group", lengthPastGroup, kIffBadIff},
      {"negative length", negativeLength, kIffBadIff},
      {"zero identifier", zeroID, kIffBadIff},
      {"group of odd length", oddGroup, kIffBadIff},
      {"group shorter than its type", shortGroup, kIffShortChunk},
      {"fewer than 8 bytes left in a group", trailing, kIffBadIff},
      {"PROP after a FORM in a LIST",
       Group("LIST", "ITEM", {Group("FORM", "ITEM", {}, le), Group("PROP", "ITEM", {}, le)}, le), kIffBadIff},
      {"PROP in a CAT", Group("CAT ", "ITEM", {Group("PROP", "ITEM", {}, le)}, le), kIffBadIff},
      {"PROP in a FORM", Group("FORM", "ITEM", {Group("PROP", "ITEM", {}, le)}, le), kIffBadIff},
      {"plain chunk in a LIST", Group("LIST", "ITEM", {Chunk("DATA", {}, le)}, le), kIffBadIff},
      {"plain chunk in a CAT", Group("CAT ", "ITEM", {Chunk("DATA", {}, le)}, le), kIffBadIff},
      {"nesting deeper than the limit", Nested(kIffMaxDepth + 10), kIffBadIff},
      {"nesting within the limit", Nested(kIffMaxDepth - 2), 0},
      {"second top-level chunk is not read", twoTop, 0},
  };
  // Each case goes through both interfaces, and result is reseeded to 1 so that success must be
  // stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t result = 1;
    ReadProcedural(c.bytes, &result);
    EXPECT_EQ(result, c.result);
    ReadWithClass(c.bytes, &result);
    EXPECT_EQ(result, c.result);
  }
}

TEST(IffReading, TruncatedAndLyingContainersStayInBounds) {
  // Cut anywhere, the sample fails. With the top-level length made to fit the cut, the reader descends
  // and meets the nested lengths that now lie: it may succeed only where the cut falls between chunks,
  // and never reads outside the bytes (the sanitizer watches).
  Bytes sample = Sample(true);
  // Every proper prefix of the big-endian sample, from empty to one byte short, must fail through
  // both interfaces.
  for (size_t n = 0; n < sample.size(); ++n) {
    Bytes cut(sample.begin(), sample.begin() + long(n));
    int32_t result = 0;
    ReadProcedural(cut, &result);
    EXPECT_LT(result, 0) << n;
    ReadWithClass(cut, &result);
    EXPECT_LT(result, 0) << n;
    // Below 12 bytes there is no room for a header plus a group type, so no repair is tried.
    if (n < 12) continue;
    uint32_t length = uint32_t(n - 8);
    // The top-level length is rewritten big-endian at bytes 4 to 7, matching Sample(true), to n -
    // 8, the data that remains after the header.
    for (int i = 0; i < 4; ++i) cut[4 + i] = uint8_t(length >> (24 - 8 * i));
    ReadProcedural(cut, &result);
    EXPECT_LE(result, 0) << n;
    ReadWithClass(cut, &result);
    EXPECT_LE(result, 0) << n;
  }
}

TEST(IffFileClass, BaseHandlersAndStreamErrors) {
  // With no handlers overridden, the base class reads a LIST holding a FORM and a FORM holding a
  // chunk, and reports success for both.
  for (const Bytes& b : {Group("LIST", "ITEM", {Group("FORM", "ITEM", {}, false)}, false),
                         Group("FORM", "TEST", {Chunk("DATA", Text("x"), false)}, false)}) {
    kelp::VMemoryStream stream(b.data(), b.size());
    stream.OpenReading();
    CIFF_File file(&stream);
    EXPECT_EQ(file.ReadIFF(), 0);
  }
  // An empty stream gives a stream error both from ReadIFF and from OpenRIFF. With no context
  // open, GetChunkHdr is a client error.
  kelp::VMemoryStream empty;
  empty.OpenReading();
  CIFF_File file(&empty);
  EXPECT_EQ(file.ReadIFF(), kIffStreamError);
  _GroupContext ctx;
  file.SetStartingOffset(0);
  EXPECT_EQ(file.OpenRIFF(&ctx), kIffStreamError);
  EXPECT_EQ(file.GetChunkHdr(), kIffClientError);  // nothing open
}

// ------------------------------------------------------------------------------------------------
// Writing

// The bytes every writer below must produce.
Bytes ExpectedWritten() {
  // Little-endian throughout. NAME needs a pad, PEND is written with a pending length and patched
  // later, and a LIST holds one FORM.
  return Group("FORM", "TEST",
               {Chunk("NAME", Text("abcde"), false), Chunk("PEND", Text("12345"), false),
                Group("LIST", "ITEM", {Group("FORM", "ITEM", {Chunk("TEXT", Text("x"), false)}, false)}, false)},
               false);
}

TEST(IffWriting, ProceduralWriterBackPatchesAndPads) {
  char** h = nouvhandle(0);
  IOFile* f = MemoryOpen(h, 0);
  _GroupContext file, form, list, item;
  // kIffSizePending stands where the misuse cases pass a numeric container limit of 28.
  ASSERT_EQ(OpenWIFF(f, &file, kIffSizePending), 0);
  ASSERT_EQ(StartWGroup(&file, kIffFORM, kIffSizePending, ID("TEST"), &form), 0);
  ASSERT_EQ(PutCk(&form, ID("NAME"), 5, "abcde"), 0);
  // PEND is opened with a pending length and filled in two writes. PutCkEnd then stores the length
  // 5, pads, and clears ckID to 0, meaning no chunk is open.
  ASSERT_EQ(PutCkHdr(&form, ID("PEND"), kIffSizePending), 0);
  ASSERT_EQ(IFFWriteBytes(&form, "123", 3), 0);
  ASSERT_EQ(IFFWriteBytes(&form, "45", 2), 0);
  ASSERT_EQ(PutCkEnd(&form), 0);
  EXPECT_EQ(form.ckID, 0);
  ASSERT_EQ(StartWGroup(&form, kIffLIST, kIffSizePending, ID("ITEM"), &list), 0);
  // A known group length counts the pads inside.
  ASSERT_EQ(StartWGroup(&list, kIffFORM, 4 + 8 + 1 + 1, ID("ITEM"), &item), 0);
  EXPECT_EQ(item.bound, list.position + 10);
  ASSERT_EQ(PutCk(&item, ID("TEXT"), 1, "x"), 0);
  ASSERT_EQ(EndWGroup(&item), 0);
  ASSERT_EQ(EndWGroup(&list), 0);
  // Ending the FORM last patches its pending length once every child is in place; the handle then
  // holds exactly the expected bytes.
  ASSERT_EQ(EndWGroup(&form), 0);
  FClose(f);
  EXPECT_EQ(Bytes(*h, *h + gethsize(h)), ExpectedWritten());
  effhandle(h);
}

TEST(IffWriting, ClassWriterMatchesAndTruncatesTheStream) {
  // The stream starts with 200 old bytes. The container is written from offset 3 over them, and
  // closing the file context must cut off whatever old bytes remain after it.
  Bytes old(200, 0xEE);
  kelp::VMemoryStream stream(old.data(), old.size());
  stream.OpenWriting();
  CIFF_File w(&stream);
  w.SetStartingOffset(3);
  _GroupContext file, form, list, item;
  ASSERT_EQ(w.OpenWIFF(&file, kIffSizePending), 0);
  ASSERT_EQ(w.StartWGroup(kIffFORM, kIffSizePending, ID("TEST"), &form), 0);
  ASSERT_EQ(w.PutCk(ID("NAME"), 5, "abcde"), 0);
  ASSERT_EQ(w.PutCkHdr(ID("PEND"), kIffSizePending), 0);
  ASSERT_EQ(w.IFFWriteBytes("12345", 5), 0);
  ASSERT_EQ(w.PutCkEnd(), 0);
  ASSERT_EQ(w.StartWGroup(kIffLIST, kIffSizePending, ID("ITEM"), &list), 0);
  // 14 counts the type, TEXT's 8-byte header, its 1 data byte and its pad.
  ASSERT_EQ(w.StartWGroup(kIffFORM, 14, ID("ITEM"), &item), 0);
  ASSERT_EQ(w.PutCk(ID("TEXT"), 1, "x"), 0);
  ASSERT_EQ(w.EndWGroup(), 0);
  ASSERT_EQ(w.EndWGroup(), 0);
  ASSERT_EQ(w.EndWGroup(), 0);
  ASSERT_EQ(w.CloseWGroup(), 0);  // the file context: the old bytes after the container go
  stream.CloseWriting();
  Bytes expected = {0xEE, 0xEE, 0xEE};
  Bytes written = ExpectedWritten();
  expected.insert(expected.end(), written.begin(), written.end());
  // Expected: the three untouched prefix bytes, then the same container as the procedural writer,
  // with the rest of the old data gone.
  EXPECT_EQ(Bytes(stream.GetDataPtr(), stream.GetDataPtr() + stream.GetDataSize()), expected);
}

// A procedural writer over a fresh handle, with its FORM open.
struct Writer {
  // Members start in declaration order, so the handle exists before MemoryOpen uses it. The
  // destructor closes the file before freeing the handle.
  char** handle = nouvhandle(0);
  IOFile* file = MemoryOpen(handle, 0);
  _GroupContext top, form;
  // Opens the file context with an optional container limit and a FORM of type TEST with an
  // optional known length; formLength lets a test bound what fits in the FORM.
  explicit Writer(int32_t limit = kIffSizePending, int32_t formLength = kIffSizePending) {
    EXPECT_EQ(OpenWIFF(file, &top, limit), 0);
    EXPECT_EQ(StartWGroup(&top, kIffFORM, formLength, ID("TEST"), &form), 0);
  }
  ~Writer() {
    FClose(file);
    effhandle(handle);
  }
};

TEST(IffWriting, MisuseAndLimitsAreRefused) {
  struct Case {
    const char* name;
    std::function<int32_t(Writer&)> run;
  } cases[] = {
      {"second top-level chunk",
       [](Writer& w) {
         // Ending the FORM returns to the top context, which already held one group, so a second
         // top-level header is refused.
         EndWGroup(&w.form);
         return PutCkHdr(&w.top, kIffFORM, 4);
       }},
      {"top-level chunk not a group",
       [](Writer&) {
         // This case uses its own handle because the shared Writer already opened a FORM in its
         // top context.
         char** h = nouvhandle(0);
         IOFile* f = MemoryOpen(h, 0);
         _GroupContext top;
         OpenWIFF(f, &top, kIffSizePending);
         int32_t r = PutCkHdr(&top, ID("DATA"), 0);
         FClose(f);
         effhandle(h);
         return r;
       }},
      {"zero identifier", [](Writer& w) { return PutCkHdr(&w.form, 0, 4); }},
      {"negative length", [](Writer& w) { return PutCkHdr(&w.form, ID("DATA"), -4); }},
      {"chunk already open",
       [](Writer& w) {
         // The first header leaves DATA open, so any new header before PutCkEnd is refused.
         PutCkHdr(&w.form, ID("DATA"), 4);
         return PutCkHdr(&w.form, ID("MORE"), 4);
       }},
      {"data without a chunk", [](Writer& w) { return IFFWriteBytes(&w.form, "x", 1); }},
      {"data past the declared length",
       [](Writer& w) {
         // DATA declared 2 bytes, so writing 3 is refused.
         PutCkHdr(&w.form, ID("DATA"), 2);
         return IFFWriteBytes(&w.form, "xyz", 3);
       }},
      {"negative count",
       [](Writer& w) {
         PutCkHdr(&w.form, ID("DATA"), 2);
         return IFFWriteBytes(&w.form, "xy", -1);
       }},
      {"end with fewer bytes than declared",
       [](Writer& w) {
         // One of two declared bytes is written, so ending early is refused.
         PutCkHdr(&w.form, ID("DATA"), 2);
         IFFWriteBytes(&w.form, "x", 1);
         int32_t r = PutCkEnd(&w.form);
         // The chunk stayed open and can still be completed.
         EXPECT_EQ(IFFWriteBytes(&w.form, "y", 1), 0);
         EXPECT_EQ(PutCkEnd(&w.form), 0);
         return r;
       }},
      {"end with nothing open", [](Writer& w) { return PutCkEnd(&w.form); }},
      {"whole chunk of pending length", [](Writer& w) { return PutCk(&w.form, ID("DATA"), kIffSizePending, ""); }},
      {"over the container limit", [](Writer& w) { return PutCk(&w.form, ID("DATA"), 10, "0123456789"); }},
      {"odd container limit",
       [](Writer& w) {
         // A second file context on the same file with an odd limit of 21 is refused.
         _GroupContext other;
         return OpenWIFF(w.file, &other, 21);
       }},
      {"nested group of odd position",
       [](Writer& w) {
         // One byte into a pending chunk leaves the position odd, where no group can start.
         PutCkHdr(&w.form, ID("DATA"), kIffSizePending);
         IFFWriteBytes(&w.form, "x", 1);
         _GroupContext nested;
         return OpenWGroup(&w.form, &nested);
       }},
      {"end a group with a chunk open",
       [](Writer& w) {
         // A zero-length DATA is still open until PutCkEnd, so the FORM cannot end.
         PutCkHdr(&w.form, ID("DATA"), 0);
         return EndWGroup(&w.form);
       }},
      {"end the file context as a group", [](Writer& w) { return EndWGroup(&w.top); }},
  };
  // Each case gets a fresh Writer with a container limit of 28, so no case sees another's state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The FORM's data may hold 20 bytes: 12 + 8 + 10 goes past a limit of 28.
    Writer w(28);
    // Each case must return kIffClientError.
    EXPECT_EQ(c.run(w), kIffClientError);
  }

  // A group of known length bounds what goes into it.
  Writer known(kIffSizePending, 4 + 8);
  // A FORM of length 12 has room for its type and one empty chunk header. A 1-byte chunk needs 10
  // with its pad and is refused, while an empty one fills the group exactly.
  EXPECT_EQ(PutCk(&known.form, ID("DATA"), 1, "x"), kIffClientError);
  EXPECT_EQ(PutCk(&known.form, ID("DATA"), 0, ""), 0);
  EXPECT_EQ(EndWGroup(&known.form), 0);
}

TEST(IffFileClass, CurrentContextSwitchesAsSpecified) {
  kelp::VMemoryStream stream;
  stream.OpenWriting();
  CIFF_File w(&stream);
  _GroupContext top, form, nested;
  ASSERT_EQ(w.OpenWIFF(&top, kIffSizePending), 0);
  ASSERT_EQ(w.StartWGroup(kIffFORM, kIffSizePending, ID("TEST"), &form), 0);
  ASSERT_EQ(w.PutCkHdr(ID("DATA"), kIffSizePending), 0);
  ASSERT_EQ(w.IFFWriteByte(1), 0);
  // After one byte of DATA the position is odd.
  EXPECT_EQ(w.OpenWGroup(&nested), kIffClientError);  // odd position: stays in form
  ASSERT_EQ(w.PutCkEnd(), 0);
  ASSERT_EQ(w.PutCkHdr(ID("OPEN"), 0), 0);
  EXPECT_EQ(w.CloseWGroup(), kIffClientError);  // a chunk is open, yet the parent becomes current
  EXPECT_EQ(w.PutCkHdr(kIffFORM, 4), kIffClientError);  // top already holds the open FORM
  // A zero-byte write succeeds here even with no chunk open in the now current context.
  EXPECT_EQ(w.IFFWriteBytes("", 0), 0);
  EXPECT_EQ(w.SkipFwd(-1), kIffClientError);
  stream.CloseWriting();
}

// ------------------------------------------------------------------------------------------------
// Strings and values

TEST(IffStrings, ProceduralStringItems) {
  Writer w;
  // One pending-length chunk holds, in order, a short Mac string, a UTF-8 string, a long UTF-8
  // string, a string that has no UTF-8 form, and two hand-made padded strings; they are read back
  // in the same order.
  ASSERT_EQ(PutCkHdr(&w.form, ID("STRS"), kIffSizePending), 0);
  ASSERT_EQ(IFFWriteMacPString(&w.form, VString("Hello world")), 0);
  ASSERT_EQ(IFFWriteUTF8PString(&w.form, VString("h\xC3\xA9llo \xE2\x98\x83")), 0);
  VString longText;
  // 300 two-byte characters make 600 UTF-8 bytes, more than a one-byte length can hold.
  for (int i = 0; i < 300; ++i) longText.AppendUTF8("\xC3\xA9");
  ASSERT_EQ(IFFWriteUTF8PString(&w.form, longText), 0);
  // A high surrogate with nothing after it.
  const char16_t lone[] = {u'a', 0xD800};
  ASSERT_EQ(IFFWriteUTF8PString(&w.form, VString(lone, 2)), 0);
  // Raw bytes: a length byte of 3 plus "abc" make 4 bytes; a length byte of 2 plus "de" make 3,
  // followed by one zero pad.
  const unsigned char padded[] = {3, 'a', 'b', 'c', 2, 'd', 'e', 0};
  ASSERT_EQ(IFFWriteBytes(&w.form, padded, sizeof padded), 0);
  ASSERT_EQ(PutCkEnd(&w.form), 0);
  ASSERT_EQ(EndWGroup(&w.form), 0);

  _GroupContext top, form;
  // The same memory file is read back through a new top context.
  ASSERT_EQ(OpenRIFF(w.file, &top, nullptr), 0);
  ASSERT_EQ(GetChunkHdr(&top), kIffFORM);
  ASSERT_EQ(OpenRGroup(&top, &form), 0);
  ASSERT_EQ(GetChunkHdr(&form), ID("STRS"));
  // Seeding "old" shows that each read replaces the string rather than appending to it.
  VString s = "old";
  // Only 5 of the 11 characters are kept, yet the next read is still aligned, so the whole stored
  // string was consumed.
  ASSERT_EQ(IFFReadMacPString(&form, s, 5), 0);
  EXPECT_EQ(s, VString("Hello"));
  ASSERT_EQ(IFFReadUTF8PString(&form, s), 0);
  EXPECT_EQ(s, VString("h\xC3\xA9llo \xE2\x98\x83"));
  // 255 bytes would split an "é": the writer stops one byte short.
  EXPECT_EQ(uint8_t((*w.handle)[form.position]), 254);
  ASSERT_EQ(IFFReadUTF8PString(&form, s), 0);
  // 254 bytes of two-byte characters give 127 characters.
  EXPECT_EQ(s.GetLength(), 127);
  EXPECT_EQ(uint8_t((*w.handle)[form.position]), 0);  // no UTF-8 form: a single zero byte
  ASSERT_EQ(IFFReadUTF8PString(&form, s), 0);
  EXPECT_TRUE(s.IsEmpty());
  unsigned char buf[256];
  ASSERT_EQ(IFFReadPaddedPString(&form, buf), 0);  // odd length: no pad
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "\x03"
                                                          "abc");
  ASSERT_EQ(IFFReadPaddedPString(&form, buf), 0);  // even length: one pad byte
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "\x02"
                                                          "de");
  // Every byte of the chunk is consumed, so one more string read finds nothing and reports a short
  // chunk.
  EXPECT_EQ(form.bytesDone, form.ckSize);
  EXPECT_EQ(IFFReadUTF8PString(&form, s), kIffShortChunk);
}

TEST(IffStrings, ClassValuesAndStrings) {
  kelp::VMemoryStream stream;
  stream.OpenWriting();
  CIFF_File w(&stream);
  _GroupContext top, form;
  VString longText;
  // 300 UTF-16 units, each from 0x100 upward, too long for any one-byte length.
  for (int i = 0; i < 300; ++i) longText.AppendUniChar(char16_t(0x100 + i));
  ASSERT_EQ(w.OpenWIFF(&top, kIffSizePending), 0);
  ASSERT_EQ(w.StartWGroup(kIffFORM, kIffSizePending, ID("TEST"), &form), 0);
  ASSERT_EQ(w.PutCkHdr(ID("VALS"), kIffSizePending), 0);
  ASSERT_EQ(w.IFFWriteByte(7), 0);
  ASSERT_EQ(w.IFFWriteWord(int16_t(-2)), 0);
  ASSERT_EQ(w.IFFWriteWord(uint16_t(0xFFFE)), 0);
  ASSERT_EQ(w.IFFWriteLong(int32_t(-3)), 0);
  ASSERT_EQ(w.IFFWriteLong(uint32_t(5)), 0);
  ASSERT_EQ(w.IFFWriteString(VString("h\xC3\xA9")), 0);
  ASSERT_EQ(w.IFFWriteString(VString()), 0);
  ASSERT_EQ(w.IFFWriteString(longText), 0);
  ASSERT_EQ(w.PutCkEnd(), 0);
  ASSERT_EQ(w.EndWGroup(), 0);
  stream.CloseWriting();

  // Little-endian: byte 7; -2 and 0xFFFE share the bytes FE FF; -3 and 5 as longs. Then the first
  // string: a byte count of 4, a unit size of 2, and two 16-bit units.
  Bytes vals = {7, 0xFE, 0xFF, 0xFE, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 'h', 0,
                0xE9, 0};
  Bytes written(stream.GetDataPtr(), stream.GetDataPtr() + stream.GetDataSize());
  // The 20 skipped bytes are the FORM header and type (12) plus the VALS header (8). The strict
  // comparison also requires the empty and long strings after vals.
  ASSERT_GT(written.size(), 20 + vals.size());
  EXPECT_EQ(Bytes(written.begin() + 20, written.begin() + 20 + long(vals.size())), vals);

  // The finished stream is reopened for reading and walked by a separate reader object.
  stream.OpenReading();
  CIFF_File r(&stream);
  _GroupContext rtop, rform;
  ASSERT_EQ(r.OpenRIFF(&rtop), 0);
  ASSERT_EQ(r.GetChunkHdr(), kIffFORM);
  ASSERT_EQ(r.OpenRGroup(&rform), 0);
  ASSERT_EQ(r.GetChunkHdr(), ID("VALS"));
  uint8_t byte = 0;
  int16_t words[2] = {};
  int32_t longs[2] = {};
  ASSERT_EQ(r.IFFReadBytes(&byte, 1), 0);
  // Counts are in bytes: two words take 4 bytes and two longs take 8.
  ASSERT_EQ(r.IFFReadWords(words, 4), 0);
  ASSERT_EQ(r.IFFReadLongs(longs, 8), 0);
  EXPECT_EQ(byte, 7);
  EXPECT_EQ(words[0], -2);
  EXPECT_EQ(uint16_t(words[1]), 0xFFFE);
  EXPECT_EQ(longs[0], -3);
  EXPECT_EQ(longs[1], 5);
  VString s = "old";
  ASSERT_EQ(r.IFFReadString(s), 0);
  EXPECT_EQ(s, VString("h\xC3\xA9"));
  ASSERT_EQ(r.IFFReadString(s), 0);
  EXPECT_TRUE(s.IsEmpty());
  ASSERT_EQ(r.IFFReadString(s), 0);
  EXPECT_EQ(s, longText);
  EXPECT_EQ(r.GetChunkHdr(), kIffEndMark);
  EXPECT_EQ(r.CloseRGroup(), 0);
  EXPECT_EQ(r.CloseRGroup(), 0);  // the file context: closed
  // With the file context closed, nothing is open, so a header call is a client error.
  EXPECT_EQ(r.GetChunkHdr(), kIffClientError);
  stream.CloseReading();
}

TEST(IffStrings, ClassStringReaderInOtherOrderAndOnBadLengths) {
  // Wraps the data in a STR chunk inside a FORM of the same byte order.
  auto strChunk = [](const Bytes& data, bool big) { return Group("FORM", "TEST", {Chunk("STR ", data, big)}, big); };
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t result;
    const char* text;
    // The string header follows the file's byte order: byte count, unit size, then units.
    int32_t after;  // the long that follows the string, or 0
  } cases[] = {
      {"big-endian units", strChunk(Longs({4, 2, 0x00680069}, true), true), 0, "hi", 0},
      {"other unit size is passed over", strChunk(Longs({4, 1, 0x61626364, 99}, false), false), 0, "", 99},
      {"forged length", strChunk(Longs({0x7FFFFFF0, 2, 0}, false), false), kIffShortChunk, "", 0},
      {"negative length", strChunk(Longs({-4, 2, 0}, false), false), kIffBadIff, "", 0},
      {"cut header", strChunk(Longs({4}, false), false), kIffShortChunk, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelp::VMemoryStream stream(c.bytes.data(), c.bytes.size());
    stream.OpenReading();
    CIFF_File r(&stream);
    _GroupContext top, form;
    ASSERT_EQ(r.OpenRIFF(&top), 0);
    ASSERT_EQ(r.GetChunkHdr(), kIffFORM);
    ASSERT_EQ(r.OpenRGroup(&form), 0);
    ASSERT_EQ(r.GetChunkHdr(), ID("STR "));
    VString s = "old";
    EXPECT_EQ(r.IFFReadString(s), c.result);
    EXPECT_EQ(s, VString(c.text));
    // A nonzero after reads the long after the string, to prove the reader passed over exactly the
    // declared bytes.
    if (c.after) {
      int32_t v = 0;
      EXPECT_EQ(r.IFFReadLongs(&v, 4), 0);
      EXPECT_EQ(v, c.after);
    }
  }
}

// ------------------------------------------------------------------------------------------------
// An independent reader: the chunk module of Python 3 walks what our writer produced.

TEST(IffPeer, PythonChunkReaderWalksOurContainer) {
  // The peer test is skipped when python3 or its chunk module cannot be imported.
  if (std::system("python3 -W ignore -c 'import chunk' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with the chunk module is not available";
  char path[] = "/tmp/iff_peer_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The expected bytes are replaced by what the writer produces when every length is pending,
  // including the inner FORM's.
  Bytes written = ExpectedWritten();
  {
    char** h = nouvhandle(0);
    IOFile* f = MemoryOpen(h, 0);
    _GroupContext file, form, list, item;
    OpenWIFF(f, &file, kIffSizePending);
    StartWGroup(&file, kIffFORM, kIffSizePending, ID("TEST"), &form);
    PutCk(&form, ID("NAME"), 5, "abcde");
    PutCkHdr(&form, ID("PEND"), kIffSizePending);
    IFFWriteBytes(&form, "12345", 5);
    PutCkEnd(&form);
    StartWGroup(&form, kIffLIST, kIffSizePending, ID("ITEM"), &list);
    StartWGroup(&list, kIffFORM, kIffSizePending, ID("ITEM"), &item);
    PutCk(&item, ID("TEXT"), 1, "x");
    EndWGroup(&item);
    EndWGroup(&list);
    // Only the last end is checked; it patches the outermost pending length.
    ASSERT_EQ(EndWGroup(&form), 0);
    FClose(f);
    written.assign(*h, *h + gethsize(h));
    effhandle(h);
  }
  // The whole container must reach the temporary file before the peer reads it.
  ASSERT_EQ(write(fd, written.data(), written.size()), ssize_t(written.size()));
  close(fd);
  // Identifiers are stored in the machine's order, so the peer reverses them to print them.
  std::string script =
      "import chunk,io,sys\n"
      "def walk(f,end,out):\n"
      "  while f.tell()<end:\n"
      "    c=chunk.Chunk(f,bigendian=False)\n"
      "    name=c.getname()[::-1].decode()\n"
      "    data=c.read()\n"
      "    c.skip()\n"
      "    if name in('FORM','LIST','CAT ','PROP'):\n"
      "      out.append(name+' '+data[:4][::-1].decode()+'{')\n"
      "      walk(io.BytesIO(data[4:]),len(data)-4,out)\n"
      "      out.append('}')\n"
      "    else:\n"
      "      out.append(name+'='+data.decode())\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "out=[]\n"
      "walk(io.BytesIO(b),len(b),out)\n"
      "print(''.join(out))\n";
  // The quoted heredoc keeps the shell from expanding anything in the script. The script becomes
  // the -c argument, and the path becomes sys.argv[1].
  std::string command = "python3 -W ignore -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" " + path;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[512] = {};
  // At most 511 bytes are read, leaving out's final zero in place.
  size_t n = fread(out, 1, sizeof out - 1, p);
  pclose(p);
  std::remove(path);
  // The peer's printed walk must match, with the newline that print adds.
  EXPECT_EQ(std::string(out, n), "FORM TEST{NAME=abcdePEND=12345LIST ITEM{FORM ITEM{TEXT=x}}}\n");
}

}  // namespace
