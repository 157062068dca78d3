// The chunk container of stored documents (form records and objects, list boxes, tips, quick reports):
// typed chunks with a four-character identifier and a 32-bit length, nested in FORM, LIST, CAT and
// PROP groups and padded to even lengths, read in either byte order and written in the machine's.
//
// Two interfaces share one implementation: free functions over a memory file (IOFile, a region of a
// relocatable handle) with a table of four group handlers (_ClientFrame), and the class CIFF_File over
// a kelp::VStream, whose group handlers are virtual.
//
// Bounds. Containers come from files and clients, so every read stays inside the chunk it belongs to
// and every nesting level inside the length its group declared: a header whose length runs past the
// enclosing group, a group with odd bounds, a plain chunk where only groups may stand and a misplaced
// PROP all end the read with kIffBadIff; reads past the current chunk answer kIffShortChunk. Groups
// nest at most kIffMaxDepth deep, so a forged container cannot exhaust the stack of the handlers that
// descend into it.
#pragma once

#include <cstdint>

namespace kelp {
class VStream;
class VString;
}  // namespace kelp

// Results of every operation. Positive results are chunk identifiers (from the header readers).
enum : int32_t {
  kIffOk = 0,
  kIffEndMark = -1,       // no further chunk in this context
  kIffDone = -2,          // a handler has read what it needed; the read counts as successful
  kIffStreamError = -3,   // the stream or memory file failed to read, write or position
  kIffNotIff = -4,        // the top-level chunk is not a group, or the data is shorter than a header
  kIffClientError = -6,   // the container was used wrongly (nothing open, out of order, over a limit)
  kIffBadForm = -7,       // for handlers: the group's contents make no sense to the document kind
  kIffShortChunk = -8,    // a read asked for more bytes than remain in the current chunk
  kIffBadIff = -9,        // the container is malformed
};

// As a header's length: settled when the chunk ends (PutCkEnd back-patches it). As a bound: no limit.
constexpr int32_t kIffSizePending = int32_t(0x80000001u);

// How deep groups may nest while reading; entering a deeper group answers kIffBadIff.
constexpr int32_t kIffMaxDepth = 256;

// A chunk identifier from its four characters, the first in the most significant byte.
constexpr int32_t IffChunkID(char a, char b, char c, char d) {
  return int32_t((uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
                 uint32_t(uint8_t(d)));
}
constexpr int32_t kIffFORM = IffChunkID('F', 'O', 'R', 'M');
constexpr int32_t kIffLIST = IffChunkID('L', 'I', 'S', 'T');
constexpr int32_t kIffCAT = IffChunkID('C', 'A', 'T', ' ');
constexpr int32_t kIffPROP = IffChunkID('P', 'R', 'O', 'P');

// ================================================================================================
// Memory file

// Errors of FSeek, and the modes it takes.
enum : int32_t {
  kMemFileEOFErr = -39,       // the target lay beyond the logical end; the position is now the end
  kMemFilePositionErr = -40,  // the target was negative; the position is now 0
};
enum : int16_t {
  kMemFileFromStart = 1,
  kMemFileFromEnd = 2,
  kMemFileFromMark = 3,
};

// A container inside a relocatable handle. Invariants: 0 <= position <= size <= capacity, and the
// handle holds at least start + capacity bytes. The handle stays with the caller; the memory file only
// resizes it.
struct IOFile {
  char** handle;     // the caller's handle
  int32_t start;     // offset of the container's first byte within the handle
  int32_t position;  // next byte to read or write, relative to start
  int32_t size;      // logical size of the container
  int32_t capacity;  // bytes allocated in the handle after start
};

// A memory file over the part of handle from offset to its end, at position 0. Null when offset lies
// outside the handle, when that part holds 2 GB or more, or when memory is short.
IOFile* MemoryOpen(char** handle, int32_t offset);
// Shrinks the handle to the container's logical end when it has grown past it, and frees the record
// (null is allowed). Returns 0.
int32_t FClose(IOFile* file);
// Copies at most n bytes from the position (never past the logical end) and advances. Returns the count.
int32_t FRead(IOFile* file, void* buffer, int32_t n);
// Writes n bytes at the position, growing the handle by the need plus 4000 bytes when it is full, and
// moves the logical end when the bytes go past it. Returns 0, or the memory error (-108) when the handle
// cannot grow (nothing is written then) and -50 for a negative n.
int32_t FWrite(IOFile* file, const void* buffer, int32_t n);
// Moves to offset from the start (mode 1), the logical end (2) or the position (3); other modes leave
// the position. Returns 0, kMemFileEOFErr or kMemFilePositionErr (see above).
int32_t FSeek(IOFile* file, int32_t offset, int16_t mode);

// ================================================================================================
// Group contexts and handlers

struct _GroupContext;
struct _ClientFrame;

// A group handler: reads the group that is the current chunk of context; returns a result.
using IFFClientProc = int32_t (*)(_GroupContext* context);

// The four group handlers of a document kind. Document kinds derive from it to carry their own state
// (the handlers reach it through context->frame). A null handler skips its groups.
struct _ClientFrame {
  IFFClientProc getList;
  IFFClientProc getProp;
  IFFClientProc getForm;
  IFFClientProc getCat;
};

// One nesting level while reading or writing. Contexts live in the caller's storage and must outlive
// the reads and writes made through them and through their nested contexts. Invariant while reading:
// position <= bound, and a nested context's bound never lies beyond its parent's.
struct _GroupContext {
  _GroupContext* parent;  // the enclosing context; null for the file context
  _ClientFrame* frame;    // the handler table (procedural interface only)
  IOFile* file;           // the memory file (procedural interface only)
  int32_t position;       // logical position, counted from the container's first byte
  int32_t bound;          // furthest position this context may reach, or kIffSizePending for none
  int32_t ckID;           // current chunk (0: none); while reading, also the last header result
  int32_t ckSize;         // its length (kIffSizePending while writing one settled at its end)
  int32_t subtype;        // the current chunk's type identifier when it is a group
  int32_t bytesDone;      // data bytes of the current chunk read or written so far
  uint8_t swap;           // the container is in the other byte order (reading only)
};

// ================================================================================================
// Reading over a memory file

// Prepares the file context over file with the handler table frame and positions the file at the
// container's first byte. kIffNotIff for a container shorter than one header.
int32_t OpenRIFF(IOFile* file, _GroupContext* context, _ClientFrame* frame);
// Skips what is left of the current chunk (and its pad) and reads the next header; a group's type is
// read into subtype. Returns the identifier, kIffEndMark at the end of the context, or an error.
int32_t GetChunkHdr(_GroupContext* context);
// Read n bytes of the current chunk's data. The word and long forms then swap each whole 16-bit or
// 32-bit unit when the container is in the other byte order. kIffShortChunk (nothing read) when fewer
// than n bytes remain in the chunk.
int32_t IFFReadBytes(_GroupContext* context, void* buffer, int32_t n);
int32_t IFFReadWords(_GroupContext* context, void* buffer, int32_t n);
int32_t IFFReadLongs(_GroupContext* context, void* buffer, int32_t n);
// Enters the contents of parent's current chunk: newContext reads up to the chunk's end. kIffBadIff
// when that end is odd or lies beyond parent's bound, or when groups nest too deep; kIffClientError
// when parent has no current chunk.
int32_t OpenRGroup(_GroupContext* parent, _GroupContext* newContext);
// Leaves a nested context: the parent moves past what the context read. Returns 0.
int32_t CloseRGroup(_GroupContext* context);
// Moves forward n bytes (nothing for n <= 0). kIffBadIff when that goes past the context's bound or
// the file's end.
int32_t SkipFwd(_GroupContext* context, int32_t n);
// Reads a whole container: opens it, reads the top-level header and calls the FORM, LIST or CAT
// handler of frame. Returns the handler's result (kIffDone included), or the first error.
int32_t ReadIFF(IOFile* file, _ClientFrame* frame);
// The standard body of a LIST or CAT handler: calls the handlers of the groups inside (PROP groups
// only at the head of a LIST). A LIST's groups see frame, a CAT's the parent's frame. Returns 0 at the
// end of the list, kIffBadIff for a plain chunk or a misplaced PROP, or a handler's non-zero result.
int32_t ReadIList(_GroupContext* parent, _ClientFrame* frame);
// The header reader inside a FORM: nested FORM, LIST and CAT groups go to their handlers, whose result
// is returned (and kept as the current identifier), a PROP gives kIffBadIff; other identifiers are
// returned for the caller to read. A FORM handler loops while the result is not negative: 0 follows a
// nested group that its handler read.
int32_t GetF1ChunkHdr(_GroupContext* context);
// A handler that ignores its group (the next header read skips it). Returns 0.
int32_t SkipGroup(_GroupContext* context);

// A length byte L, L bytes and, when L is even, one pad byte; buffer (256 bytes) receives the length
// byte and the L bytes.
int32_t IFFReadPaddedPString(_GroupContext* context, unsigned char* buffer);
// A length byte and that many bytes in the application's script; the string is cut to maxLength
// characters.
int32_t IFFReadMacPString(_GroupContext* context, kelp::VString& string, int32_t maxLength);
// A length byte and that many bytes of UTF-8. The string is emptied first.
int32_t IFFReadUTF8PString(_GroupContext* context, kelp::VString& string);

// ================================================================================================
// Writing over a memory file

// Prepares the file context; limit is the largest container size (even) or kIffSizePending.
int32_t OpenWIFF(IOFile* file, _GroupContext* context, int32_t limit);
// Opens a chunk with a known length or kIffSizePending. In the file context only one FORM, LIST or CAT
// at position 0. kIffClientError for misuse or a length past the bound.
int32_t PutCkHdr(_GroupContext* context, int32_t identifier, int32_t length);
// Writes n bytes of the open chunk's data (never past its declared length or the bound).
int32_t IFFWriteBytes(_GroupContext* context, const void* data, int32_t n);
// Ends the open chunk: back-patches a pending length, checks a known one against what was written,
// pads an odd length.
int32_t PutCkEnd(_GroupContext* context);
// A whole chunk of known length in one call.
int32_t PutCk(_GroupContext* context, int32_t identifier, int32_t length, const void* data);
// Opens a group chunk in parent, writes its type and opens newContext inside it.
int32_t StartWGroup(_GroupContext* parent, int32_t groupIdentifier, int32_t length, int32_t type,
                    _GroupContext* newContext);
// Opens newContext inside the chunk open in parent, bounded by that chunk's known length.
int32_t OpenWGroup(_GroupContext* parent, _GroupContext* newContext);
// Closes a nested context and ends the group chunk in its parent. kIffClientError while a chunk is
// still open in context, and for the file context.
int32_t EndWGroup(_GroupContext* context);
// A length byte and at most 255 bytes in the application's script.
int32_t IFFWriteMacPString(_GroupContext* context, const kelp::VString& string);
// A length byte and at most 255 bytes of UTF-8 (cut at a character boundary); a single zero byte for
// a string that has no UTF-8 form (a lone surrogate).
int32_t IFFWriteUTF8PString(_GroupContext* context, const kelp::VString& string);

// ================================================================================================
// The container over a stream

// Reads and writes a container in a stream that the caller opened (for reading or for writing) and
// keeps. The current context is the innermost open one: the operations work on it, opening a group
// makes the new context current only on success, closing one makes its parent current. Document
// readers derive from it and override the group handlers.
class CIFF_File {
 public:
  explicit CIFF_File(kelp::VStream* stream) : fStream(stream) {}

  // Where in the stream the container begins, for reading and writing.
  void SetStartingOffset(uint32_t offset) { fStartingOffset = offset; }

  // --- group handlers, called with the context whose current chunk is the group
  // Answer 0; GetList skips the group.
  virtual int32_t GetForm(_GroupContext* context);
  virtual int32_t GetCat(_GroupContext* context);
  virtual int32_t GetList(_GroupContext* context);
  virtual int32_t GetProp(_GroupContext* context);

  // --- reading (as the functions above, on the current context)
  // kIffStreamError when the stream is empty or cannot be positioned.
  int32_t OpenRIFF(_GroupContext* context);
  int32_t GetChunkHdr();
  int32_t IFFReadBytes(void* buffer, int32_t n);
  int32_t IFFReadWords(void* buffer, int32_t n);
  int32_t IFFReadLongs(void* buffer, int32_t n);
  int32_t OpenRGroup(_GroupContext* newContext);
  // Closing the file context marks the container closed.
  int32_t CloseRGroup();
  // kIffClientError for a negative n.
  int32_t SkipFwd(int32_t n);
  int32_t ReadIFF();
  int32_t ReadIList();
  int32_t GetF1ChunkHdr();
  int32_t SkipGroup();
  // A 32-bit byte length B, a 32-bit unit size 2 and B bytes of UTF-16 units. The string is emptied
  // first; another unit size skips the B bytes and leaves it empty.
  int32_t IFFReadString(kelp::VString& string);

  // --- writing
  int32_t OpenWIFF(_GroupContext* context, int32_t limit);
  int32_t PutCkHdr(int32_t identifier, int32_t length);
  int32_t IFFWriteBytes(const void* data, int32_t n);
  int32_t PutCkEnd();
  int32_t PutCk(int32_t identifier, int32_t length, const void* data);
  int32_t StartWGroup(int32_t groupIdentifier, int32_t length, int32_t type, _GroupContext* newContext);
  int32_t OpenWGroup(_GroupContext* newContext);
  // Closes the current context (the parent becomes current even when a chunk is still open, which
  // answers kIffClientError); closing the file context truncates the stream at the container's end.
  int32_t CloseWGroup();
  // CloseWGroup, then ends the group chunk in the new current context.
  int32_t EndWGroup();
  // Values in the machine's byte order.
  int32_t IFFWriteByte(uint8_t value);
  int32_t IFFWriteWord(int16_t value);
  int32_t IFFWriteWord(uint16_t value);
  int32_t IFFWriteLong(int32_t value);
  int32_t IFFWriteLong(uint32_t value);
  int32_t IFFWriteString(const kelp::VString& string);

 protected:
  kelp::VStream* fStream;             // the caller's stream
  uint8_t fOpen = 0;                  // OpenRIFF or OpenWIFF succeeded and the file context is open
  _GroupContext* fCurrent = nullptr;  // the innermost open context, or null
  uint32_t fStartingOffset = 0;       // stream position of the container's first byte
};
