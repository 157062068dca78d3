// Method token streams: the VQ7Tokens object, packing, loading with a full check of every record, and
// the database's method resources.
#include "language/syntax/tokens/method_tokens.h"

#include <algorithm>
#include <vector>

#include <cstring>
#include <vector>

#include "structure/q7_database.h"
#include "core/binary/method_stream_swap.h"
#include "core/text/legacy_handles.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vmemory_buffer.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"

namespace {

// One slot of the lines handle holds one line's handle pointer. Slot i starts at byte i × 8.
constexpr int32_t kSlotSize = 8;
// The slots grow by this many lines at a time.
constexpr int32_t kSlotGrowth = 100;
constexpr int16_t kStreamError = -1;
constexpr int16_t kStreamNoMemory = -108;
// LoadTokens: no such resource.
constexpr int16_t kNoTokensResource = -5;

// memcpy reads an unaligned 16-bit word in the machine's byte order.
int16_t ReadInt16(const uint8_t* p) {
  int16_t value;
  std::memcpy(&value, p, 2);
  return value;
}

void WriteInt16(uint8_t* p, int16_t value) { std::memcpy(p, &value, 2); }

// The markers in the machine's order, as a line header and a stream hold them.
void WriteMarkers(uint8_t* p, int16_t version) {
  WriteInt16(p, kCalcMarker0);
  WriteInt16(p + 2, kCalcMarker1);
  WriteInt16(p + 4, kCalcMarker2);
  WriteInt16(p + 6, version);
}

// Only the three marker words are compared; the version word after them is left to the caller.
bool HasMarkers(const uint8_t* p) {
  return ReadInt16(p) == kCalcMarker0 && ReadInt16(p + 2) == kCalcMarker1 && ReadInt16(p + 4) == kCalcMarker2;
}

calcrec** ReadSlot(char** slots, int32_t index) {
  calcrec** line;
  // The offset is computed in 64 bits so a large index cannot overflow before it is added.
  std::memcpy(&line, *slots + int64_t(index) * kSlotSize, sizeof line);
  return line;
}

void WriteSlot(char** slots, int32_t index, calcrec** line) {
  std::memcpy(*slots + int64_t(index) * kSlotSize, &line, sizeof line);
}

// Checks one line record of n bytes (after its length word): markers and version as the stream's when
// it has them, a token area of valid tokens inside the record (no end token among them), the end
// token after it.
bool IsValidRecord(const uint8_t* record, int32_t n, bool marked, int16_t version) {
  // Pack writes the token length at record offset 2, the markers at 8 and the version at 14.
  // Tokens start at offset 16, followed by an end token and a zero byte.
  if (n < kMethodRecordOverhead) return false;
  if (marked && (!HasMarkers(record + 8) || ReadInt16(record + 14) != version)) return false;
  // The token area must fit in the record with room left for the bytes after it. That also keeps
  // the end-token check below inside the record.
  int32_t tokenLength = ReadInt16(record + 2);
  if (tokenLength < 0 || tokenLength > n - kMethodRecordOverhead) return false;
  const uint8_t* tokens = record + kCalcHeaderSize;
  for (int32_t position = 0; position < tokenLength;) {
    // An end token inside the area would hide the tokens after it.
    int32_t size = GetPackedTokenSize(tokens + position, tokenLength - position);
    // Each token's packed size is measured against the bytes left in the area. A size of zero or
    // less means a token that cannot be read there.
    if (size <= 0 || tokens[position] == kToken_End) return false;
    position += size;
  }
  return tokens[tokenLength] == kToken_End;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The object

VQ7Tokens::VQ7Tokens(char** lines, int32_t count, int16_t version) : fLines(lines), fCount(count), fVersion(version) {}

// Any prepared form is released first, then every line handle and the slot handle itself.
VQ7Tokens::~VQ7Tokens() {
  DropPrepared();
  effcalc(&fLines, &fCount);
}

// The first prepared object to be stored wins: it is retained once for the field. A caller that
// loses the race has its extra reference released and gets the object already held. A null
// argument just asks for the current one.
kelp::IRefCountable* VQ7Tokens::KeepPrepared(kelp::IRefCountable* prepared) const {
  if (!prepared) return GetPrepared();
  prepared->Retain();
  kelp::IRefCountable* expected = nullptr;
  if (fPrepared.compare_exchange_strong(expected, prepared, std::memory_order_acq_rel)) return prepared;
  prepared->Release();
  return expected;
}

void VQ7Tokens::DropPrepared() {
  // The exchange empties the field before the release, so no other caller can release the same
  // object.
  if (kelp::IRefCountable* prepared = fPrepared.exchange(nullptr, std::memory_order_acq_rel)) prepared->Release();
}

VQ7Tokens* VQ7Tokens::Create() {
  // An empty stream starts with room for one slot and a count of zero.
  char** slots = nouvhandle(kSlotSize, 0);
  if (!slots) return nullptr;
  return new VQ7Tokens(slots, 0, kCalcVersion);
}

calcrec** VQ7Tokens::GetSlot(int32_t index) const { return ReadSlot(fLines, index); }
void VQ7Tokens::PutSlot(int32_t index, calcrec** line) { WriteSlot(fLines, index, line); }

calcrec** VQ7Tokens::GetLine(int32_t index) const {
  // Line numbers run from 1 to the count; anything outside that range gives null.
  return index >= 1 && index <= fCount ? GetSlot(index - 1) : nullptr;
}

// The stream takes ownership of line. If the slots cannot grow, line is disposed and false is
// returned.
bool VQ7Tokens::AddLine(calcrec** line) {
  if (!line) return false;
  int64_t size = gethsize(fLines);
  if (int64_t(fCount) * kSlotSize >= size) {
    // Grows by 100 slots past the whole slots held. Example: an 8-byte handle holding 1 line
    // becomes 808 bytes, room for 101 lines.
    int64_t grown = size / kSlotSize * kSlotSize + kSlotGrowth * kSlotSize;
    if (sethsize(fLines, grown, 0) != 0) {
      effhandle(reinterpret_cast<char**>(line));
      return false;
    }
  }
  // Changing the lines invalidates what was prepared from them, so the prepared form is dropped
  // before the slot changes.
  DropPrepared();
  PutSlot(fCount++, line);
  return true;
}

bool VQ7Tokens::SetLine(int32_t index, calcrec** line) {
  if (!line || index < 1 || index > fCount) return false;
  calcrec** old = GetSlot(index - 1);
  DropPrepared();
  // The old line is disposed unless the same handle is put back, which would leave a disposed
  // handle in the slot.
  if (old != line) effhandle(reinterpret_cast<char**>(old));
  PutSlot(index - 1, line);
  return true;
}

void effcalc(char*** lines, int32_t* count) {
  if (*lines) {
    int64_t capacity = gethsize(*lines) / kSlotSize;
    // The count is clamped to the slots the handle really holds, so a wrong count never reads past
    // it. The caller's pointer and count are then cleared.
    int32_t n = *count < 0 ? 0 : (*count > capacity ? int32_t(capacity) : *count);
    for (int32_t i = 0; i < n; ++i) effhandle(reinterpret_cast<char**>(ReadSlot(*lines, i)));
    effhandle(*lines);
  }
  *lines = nullptr;
  *count = 0;
}

bool IsCCQ7Unicode(const void* data, int32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A stream counts as Unicode when it is marked and its version word is above the script version.
  return bytes && size >= kMethodStreamHeaderSize && HasMarkers(bytes) && ReadInt16(bytes + 6) > kMethodStreamScript;
}

// ------------------------------------------------------------------------------------------------
// Packing

bool VQ7Tokens::Pack(kelp::VMemoryBuffer& out, bool unicode, bool swap) const {
  out.Clear();
  // A record's size and the line count are 16-bit numbers.
  if (fCount > 32767) return false;
  std::vector<calcrec**> lines(size_t(fCount), nullptr);
  std::vector<char**> copies;
  auto disposeCopies = [&copies]() {
    for (char** copy : copies) effhandle(copy);
  };
  for (int32_t i = 0; i < fCount; ++i) {
    calcrec** line = GetSlot(i);
    // For a non-Unicode stream, each line is converted on a copy, leaving the lines in memory
    // untouched. Every exit below disposes these copies.
    if (!unicode && line) {
      char** copy = nullptr;
      if (handletohandle(reinterpret_cast<char**>(line), &copy) != 0 || !copy) {
        disposeCopies();
        return false;
      }
      copies.push_back(copy);
      line = reinterpret_cast<calcrec**>(copy);
      ConvertUnicodeFormulaToAscii(line);
    }
    lines[size_t(i)] = line;
  }
  int64_t total = kMethodStreamHeaderSize;
  for (calcrec** line : lines) {
    int32_t length = GetTokenLineLength(line);
    // A record longer than 32767 bytes would not fit its 16-bit length word.
    if (length + kMethodRecordOverhead > 32767) {
      disposeCopies();
      return false;
    }
    // Each record costs its 2-byte length word, the fixed overhead and its tokens.
    total += 2 + kMethodRecordOverhead + length;
  }
  if (!out.SetDataSize(kelp::VSize(total))) {
    disposeCopies();
    return false;
  }
  const int16_t version = unicode ? kMethodStreamUnicode : kMethodStreamScript;
  uint8_t* p = out.GetDataPtr();
  WriteMarkers(p, version);
  // The line count is stored negated. CreateTokens accepts either sign.
  WriteInt16(p + 8, int16_t(-fCount));
  p += kMethodStreamHeaderSize;
  for (calcrec** line : lines) {
    int32_t length = GetTokenLineLength(line);
    WriteInt16(p, int16_t(length + kMethodRecordOverhead));
    // Bytes 0-7 of the header as held in memory (a handle shorter than them gives zeros), with the
    // length the record really carries.
    int64_t held = line ? gethsize(reinterpret_cast<char**>(line)) : 0;
    // Copies up to 8 header bytes from the line. Bytes the handle lacks stay zero, since the
    // buffer is not cleared here.
    if (held > 0) std::memcpy(p + 2, *line, size_t(held < 8 ? held : 8));
    // The token length is rewritten with what was actually measured, replacing what the copied
    // header held.
    WriteInt16(p + 4, int16_t(length));
    WriteMarkers(p + 10, version);
    if (length > 0) std::memcpy(p + 18, GetTokenBytes(line), size_t(length));
    p[18 + length] = kToken_End;
    p[19 + length] = 0;
    p += 2 + kMethodRecordOverhead + length;
  }
  // Swapping runs once over the finished buffer, after all records are written in machine order.
  if (swap) SwapProcQ7(false, int32_t(total), out.GetDataPtr());
  disposeCopies();
  return true;
}

// ------------------------------------------------------------------------------------------------
// Loading

VQ7Tokens* VQ7Tokens::CreateTokens(const void* data, int32_t size, int16_t& error) {
  // Every failure sets both the caller's code and the global erreure, and returns null.
  auto fail = [&error](int16_t code) -> VQ7Tokens* {
    error = code;
    erreure = code;
    return nullptr;
  };
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!bytes || size < kMethodStreamHeaderSize) return fail(kStreamError);
  int32_t count = ReadInt16(bytes + 8);
  if (count < 0) count = -count;
  // A stream with no lines gives no object, but the error code is 0.
  if (count == 0) return fail(0);
  const bool marked = HasMarkers(bytes);
  // Unmarked streams get version 0, and their records are not checked for markers.
  const int16_t version = marked ? ReadInt16(bytes + 6) : 0;

  char** slots = nouvhandle(int64_t(count) * kSlotSize, 0);
  if (!slots) return fail(kStreamNoMemory);
  int32_t made = 0;
  int16_t code = 0;
  int64_t position = kMethodStreamHeaderSize;
  for (; made < count; ++made) {
    // Both the length word and the whole record must lie inside size before the record is read.
    // Any bad record stops the load.
    if (position + 2 > size) {
      code = kStreamError;
      break;
    }
    int32_t n = ReadInt16(bytes + position);
    const uint8_t* record = bytes + position + 2;
    if (n < kMethodRecordOverhead || position + 2 + n > size || !IsValidRecord(record, n, marked, version)) {
      code = kStreamError;
      break;
    }
    char** line = nouvhandle(n);
    if (!line) {
      code = kStreamNoMemory;
      break;
    }
    std::memcpy(*line, record, size_t(n));
    WriteSlot(slots, made, reinterpret_cast<calcrec**>(line));
    position += 2 + n;
  }
  if (code != 0) {
    // Only the lines already made are disposed, with the slot handle.
    effcalc(&slots, &made);
    return fail(code);
  }
  // Unmarked streams and script-version streams hold ASCII formulas, which are converted to
  // Unicode in place.
  if (!marked || version <= kMethodStreamScript)
    for (int32_t i = 0; i < count; ++i) ConvertAsciiFormulaToUnicode(ReadSlot(slots, i));
  auto* tokens = new (std::nothrow) VQ7Tokens(slots, count, version);
  if (!tokens) {
    effcalc(&slots, &count);
    return fail(kStreamNoMemory);
  }
  error = 0;
  erreure = 0;
  return tokens;
}

// ------------------------------------------------------------------------------------------------
// Method resources of a database

namespace {

std::vector<MethodTokensWrittenListener>& WrittenListeners() {
  // Allocated once and never freed, so the list stays usable even during static destruction.
  static auto* listeners = new std::vector<MethodTokensWrittenListener>();
  return *listeners;
}

void TellWritten(VQ7Database* database, int32_t id) {
  for (MethodTokensWrittenListener listener : WrittenListeners()) listener(database, id);
}

}  // namespace

void AddMethodTokensWrittenListener(MethodTokensWrittenListener listener) {
  auto& listeners = WrittenListeners();
  // Null listeners and listeners already registered are ignored.
  if (listener && std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
    listeners.push_back(listener);
}

int16_t VQ7Tokens::WriteResource(VQ7Database* database, int32_t id) const {
  if (!database) return kStreamError;
  kelp::VMemoryBuffer stream;
  // The stream is packed in the form the database uses and left unswapped. Any packing failure is
  // reported as out of memory.
  if (!Pack(stream, database->WithUnicodeTokens(), false)) return kStreamNoMemory;
  CPseudoResContainer* container = database->GetResourceManager()->GetCurFile();
  if (!container) return kResErrNoCurrentFile;
  // The stream goes to the current file under id. Listeners hear of it only when the write
  // succeeds.
  const int16_t error = container->AddResData(stream.GetDataPtr(), int32_t(stream.GetDataSize()), kMethodTokensResType,
                                              id, nullptr, nullptr, true);
  if (error == 0) TellWritten(database, id);
  return error;
}

int16_t VQ7Tokens::AddResource(VQ7Database* database, int32_t* id) const {
  // *id is cleared first, so every failing path leaves it 0.
  if (id) *id = 0;
  if (!database) return kStreamError;
  kelp::VMemoryBuffer stream;
  if (!Pack(stream, database->WithUnicodeTokens(), false)) return kStreamNoMemory;
  CPseudoResContainer* container = database->GetResourceManager()->GetCurFile();
  if (!container) return kResErrNoCurrentFile;
  int16_t error = 0;
  // A fresh resource number is taken before the write. It reaches *id and the listeners only on
  // success.
  int32_t number = container->UniqueID32(kMethodTokensResType, &error);
  if (error != 0) return error;
  error = container->AddResData(stream.GetDataPtr(), int32_t(stream.GetDataSize()), kMethodTokensResType, number,
                                nullptr, nullptr, true);
  if (error == 0 && id) *id = number;
  if (error == 0) TellWritten(database, number);
  return error;
}

// The database's method loader sits with the streams it reads.
VQ7Tokens* LoadMethodTokens(const VQ7Database* database, int32_t id, int16_t* error) {
  int16_t ignored = 0;
  int16_t& result = error ? *error : ignored;
  result = 0;
  CPseudoResManager* manager = database ? database->GetResourceManager() : nullptr;
  // Id 0 or no database gives null with error 0, which means no tokens rather than a failure.
  if (id == 0 || !manager) return nullptr;
  CPseudoResContainer* container = manager->GetDBResFile();
  // The database's own resource file is preferred; the current file is the fallback.
  if (!container) container = manager->GetCurFile();
  kelp::VBlobWithPtr block;
  bool needsSwap = false;
  if (!container || container->GetResBlob(kMethodTokensResType, id, false, block, &needsSwap) != 0) {
    result = kNoTokensResource;
    return nullptr;
  }
  // The bytes are copied so that swapping, which works in place, never touches the blob's storage.
  std::vector<uint8_t> bytes(block.GetDataPtr(), block.GetDataPtr() + block.GetSize());
  if (needsSwap && !container->_SwapResource(true, kMethodTokensResType, int32_t(bytes.size()), bytes.data())) {
    result = kStreamError;
    return nullptr;
  }
  return VQ7Tokens::CreateTokens(reinterpret_cast<const char*>(bytes.data()), int32_t(bytes.size()), result);
}

namespace {

// Remembers tokens (retained for the memo) as the code of id confirmed in cache for source at
// databaseStamp.
void Remember(VSharedTokensMemo* memo, VQ7Tokens* tokens, const VMethodCodeCache& cache, const void* source,
              uint32_t databaseStamp, int32_t id) {
  // A memo with pins is left alone, because borrowers hold its tokens without references of their
  // own. Stamp 0 means nothing could confirm the entry later.
  if (!memo || !tokens || databaseStamp == 0 || memo->pins > 0) return;
  // The retain comes before Forget, so remembering the tokens the memo already held never drops
  // them to zero references.
  tokens->Retain();
  memo->Forget();
  *memo = {tokens, cache.GetSerial(), source, databaseStamp, id};
}

VQ7Tokens* RetainShared(const VQ7Database* database, int32_t id, int16_t* error, VSharedTokensMemo* memo,
                        bool* pinned) {
  if (error) *error = 0;
  if (pinned) *pinned = false;
  CPseudoResManager* manager = database ? database->GetResourceManager() : nullptr;
  CPseudoResContainer* container = manager ? manager->GetDBResFile() : nullptr;
  if (!container && manager) container = manager->GetCurFile();
  // Without an id or a container there is nothing to cache by, so the database loads directly.
  if (id == 0 || !container) return database ? database->LoadTokens(id, error) : nullptr;
  VMethodCodeCache& cache = database->GetMethodCodeCache();
  // The database stamp first: a write after it moves it, so the entry is checked again next time.
  uint32_t databaseStamp = container->GetDatabaseStamp();
  // A memo hit needs the same stamp, id, container and cache serial. A borrower then only adds a
  // pin, while any other caller gets a new reference.
  if (memo && memo->tokens && databaseStamp != 0 && memo->databaseStamp == databaseStamp && memo->id == id &&
      memo->source == container && memo->cacheSerial == cache.GetSerial()) {
    if (pinned) {
      ++memo->pins;
      *pinned = true;
    } else {
      memo->tokens->Retain();
    }
    return memo->tokens;
  }
  // The cache entry is accepted when confirmed for this database stamp. The reference it returns
  // goes to the caller, and Remember takes its own.
  if (kelp::IRefCountable* code = cache.RetainConfirmed(id, container, databaseStamp)) {
    auto* tokens = static_cast<VQ7Tokens*>(code);
    Remember(memo, tokens, cache, container, databaseStamp, id);
    return tokens;
  }
  uint32_t resourceStamp = 0;
  if (container->GetResStamp(kMethodTokensResType, id, resourceStamp) != 0) {
    // No stamp to check against (a missing resource, a container without stamps): read every time.
    cache.Drop(id);
    if (memo && memo->id == id) memo->Forget();
    return database->LoadTokens(id, error);
  }
  // Otherwise an entry is accepted when it matches the resource's own stamp. It is then confirmed
  // against the database stamp.
  if (kelp::IRefCountable* code = cache.RetainForStamp(id, container, resourceStamp, databaseStamp)) {
    auto* tokens = static_cast<VQ7Tokens*>(code);
    Remember(memo, tokens, cache, container, databaseStamp, id);
    return tokens;
  }
  VQ7Tokens* tokens = database->LoadTokens(id, error);
  if (tokens) {
    // A fresh load is stored in the cache with both stamps, so later calls can skip reading the
    // resource.
    cache.Put(id, container, tokens, resourceStamp, databaseStamp);
    Remember(memo, tokens, cache, container, databaseStamp, id);
  }
  return tokens;
}

}  // namespace

void VSharedTokensMemo::Forget() {
  // While pinned, the memo keeps its tokens and its fields unchanged.
  if (pins > 0) return;
  if (tokens) tokens->Release();
  *this = VSharedTokensMemo();
}

VQ7Tokens* RetainSharedMethodTokens(const VQ7Database* database, int32_t id, int16_t* error) {
  return RetainShared(database, id, error, nullptr, nullptr);
}

VQ7Tokens* RetainSharedMethodTokens(const VQ7Database* database, int32_t id, int16_t* error, VSharedTokensMemo& memo) {
  return RetainShared(database, id, error, &memo, nullptr);
}

VQ7Tokens* BorrowSharedMethodTokens(const VQ7Database* database, int32_t id, int16_t* error, VSharedTokensMemo& memo,
                                    bool* pinned) {
  return RetainShared(database, id, error, &memo, pinned);
}

int16_t WriteRepairTokens(VQ7Database* database, int32_t id, int32_t* newID) {
  auto tokens = kelp::VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::Create());
  if (!tokens) return kStreamNoMemory;
  VQ7FormulaBuilder builder;
  // The repaired stream holds a single comment line.
  if (!builder.PutComment(kelp::VString("automatically repaired method"))) return kStreamNoMemory;
  calcrec** line = builder.Create();
  if (!line || !tokens->AddLine(line)) return kStreamNoMemory;
  // With id 0 a new resource is added and its number goes to newID. Otherwise the stream replaces
  // resource id.
  return id != 0 ? tokens->WriteResource(database, id) : tokens->AddResource(database, newID);
}

int32_t CreateNewCalc(VQ7Database* database, const VQ7Tokens* tokens) {
  int32_t id = 0;
  const int16_t error = database && tokens ? tokens->AddResource(database, &id) : kStreamError;
  // On any failure, or when no id came back, an error is thrown instead of returning.
  if (error == 0 && id != 0) return id;
  // A resource error is negative; the stack carries its magnitude under the token streams' type.
  kelp::_ThrowError(kelp::MakeVError(kMethodTokensResType, kelp::uLONG(error < 0 ? -error : error)));
  return 0;
}

void InstallMethodTokensLoader() {
  // Hands the database and method-list layers the load, create and repair functions defined here.
  VQ7Database::SetMethodTokensLoader(&LoadMethodTokens);
  VQ7Database::SetMethodCodeCreator(&CreateNewCalc);
  VMethodList_resource::SetRepairTokensWriter(&WriteRepairTokens);
}

namespace {
// Whatever links the token streams can read a database's methods, tests included.
const bool sLoaderInstalled = (InstallMethodTokensLoader(), true);
}  // namespace

bool LoadMethodTokenLines(const VQ7Database* database, int32_t methodNumber, std::vector<char**>& outLines,
                          bool& outByteOrderError) {
  outByteOrderError = false;
  if (!database) return false;
  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database->RetainMethodInfo(methodNumber));
  if (!method) return false;
  int16_t error = 0;
  auto tokens = kelp::VRefPtr<VQ7Tokens>::Adopt(LoadMethodTokens(database, methodNumber, &error));
  // A method whose tokens were never stored has no lines.
  if (!tokens) return error == 0 || !database->FindMethodTokens(methodNumber);
  for (int32_t i = 1; i <= tokens->GetCount(); ++i) {
    char** source = reinterpret_cast<char**>(tokens->GetLine(i));
    int64_t size = source ? gethsize(source) : 0;
    // Each line is copied into a new handle owned by the caller, so the lines outlive the stream
    // released on return.
    char** line = nouvhandle(size, 0);
    if (!line) {
      // On an allocation failure every handle in outLines is disposed and the vector is emptied.
      for (char** done : outLines) effhandle(done);
      outLines.clear();
      return false;
    }
    if (size > 0) std::memcpy(*line, *source, size_t(size));
    outLines.push_back(line);
  }
  return true;
}
