// The chunk container: the memory file, and one reader and writer shared by the procedural interface
// and CIFF_File, which differ only in the byte stream underneath and in how group handlers are called.
#include "core/binary/iff_container.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"

namespace {

// FWrite and FSeek return this for a null file, and FWrite also returns it for a negative count.
constexpr int16_t kParamErr = -50;
// FWrite returns this when the grown capacity would pass the int32 range or the file has no handle
// to resize.
constexpr int16_t kMemFullErr = -108;
// How much a memory file grows beyond what a write needs.
constexpr int64_t kGrowthSlack = 4000;

// Reverses the four bytes of v, so 0x01020304 becomes 0x04030201. It is applied to header words
// when a context's swap flag is set, and to test whether a top-level identifier reads correctly in
// the other byte order.
int32_t Swap32(int32_t v) { return int32_t(__builtin_bswap32(uint32_t(v))); }

// Group chunks carry a 4-byte subtype after their header. PROP counts as a group but may not start
// a container; IsTopLevelGroup is what the first header and the writer's outermost chunk are
// checked against.
bool IsGroup(int32_t id) { return id == kIffFORM || id == kIffLIST || id == kIffCAT || id == kIffPROP; }
bool IsTopLevelGroup(int32_t id) { return id == kIffFORM || id == kIffLIST || id == kIffCAT; }

// The furthest position a context may reach, as a 64-bit number (no limit becomes the int32 range).
int64_t BoundOf(const _GroupContext* ctx) {
  // In a write context, kIffSizePending as the bound means no limit. Mapping it to INT32_MAX lets
  // DoSkip and DoReadHeader compare positions without a special case.
  return ctx->bound == kIffSizePending ? int64_t(std::numeric_limits<int32_t>::max()) : int64_t(ctx->bound);
}

// ckID 0 is how the writer knows that no chunk is open. DoPutCkHdr accepts a new header only after
// this has run, which DoPutCkEnd does.
void ClearChunk(_GroupContext* ctx) {
  ctx->ckID = 0;
  ctx->ckSize = 0;
  ctx->subtype = 0;
  ctx->bytesDone = 0;
}

// The outermost context has no parent and sits at position 0, the container's first byte. Its swap
// is 0, so the reader decides the byte order from the first header.
void InitFileContext(_GroupContext* ctx, _ClientFrame* frame, IOFile* file, int32_t bound) {
  ctx->parent = nullptr;
  ctx->frame = frame;
  ctx->file = file;
  ctx->position = 0;
  ctx->bound = bound;
  ClearChunk(ctx);
  ctx->swap = 0;
}

// ------------------------------------------------------------------------------------------------
// The byte streams under the container. Positions are counted from the container's first byte.

class ChunkIO {
 public:
  // The stream's position, or -1 when it has none.
  virtual int64_t Tell() = 0;
  // Moves to pos; 0 or non-zero when the position cannot be reached.
  virtual int32_t Seek(int64_t pos) = 0;
  // Reads up to n bytes at the position into buffer; *got receives the count. 0 or kIffStreamError.
  virtual int32_t Read(void* buffer, int32_t n, int32_t* got) = 0;
  // Writes n bytes at the position. 0 or kIffStreamError.
  virtual int32_t Write(const void* data, int32_t n) = 0;

 protected:
  // Protected and non-virtual, because each call creates its stream as a local and never deletes
  // one through a ChunkIO pointer.
  ~ChunkIO() = default;
};

// Puts the stream at a context's position. The contexts are the reference: a caller that moved the
// memory file by hand between two calls does not shift the container.
int32_t MoveTo(ChunkIO& io, int64_t pos) {
  // Every read, write and skip calls this first, so the stream's own position is never relied on
  // between calls; a seek happens only when the stream is elsewhere.
  if (io.Tell() == pos) return 0;
  return io.Seek(pos);
}

// Positions map one to one onto the IOFile's own positions, which are counted from its offset
// inside the handle.
class MemoryFileIO final : public ChunkIO {
 public:
  explicit MemoryFileIO(IOFile* file) : fFile(file) {}
  int64_t Tell() override { return fFile ? fFile->position : -1; }
  int32_t Seek(int64_t pos) override {
    // Checking against size first keeps pos within the int32 range before the narrowing cast. It
    // also turns a target past the end into kIffStreamError instead of FSeek's clamp to the end.
    if (!fFile || pos < 0 || pos > fFile->size) return kIffStreamError;
    return FSeek(fFile, int32_t(pos), kMemFileFromStart);
  }
  int32_t Read(void* buffer, int32_t n, int32_t* got) override {
    if (!fFile) return kIffStreamError;
    *got = FRead(fFile, buffer, n);
    // FRead has no failure path; a short count is left to DoReadBytes and DoReadHeader to judge as
    // malformed data.
    return 0;
  }
  int32_t Write(const void* data, int32_t n) override {
    // Any non-zero FWrite result, such as a failed resize, becomes kIffStreamError.
    if (!fFile || FWrite(fFile, data, n) != 0) return kIffStreamError;
    return 0;
  }

 private:
  IOFile* fFile;  // the context's memory file (may be null in a context never prepared)
};

// fStart is added on Seek and subtracted on Tell, so every context position is relative to the
// container, not to the stream.
class StreamIO final : public ChunkIO {
 public:
  StreamIO(kelp::VStream* stream, uint32_t start) : fStream(stream), fStart(start) {}
  // A stream position before fStart would come out negative here; MoveTo then simply seeks.
  int64_t Tell() override { return fStream ? fStream->GetPos() - int64_t(fStart) : -1; }
  int32_t Seek(int64_t pos) override {
    if (!fStream || pos < 0) return kIffStreamError;
    int64_t target = int64_t(fStart) + pos;
    // A reading stream may be placed past its end; the container never is.
    if (fStream->IsReading() && target > fStream->GetSize()) return kIffStreamError;
    return fStream->SetPos(target) == kelp::VE_OK ? 0 : kIffStreamError;
  }
  int32_t Read(void* buffer, int32_t n, int32_t* got) override {
    if (!fStream) return kIffStreamError;
    kelp::VSize read = 0;
    kelp::VError err = fStream->GetData(buffer, kelp::VSize(n), &read);
    *got = int32_t(read);
    // Running out of bytes is the container's fault (reported as malformed), not the stream's.
    if (err != kelp::VE_OK && err != kelp::VE_STREAM_EOF) return kIffStreamError;
    // End of stream with fewer bytes still returns 0; *got tells the caller how many arrived.
    return 0;
  }
  int32_t Write(const void* data, int32_t n) override {
    if (!fStream || fStream->PutData(data, kelp::VSize(n)) != kelp::VE_OK) return kIffStreamError;
    return 0;
  }

 private:
  kelp::VStream* fStream;  // the CIFF_File's stream
  uint32_t fStart;         // stream position of the container's first byte
};

// ------------------------------------------------------------------------------------------------
// Reading

int32_t DoSkip(ChunkIO& io, _GroupContext* ctx, int64_t n) {
  // Zero or negative counts are no-ops, so DoReadHeader can pass its computed rest directly.
  if (n <= 0) return 0;
  int64_t target = int64_t(ctx->position) + n;
  // A skip that would leave the context's bound marks the container malformed. For example, at
  // position 100 in a group bounded at 104, skipping 6 fails and the position stays 100.
  if (target > BoundOf(ctx)) return kIffBadIff;
  if (MoveTo(io, target) != 0) return kIffBadIff;
  // The cast cannot overflow, because target is no greater than the bound, which is at most
  // INT32_MAX.
  ctx->position = int32_t(target);
  return 0;
}

int32_t DoReadBytes(ChunkIO& io, _GroupContext* ctx, void* buffer, int32_t n) {
  if (n < 0) return kIffClientError;
  // Reads never pass the end of the current chunk. With ckSize 10 and bytesDone 8, asking for 3
  // returns kIffShortChunk and moves nothing. After ClearChunk (ckSize 0), every non-empty read
  // fails this way.
  if (int64_t(n) > int64_t(ctx->ckSize) - ctx->bytesDone) return kIffShortChunk;
  // A zero count succeeds before the buffer is checked, so a null buffer is accepted for it.
  if (n == 0) return 0;
  if (!buffer) return kIffClientError;
  if (MoveTo(io, ctx->position) != 0) return kIffStreamError;
  int32_t got = 0;
  if (io.Read(buffer, n, &got) != 0) return kIffStreamError;
  // The bound already promised these bytes, so a stream that returns fewer means the container is
  // shorter than its headers claim.
  if (got < n) return kIffBadIff;
  // position and bytesDone advance together. DoCloseGroup and the next DoReadHeader rely on both.
  ctx->position += n;
  ctx->bytesDone += n;
  return 0;
}

int32_t DoReadWords(ChunkIO& io, _GroupContext* ctx, void* buffer, int32_t n) {
  int32_t r = DoReadBytes(io, ctx, buffer, n);
  // Bytes are converted only after a full read, and only for a container found to be in the other
  // byte order.
  if (r != 0 || !ctx->swap) return r;
  auto* p = static_cast<unsigned char*>(buffer);
  // Pairs are swapped in place and an odd final byte is left as read: with n 5, bytes 0-1 and 2-3
  // are swapped and byte 4 is untouched.
  for (int32_t i = 0; i + 1 < n; i += 2) std::swap(p[i], p[i + 1]);
  return 0;
}

int32_t DoReadLongs(ChunkIO& io, _GroupContext* ctx, void* buffer, int32_t n) {
  int32_t r = DoReadBytes(io, ctx, buffer, n);
  if (r != 0 || !ctx->swap) return r;
  auto* p = static_cast<unsigned char*>(buffer);
  // With n 7, only the first four bytes are reversed and the last three stay as read.
  for (int32_t i = 0; i + 3 < n; i += 4) {
    std::swap(p[i], p[i + 3]);
    std::swap(p[i + 1], p[i + 2]);
  }
  return 0;
}

int32_t DoReadHeader(ChunkIO& io, _GroupContext* ctx) {
  // The rest of the current chunk and its pad. After a malformed header the "chunk" is whatever was
  // left of the context, so this fails again and the context keeps answering kIffBadIff.
  int64_t rest = int64_t(ctx->ckSize) + (ctx->ckSize & 1) - ctx->bytesDone;
  // The rest includes the pad byte of an odd chunk. For example, ckSize 5 with 2 bytes read gives
  // 5 + 1 - 2 = 4: the three remaining data bytes and the pad.
  if (rest < 0 || DoSkip(io, ctx, rest) != 0) return kIffBadIff;

  // ckID is set to kIffBadIff first, so every early return below leaves the context answering as
  // malformed unless a later step overwrites it.
  ctx->ckID = kIffBadIff;
  ctx->subtype = 0;
  ctx->bytesDone = 0;
  int64_t remaining = BoundOf(ctx) - ctx->position;
  if (remaining < 0) return kIffBadIff;
  // Ending exactly at the bound is the normal end of a group. ListLoop turns kIffEndMark into
  // success.
  if (remaining == 0) {
    ctx->ckSize = 0;
    ctx->ckID = kIffEndMark;
    return kIffEndMark;
  }
  // One to seven bytes cannot hold a header. ckSize is set to these leftover bytes, so the next
  // call's skip starts by stepping over them.
  if (remaining < 8) {
    ctx->ckSize = int32_t(remaining);
    return kIffBadIff;
  }

  // The header is read as two native int32 values; the swap below puts them in the container's
  // order.
  int32_t header[2];
  int32_t got = 0;
  if (MoveTo(io, ctx->position) != 0 || io.Read(header, 8, &got) != 0) {
    ctx->ckID = kIffStreamError;
    return kIffStreamError;
  }
  if (got < 8) return kIffBadIff;
  int32_t id = header[0];
  int32_t length = header[1];
  if (ctx->swap) {
    id = Swap32(id);
    length = Swap32(length);
  }
  // Only the file context, which has no parent, detects the order. Nested contexts inherit swap
  // through DoOpenRGroup.
  if (!ctx->parent) {
    // The top-level identifier alone tells the byte order of the whole container.
    if (!IsTopLevelGroup(id)) {
      // An identifier that matches a top-level group only after reversing means the container was
      // written in the other byte order. swap is set once here and copied into every group opened
      // below it.
      if (!IsTopLevelGroup(Swap32(id))) {
        ctx->ckID = kIffNotIff;
        return kIffNotIff;
      }
      ctx->swap = 1;
      id = Swap32(id);
      length = Swap32(length);
    }
  }
  // The position passes the 8 header bytes before the checks below, so even a rejected header is
  // stepped over.
  ctx->position += 8;

  // The return value carries either a chunk identifier or a result code, and callers such as
  // ListLoop read any positive value as an identifier.
  if (id <= 0) {
    ctx->ckSize = 0;
    return kIffBadIff;
  }
  // This handles a length that reaches past the bound. For example, with 20 bytes left and a
  // length of 30, ckSize becomes 12 (20 - 8).
  if (length < 0 || int64_t(length) > remaining - 8) {
    // ckID stays kIffBadIff: nothing of a chunk that does not fit may be read as data.
    ctx->ckSize = int32_t(remaining - 8);
    return kIffBadIff;
  }
  ctx->ckID = id;
  ctx->ckSize = length;
  // A group's subtype is read as part of its own chunk, so bytesDone is 4 afterwards and a context
  // opened next starts just after it.
  if (IsGroup(id)) {
    int32_t type = 0;
    int32_t r = DoReadBytes(io, ctx, &type, 4);
    if (r != 0) {
      ctx->ckID = r;
      return r;
    }
    ctx->subtype = ctx->swap ? Swap32(type) : type;
  }
  // For a well-formed header, the chunk identifier is what the caller receives.
  return id;
}

// How many contexts lead from ctx to the file context, counting ctx; stops counting past the limit.
int32_t Depth(const _GroupContext* ctx) {
  int32_t depth = 0;
  // Counting stops one past kIffMaxDepth, so the walk costs at most that many steps.
  for (; ctx && depth <= kIffMaxDepth; ctx = ctx->parent) ++depth;
  return depth;
}

int32_t DoOpenRGroup(_GroupContext* parent, _GroupContext* group) {
  // A group can be opened only inside a chunk whose header was read successfully. A ckID of 0, or
  // a negative result left by DoReadHeader, is refused.
  if (parent->ckID <= 0) return kIffClientError;
  // The new bound is the end of the parent's current chunk. For example, a parent at position 112
  // with ckSize 40 and bytesDone 4 (the subtype) gives bound 148.
  int64_t bound = int64_t(parent->position) + parent->ckSize - parent->bytesDone;
  // A bound below the position means bytesDone ran past ckSize. An odd bound, or one beyond the
  // parent's own bound, is malformed.
  if (bound < parent->position || bound > BoundOf(parent) || (bound & 1)) return kIffBadIff;
  // A container nested deeper than kIffMaxDepth contexts is reported as malformed instead of being
  // walked.
  if (Depth(parent) >= kIffMaxDepth) return kIffBadIff;
  group->parent = parent;
  group->frame = parent->frame;
  group->file = parent->file;
  group->position = parent->position;
  group->bound = int32_t(bound);
  ClearChunk(group);
  // Read groups inherit the byte order found at the top; write groups start with swap 0.
  group->swap = parent->swap;
  return 0;
}

// Adds what ctx read or wrote to its parent's current chunk.
void DoCloseGroup(_GroupContext* ctx) {
  _GroupContext* parent = ctx->parent;
  if (!parent) return;
  // The parent's position did not move while the child was open, so the difference is exactly what
  // the child consumed. The pad after the chunk is left for the parent's next header read.
  parent->bytesDone += ctx->position - parent->position;
  parent->position = ctx->position;
}

// The body of ReadIList once the list context is open. call(id, ctx) runs a group's handler.
template <class Call>
int32_t ListLoop(ChunkIO& io, _GroupContext* list, bool propAllowed, Call&& call) {
  int32_t r;
  do {
    r = DoReadHeader(io, list);
    // PROP is accepted only while propAllowed is still true, which in a LIST means before any
    // other group. A PROP after a FORM, or any PROP in a CAT, is malformed.
    if (r == kIffPROP) {
      r = propAllowed ? call(r, list) : kIffBadIff;
      continue;
    }
    // Other results fall through to the loop test, which stops on any non-zero value: the end
    // mark, an error, or a plain chunk identifier.
    if (r == kIffFORM || r == kIffLIST || r == kIffCAT) r = call(r, list);
    propAllowed = false;
  } while (r == 0);
  // The list's consumed bytes are added to the parent whatever the outcome.
  DoCloseGroup(list);
  if (r == kIffEndMark) return 0;
  if (r > 0) return kIffBadIff;  // a plain chunk inside a LIST or CAT
  return r;
}

// The handler's result is stored in ckID as well as returned. After a handler that returns 0, the
// context refuses DoOpenRGroup until the next header; plain chunks and header errors come back
// untouched.
template <class Call>
int32_t F1Header(ChunkIO& io, _GroupContext* ctx, Call&& call) {
  int32_t r = DoReadHeader(io, ctx);
  if (r == kIffFORM || r == kIffLIST || r == kIffCAT) {
    r = call(r, ctx);
  } else if (r == kIffPROP) {
    r = kIffBadIff;
  } else {
    return r;
  }
  ctx->ckID = r;
  return r;
}

// The handler of a group from a procedural context's table; a missing handler skips the group.
int32_t CallFrame(int32_t id, _GroupContext* ctx) {
  _ClientFrame* frame = ctx->frame;
  // With no frame every group is skipped: returning 0 leaves its chunk to be passed over by the
  // next header read.
  if (!frame) return 0;
  // Any identifier other than FORM, LIST or CAT selects getProp; ListLoop and F1Header pass only
  // group identifiers.
  IFFClientProc proc = id == kIffFORM   ? frame->getForm
                       : id == kIffLIST ? frame->getList
                       : id == kIffCAT  ? frame->getCat
                                        : frame->getProp;
  return proc ? proc(ctx) : 0;
}

// ------------------------------------------------------------------------------------------------
// Writing

int32_t DoPutCkHdr(ChunkIO& io, _GroupContext* ctx, int32_t id, int32_t length) {
  // Each context writes one chunk at a time. ckID must be 0, which DoPutCkEnd restores through
  // ClearChunk.
  if (id <= 0 || ctx->ckID != 0) return kIffClientError;
  // The outermost context takes a single FORM, LIST or CAT, and only at position 0.
  if (!ctx->parent && (!IsTopLevelGroup(id) || ctx->position != 0)) return kIffClientError;
  // kIffSizePending as the length defers the length until DoPutCkEnd writes it back.
  if (length < 0 && length != kIffSizePending) return kIffClientError;
  if (ctx->bound != kIffSizePending) {
    // A pending chunk is checked here only for its 8 header bytes; its data is checked write by
    // write in DoWriteBytes.
    int64_t end = int64_t(ctx->position) + 8 + (length == kIffSizePending ? 0 : length);
    if (end > ctx->bound) return kIffClientError;
  }
  // The header is written in native order. A reader on the other byte order detects this from the
  // top identifier.
  int32_t header[2] = {id, length};
  if (MoveTo(io, ctx->position) != 0 || io.Write(header, 8) != 0) return kIffStreamError;
  ctx->ckID = id;
  ctx->ckSize = length;
  ctx->subtype = 0;
  ctx->bytesDone = 0;
  ctx->position += 8;
  return 0;
}

int32_t DoWriteBytes(ChunkIO& io, _GroupContext* ctx, const void* data, int32_t n) {
  if (n < 0 || ctx->ckID == 0) return kIffClientError;
  if (ctx->bound != kIffSizePending && int64_t(ctx->position) + n > ctx->bound) return kIffClientError;
  // A fixed-length chunk cannot be overfilled: a 10-byte chunk with 8 bytes written refuses a
  // 3-byte write.
  if (ctx->ckSize != kIffSizePending && int64_t(ctx->bytesDone) + n > ctx->ckSize) return kIffClientError;
  // A pending chunk is still limited by what its length field can hold.
  if (int64_t(ctx->bytesDone) + n > std::numeric_limits<int32_t>::max() ||
      int64_t(ctx->position) + n > std::numeric_limits<int32_t>::max())
    return kIffClientError;
  // Empty writes pass the limits and succeed before the data pointer is checked.
  if (n == 0) return 0;
  if (!data) return kIffClientError;
  if (MoveTo(io, ctx->position) != 0 || io.Write(data, n) != 0) return kIffStreamError;
  ctx->bytesDone += n;
  ctx->position += n;
  return 0;
}

int32_t DoPutCkEnd(ChunkIO& io, _GroupContext* ctx) {
  if (ctx->ckID == 0) return kIffClientError;
  if (ctx->ckSize == kIffSizePending) {
    // The length field sits 4 bytes before the first data byte. For example, a header at 0 with 6
    // bytes written leaves position 14, so the patch goes to 14 - 6 - 4 = 4.
    int32_t length = ctx->bytesDone;
    if (MoveTo(io, int64_t(ctx->position) - length - 4) != 0 || io.Write(&length, 4) != 0 ||
        MoveTo(io, ctx->position) != 0)
      return kIffStreamError;
    ctx->ckSize = length;
  } else if (ctx->bytesDone != ctx->ckSize) {
    // A fixed-length chunk must be filled exactly before it is closed.
    return kIffClientError;
  }
  // An odd length gets one zero pad byte, not counted in ckSize, so the next chunk starts at an
  // even position. Readers skip the pad through ckSize & 1.
  if (ctx->ckSize & 1) {
    const char pad = 0;
    if (MoveTo(io, ctx->position) != 0 || io.Write(&pad, 1) != 0) return kIffStreamError;
    ctx->position += 1;
  }
  ClearChunk(ctx);
  return 0;
}

int32_t DoPutCk(ChunkIO& io, _GroupContext* ctx, int32_t id, int32_t length, const void* data) {
  // PutCk writes a whole chunk in one call, so the length must be known up front.
  if (length == kIffSizePending) return kIffClientError;
  int32_t r = DoPutCkHdr(io, ctx, id, length);
  if (r == 0) r = DoWriteBytes(io, ctx, data, length);
  if (r == 0) r = DoPutCkEnd(io, ctx);
  return r;
}

int32_t DoOpenWGroup(_GroupContext* parent, _GroupContext* group) {
  // A group can open only inside an open chunk and at an even position.
  if (parent->ckID == 0 || (parent->position & 1)) return kIffClientError;
  int32_t bound = parent->bound;
  // The child is bounded by the nearer of the parent's bound and the end of the parent's
  // fixed-length chunk. For example, a parent bound of 1000 with the parent at 20, ckSize 100 and
  // bytesDone 4 gives a child bound of 116. Under a pending chunk, only the parent's bound holds.
  if (parent->ckSize != kIffSizePending) {
    int64_t chunkEnd = int64_t(parent->position) + parent->ckSize - parent->bytesDone;
    if (bound == kIffSizePending || chunkEnd < bound) bound = int32_t(chunkEnd);
  }
  if (bound != kIffSizePending && (bound & 1)) return kIffClientError;
  group->parent = parent;
  group->frame = parent->frame;
  group->file = parent->file;
  group->position = parent->position;
  group->bound = bound;
  ClearChunk(group);
  // Writing is always in native order.
  group->swap = 0;
  return 0;
}

int32_t DoStartWGroup(ChunkIO& io, _GroupContext* parent, int32_t id, int32_t length, int32_t type,
                      _GroupContext* group) {
  // The header is written first, then the 4-byte type as the chunk's first data, then the child
  // context opens at the position after the type.
  int32_t r = DoPutCkHdr(io, parent, id, length);
  if (r == 0) r = DoWriteBytes(io, parent, &type, 4);
  if (r == 0) r = DoOpenWGroup(parent, group);
  return r;
}

// ------------------------------------------------------------------------------------------------
// Strings

int32_t DoReadPaddedPString(ChunkIO& io, _GroupContext* ctx, unsigned char* buffer) {
  unsigned char length = 0;
  // buffer receives a length byte and up to 255 bytes, so it needs 256. buffer[0] is set only
  // after the bytes arrive.
  int32_t r = DoReadBytes(io, ctx, &length, 1);
  if (r != 0) return r;
  r = DoReadBytes(io, ctx, buffer + 1, length);
  if (r != 0) return r;
  buffer[0] = length;
  // With an even length, the pad that makes 1 + length even is read and dropped: a length of 4
  // reads 1 + 4 + 1 = 6 bytes.
  if ((length & 1) == 0) {
    unsigned char pad;
    r = DoReadBytes(io, ctx, &pad, 1);
  }
  return r;
}

// A length byte and its bytes into bytes (room for 255); *length receives the count.
int32_t ReadPString(ChunkIO& io, _GroupContext* ctx, char* bytes, int32_t* length) {
  unsigned char n = 0;
  int32_t r = DoReadBytes(io, ctx, &n, 1);
  if (r == 0) r = DoReadBytes(io, ctx, bytes, n);
  *length = r == 0 ? n : 0;
  return r;
}

int32_t DoReadMacPString(ChunkIO& io, _GroupContext* ctx, kelp::VString& string, int32_t maxLength) {
  char bytes[255];
  int32_t length = 0;
  int32_t r = ReadPString(io, ctx, bytes, &length);
  if (r != 0) return r;
  if (!MacStringToVString(bytes, length, string)) return kIffStreamError;
  // A negative maxLength is passed to Truncate as 0.
  string.Truncate(maxLength < 0 ? 0 : maxLength);
  return 0;
}

int32_t DoReadUTF8PString(ChunkIO& io, _GroupContext* ctx, kelp::VString& string) {
  // The string is cleared first, so a failed or empty read leaves it empty.
  string.Clear();
  char bytes[255];
  int32_t length = 0;
  int32_t r = ReadPString(io, ctx, bytes, &length);
  if (r == 0 && length > 0) string.FromUTF8(std::string_view(bytes, size_t(length)));
  return r;
}

int32_t DoWriteMacPString(ChunkIO& io, _GroupContext* ctx, const kelp::VString& string) {
  unsigned char buffer[256];
  VStringToMacPString(string, buffer, 256);
  // buffer[0] holds the length that VStringToMacPString produced, and 1 + that many bytes are
  // written.
  return DoWriteBytes(io, ctx, buffer, 1 + buffer[0]);
}

int32_t DoWriteUTF8PString(ChunkIO& io, _GroupContext* ctx, const kelp::VString& string) {
  std::string utf8;
  // A string that cannot be converted is written as an empty one: a single zero byte.
  if (!string.ToBytes(utf8, kelp::CharSet::UTF8)) utf8.clear();
  // The cut starts at byte 255 and backs up while that byte is a continuation byte (10xxxxxx). A
  // 3-byte character starting at byte 254 therefore gives cut 254 and is dropped whole.
  if (utf8.size() > 255) {
    // Never split a character: back up over continuation bytes.
    size_t cut = 255;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    utf8.resize(cut);
  }
  unsigned char buffer[256];
  buffer[0] = static_cast<unsigned char>(utf8.size());
  std::memcpy(buffer + 1, utf8.data(), utf8.size());
  return DoWriteBytes(io, ctx, buffer, 1 + buffer[0]);
}

}  // namespace

// ================================================================================================
// Memory file

IOFile* MemoryOpen(char** handle, int32_t offset) {
  // The file covers the handle from offset to its end, and its positions are relative to offset.
  int64_t size = gethsize(handle) - offset;
  if (offset < 0 || size < 0 || size > std::numeric_limits<int32_t>::max()) return nullptr;
  IOFile* file = new (std::nothrow) IOFile;
  if (!file) return nullptr;
  file->handle = handle;
  file->start = offset;
  file->position = 0;
  file->size = int32_t(size);
  // Capacity starts equal to size, and FWrite grows both.
  file->capacity = int32_t(size);
  return file;
}

int32_t FClose(IOFile* file) {
  if (!file) return 0;
  int64_t end = int64_t(file->start) + file->size;
  // Trims the slack that FWrite added, so the handle ends at the file's last written byte.
  if (file->handle && gethsize(file->handle) > end) sethsize(file->handle, end);
  delete file;
  return 0;
}

int32_t FRead(IOFile* file, void* buffer, int32_t n) {
  if (!file || n <= 0 || !file->handle) return 0;
  // The count is clamped to what lies between position and size: size 10, position 8 and n 5 give
  // 2.
  int32_t count = std::min(n, file->size - file->position);
  if (count <= 0) return 0;
  std::memcpy(buffer, *file->handle + file->start + file->position, size_t(count));
  file->position += count;
  return count;
}

int32_t FWrite(IOFile* file, const void* buffer, int32_t n) {
  if (!file || n < 0) return kParamErr;
  if (n == 0) return 0;
  int64_t end = int64_t(file->position) + n;
  if (end > file->capacity) {
    // Growth adds kGrowthSlack. Writing 10 bytes at position 100 into capacity 100 resizes the
    // handle to start + 4110.
    int64_t capacity = end + kGrowthSlack;
    if (capacity > std::numeric_limits<int32_t>::max() || !file->handle) return kMemFullErr;
    int16_t err = sethsize(file->handle, file->start + capacity);
    // A failed resize is returned as it is, and the file's capacity, size and position stay
    // unchanged.
    if (err != 0) return err;
    file->capacity = int32_t(capacity);
  }
  std::memcpy(*file->handle + file->start + file->position, buffer, size_t(n));
  // Size grows only when the write passes the end; overwriting inside the file leaves it
  // unchanged.
  if (end > file->size) file->size = int32_t(end);
  file->position = int32_t(end);
  return 0;
}

int32_t FSeek(IOFile* file, int32_t offset, int16_t mode) {
  if (!file) return kParamErr;
  int64_t target;
  switch (mode) {
    case kMemFileFromStart: target = offset; break;
    case kMemFileFromEnd: target = int64_t(file->size) + offset; break;
    case kMemFileFromMark: target = int64_t(file->position) + offset; break;
    // An unknown mode changes nothing and reports success.
    default: return 0;
  }
  // An out-of-range target is clamped to the nearest end and reported; the position is still
  // moved.
  if (target > file->size) {
    file->position = file->size;
    return kMemFileEOFErr;
  }
  if (target < 0) {
    file->position = 0;
    return kMemFilePositionErr;
  }
  file->position = int32_t(target);
  return 0;
}

// ================================================================================================
// Procedural reading

int32_t OpenRIFF(IOFile* file, _GroupContext* context, _ClientFrame* frame) {
  if (!file || !context) return kIffClientError;
  // The bound is the file's size, so reading never runs past it. The context is set up even when
  // the checks below fail.
  InitFileContext(context, frame, file, file->size);
  if (FSeek(file, 0, kMemFileFromStart) != 0) return kIffStreamError;
  // Fewer than 8 bytes cannot hold even one header.
  if (file->size < 8) return kIffNotIff;
  return 0;
}

int32_t GetChunkHdr(_GroupContext* context) {
  // Each procedural call wraps the memory file carried by the context itself, so nested contexts
  // need no owning object.
  MemoryFileIO io(context->file);
  return DoReadHeader(io, context);
}

int32_t IFFReadBytes(_GroupContext* context, void* buffer, int32_t n) {
  MemoryFileIO io(context->file);
  return DoReadBytes(io, context, buffer, n);
}

int32_t IFFReadWords(_GroupContext* context, void* buffer, int32_t n) {
  MemoryFileIO io(context->file);
  return DoReadWords(io, context, buffer, n);
}

int32_t IFFReadLongs(_GroupContext* context, void* buffer, int32_t n) {
  MemoryFileIO io(context->file);
  return DoReadLongs(io, context, buffer, n);
}

int32_t OpenRGroup(_GroupContext* parent, _GroupContext* newContext) { return DoOpenRGroup(parent, newContext); }

int32_t CloseRGroup(_GroupContext* context) {
  DoCloseGroup(context);
  return 0;
}

// A negative n falls into DoSkip's no-op case and returns 0.
int32_t SkipFwd(_GroupContext* context, int32_t n) {
  MemoryFileIO io(context->file);
  return DoSkip(io, context, n);
}

// The file context lives on this call's stack. One top-level group is read and its handler's
// result is returned.
int32_t ReadIFF(IOFile* file, _ClientFrame* frame) {
  _GroupContext context;
  int32_t r = OpenRIFF(file, &context, frame);
  if (r != 0) return r;
  r = GetChunkHdr(&context);
  if (IsTopLevelGroup(r)) r = CallFrame(r, &context);
  CloseRGroup(&context);
  // A positive result means the top chunk was not a FORM, LIST or CAT, and is reported as
  // kIffNotIff.
  return r > 0 ? kIffNotIff : r;
}

int32_t ReadIList(_GroupContext* parent, _ClientFrame* frame) {
  _GroupContext list;
  int32_t r = DoOpenRGroup(parent, &list);
  if (r != 0) return r;
  // Only a LIST installs the given frame and allows leading PROPs; a CAT's list context keeps the
  // parent's frame.
  bool isList = parent->ckID == kIffLIST;
  if (isList) list.frame = frame;
  MemoryFileIO io(list.file);
  return ListLoop(io, &list, isList, CallFrame);
}

int32_t GetF1ChunkHdr(_GroupContext* context) {
  MemoryFileIO io(context->file);
  return F1Header(io, context, CallFrame);
}

// Skipping needs no work: the next header read passes over the rest of the current chunk and its
// pad.
int32_t SkipGroup(_GroupContext*) { return 0; }

int32_t IFFReadPaddedPString(_GroupContext* context, unsigned char* buffer) {
  MemoryFileIO io(context->file);
  return DoReadPaddedPString(io, context, buffer);
}

int32_t IFFReadMacPString(_GroupContext* context, kelp::VString& string, int32_t maxLength) {
  MemoryFileIO io(context->file);
  return DoReadMacPString(io, context, string, maxLength);
}

int32_t IFFReadUTF8PString(_GroupContext* context, kelp::VString& string) {
  MemoryFileIO io(context->file);
  return DoReadUTF8PString(io, context, string);
}

// ================================================================================================
// Procedural writing

int32_t OpenWIFF(IOFile* file, _GroupContext* context, int32_t limit) {
  if (!file || !context) return kIffClientError;
  InitFileContext(context, nullptr, file, limit);
  // The limit must be even, because every chunk ends at an even position. The context is already
  // initialised when this refuses.
  if (limit != kIffSizePending && (limit & 1)) return kIffClientError;
  if (FSeek(file, 0, kMemFileFromStart) != 0) return kIffStreamError;
  return 0;
}

int32_t PutCkHdr(_GroupContext* context, int32_t identifier, int32_t length) {
  MemoryFileIO io(context->file);
  return DoPutCkHdr(io, context, identifier, length);
}

int32_t IFFWriteBytes(_GroupContext* context, const void* data, int32_t n) {
  MemoryFileIO io(context->file);
  return DoWriteBytes(io, context, data, n);
}

int32_t PutCkEnd(_GroupContext* context) {
  MemoryFileIO io(context->file);
  return DoPutCkEnd(io, context);
}

int32_t PutCk(_GroupContext* context, int32_t identifier, int32_t length, const void* data) {
  MemoryFileIO io(context->file);
  return DoPutCk(io, context, identifier, length, data);
}

int32_t StartWGroup(_GroupContext* parent, int32_t groupIdentifier, int32_t length, int32_t type,
                    _GroupContext* newContext) {
  MemoryFileIO io(parent->file);
  return DoStartWGroup(io, parent, groupIdentifier, length, type, newContext);
}

int32_t OpenWGroup(_GroupContext* parent, _GroupContext* newContext) { return DoOpenWGroup(parent, newContext); }

int32_t EndWGroup(_GroupContext* context) {
  // The group must have no open chunk. Its bytes are added to the parent's chunk, which is then
  // closed, writing back a pending length.
  if (!context->parent || context->ckID != 0) return kIffClientError;
  DoCloseGroup(context);
  return PutCkEnd(context->parent);
}

int32_t IFFWriteMacPString(_GroupContext* context, const kelp::VString& string) {
  MemoryFileIO io(context->file);
  return DoWriteMacPString(io, context, string);
}

int32_t IFFWriteUTF8PString(_GroupContext* context, const kelp::VString& string) {
  MemoryFileIO io(context->file);
  return DoWriteUTF8PString(io, context, string);
}

// ================================================================================================
// CIFF_File

int32_t CIFF_File::GetForm(_GroupContext*) { return 0; }
// The default CAT, FORM and PROP handlers return 0, so their chunks are passed over by the next
// header read. LIST goes through SkipGroup and ends the same way.
int32_t CIFF_File::GetCat(_GroupContext*) { return 0; }
int32_t CIFF_File::GetList(_GroupContext*) { return SkipGroup(); }
int32_t CIFF_File::GetProp(_GroupContext*) { return 0; }

// From here, fCurrent tracks the innermost open context, and every member below works on it.
int32_t CIFF_File::OpenRIFF(_GroupContext* context) {
  if (!fStream || !context) return kIffClientError;
  int64_t size = fStream->GetSize();
  if (size <= 0) return kIffStreamError;
  int64_t available = size - int64_t(fStartingOffset);
  if (available < 8) return kIffNotIff;
  // The bound is what the stream holds after fStartingOffset, capped at the int32 range.
  InitFileContext(context, nullptr, nullptr,
                  int32_t(std::min<int64_t>(available, std::numeric_limits<int32_t>::max())));
  if (fStream->SetPos(int64_t(fStartingOffset)) != kelp::VE_OK) return kIffStreamError;
  fOpen = 1;
  fCurrent = context;
  return 0;
}

// Each member builds a StreamIO over the stream at the starting offset; without an open context,
// it returns kIffClientError.
int32_t CIFF_File::GetChunkHdr() {
  if (!fCurrent) return kIffClientError;
  StreamIO io(fStream, fStartingOffset);
  return DoReadHeader(io, fCurrent);
}

int32_t CIFF_File::IFFReadBytes(void* buffer, int32_t n) {
  if (!fCurrent) return kIffClientError;
  StreamIO io(fStream, fStartingOffset);
  return DoReadBytes(io, fCurrent, buffer, n);
}

int32_t CIFF_File::IFFReadWords(void* buffer, int32_t n) {
  if (!fCurrent) return kIffClientError;
  StreamIO io(fStream, fStartingOffset);
  return DoReadWords(io, fCurrent, buffer, n);
}

int32_t CIFF_File::IFFReadLongs(void* buffer, int32_t n) {
  if (!fCurrent) return kIffClientError;
  StreamIO io(fStream, fStartingOffset);
  return DoReadLongs(io, fCurrent, buffer, n);
}

// On success the new group becomes current, and CloseRGroup returns to its parent.
int32_t CIFF_File::OpenRGroup(_GroupContext* newContext) {
  if (!fCurrent || !newContext) return kIffClientError;
  int32_t r = DoOpenRGroup(fCurrent, newContext);
  if (r == 0) fCurrent = newContext;
  return r;
}

int32_t CIFF_File::CloseRGroup() {
  if (!fCurrent) return kIffClientError;
  DoCloseGroup(fCurrent);
  fCurrent = fCurrent->parent;
  // Closing the file context itself clears fOpen.
  if (!fCurrent) fOpen = 0;
  return 0;
}

int32_t CIFF_File::SkipFwd(int32_t n) {
  // Unlike the procedural SkipFwd, a negative count is refused here.
  if (!fCurrent || n < 0) return kIffClientError;
  StreamIO io(fStream, fStartingOffset);
  return DoSkip(io, fCurrent, n);
}

int32_t CIFF_File::ReadIFF() {
  _GroupContext context;
  int32_t r = OpenRIFF(&context);
  if (r != 0) return r;
  r = GetChunkHdr();
  // Anything other than a top-level group goes straight to the result test below.
  if (r == kIffFORM) r = GetForm(&context);
  else if (r == kIffLIST) r = GetList(&context);
  else if (r == kIffCAT) r = GetCat(&context);
  // A handler that failed may have left its nested contexts (now gone with its stack) current.
  fCurrent = &context;
  // Pops to the file context's null parent, which clears fOpen.
  CloseRGroup();
  fCurrent = nullptr;  // the file context ends with this call
  // A positive result means the top chunk was not a group.
  return r > 0 ? kIffNotIff : r;
}

int32_t CIFF_File::ReadIList() {
  _GroupContext* parent = fCurrent;
  if (!parent) return kIffClientError;
  _GroupContext list;
  int32_t r = DoOpenRGroup(parent, &list);
  if (r != 0) return r;
  StreamIO io(fStream, fStartingOffset);
  fCurrent = &list;
  // PROP handling is allowed only when the parent chunk is a LIST. fCurrent is the list while the
  // loop runs and is restored to the parent afterwards, whatever the result.
  r = ListLoop(io, &list, parent->ckID == kIffLIST, [this](int32_t id, _GroupContext* ctx) {
    int32_t result = id == kIffFORM   ? GetForm(ctx)
                     : id == kIffLIST ? GetList(ctx)
                     : id == kIffCAT  ? GetCat(ctx)
                                      : GetProp(ctx);
    // A handler that failed may have left one of its own contexts current.
    fCurrent = ctx;
    return result;
  });
  fCurrent = parent;
  return r;
}

int32_t CIFF_File::GetF1ChunkHdr() {
  _GroupContext* ctx = fCurrent;
  if (!ctx) return kIffClientError;
  StreamIO io(fStream, fStartingOffset);
  return F1Header(io, ctx, [this](int32_t id, _GroupContext* c) {
    // Only FORM, LIST or CAT reach this handler, since F1Header refuses PROP.
    int32_t result = id == kIffFORM ? GetForm(c) : id == kIffLIST ? GetList(c) : GetCat(c);
    fCurrent = c;
    return result;
  });
}

// As in the procedural version, the next header read passes over whatever is left of the chunk.
int32_t CIFF_File::SkipGroup() { return 0; }

int32_t CIFF_File::IFFReadString(kelp::VString& string) {
  string.Clear();
  int32_t header[2];
  // The byte length and the unit size come first as two longs, swapped for a container in the
  // other order.
  int32_t r = IFFReadLongs(header, 8);
  if (r != 0) return r;
  int32_t byteLength = header[0];
  int32_t unitSize = header[1];
  // A zero length is an empty string with nothing more to read.
  if (byteLength == 0) return 0;
  if (byteLength < 0) return kIffBadIff;
  // Checked before any allocation, so a forged length cannot make us reserve memory.
  if (int64_t(byteLength) > int64_t(fCurrent->ckSize) - fCurrent->bytesDone) return kIffShortChunk;
  if (unitSize != 2) {
    // Units of another size have no string form here: pass over them.
    StreamIO io(fStream, fStartingOffset);
    r = DoSkip(io, fCurrent, byteLength);
    // DoSkip moves only the position, so bytesDone is advanced here to keep the chunk's count in
    // step.
    if (r == 0) fCurrent->bytesDone += byteLength;
    return r;
  }
  char16_t small[128];
  std::vector<char16_t> large;
  char16_t* units = small;
  // Up to 256 bytes go into the stack buffer of 128 units; a longer string goes to a vector one
  // unit longer than count. An odd byteLength rounds count down, but all its bytes are still read.
  int32_t count = byteLength / 2;
  if (byteLength > int32_t(sizeof small)) {
    try {
      large.resize(size_t(count) + 1);
    } catch (const std::bad_alloc&) {
      return kIffStreamError;
    }
    units = large.data();
  }
  // IFFReadWords swaps each unit for a container in the other byte order.
  r = IFFReadWords(units, byteLength);
  if (r != 0) return r;
  string = kelp::VString(units, count);
  // A resulting length other than count is reported as a stream error, and the string is emptied.
  if (string.GetLength() != count) {
    string.Clear();
    return kIffStreamError;
  }
  return 0;
}

int32_t CIFF_File::OpenWIFF(_GroupContext* context, int32_t limit) {
  if (!fStream || !context) return kIffClientError;
  // The context is set up and the stream positioned before the even-limit check refuses.
  InitFileContext(context, nullptr, nullptr, limit);
  if (fStream->SetPos(int64_t(fStartingOffset)) != kelp::VE_OK) return kIffStreamError;
  if (limit != kIffSizePending && (limit & 1)) return kIffClientError;
  fOpen = 1;
  fCurrent = context;
  return 0;
}

int32_t CIFF_File::PutCkHdr(int32_t identifier, int32_t length) {
  if (!fCurrent) return kIffClientError;
  StreamIO io(fStream, fStartingOffset);
  return DoPutCkHdr(io, fCurrent, identifier, length);
}

int32_t CIFF_File::IFFWriteBytes(const void* data, int32_t n) {
  if (!fCurrent) return kIffClientError;
  StreamIO io(fStream, fStartingOffset);
  return DoWriteBytes(io, fCurrent, data, n);
}

int32_t CIFF_File::PutCkEnd() {
  if (!fCurrent) return kIffClientError;
  StreamIO io(fStream, fStartingOffset);
  return DoPutCkEnd(io, fCurrent);
}

int32_t CIFF_File::PutCk(int32_t identifier, int32_t length, const void* data) {
  if (!fCurrent) return kIffClientError;
  StreamIO io(fStream, fStartingOffset);
  return DoPutCk(io, fCurrent, identifier, length, data);
}

int32_t CIFF_File::StartWGroup(int32_t groupIdentifier, int32_t length, int32_t type, _GroupContext* newContext) {
  if (!fCurrent || !newContext) return kIffClientError;
  StreamIO io(fStream, fStartingOffset);
  int32_t r = DoStartWGroup(io, fCurrent, groupIdentifier, length, type, newContext);
  // On success the new group becomes current; EndWGroup or CloseWGroup returns to its parent.
  if (r == 0) fCurrent = newContext;
  return r;
}

int32_t CIFF_File::OpenWGroup(_GroupContext* newContext) {
  if (!fCurrent || !newContext) return kIffClientError;
  int32_t r = DoOpenWGroup(fCurrent, newContext);
  if (r == 0) fCurrent = newContext;
  return r;
}

int32_t CIFF_File::CloseWGroup() {
  _GroupContext* ctx = fCurrent;
  if (!ctx) return kIffClientError;
  // fCurrent moves to the parent before the check, so even a refused close pops the group.
  fCurrent = ctx->parent;
  if (ctx->ckID != 0) return kIffClientError;
  if (ctx->parent) {
    DoCloseGroup(ctx);
    return 0;
  }
  // Closing the file context cuts the stream at the container's end, dropping any bytes an earlier
  // content left beyond it.
  int64_t end = int64_t(fStartingOffset) + ctx->position;
  return fStream->SetSize(end) == kelp::VE_OK ? 0 : kIffStreamError;
}

int32_t CIFF_File::EndWGroup() {
  // The group is popped first; PutCkEnd then closes the parent's chunk that the group was written
  // in.
  int32_t r = CloseWGroup();
  if (r != 0) return r;
  return PutCkEnd();
}

// Values are written in native order and size; no swap is applied when writing.
int32_t CIFF_File::IFFWriteByte(uint8_t value) { return IFFWriteBytes(&value, 1); }
int32_t CIFF_File::IFFWriteWord(int16_t value) { return IFFWriteBytes(&value, 2); }
int32_t CIFF_File::IFFWriteWord(uint16_t value) { return IFFWriteBytes(&value, 2); }
int32_t CIFF_File::IFFWriteLong(int32_t value) { return IFFWriteBytes(&value, 4); }
int32_t CIFF_File::IFFWriteLong(uint32_t value) { return IFFWriteBytes(&value, 4); }

int32_t CIFF_File::IFFWriteString(const kelp::VString& string) {
  // Two bytes per unit, and the total must fit the int32 byte-length field.
  int64_t bytes = int64_t(string.GetLength()) * 2;
  if (bytes > std::numeric_limits<int32_t>::max()) return kIffClientError;
  // This is the layout IFFReadString expects: byte length, unit size 2, then the units as
  // GetCPointer returns them.
  int32_t header[2] = {int32_t(bytes), 2};
  int32_t r = IFFWriteBytes(header, 8);
  if (r == 0) r = IFFWriteBytes(string.GetCPointer(), int32_t(bytes));
  return r;
}
