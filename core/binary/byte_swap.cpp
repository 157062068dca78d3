// The byte-swap engine: the description parser, the table of layouts and the two record walkers.
#include "core/binary/byte_swap.h"

#include <cstring>
#include <atomic>
#include <mutex>
#include <new>

#include "core/text/byte_strings.h"
#include "core/text/legacy_handles.h"
#include "core/text/resources_folder.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vtask.h"

VSwapMgr* gSwapper = nullptr;
thread_local uint8_t errSwap = 0;

namespace {
// The flag follows its task when fibers of one thread switch, like the handles' error word.
[[maybe_unused]] const kelp::sLONG sErrSwapSlot =
    kelp::VTask::RegisterPerTaskWord([]() -> void* { return &errSwap; }, sizeof errSwap);
}  // namespace

namespace {
// The result of loading the descriptions: the file is missing until InitTokens has read it.
std::atomic<int16_t> sLoadResult{kSwapFileNotFound};
}  // namespace

namespace {

const char* const sTokenNames[] = {"Rien",   "CHAR",   "WORD",        "LONG",    "STRVAR",    "STRFIX",
                                   "TABVAR", "TABFIX", ".",           "Title",   "End of File", "REAL",
                                   "SWITCH", "CASE",   "ENDSWITCH",   "ENDCASE", "PADWORD",   "PADLONG"};

// The number of a word as the legacy integer reader gives it.
int32_t WordNumber(const std::string& word) {
  unsigned char p[256];
  size_t n = word.size() > 255 ? 255 : word.size();
  p[0] = static_cast<unsigned char>(n);
  std::memcpy(p + 1, word.data(), n);
  return evalint(p);
}

}  // namespace

// Reads a description text line by line and word by word into elements of the manager.
class VSwapParser {
 public:
  VSwapParser(VSwapMgr& mgr, const unsigned char* text, size_t length)
      : fMgr(mgr), fText(text), fEnd(length) {}

  // Reads the next element (kind 10 at the end of the text). enclosing is the structure or case that
  // will hold it (null at the top level); inCase tells that the element lies in a case; depth counts
  // the levels around it. Returns 0 or an error.
  int16_t ReadNextToken(TokenInv* element, TokenInv* enclosing, bool inCase, int32_t depth);

 private:
  // Reads the next non-empty line into fLine; kSwapEndOfText at the end of the text.
  int16_t readlnasciitext();
  // The next word of fLine (empty when none); bracketed tells that a "[" came before it.
  std::string NextWord(bool* bracketed = nullptr);
  // Reads members into holder until a line of kind closing; returns 0 or an error.
  int16_t ReadMembers(TokenInv* holder, int32_t closing, bool inCase, int32_t depth);
  // Reads an optional count or unit name for CHAR, WORD, LONG and REAL.
  int16_t ReadUnits(TokenInv* element);

  VSwapMgr& fMgr;
  const unsigned char* fText;
  size_t fEnd;          // eofRsrc
  size_t fIndex = 0;    // indexInRsrc
  std::string fLine;    // the current line
  size_t fLinePos = 0;  // the read position in fLine
};

int16_t VSwapParser::readlnasciitext() {
  for (;;) {
    size_t stop = fIndex;
    while (stop < fEnd && fText[stop] != '\r' && fText[stop] != '\n') ++stop;
    // A line counts only when a byte follows its line end: the text's last byte is never read.
    if (stop + 1 >= fEnd) {
      fIndex = fEnd;
      return kSwapEndOfText;
    }
    if (stop - fIndex > size_t(kSwapMaxLineLength)) return kSwapBadDescription;
    fLine.assign(reinterpret_cast<const char*>(fText + fIndex), stop - fIndex);
    fLinePos = 0;
    unsigned char first = fText[stop];
    fIndex = stop + 1;
    if (fIndex + 1 < fEnd && (fText[fIndex] == '\r' || fText[fIndex] == '\n') && fText[fIndex] != first)
      ++fIndex;
    size_t i = 0;
    while (i < fLine.size() && (fLine[i] == ' ' || fLine[i] == '\t' || fLine[i] == '[' || fLine[i] == ']')) ++i;
    if (i < fLine.size()) return 0;
  }
}

std::string VSwapParser::NextWord(bool* bracketed) {
  bool bracket = false;
  while (fLinePos < fLine.size()) {
    char c = fLine[fLinePos];
    if (c == '[') bracket = true;
    else if (c != ' ' && c != '\t' && c != ']') break;
    ++fLinePos;
  }
  size_t start = fLinePos;
  while (fLinePos < fLine.size()) {
    char c = fLine[fLinePos];
    if (c == ' ' || c == '\t' || c == '[' || c == ']') break;
    ++fLinePos;
  }
  if (bracketed) *bracketed = bracket && fLinePos > start;
  return fLine.substr(start, fLinePos - start);
}

int16_t VSwapParser::ReadUnits(TokenInv* element) {
  bool bracketed = false;
  std::string word = NextWord(&bracketed);
  element->value = 1;
  if (!word.empty()) {
    if (bracketed)
      element->value = WordNumber(word);
    else
      element->name = word;
  }
  // A negative count would walk backwards, before the record.
  return element->value < 0 ? kSwapBadDescription : 0;
}

int16_t VSwapParser::ReadMembers(TokenInv* holder, int32_t closing, bool inCase, int32_t depth) {
  if (depth >= kSwapMaxNesting) return kSwapBadDescription;
  holder->nesting = 1;
  for (;;) {
    TokenInv* member = fMgr.NewElement();
    if (!member) return kSwapNoMemory;
    int16_t err = ReadNextToken(member, holder, inCase, depth + 1);
    if (err != 0) return err;
    // A closing line never read keeps the members read so far.
    if (member->kind == kSwapEndOfFile || member->kind == closing) break;
    bool allowed;
    if (holder->kind == kSwapSwitch)
      allowed = member->kind == kSwapCase;
    else
      allowed = member->kind != kSwapCase && member->kind != kSwapEndStruct && member->kind != kSwapEndSwitch &&
                member->kind != kSwapEndCase;
    if (!allowed || int32_t(holder->members.size()) >= kSwapMaxMembers) return kSwapBadDescription;
    holder->members.push_back(member);
    if (member->nesting >= holder->nesting) holder->nesting = member->nesting + 1;
  }
  holder->memberCount = int32_t(holder->members.size());
  return holder->nesting > kSwapMaxNesting ? kSwapBadDescription : 0;
}

int16_t VSwapParser::ReadNextToken(TokenInv* element, TokenInv* enclosing, bool inCase, int32_t depth) {
  int16_t err = readlnasciitext();
  if (err == kSwapEndOfText) {
    element->kind = kSwapEndOfFile;
    return 0;
  }
  if (err != 0) return err;
  std::string word = NextWord();
  element->kind = VSwapMgr::AnalyseToken(reinterpret_cast<const unsigned char*>(word.data()), word.size());
  // Resolves a member name of the enclosing structure; references are not allowed inside a case.
  auto memberIndex = [&](const std::string& name) -> int32_t {
    if (!enclosing || inCase) return -1;
    for (size_t i = 0; i < enclosing->members.size(); ++i)
      if (enclosing->members[i]->name == name) return int32_t(i);
    return -1;
  };
  switch (element->kind) {
    case kSwapRien:
      element->kind = kSwapStruct;
      element->name = word;
      element->value = WordNumber(NextWord());
      return ReadMembers(element, kSwapEndStruct, false, depth);
    case kSwapChar:
    case kSwapWord:
    case kSwapLong:
    case kSwapReal:
      return ReadUnits(element);
    case kSwapStrFix:
      element->value = WordNumber(NextWord());
      return element->value < 0 ? kSwapBadDescription : 0;
    case kSwapTabVar:
      element->value = memberIndex(NextWord());
      element->elementType = fMgr.FindToken(NextWord());
      if (element->elementType) element->nesting = element->elementType->nesting + 1;
      return element->value < 0 || !element->elementType ? kSwapBadDescription : 0;
    case kSwapTabFix:
      element->value = WordNumber(NextWord());
      element->elementType = fMgr.FindToken(NextWord());
      if (element->elementType) element->nesting = element->elementType->nesting + 1;
      return element->value < 0 || !element->elementType ? kSwapBadDescription : 0;
    case kSwapSwitch:
      element->value = memberIndex(NextWord());
      if (element->value < 0) return kSwapBadDescription;
      return ReadMembers(element, kSwapEndSwitch, inCase, depth);
    case kSwapCase:
      element->value = WordNumber(NextWord());
      return ReadMembers(element, kSwapEndCase, true, depth);
    default:
      return 0;
  }
}

VSwapMgr::VSwapMgr() {
  fTable = nouvhandle(sizeof(int32_t), 0);
}

VSwapMgr::~VSwapMgr() { effhandle(fTable); }

TokenInv* VSwapMgr::NewElement() {
  TokenInv* element = new (std::nothrow) TokenInv;
  if (!element) return nullptr;
  fElements.emplace_back(element);
  return element;
}

int32_t VSwapMgr::GetCount() const {
  if (!fTable) return 0;
  int32_t count;
  std::memcpy(&count, *fTable, sizeof count);
  return count;
}

TokenInv* VSwapMgr::GetDescription(int32_t number) const {
  if (number <= 0 || number > GetCount()) return nullptr;
  TokenInv* element;
  std::memcpy(&element, *fTable + sizeof(int32_t) + size_t(number) * sizeof(TokenInv*), sizeof element);
  return element;
}

bool VSwapMgr::RegisterToken(TokenInv* element) {
  int32_t number = element->value;
  if (!fTable || number < 1 || number > kSwapMaxNumber) return false;
  int32_t count = GetCount();
  if (number > count) {
    int64_t newSize = int64_t(sizeof(int32_t)) + (int64_t(number) + 1) * int64_t(sizeof(TokenInv*));
    if (sethsize(fTable, newSize, 0) != 0) return false;
    std::memcpy(*fTable, &number, sizeof number);
  }
  std::memcpy(*fTable + sizeof(int32_t) + size_t(number) * sizeof(TokenInv*), &element, sizeof element);
  return true;
}

TokenInv* VSwapMgr::FindToken(const std::string& name) const {
  int32_t count = GetCount();
  for (int32_t n = 1; n <= count; ++n) {
    TokenInv* element = GetDescription(n);
    if (element && element->name == name) return element;
  }
  return nullptr;
}

int32_t VSwapMgr::AnalyseToken(const unsigned char* word, size_t length) {
  for (int32_t i = 0; i < int32_t(sizeof sTokenNames / sizeof sTokenNames[0]); ++i) {
    size_t n = std::strlen(sTokenNames[i]);
    if (length <= n && std::memcmp(word, sTokenNames[i], length) == 0) return i;
  }
  return kSwapRien;
}

int16_t VSwapMgr::ParseDescription(const unsigned char* text, size_t length) {
  if (!fTable) return kSwapNoMemory;
  VSwapParser parser(*this, text, length);
  for (;;) {
    TokenInv* element = NewElement();
    if (!element) return kSwapNoMemory;
    int16_t err = parser.ReadNextToken(element, nullptr, false, 0);
    if (err != 0) return err;
    if (element->kind == kSwapEndOfFile) return 0;
    // At the top level only numbered structures appear.
    if (element->kind != kSwapStruct || element->value < 1 || element->value > kSwapMaxNumber)
      return kSwapBadDescription;
    if (!RegisterToken(element)) return kSwapNoMemory;
  }
}

namespace {

// Swaps the 16-bit unit at p and returns its native value (sign-extended).
int32_t SwapUnit16(unsigned char* p, bool toNative) {
  uint16_t before;
  std::memcpy(&before, p, 2);
  uint16_t after = uint16_t((before >> 8) | (before << 8));
  std::memcpy(p, &after, 2);
  return int32_t(int16_t(toNative ? after : before));
}

// Swaps the 32-bit unit at p and returns its native value.
int32_t SwapUnit32(unsigned char* p, bool toNative) {
  uint32_t before;
  std::memcpy(&before, p, 4);
  uint32_t after = __builtin_bswap32(before);
  std::memcpy(p, &after, 4);
  return int32_t(toNative ? after : before);
}

}  // namespace

int64_t VSwapMgr::WalkStructure(const TokenInv* structure, unsigned char* record, int64_t position, int64_t end,
                                bool toNative) const {
  // The native last values of this structure's members: kept per walk, so that two tasks converting
  // records of one layout never share them.
  int32_t lastValues[kSwapMaxMembers] = {};
  // A member met at the end still counts: when it covers a byte, the record is shorter than its
  // layout and the walk goes past the end.
  for (const TokenInv* member : structure->members) {
    if (end >= 0 && position > end) break;
    position = Walk(member, record, position, structure, lastValues, end, toNative);
  }
  return position;
}

int64_t VSwapMgr::Walk(const TokenInv* element, unsigned char* record, int64_t position, const TokenInv* enclosing,
                       int32_t* lastValues, int64_t end, bool toNative) const {
  // The slot of this element's last value in the enclosing structure, when it is a direct member.
  int32_t* last = nullptr;
  if (enclosing && lastValues) {
    for (size_t i = 0; i < enclosing->members.size(); ++i)
      if (enclosing->members[i] == element) last = &lastValues[i];
  }
  // The native last value of the referenced member of the enclosing structure.
  auto referenced = [&]() -> int32_t {
    if (!enclosing || !lastValues || element->value < 0 || element->value >= int32_t(enclosing->members.size()))
      return 0;
    return lastValues[element->value];
  };
  // Repeats the element type count times; a pass that covers no byte changes nothing, so the rest are
  // skipped (this bounds the work by the record's length).
  auto repeat = [&](int64_t count) {
    for (int64_t i = 0; i < count && element->elementType; ++i) {
      if (end >= 0 && position > end) break;
      int64_t next = WalkStructure(element->elementType, record, position, end, toNative);
      if (next == position) break;
      position = next;
    }
  };
  switch (element->kind) {
    case kSwapChar:
    case kSwapStrFix:
      return position + element->value;
    case kSwapReal:
      return position + 10 * int64_t(element->value);
    case kSwapStrVar:
      if (end >= 0 && position >= end) {
        errSwap = 1;
        return position + 1;
      }
      return position + 1 + record[position];
    case kSwapWord:
    case kSwapLong: {
      int64_t size = element->kind == kSwapWord ? 2 : 4;
      for (int32_t i = 0; i < element->value; ++i) {
        if (end >= 0 && position + size > end) {
          // A unit that would reach past the end is left as it is.
          errSwap = 1;
          return position + size;
        }
        int32_t value = size == 2 ? SwapUnit16(record + position, toNative) : SwapUnit32(record + position, toNative);
        if (last) *last = value;
        position += size;
      }
      return position;
    }
    case kSwapTabFix:
      repeat(element->value);
      return position;
    case kSwapTabVar:
      repeat(referenced());
      return position;
    case kSwapStruct:
    case kSwapCase:
      return WalkStructure(element, record, position, end, toNative);
    case kSwapSwitch: {
      int32_t selector = referenced();
      for (const TokenInv* c : element->members)
        if (c->value == selector) return WalkStructure(c, record, position, end, toNative);
      return position;
    }
    case kSwapPadWord:
      return position + int64_t((reinterpret_cast<uintptr_t>(record) + uint64_t(position)) & 1);
    case kSwapPadLong:
      return position + int64_t((reinterpret_cast<uintptr_t>(record) + uint64_t(position)) & 3);
    default:
      return position;
  }
}

int64_t VSwapMgr::InvertBytes(const TokenInv* element, unsigned char* record, int64_t position,
                              const TokenInv* enclosing, int32_t* lastValues, int64_t end) const {
  return Walk(element, record, position, enclosing, lastValues, end, true);
}

int64_t VSwapMgr::InvertBytesEnvoi(const TokenInv* element, unsigned char* record, int64_t position,
                                   const TokenInv* enclosing, int32_t* lastValues, int64_t end) const {
  return Walk(element, record, position, enclosing, lastValues, end, false);
}

int16_t VSwapMgr::Swap(int32_t number, void* record, int32_t skip, int32_t* processed, int64_t limit,
                       bool toNative) const {
  errSwap = 0;
  if (processed) *processed = 0;
  if (number == 0 || skip == -1) return 0;
  const TokenInv* description = GetDescription(number);
  if (!description || !record) return 0;
  int64_t end = limit >= 0 ? limit : -1;
  int64_t position = Walk(description, static_cast<unsigned char*>(record), 0, nullptr, nullptr, end, toNative);
  if (processed) *processed = int32_t(position);
  if (end >= 0 && (position > end || errSwap)) {
    errSwap = 1;
    return kSwapRecordOverrun;
  }
  return 0;
}

int16_t InitTokens() {
  static std::once_flag once;
  static int16_t result = 0;
  std::call_once(once, [] {
    kelp::VFilePath path = FindResourceFile(kelp::VString("ByteSwap.TXT"));
    std::string content;
    {
      kelp::StErrorContextInstaller quiet(false);
      if (!path.IsValid()) {
        result = kSwapFileNotFound;
        return;
      }
      kelp::VFile* file = new kelp::VFile(path);
      kelp::VError err = file->GetContent(content);
      file->Release();
      if (err != 0) {
        result = kSwapFileNotFound;
        return;
      }
    }
    VSwapMgr* mgr = new (std::nothrow) VSwapMgr;
    if (!mgr) {
      result = kSwapNoMemory;
      return;
    }
    gSwapper = mgr;
    result = mgr->ParseDescription(reinterpret_cast<const unsigned char*>(content.data()), content.size());
  });
  sLoadResult = result;
  return result;
}

namespace {

// Converts by the process's table. A layout missing because the descriptions could not be loaded is
// reported with the load's error, never as a success that leaves the record in the other order.
int16_t SwapByTable(int32_t number, void* record, int32_t skip, int32_t* processed, int64_t limit, bool toNative) {
  errSwap = 0;
  if (processed) *processed = 0;
  if (number == 0 || skip == -1) return 0;
  int16_t loaded = sLoadResult;
  if (!gSwapper || (loaded != 0 && !gSwapper->GetDescription(number))) {
    errSwap = 1;
    return loaded != 0 ? loaded : kSwapFileNotFound;
  }
  return gSwapper->Swap(number, record, skip, processed, limit, toNative);
}

}  // namespace

int16_t SwapBytes2(int32_t number, void* record, int32_t skip, int32_t* processed, int64_t limit) {
  return SwapByTable(number, record, skip, processed, limit, true);
}

int16_t SwapBytesEnvoi2(int32_t number, void* record, int32_t skip, int32_t* processed, int64_t limit) {
  return SwapByTable(number, record, skip, processed, limit, false);
}

void ASI_ByteSwapWORD(void* p) { SwapUnit16(static_cast<unsigned char*>(p), true); }

void ASI_ByteSwapLONG(void* p) { SwapUnit32(static_cast<unsigned char*>(p), true); }

void ASI_ByteSwapDOUBLE(void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

void ASI_ByteSwapWORDS(void* p, int64_t n) {
  for (int64_t i = 0; i + 2 <= n; i += 2) SwapUnit16(static_cast<unsigned char*>(p) + i, true);
}

void ASI_ByteSwapLONGS(void* p, int64_t n) {
  for (int64_t i = 0; i + 4 <= n; i += 4) SwapUnit32(static_cast<unsigned char*>(p) + i, true);
}

int16_t SwapTPrint(bool toNative, void* record) {
  return toNative ? SwapBytes2(135, record, 0, nullptr, kTPrintSize)
                  : SwapBytesEnvoi2(135, record, 0, nullptr, kTPrintSize);
}
