// Fuzzes the chunk container's readers: any bytes read as a container, with handlers that descend into
// every group and read every chunk through each of the data and string readers, stay inside the data,
// end with one of the reading results, and read the same chunks with the same results through the
// memory file and through the stream class.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/binary/iff_container.h"
#include "core/text/legacy_handles.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"

namespace {

// Which reader a chunk gets, chosen from its identifier so that both interfaces agree.
int ReaderFor(int32_t id) { return int(uint32_t(id) % 7); }

// Reads the current chunk of size bytes with the reader its identifier selects, appending a trace.

template <class Reads>
int32_t ReadChunk(int32_t id, int32_t size, std::string& log, Reads& reads) {
  log += std::to_string(id) + ":";
  unsigned char buffer[256];
  kelp::VString text;
  int32_t n = size < 64 ? size : 64;
  int32_t r = 0;
  switch (ReaderFor(id)) {
    case 0: r = reads.Bytes(buffer, n); break;
    case 1: r = reads.Words(buffer, n); break;
    case 2: r = reads.Longs(buffer, n); break;
    case 3: r = reads.Padded(buffer); break;
    case 4: r = reads.MacString(text); break;
    case 5: r = reads.UTF8String(text); break;
    default: break;  // left for the next header read to skip
  }
  log += std::to_string(r) + ";";
  return r;
}

// Aborts unless r is a result a reader may end with.
void CheckResult(int32_t r) {
  if (r > 0 || r < kIffBadIff || r == kIffStreamError || r == kIffClientError || r == -5) std::abort();
}

// ------------------------------------------------------------------------------------------------
// Procedural interface

struct Frame : _ClientFrame {
  std::string log;
};

struct ProceduralReads {
  _GroupContext* ctx;
  int32_t Bytes(void* b, int32_t n) { return IFFReadBytes(ctx, b, n); }
  int32_t Words(void* b, int32_t n) { return IFFReadWords(ctx, b, n); }
  int32_t Longs(void* b, int32_t n) { return IFFReadLongs(ctx, b, n); }
  int32_t Padded(unsigned char* b) { return IFFReadPaddedPString(ctx, b); }
  int32_t MacString(kelp::VString& s) { return IFFReadMacPString(ctx, s, 200); }
  int32_t UTF8String(kelp::VString& s) { return IFFReadUTF8PString(ctx, s); }
};

int32_t ProceduralGroup(_GroupContext* ctx) {
  Frame* frame = static_cast<Frame*>(ctx->frame);
  frame->log += "(";
  _GroupContext group;
  int32_t r = OpenRGroup(ctx, &group);
  if (r != 0) return r;
  ProceduralReads reads{&group};
  while ((r = GetF1ChunkHdr(&group)) >= 0) {
    if (r > 0 && (r = ReadChunk(r, group.ckSize, frame->log, reads)) != 0) return r;
  }
  frame->log += ")";
  if (r != kIffEndMark) return r;
  return CloseRGroup(&group);
}

int32_t ProceduralList(_GroupContext* ctx) {
  static_cast<Frame*>(ctx->frame)->log += "[";
  int32_t r = ReadIList(ctx, ctx->frame);
  static_cast<Frame*>(ctx->frame)->log += "]";
  return r;
}

// ------------------------------------------------------------------------------------------------
// The class

class Reader : public CIFF_File {
 public:
  using CIFF_File::CIFF_File;
  std::string log;

  int32_t GetForm(_GroupContext*) override { return Group(); }
  int32_t GetProp(_GroupContext*) override { return Group(); }
  int32_t GetList(_GroupContext*) override { return List(); }
  int32_t GetCat(_GroupContext*) override { return List(); }

  // Every chunk goes to the class's own string reader instead of the shared readers.
  bool fStrings = false;

  int32_t Bytes(void* b, int32_t n) { return IFFReadBytes(b, n); }
  int32_t Words(void* b, int32_t n) { return IFFReadWords(b, n); }
  int32_t Longs(void* b, int32_t n) { return IFFReadLongs(b, n); }
  // The class has no byte-string readers: these take the bytes that the procedural ones take.
  int32_t Padded(unsigned char* b) {
    int32_t r = IFFReadBytes(b, 1);
    if (r == 0) r = IFFReadBytes(b + 1, b[0]);
    if (r == 0 && (b[0] & 1) == 0) r = IFFReadBytes(b + 1, 1);
    return r;
  }
  int32_t MacString(kelp::VString&) {
    unsigned char b[256];
    int32_t r = IFFReadBytes(b, 1);
    if (r == 0) r = IFFReadBytes(b + 1, b[0]);
    return r;
  }
  int32_t UTF8String(kelp::VString& s) { return MacString(s); }

 private:
  int32_t Group() {
    log += "(";
    _GroupContext group;
    int32_t r = OpenRGroup(&group);
    if (r != 0) return r;
    while ((r = GetF1ChunkHdr()) >= 0) {
      if (r == 0) continue;
      if (fStrings) {
        kelp::VString s;
        r = IFFReadString(s);
      } else {
        r = ReadChunk(r, fCurrent->ckSize, log, *this);
      }
      if (r != 0) return r;
    }
    log += ")";
    if (r != kIffEndMark) return r;
    return CloseRGroup();
  }
  int32_t List() {
    log += "[";
    int32_t r = ReadIList();
    log += "]";
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  char** h = nouvhandle(int64_t(size));
  if (!h) return 0;
  if (size) std::memcpy(*h, data, size);
  IOFile* file = MemoryOpen(h, 0);
  Frame frame;
  frame.getList = ProceduralList;
  frame.getProp = ProceduralGroup;
  frame.getForm = ProceduralGroup;
  frame.getCat = ProceduralList;
  int32_t procedural = ReadIFF(file, &frame);
  FClose(file);
  effhandle(h);
  CheckResult(procedural);

  // The class, over a stream whose container starts two bytes in: once with the same readers, which
  // must meet the same chunks with the same results, once with its string reader on every chunk.
  std::string shifted = "xy" + std::string(reinterpret_cast<const char*>(data), size);
  for (bool strings : {false, true}) {
    kelp::VConstPtrStream stream(shifted.data(), shifted.size());
    stream.OpenReading();
    Reader reader(&stream);
    reader.SetStartingOffset(2);
    reader.fStrings = strings;
    int32_t viaClass = reader.ReadIFF();
    stream.CloseReading();
    CheckResult(viaClass);
    if (!strings && (viaClass != procedural || reader.log != frame.log)) std::abort();
  }
  return 0;
}
