// BGString: blocks, copy on write, searches, cuts and template tags.
#include "language/syntax/parser/bg_string.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/text/mac_text.h"
#include "core/text/uni_to_mac_converter.h"
#include "platform/basalt/vstring.h"

using kelp::UniChar;
using kelp::VString;

namespace {

// The shared empty block: count -1, length 0, capacity 0, then the NUL.
struct EmptyBlock {
  // Count -1 with length 0; Release never frees this block, and assignment never shares it.
  int32_t fRefCount = -1;
  int32_t fLength = 0;
  int32_t fCapacity = 0;
  UniChar fNul[2] = {0, 0};
};
EmptyBlock sEmptyBlock;

// The capacity of a block allocated for n > 0 units.
int32_t CapacityFor(int32_t n) {
  if (n <= 63) return 64;
  if (n <= 127) return 128;
  if (n <= 255) return 256;
  if (n <= 511) return 512;
  int64_t capacity = int64_t(n) * 12 / 10 - 1;
  return capacity > INT32_MAX - 16 ? INT32_MAX - 16 : int32_t(capacity);
}

bool IsSpaceUnit(UniChar c) {
  // Below 128 the C library's isspace decides.
  if (c < 128) return std::isspace(int(c)) != 0;
  // The white space of the Unicode tables above ASCII.
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Letter case folded one code unit at a time, for the usual case of texts whose folding keeps their
// length.
VString Folded(const UniChar* chars, int32_t count) {
  // Callers must check whether lowering kept the length before using positions in the result.
  return VString(chars, count).ToLowerCase();
}

}  // namespace

UniChar* BGString::EmptyChars() { return sEmptyBlock.fNul; }

// The header is placed just before the characters, and the character pointer is what is returned.
// The new block has count 1, length 0 and an empty text; a count below 1 still gets 64 units.
UniChar* BGString::NewBlock(int32_t count) {
  int32_t capacity = CapacityFor(count < 1 ? 1 : count);
  // Only when the cap has cut the capacity below the requested count.
  if (capacity < count) throw std::bad_alloc();
  // Room for the capacity and the NUL, and one more unit for large blocks.
  size_t units = size_t(capacity) + (capacity > 511 ? 2 : 1);
  void* memory = std::malloc(sizeof(Block) + units * sizeof(UniChar));
  if (!memory) throw std::bad_alloc();
  Block* block = static_cast<Block*>(memory);
  block->fRefCount = 1;
  block->fLength = 0;
  block->fCapacity = capacity;
  UniChar* chars = reinterpret_cast<UniChar*>(block + 1);
  // The text starts out empty and NUL-terminated; the caller copies in and sets the length.
  chars[0] = 0;
  return chars;
}

BGString::BGString() : fChars(EmptyChars()) {}

BGString::BGString(const BGString& other) : fChars(EmptyChars()) { *this = other; }

// The source is left on the shared empty block, so its destructor frees nothing.
BGString::BGString(BGString&& other) noexcept : fChars(other.fChars) { other.fChars = EmptyChars(); }

// Converts from the Mac character set; a null pointer gives an empty string.
BGString::BGString(const char* macText) : fChars(EmptyChars()) {
  if (macText) FromMacBytes(macText, int32_t(std::strlen(macText)));
}

BGString::BGString(const VString& text) : fChars(EmptyChars()) {
  FromUniBlock(text.GetCPointer(), text.GetLength());
}

BGString::~BGString() { Release(); }

// The empty block is never freed; a block with a negative count is freed without counting; any
// other is freed when its count drops to zero. The string always ends on the empty block.
void BGString::Release() {
  Block* block = Header();
  if (fChars != EmptyChars() && (block->fRefCount < 0 || --block->fRefCount == 0)) std::free(block);
  fChars = EmptyChars();
}

BGString& BGString::operator=(const BGString& other) {
  if (fChars == other.fChars) return *this;
  // A block with a negative count is not shared: an empty one is matched by emptying this string,
  // any other has its text copied.
  if (other.Header()->fRefCount < 0) {
    if (other.fChars == EmptyChars()) {
      Release();
    } else {
      FromUniBlock(other.fChars, other.GetLength());
    }
    return *this;
  }
  // The count goes up before Release, so a block reachable through both strings is not freed in
  // between.
  ++other.Header()->fRefCount;
  Release();
  fChars = other.fChars;
  return *this;
}

BGString& BGString::operator=(BGString&& other) noexcept {
  if (this != &other) {
    Release();
    fChars = other.fChars;
    other.fChars = EmptyChars();
  }
  return *this;
}

// Counts up to the NUL; a null pointer gives an empty string.
BGString& BGString::operator=(const UniChar* text) {
  int32_t count = 0;
  if (text)
    while (text[count]) ++count;
  FromUniBlock(text, count);
  return *this;
}

BGString& BGString::operator=(UniChar c) {
  FromUniBlock(&c, 1);
  return *this;
}

void BGString::FromUniBlock(const UniChar* text, int32_t count) {
  // Null text or a count of zero or less empties the string.
  if (!text || count <= 0) {
    Empty();
    return;
  }
  // The text may live in this string's own block.
  if (text >= fChars && text <= fChars + GetLength()) {
    BGString copy;
    copy.FromUniBlock(text, count);
    *this = std::move(copy);
    return;
  }
  // The block is reused only when this string owns it alone and it is large enough; otherwise a
  // new block is made.
  if (Header()->fRefCount != 1 || Header()->fCapacity < count) {
    Release();
    fChars = NewBlock(count);
  }
  std::memcpy(fChars, text, size_t(count) * sizeof(UniChar));
  SetLength(count);
}

void BGString::FromMacBytes(const char* bytes, int32_t count) {
  VString text;
  if (bytes && count > 0) MacStringToVString(bytes, count, text);
  FromUniBlock(text.GetCPointer(), text.GetLength());
}

// Without an application converter the bytes are read as Windows-1252.
void BGString::FromAnsiBytes(const char* bytes, int32_t count) {
  if (!bytes || count <= 0) {
    Empty();
    return;
  }
  VUniToMacConverter* converter = GetApplicationConverter();
  if (!converter) {
    VString text;
    text.FromBytes(bytes, kelp::VSize(count), kelp::CharSet::Windows1252);
    FromUniBlock(text.GetCPointer(), text.GetLength());
    return;
  }
  // Twice the byte count plus 40 units of room; the text length is how far Ansi2Uni moves dst.
  std::u16string units(size_t(count) * 2 + 40, u'\0');
  const char* src = bytes;
  UniChar* dst = units.data();
  converter->Ansi2Uni(src, dst, units.data() + units.size(), count);
  FromUniBlock(units.data(), int32_t(dst - units.data()));
}

void BGString::Empty() { Release(); }

// Returns with no change when this string owns its block alone and it is large enough; otherwise
// copies the text into a new block of at least the current length.
void BGString::MakeWritable(int32_t capacity) {
  Block* block = Header();
  if (block->fRefCount == 1 && block->fCapacity >= capacity) return;
  int32_t length = GetLength();
  UniChar* chars = NewBlock(capacity > length ? capacity : length);
  std::memcpy(chars, fChars, size_t(length) * sizeof(UniChar));
  Release();
  fChars = chars;
  SetLength(length);
}

BGString& BGString::operator+=(const BGString& other) {
  int32_t count = other.GetLength();
  if (count == 0) return *this;
  // The copy keeps the source's block alive and unchanged while MakeWritable may replace this
  // string's block.
  BGString keep(other);  // other may be this string
  int32_t length = GetLength();
  MakeWritable(length + count);
  std::memcpy(fChars + length, keep.fChars, size_t(count) * sizeof(UniChar));
  SetLength(length + count);
  return *this;
}

BGString& BGString::operator+=(UniChar c) {
  int32_t length = GetLength();
  MakeWritable(length + 1);
  fChars[length] = c;
  SetLength(length + 1);
  return *this;
}

BGString& BGString::operator+=(const char* ansiText) {
  if (!ansiText) return *this;
  BGString tail;
  tail.FromAnsiBytes(ansiText, int32_t(std::strlen(ansiText)));
  return *this += tail;
}

BGString operator+(const BGString& a, const BGString& b) {
  BGString result(a);
  result += b;
  return result;
}

VString BGString::ToVString() const { return VString(fChars, GetLength()); }

// A negative start counts as 0; the search also stops at an embedded NUL; -1 when not found.
int32_t BGString::Find(UniChar c, int32_t start) const {
  if (start < 0) start = 0;
  for (int32_t i = start; i < GetLength() && fChars[i]; ++i)
    if (fChars[i] == c) return i;
  return -1;
}

int32_t BGString::FindNoCase(const BGString& pattern, int32_t start) const {
  int32_t count = pattern.GetLength();
  // An empty pattern matches at 0, whatever start is.
  if (count == 0) return 0;
  if (start < 0) start = 0;
  int32_t length = GetLength();
  // -1 when fewer than the pattern's length remain after start.
  if (start > length - count) return -1;
  VString folded = Folded(fChars + start, length - start);
  VString foldedPattern = Folded(pattern.fChars, count);
  // When lowering kept both lengths, a plain search of the lowered texts gives positions valid in
  // the original.
  if (folded.GetLength() == length - start && foldedPattern.GetLength() == count) {
    kelp::VIndex found = folded.Find(foldedPattern);
    return found < 0 ? -1 : start + found;
  }
  // Folding changed a length: compare place by place with the collation.
  VString wanted = pattern.ToVString();
  // Tries each position with a pattern-length slice and diacritical collation.
  for (int32_t i = start; i + count <= length; ++i)
    if (VString(fChars + i, count).EqualTo(wanted, kelp::CompareOptions::Diacritical)) return i;
  return -1;
}

BGString BGString::Mid(int32_t start) const { return Mid(start, GetLength()); }

// Start and count are clipped into the text: Mid(2, 10) on a 5-unit text gives 3 units. The whole
// text is returned by sharing its block.
BGString BGString::Mid(int32_t start, int32_t count) const {
  int32_t length = GetLength();
  if (start < 0) start = 0;
  if (count < 0) count = 0;
  if (start >= length) return BGString();
  if (count > length - start) count = length - start;
  if (start == 0 && count == length) return *this;
  BGString result;
  result.FromUniBlock(fChars + start, count);
  return result;
}

BGString BGString::Left(int32_t count) const {
  if (count < 1) return BGString();
  return Mid(0, count);
}

// A count of at least the length gives the whole text; a count below 1 gives an empty one.
BGString BGString::Right(int32_t count) const {
  int32_t length = GetLength();
  if (count >= length) return *this;
  if (count < 1) return BGString();
  return Mid(length - count, count);
}

// The index is clamped into 0 through the length; returns the new length.
int32_t BGString::Insert(int32_t index, UniChar c) {
  int32_t length = GetLength();
  if (index < 0) index = 0;
  if (index > length) index = length;
  MakeWritable(length + 1);
  std::memmove(fChars + index + 1, fChars + index, size_t(length - index) * sizeof(UniChar));
  fChars[index] = c;
  SetLength(length + 1);
  return length + 1;
}

// Returns the length before the deletion; nothing changes when count is not positive or index is
// past the end.
int32_t BGString::Delete(int32_t index, int32_t count) {
  int32_t length = GetLength();
  if (index < 0) index = 0;
  if (count <= 0 || index >= length) return length;
  if (count > length - index) count = length - index;
  MakeWritable(length);
  std::memmove(fChars + index, fChars + index + count, size_t(length - index - count) * sizeof(UniChar));
  SetLength(length - count);
  return length;
}

// Counts matches from the left without overlap, so "aaa" with "aa" gives one match; the result is
// built in a new string and the count of replacements returned. An empty old text replaces
// nothing.
int32_t BGString::Replace(const BGString& oldText, const BGString& newText) {
  int32_t oldCount = oldText.GetLength();
  if (oldCount == 0) return 0;
  int32_t length = GetLength();
  auto matchesAt = [&](int32_t i) {
    return std::memcmp(fChars + i, oldText.fChars, size_t(oldCount) * sizeof(UniChar)) == 0;
  };
  int32_t occurrences = 0;
  for (int32_t i = 0; i + oldCount <= length;) {
    if (matchesAt(i)) {
      ++occurrences;
      i += oldCount;
    } else {
      ++i;
    }
  }
  if (occurrences == 0) return 0;
  int32_t newCount = newText.GetLength();
  int64_t finalLength = int64_t(length) + int64_t(occurrences) * (newCount - oldCount);
  // Refuses a result near the 32-bit limit.
  if (finalLength > INT32_MAX - 64) throw std::bad_alloc();
  BGString result;
  result.MakeWritable(int32_t(finalLength));
  UniChar* out = result.fChars;
  for (int32_t i = 0; i < length;) {
    if (i + oldCount <= length && matchesAt(i)) {
      std::memcpy(out, newText.fChars, size_t(newCount) * sizeof(UniChar));
      out += newCount;
      i += oldCount;
    } else {
      *out++ = fChars[i++];
    }
  }
  result.SetLength(int32_t(finalLength));
  *this = std::move(result);
  return occurrences;
}

int32_t BGString::Replace(const char* oldText, const char* newText) {
  BGString oldString, newString;
  if (oldText) oldString.FromAnsiBytes(oldText, int32_t(std::strlen(oldText)));
  if (newText) newString.FromAnsiBytes(newText, int32_t(std::strlen(newText)));
  return Replace(oldString, newString);
}

void BGString::TrimLeft() {
  int32_t count = 0;
  while (count < GetLength() && IsSpaceUnit(fChars[count])) ++count;
  if (count) Delete(0, count);
}

// Returns the length byte written into out[0], or 0 for a null or empty buffer.
int32_t BGString::ToMacPString(unsigned char* out, int32_t size) const {
  if (!out || size < 1) return 0;
  VStringToMacPString(ToVString(), out, size);
  return out[0];
}

// Finds "<name", "</name" or "<!--name" case-insensitively. A digit may not follow the name; an
// optional ";digits" sets number; comments need "--"; then ">" must follow. "<item;12>" gives
// number 12 and length 9.
int32_t BGString::FindTag(int32_t start, const BGString& name, int32_t& length, bool closing,
                          int32_t& number, bool comment) const {
  BGString tag;
  tag = comment ? u"<!--" : u"<";
  if (closing) tag += u'/';
  tag += name;
  int32_t textLength = GetLength();
  auto isDigit = [](UniChar c) { return c >= u'0' && c <= u'9'; };
  for (int32_t from = start < 0 ? 0 : start; from <= textLength;) {
    int32_t at = FindNoCase(tag, from);
    if (at < 0) break;
    int32_t i = at + tag.GetLength();
    int32_t value = 0;
    bool ok = !isDigit((*this)[i]);
    if (ok && (*this)[i] == u';') {
      ++i;
      while (isDigit((*this)[i])) {
        // Digits are still skipped once the value reaches 100000000, but they no longer change it.
        if (value < 100000000) value = value * 10 + ((*this)[i] - u'0');
        ++i;
      }
      // A second ";" after the number rejects this place.
      if ((*this)[i] == u';') ok = false;
    }
    if (ok && comment) {
      if ((*this)[i] == u'-' && (*this)[i + 1] == u'-') {
        i += 2;
      } else {
        ok = false;
      }
    }
    if (ok && (*this)[i] == u'>') {
      length = i + 1 - at;
      number = value;
      return at;
    }
    // A rejected place is retried from one unit after it.
    from = at + 1;
  }
  length = 0;
  number = 0;
  return -1;
}

// Returns -1 without an opening tag and -2 without a closing one; otherwise it sets the text
// between them and the opening tag's number, and returns the position just past the closing tag.
int32_t BGString::FindTagContent(int32_t start, const BGString& name, int32_t& number, BGString& content,
                                 bool comment) const {
  int32_t openLength = 0;
  int32_t open = FindTag(start, name, openLength, false, number, comment);
  if (open < 0) return -1;
  int32_t closeLength = 0, closeNumber = 0;
  int32_t close = FindTag(open + openLength, name, closeLength, true, closeNumber, comment);
  if (close < 0) return -2;
  content = Mid(open + openLength, close - open - openLength);
  return close + closeLength;
}

// Stops at the end of b, so it returns 0 whenever b is a prefix of a.
int BGstrcmp(const UniChar* a, const UniChar* b) {
  for (; *b; ++a, ++b) {
    if (*a < *b) return -1;
    if (*a > *b) return 1;
  }
  return 0;
}

// Finds the first place where pattern is a prefix of the rest of text; an empty pattern gives text
// itself; nullptr when there is none.
const UniChar* BGstrstr(const UniChar* text, const UniChar* pattern) {
  if (!*pattern) return text;
  for (; *text; ++text)
    if (*text == *pattern && BGstrcmp(text, pattern) == 0) return text;
  return nullptr;
}
