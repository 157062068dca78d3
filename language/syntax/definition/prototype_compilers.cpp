// The prototype compilers: the shared descent over a prototype's parameter syntax and the two byte
// layouts (syntax code, grammar code) that the compilers write from it.
#include "language/syntax/definition/prototype_compilers.h"

#include <cstring>

#include "core/text/mac_text.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"

using kelp::VString;

namespace {

// Bytes up to 0x20 are blanks wherever the compilers read.
bool IsBlank(uint8_t c) { return c <= 0x20; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

constexpr int TwoBytes(char first, char second) { return (uint8_t(first) << 8) | uint8_t(second); }

// The Roman-script bytes of °, §, ±, ≤, ≥ and «, which stand for letters of their own.
constexpr uint8_t kDegree = 0xA1;
constexpr uint8_t kSection = 0xA4;
constexpr uint8_t kPlusMinus = 0xB1;
constexpr uint8_t kLessOrEqual = 0xB2;
constexpr uint8_t kGreaterOrEqual = 0xB3;
constexpr uint8_t kGuillemet = 0xC7;

void PutWord(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(uint8_t(value & 0xFF));
  out.push_back(uint8_t(value >> 8));
}

uint16_t GetWord(const uint8_t* at) { return uint16_t(at[0] | (at[1] << 8)); }

}  // namespace

// ------------------------------------------------------------------------------------------------
// The line and the cursor

void VListSyntaxAnalyser::Start(const VString& prototype) {
  fLine.fill(0);
  VStringToMacPString(prototype, fLine.data(), kelp::sLONG(fLine.size()));
  fCursor = 1;
  fDepth = 0;
  fEntries.clear();
  fGroups.clear();
  // Links not yet known read as "none": a malformed list then ends rather than pointing nowhere.
  fPendingAlternative.fill(-1);
  fGroupStartEntry.fill(0);
  fDepthResult.fill(-1);
  fInherit.fill(0);
}

uint8_t VListSyntaxAnalyser::peekchar() {
  while (fCursor <= fLine[0] && IsBlank(fLine[fCursor])) ++fCursor;
  return fCursor <= fLine[0] ? fLine[fCursor] : 0;
}

uint8_t VListSyntaxAnalyser::nextchar() {
  uint8_t c = peekchar();
  if (fCursor <= fLine[0]) ++fCursor;
  return c;
}

bool VListSyntaxAnalyser::readint(uint64_t& value) {
  if (!IsDigit(peekchar())) return false;
  value = 0;
  while (IsDigit(peekchar())) value = value * 10 + (nextchar() - '0');  // wraps, like the word it fills
  return true;
}

int VListSyntaxAnalyser::FindByte(uint8_t c, int from) const {
  for (int i = from; i <= fLine[0]; ++i) {
    if (fLine[i] == c) return i;
  }
  return 0;
}

void VListSyntaxAnalyser::CutBefore(const char* text, int from) {
  size_t size = std::strlen(text);
  for (int i = from; i + int(size) - 1 <= fLine[0]; ++i) {
    if (std::memcmp(&fLine[i], text, size) == 0) {
      fLine[0] = uint8_t(i - 1);
      return;
    }
  }
}

void VListSyntaxAnalyser::ExtractCommandName(const unsigned char* line, VString& outName) {
  outName.Clear();
  int length = line[0];
  if (length == 0) return;
  // Cut before the comment, then before the first ':', then the trailing blanks.
  for (int i = 1; i + 1 <= length; ++i) {
    if (line[i] == '/' && line[i + 1] == '/') {
      length = i - 1;
      break;
    }
  }
  for (int i = 1; i <= length; ++i) {
    if (line[i] == ':') {
      length = i - 1;
      break;
    }
  }
  while (length > 0 && IsBlank(line[length])) --length;

  // A result part "R <==" ends at the two '=' after the first '<'.
  int start = 1;
  int p = 1;
  while (p <= length && line[p] != '<') ++p;
  if (p <= length) {
    int equals = 0;
    for (++p; p <= length && equals < 2; ++p) {
      if (IsBlank(line[p])) continue;
      if (line[p] != '=') break;
      ++equals;
    }
    if (equals == 2) start = p;
  }
  while (start <= length && IsBlank(line[start])) ++start;
  if (start > length) return;
  // The name is decoded from the script it was encoded in, so that a name outside ASCII comes back
  // as it was written.
  MacStringToVString(reinterpret_cast<const char*>(line + start), length - start + 1, outName);
}

// ------------------------------------------------------------------------------------------------
// The descent

VListSyntaxAnalyser::Entry* VListSyntaxAnalyser::At(int number) {
  return number >= 1 && number <= int(fEntries.size()) ? &fEntries[size_t(number - 1)] : nullptr;
}

const VListSyntaxAnalyser::Entry* VListSyntaxAnalyser::At(int number) const {
  return number >= 1 && number <= int(fEntries.size()) ? &fEntries[size_t(number - 1)] : nullptr;
}

void VListSyntaxAnalyser::SetNext(int number, int16_t next) {
  if (Entry* e = At(number)) e->next = next;
}

void VListSyntaxAnalyser::nexttoken(int16_t& result, bool inherit, bool groupStart) {
  const int k = int(fEntries.size());
  const int d = fDepth;
  uint8_t c = nextchar();
  if (c == 0) return;

  if (c == '(' || c == '{') {
    Inherit(d) = inherit;
    ++fDepth;
    Inherit(fDepth) = 1;
    if (fForGrammar) PendingAlternative(fDepth) = -1;
    int16_t inner = -1;
    if (c == '{') {
      GroupStartEntry(fDepth) = int16_t(k + 1);
      nexttoken(inner, true, true);
    } else {
      nexttoken(inner, true, false);
    }
    result = DepthResult(fDepth);
    --fDepth;
    return;
  }

  if (c == ')' || c == '}') {
    const bool closesGroup = c == '}';
    // The descent below reads what follows the group, which may open another group at this depth and
    // overwrite its start slot: the start of the group closing here is kept before descending.
    const int groupFirst = GroupStartEntry(d);
    if (closesGroup) {
      if (At(k) && At(groupFirst) && groupFirst <= k) fGroups.push_back({int16_t(groupFirst), int16_t(k)});
      if (Entry* last = At(k)) last->groupLink = uint16_t(groupFirst);
      if (fForGrammar) {
        if (Entry* first = At(groupFirst)) first->groupStart = true;
      }
    }
    uint8_t p = peekchar();
    int16_t lower = -1;
    if (p == 0) {
      PendingAlternative(d) = -1;
      result = -1;
    } else if (p == ')' || p == '}') {
      fDepth = d - 1;
      nexttoken(lower, inherit, false);
      fDepth = d;
      result = lower;
      PendingAlternative(d) = PendingAlternative(d - 1);
    } else if (p == ';') {
      nextchar();
      fDepth = d - 1;
      nexttoken(lower, false, false);
      fDepth = d;
      result = int16_t(k + 1);
      PendingAlternative(d) = -1;
    } else if (p == '|') {
      nextchar();
      fDepth = d - 1;
      nexttoken(lower, Inherit(d - 1) != 0, false);
      fDepth = d;
      result = lower;
      PendingAlternative(d) = int16_t(k + 1);
    }
    DepthResult(d) = result;
    SetNext(k, result);
    if (closesGroup) {
      if (Entry* last = At(k)) {
        if (last->groupPosition == kGroupFirst) {
          last->groupPosition = kGroupOnly;
        } else {
          last->groupPosition = kGroupLast;
          if (Entry* first = At(groupFirst)) first->groupLink = uint16_t(result);
        }
      }
    }
    return;
  }

  // A letter, or one of the two-byte operator forms.
  int letter = c;
  uint8_t second = peekchar();
  if ((c == '>' && (second == '=' || second == '<')) || (c == '<' && second == '=') || (c == '+' && second == '-')) {
    letter = TwoBytes(char(c), char(nextchar()));
  }
  Entry entry;
  entry.type = LetterType(letter);
  if (peekchar() == '\'') {
    nextchar();
    entry.optional = true;
  }
  uint8_t mark = peekchar();
  if (mark == '"' || (!fForGrammar && mark == kDegree)) {
    nextchar();
    entry.evaluate = false;
  }
  entry.groupPosition = groupStart ? kGroupFirst : kGroupNone;
  fEntries.push_back(entry);
  const int self = k + 1;

  uint8_t p = peekchar();
  int16_t rest = -1;
  if (p == 0) {
    At(self)->next = -1;
    At(self)->alternative = -1;
    result = -1;
  } else if (p == ')' || p == '}') {
    nexttoken(rest, inherit, false);
    At(self)->next = rest;
    At(self)->alternative = inherit && d != 0 ? PendingAlternative(d) : int16_t(-1);
    result = rest;
  } else if (p == ';') {
    nextchar();
    nexttoken(rest, false, false);
    At(self)->next = int16_t(k + 2);
    At(self)->alternative = inherit && d != 0 ? PendingAlternative(d) : int16_t(-1);
    result = int16_t(k + 2);
  } else if (p == '|') {
    nextchar();
    nexttoken(rest, inherit, false);
    At(self)->next = rest;
    At(self)->alternative = int16_t(k + 2);
    result = rest;
  }
  // Any other byte: two letters without a separator end the descent here.
}

// ------------------------------------------------------------------------------------------------
// Syntax code

int16_t VMakeSYNT::SyntaxType(int letter) {
  switch (letter) {
    case 'X': return 0;
    case 'L': case 'l': return 1;
    case 'R': return 2;
    case 'a': return 3;
    case 'A': return 4;
    case 'D': return 5;
    case 'B': return 6;
    case 'T': return 7;
    case 'o': return 8;
    case 'U': return 9;
    case 'e': return 10;
    case 'E': return 11;
    case 'j': return 12;
    case 'p': return 13;
    case 'V': return 14;
    case 'C': return 15;
    case 'Y': return 16;
    case 'F': return 17;
    case 'f': return 18;
    case '$': return 19;
    case 'W': return 20;
    case 'y': return 21;
    case 'v': return 22;
    case '*': return 23;
    case '>': return 24;
    case '<': return 25;
    case TwoBytes('>', '='): case kGreaterOrEqual: return 26;
    case TwoBytes('<', '='): case kLessOrEqual: return 27;
    case '#': return 28;
    case '&': return 29;
    case '!': return 30;
    case '=': return 31;
    case '+': case TwoBytes('+', '-'): case kPlusMinus: return 32;
    case TwoBytes('>', '<'): case kGuillemet: return 33;
    case 'Z': return 34;
    case '%': case kSection: return 35;
    default: return 5;  // 'S', 'u' and every other byte read as a date
  }
}

void VMakeSYNT::CompilePrototype(const VString& prototype, kelp::VMemoryBuffer& outCode, VString& outName,
                                 uint64_t& outTheme) {
  Start(prototype);
  ExtractCommandName(fLine.data(), outName);
  if (!outName.IsEmpty() && outName.GetUniChar(0) == u'@') outName.Clear();
  CutBefore("//");

  int colon = FindByte(':', 1);
  fCursor = colon ? colon + 1 : fLine[0] + 1;
  outTheme = 0;
  if (readint(outTheme)) {
    int next = FindByte(':', fCursor);
    fCursor = next ? next + 1 : fLine[0] + 1;
  }
  if (int further = FindByte(':', fCursor)) fLine[0] = uint8_t(further - 1);

  fInherit[kDepthOffset] = 1;
  int16_t result = -1;
  nexttoken(result, true, false);
  LinkAlternativesBackToTheirGroup();

  std::vector<uint8_t> bytes;
  bytes.reserve(kSyntaxHeaderSize + fEntries.size() * kSyntaxEntrySize);
  PutWord(bytes, uint16_t(fEntries.size()));
  PutWord(bytes, 0);
  for (const Entry& e : fEntries) {
    bytes.push_back(uint8_t(e.type));
    bytes.push_back(0);
    PutWord(bytes, uint16_t(e.alternative));
    bytes.push_back(e.optional ? 1 : 0);
    bytes.push_back(e.groupPosition);
    bytes.push_back(e.evaluate ? 1 : 0);
    bytes.push_back(0);
    PutWord(bytes, uint16_t(e.next));
    PutWord(bytes, e.groupLink);
  }
  outCode = kelp::VMemoryBuffer(bytes.data(), bytes.size());
}

void VMakeSYNT::LinkAlternativesBackToTheirGroup() {
  for (int number = 1; number <= int(fEntries.size()); ++number) {
    Entry& e = fEntries[size_t(number - 1)];
    // The last entry of a group already goes back through its group link.
    if (e.groupPosition != kGroupNone && e.groupPosition != kGroupFirst) continue;
    const int next = e.next;
    const Group* widest = nullptr;
    for (const Group& group : fGroups) {
      const bool contains = group.first <= number && number <= group.last;
      const bool leaves = next < group.first || next > group.last;  // -1, the end, leaves every group
      if (contains && leaves && (!widest || group.last - group.first > widest->last - widest->first))
        widest = &group;
    }
    // A first entry with no next already starts over at itself when it matches.
    if (widest && !(e.next == -1 && widest->first == number)) e.next = widest->first;
  }
}

bool VMakeSYNT::AcceptsNoArguments(const uint8_t* code) {
  if (code == nullptr) return true;
  int count = int16_t(GetWord(code));
  if (count <= 0) return true;
  // The entries read back as the compiler held them, so that the walk is the grammar code's own.
  VMakeSYNT list;
  list.fEntries.resize(size_t(count));
  for (int n = 0; n < count; ++n) {
    const uint8_t* at = code + kSyntaxHeaderSize + size_t(n) * kSyntaxEntrySize;
    Entry& e = list.fEntries[size_t(n)];
    e.type = at[0];
    e.alternative = int16_t(GetWord(at + 2));
    e.optional = at[4] != 0;
    e.groupPosition = at[5];
    e.evaluate = at[6] != 0;
    e.next = int16_t(GetWord(at + 8));
    e.groupLink = GetWord(at + 10);
  }
  std::vector<bool> visited(size_t(count) + 1, false);
  return list.CanEndAt(1, visited);
}

// ------------------------------------------------------------------------------------------------
// Grammar code

int16_t VMakeGRAM::donnetype(int letter) {
  switch (letter) {
    case 'X': return 34;
    case 'L': return 6;
    case 'l': return 4;
    case 'R': return 3;
    case 'a': return 14;
    case 'A': return 11;
    case 'D': return 15;
    case 'B': return 10;
    case 'T': return 8;
    case 'o': return 56;
    case 'U': return 17;
    case 'e': case 'E': return 36;
    case 'j': return 57;
    case 'p': return 16;
    case 'V': case '$': case 'v': return 37;
    case 'C': return 21;
    case 'Y': case 'y': return 38;
    case 'F': case 'f': return 23;
    case 'W': return 32;
    case '*': return 39;
    case '>': return 40;
    case '<': return 41;
    case TwoBytes('>', '='): return 42;
    case TwoBytes('<', '='): return 43;
    case '#': return 44;
    case '&': return 45;
    case '!': return 46;
    case '=': return 47;
    case TwoBytes('+', '-'): return 48;
    case TwoBytes('>', '<'): return 49;
    case 'Z': return 50;
    case '%': return 54;
    case 'S': return 14;
    case 'u': return 33;
    default: return 0;  // '+' alone, the Roman-script operator bytes and every other byte
  }
}

bool VMakeGRAM::HasAWayOut(int c, bool after) const {
  std::vector<bool> visited(fEntries.size() + 1, false);
  if (!after) return CanEndAt(c, visited);
  const Entry* entry = At(c);
  if (!entry) return true;
  int m = uint8_t(entry->next);
  if (CanEndAt(m, visited)) return true;
  const Entry* following = At(m);
  if (!following) return true;
  int alternative = uint8_t(following->alternative);
  if (alternative != 0xFF && CanEndAt(alternative, visited)) return true;
  if (!following->groupStart) return false;
  return CanEndAt(following->groupLink, visited);
}

bool VListSyntaxAnalyser::CanEndAt(int c, std::vector<bool>& visited) const {
  if (c == 0xFF) return true;
  const Entry* entry = At(c);
  if (!entry) return true;  // beyond the entries (the default group link among them)
  // Each question is "can the list end from here", an answer that depends on the entry alone: an
  // entry met again was answered "no" already (a "yes" ends the whole walk), or is being answered
  // further up, on a loop of links that a malformed list can make.
  if (visited[size_t(c)]) return false;
  visited[size_t(c)] = true;
  if (entry->type == LetterType('X')) return true;
  if (entry->optional && CanEndAt(uint8_t(entry->next), visited)) return true;
  int alternative = uint8_t(entry->alternative);
  if (alternative != 0xFF && CanEndAt(alternative, visited)) return true;
  if (entry->groupPosition == kGroupOnly) return CanEndAt(uint8_t(entry->next), visited);
  if (entry->groupPosition == kGroupFirst) return CanEndAt(entry->groupLink, visited);
  return false;
}

void VMakeGRAM::SetUpCanBeLast() {
  int count = int(fEntries.size());
  if (count < 2) return;
  for (int c = 1; c < count; ++c) At(c)->noWayOut = !HasAWayOut(c, true);
}

void VMakeGRAM::CompilePrototype(const VString& prototype, kelp::VMemoryBuffer& outCode) {
  Start(prototype);
  CutBefore("//");

  int16_t resultType = kGrammarNoResult;
  int16_t textLength = 0;
  uint8_t first = nextchar();
  uint8_t second = nextchar();
  if (second == '<') {
    resultType = first == 'L' ? 4 : donnetype(first);
  } else if (first == 'a' && IsDigit(second)) {
    int number = second - '0';
    if (IsDigit(peekchar())) number = (number * 10 + (nextchar() - '0')) % 256;
    if (peekchar() == '<') {
      resultType = kGrammarFixedText;
      textLength = int16_t(number);
    }
  }

  // The parameters follow the last ':'; a number there is the theme, and then there are none.
  int last = 0;
  for (int at = FindByte(':', 1); at; at = FindByte(':', at + 1)) last = at;
  bool parameters = last != 0;
  if (parameters) {
    fCursor = last + 1;
    uint64_t theme = 0;
    if (readint(theme)) parameters = false;
  }
  if (parameters) {
    fInherit[kDepthOffset] = 1;
    int16_t result = -1;
    nexttoken(result, true, false);
    SetUpCanBeLast();
  }

  std::vector<uint8_t> bytes;
  bytes.reserve(kGrammarHeaderSize + fEntries.size() * kGrammarEntrySize);
  PutWord(bytes, uint16_t(fEntries.size()));
  PutWord(bytes, uint16_t(resultType));
  PutWord(bytes, uint16_t(textLength));
  for (const Entry& e : fEntries) {
    PutWord(bytes, uint16_t(e.type));
    bytes.push_back(uint8_t(e.alternative));
    bytes.push_back(uint8_t(e.next));
    PutWord(bytes, e.groupLink);
    uint8_t flags = e.groupPosition & kGrammarGroupPositionMask;
    if (e.optional) flags |= kGrammarOptional;
    if (e.evaluate) flags |= kGrammarEvaluate;
    if (e.noWayOut) flags |= kGrammarNoWayOut;
    if (e.groupStart) flags |= kGrammarGroupStart;
    bytes.push_back(flags);
    bytes.push_back(0);
  }
  outCode = kelp::VMemoryBuffer(bytes.data(), bytes.size());
}
