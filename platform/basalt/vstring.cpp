// VString storage: the counted character buffer, copy-on-write, building, searching and UTF-8.
#include "platform/basalt/vstring.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "platform/basalt/utf.h"

namespace kelp {

namespace {
// GetCPointer returns this when there is no buffer, so a bufferless string still yields a
// zero-terminated empty pointer.
constexpr UniChar kEmpty[1] = {0};
// Upper bound on capacity and length; each growth path compares against it before adding, so sums
// such as fLength + count stay within VIndex.
constexpr VIndex kMaxLength = std::numeric_limits<VIndex>::max() / 2 - 64;

// Pins v into [lo, hi]; if hi is below lo the result is lo.
VIndex Clamp(VIndex v, VIndex lo, VIndex hi) { return std::max(lo, std::min(v, hi)); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// Buffers

VStringBuffer* VStringBuffer::New(VIndex capacity) {
  // Negative or oversize capacities return null instead of allocating.
  if (capacity < 0 || capacity > kMaxLength) return nullptr;
  // One block holds the header then capacity + 1 units, the extra one for the terminator; capacity
  // 8 reserves 9 units.
  void* mem = std::malloc(sizeof(VStringBuffer) + (size_t(capacity) + 1) * sizeof(UniChar));
  if (!mem) return nullptr;
  auto* buffer = static_cast<VStringBuffer*>(mem);
  // The memory comes from malloc, so the atomic count is constructed in place here and destroyed
  // by Release before freeing.
  new (&buffer->fRefCount) std::atomic<sLONG>(1);
  buffer->fCapacity = capacity;
  buffer->Chars()[0] = 0;
  return buffer;
}

void VStringBuffer::Release(VStringBuffer* buffer) {
  if (!buffer) return;
  // The last reference needs no locked instruction: no one else holds one that could change the
  // count meanwhile. Freeing a parsed document releases mostly such buffers, and each locked
  // instruction would wait for the cache misses of the walk before it.
  sLONG before = buffer->fRefCount.load(std::memory_order_acquire);
  // Counts of 1 and kPooled + 1 are not decremented; any other count is, and before receives the
  // value it had.
  if (before != 1 && before != kPooled + 1) before = buffer->fRefCount.fetch_sub(1, std::memory_order_acq_rel);
  // Last plain reference: destroy the count and free the single block.
  if (before == 1) {
    buffer->fRefCount.~atomic();
    std::free(buffer);
  } else if (before == kPooled + 1) {
    ReleasePooledStringBuffer(buffer);
  }
}

// ---------------------------------------------------------------------------------------------
// Construction

VString::VString(const char* utf8) { if (utf8) FromUTF8(utf8); }
VString::VString(std::string_view utf8) { FromUTF8(utf8); }
// Stops at the first zero unit, as a u16string_view built from a pointer does.
VString::VString(const UniChar* chars) {
  if (chars) FromUTF16(std::u16string_view(chars));
}
// Copies exactly length units; a null pointer or non-positive length gives an empty string.
VString::VString(const UniChar* chars, VIndex length) {
  if (chars && length > 0) AppendUniChars(chars, length);
}
VString::VString(std::u16string_view chars) { FromUTF16(chars); }

// Copying shares the buffer and adds a reference; MakeWritable gives a writer its own copy later.
VString::VString(const VString& other) : fBuffer(other.fBuffer), fLength(other.fLength) {
  VStringBuffer::Retain(fBuffer);
}

// The source is left empty, with no buffer.
VString::VString(VString&& other) noexcept
    : fBuffer(std::exchange(other.fBuffer, nullptr)), fLength(std::exchange(other.fLength, 0)) {}

// Takes over a reference the caller already holds, without retaining; the length is clamped to the
// capacity, so length 20 in a 16-unit buffer gives 16.
VString::VString(VStringBuffer* adoptedBuffer, VIndex length)
    : fBuffer(adoptedBuffer), fLength(adoptedBuffer ? Clamp(length, 0, adoptedBuffer->fCapacity) : 0) {}

VString::~VString() { VStringBuffer::Release(fBuffer); }

VString& VString::operator=(const VString& other) {
  if (this != &other) {
    VStringBuffer::Retain(other.fBuffer);
    VStringBuffer::Release(fBuffer);
    fBuffer = other.fBuffer;
    fLength = other.fLength;
  }
  return *this;
}

VString& VString::operator=(VString&& other) noexcept {
  if (this != &other) {
    VStringBuffer::Release(fBuffer);
    fBuffer = std::exchange(other.fBuffer, nullptr);
    fLength = std::exchange(other.fLength, 0);
  }
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Contents

const UniChar* VString::GetCPointer() const { return fBuffer ? fBuffer->Chars() : kEmpty; }

// Out-of-range positions read as 0; a positive fLength implies a buffer, so the in-range read has
// one.
UniChar VString::GetUniChar(VIndex pos) const {
  return (pos >= 0 && pos < fLength) ? fBuffer->Chars()[pos] : 0;
}

// Adds a reference for the caller, who must release it.
VStringBuffer* VString::RetainBuffer() const {
  VStringBuffer::Retain(fBuffer);
  return fBuffer;
}

// Makes fBuffer unshared and at least capacity units, copying the live units into a new block when
// needed; on false the string is unchanged.
bool VString::MakeWritable(VIndex capacity) {
  if (capacity > kMaxLength) return false;
  if (fBuffer && fBuffer->fRefCount.load(std::memory_order_acquire) == 1 &&
      fBuffer->fCapacity >= capacity)
    return true;
  VIndex newCapacity = capacity;
  // Grow geometrically so that repeated appends stay linear.
  if (fBuffer && capacity > fBuffer->fCapacity)
    newCapacity = std::max(capacity, std::min(kMaxLength, fBuffer->fCapacity + fBuffer->fCapacity / 2));
  // At least 8 units; a shared buffer with enough room is copied into one of exactly the requested
  // size.
  VStringBuffer* buffer = VStringBuffer::New(std::max<VIndex>(newCapacity, 8));
  if (!buffer) return false;
  if (fLength > 0) std::memcpy(buffer->Chars(), fBuffer->Chars(), size_t(fLength) * sizeof(UniChar));
  buffer->Chars()[fLength] = 0;
  VStringBuffer::Release(fBuffer);
  fBuffer = buffer;
  return true;
}

// Never asks for less than the current length, so the content always fits.
bool VString::EnsureCapacity(VIndex capacity) { return MakeWritable(std::max(capacity, fLength)); }

// ---------------------------------------------------------------------------------------------
// Building

void VString::Clear() {
  VStringBuffer::Release(fBuffer);
  fBuffer = nullptr;
  fLength = 0;
}

VString& VString::AppendUniChars(const UniChar* chars, VIndex count) {
  if (!chars || count <= 0) return *this;
  // An append that would pass kMaxLength is dropped whole, leaving the string unchanged; written
  // as a subtraction so the check itself cannot overflow.
  if (count > kMaxLength - fLength) return *this;
  // chars may point into our own buffer: copy through a temporary when the buffer moves.
  if (fBuffer && chars >= fBuffer->Chars() && chars < fBuffer->Chars() + fBuffer->fCapacity + 1) {
    std::u16string copy(chars, size_t(count));
    return AppendUniChars(copy.data(), count);
  }
  // An allocation failure also leaves the string as it was.
  if (!MakeWritable(fLength + count)) return *this;
  std::memcpy(fBuffer->Chars() + fLength, chars, size_t(count) * sizeof(UniChar));
  fLength += count;
  fBuffer->Chars()[fLength] = 0;
  return *this;
}

VString& VString::AppendUniChar(UniChar c) { return AppendUniChars(&c, 1); }

VString& VString::AppendString(const VString& s) {
  // An empty string without a buffer shares s's buffer instead of copying it.
  if (fLength == 0 && !fBuffer) return *this = s;
  return AppendUniChars(s.GetCPointer(), s.fLength);
}

VString& VString::AppendUTF8(std::string_view utf8) {
  AppendUTF8Checked(utf8);
  return *this;
}

// Returns whether the bytes were valid UTF-8; invalid input still appends whatever the conversion
// produced.
bool VString::AppendUTF8Checked(std::string_view utf8) {
  if (utf8.empty()) return true;
  // Input that could never fit appends nothing, but the result still reports its validity.
  if (utf8.size() > size_t(kMaxLength - fLength)) return IsValidUTF8(utf8);
  // ASCII, by far the most common text, widens straight into the buffer: no temporary, one pass.
  if (MakeWritable(fLength + VIndex(utf8.size()))) {
    // fLength only moves when every byte was ASCII and became one unit.
    if (WidenASCII(utf8.data(), utf8.size(), fBuffer->Chars() + fLength)) {
      fLength += VIndex(utf8.size());
      fBuffer->Chars()[fLength] = 0;
      return true;
    }
    fBuffer->Chars()[fLength] = 0;  // the attempt may have written over the terminator
  }
  // General path, also taken when MakeWritable failed: convert to UTF-16 first, then append.
  std::u16string chars;
  bool valid = AppendUTF8AsUTF16(utf8, chars);
  AppendUniChars(chars.data(), VIndex(chars.size()));
  return valid;
}

VString& VString::AppendLong(sLONG8 value) {
  // std::to_string yields ASCII digits and an optional minus, so AppendUTF8 takes its ASCII path.
  std::string digits = std::to_string(value);
  return AppendUTF8(digits);
}

bool VString::FromUTF8(std::string_view utf8) {
  // The bytes cannot lie in our own buffer (it holds UTF-16): start over and append, keeping the
  // buffer when nothing else shares it.
  if (fBuffer && fBuffer->fRefCount.load(std::memory_order_acquire) != 1) {
    Clear();
  } else {
    fLength = 0;
    if (fBuffer) fBuffer->Chars()[0] = 0;
  }
  return AppendUTF8Checked(utf8);
}

bool VString::FromUTF16(std::u16string_view chars) {
  if (fBuffer && fBuffer->fRefCount.load(std::memory_order_acquire) != 1) {
    // Another string shares the buffer (and chars may point into it): detach before writing.
    std::u16string copy(chars);
    Clear();
    AppendUniChars(copy.data(), VIndex(copy.size()));
    // True only when every unit was appended; input too long for kMaxLength appends nothing and
    // returns false.
    return VIndex(copy.size()) == fLength;
  }
  // Unshared or absent buffer: empty the string in place and keep the buffer.
  fLength = 0;
  if (fBuffer) fBuffer->Chars()[0] = 0;
  AppendUniChars(chars.data(), VIndex(chars.size()));
  return VIndex(chars.size()) == fLength;
}

void VString::Truncate(VIndex length) {
  // Negative lengths truncate to empty; lengths at or past the end change nothing.
  if (length < 0) length = 0;
  if (length >= fLength) return;
  if (length == 0) {
    // Truncating to empty releases the buffer entirely.
    Clear();
    return;
  }
  // The capacity already suffices, so this only detaches a shared buffer.
  if (!MakeWritable(fLength)) return;
  fLength = length;
  fBuffer->Chars()[fLength] = 0;
}

void VString::Remove(VIndex pos, VIndex count) {
  // Both arguments are clamped: pos 3 with count 10 on a length-5 string removes units 3 and 4.
  pos = Clamp(pos, 0, fLength);
  count = Clamp(count, 0, fLength - pos);
  if (count == 0) return;
  if (!MakeWritable(fLength)) return;
  UniChar* p = fBuffer->Chars();
  // Shifts the tail left over the removed units.
  std::memmove(p + pos, p + pos + count, size_t(fLength - pos - count) * sizeof(UniChar));
  fLength -= count;
  p[fLength] = 0;
}

void VString::Insert(const VString& s, VIndex pos) { Replace(s, pos, 0); }

// Builds the result in a separate string before replacing this one, so s may be this string
// itself.
void VString::Replace(const VString& s, VIndex pos, VIndex count) {
  pos = Clamp(pos, 0, fLength);
  count = Clamp(count, 0, fLength - pos);
  // A result longer than kMaxLength is refused and the string stays unchanged.
  if (s.fLength - count > kMaxLength - fLength) return;
  VString result;
  // Reserves the final length up front so the three appends need no further allocation.
  if (!result.EnsureCapacity(fLength - count + s.fLength)) return;
  result.AppendUniChars(GetCPointer(), pos);
  result.AppendString(s);
  result.AppendUniChars(GetCPointer() + pos + count, fLength - pos - count);
  *this = std::move(result);
}

// Replaces non-overlapping matches left to right and returns how many; in "aaa", "aa" matches at
// 0, the next search starts at 2 and finds none, so one replacement.
VIndex VString::ReplaceAll(const VString& what, const VString& with) {
  // An empty pattern would match everywhere, so it replaces nothing.
  if (what.IsEmpty()) return 0;
  VString result;
  VIndex count = 0, from = 0;
  for (VIndex at = Find(what, 0); at >= 0; at = Find(what, from)) {
    result.AppendUniChars(GetCPointer() + from, at - from);
    result.AppendString(with);
    from = at + what.fLength;
    ++count;
  }
  // With no match the string and its buffer are left untouched.
  if (count == 0) return 0;
  result.AppendUniChars(GetCPointer() + from, fLength - from);
  *this = std::move(result);
  return count;
}

VString VString::SubString(VIndex pos, VIndex count) const {
  pos = Clamp(pos, 0, fLength);
  count = Clamp(count, 0, fLength - pos);
  // The whole string is returned as a copy that shares the buffer.
  if (pos == 0 && count == fLength) return *this;
  return VString(GetCPointer() + pos, count);
}

// ---------------------------------------------------------------------------------------------
// Searching

VIndex VString::Find(const VString& what, VIndex from) const {
  if (from < 0) from = 0;
  // from equal to fLength is still searched, so an empty pattern matches at the end.
  if (from > fLength) return -1;
  size_t at = View().find(what.View(), size_t(from));
  return at == std::u16string_view::npos ? -1 : VIndex(at);
}

VIndex VString::FindUniChar(UniChar c, VIndex from) const {
  if (from < 0) from = 0;
  // Unlike Find, a start at fLength already returns -1, since there is no unit to match.
  if (from >= fLength) return -1;
  size_t at = View().find(c, size_t(from));
  return at == std::u16string_view::npos ? -1 : VIndex(at);
}

VIndex VString::FindLast(const VString& what) const {
  // rfind returns the length for an empty pattern.
  size_t at = View().rfind(what.View());
  return at == std::u16string_view::npos ? -1 : VIndex(at);
}

bool VString::BeginsWith(const VString& prefix) const { return View().starts_with(prefix.View()); }
bool VString::EndsWith(const VString& suffix) const { return View().ends_with(suffix.View()); }

// ---------------------------------------------------------------------------------------------
// Conversions

std::string VString::ToUTF8() const {
  std::string out;
  AppendUTF16AsUTF8(View(), out);
  return out;
}

bool VString::IsASCII() const {
  return std::all_of(View().begin(), View().end(), [](UniChar c) { return c < 128; });
}

// Accepts leading spaces or tabs, an optional sign, then decimal digits up to the first non-digit;
// no leading digit, or a value outside sLONG8, gives 0.
sLONG8 VString::GetLong8() const {
  std::u16string_view v = View();
  size_t i = 0;
  while (i < v.size() && (v[i] == u' ' || v[i] == u'\t')) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == u'-' || v[i] == u'+')) negative = v[i++] == u'-';
  if (i == v.size() || v[i] < u'0' || v[i] > u'9') return 0;
  uLONG8 value = 0;
  for (; i < v.size() && v[i] >= u'0' && v[i] <= u'9'; ++i) {
    unsigned digit = unsigned(v[i] - u'0');
    // Checked before multiplying, so value * 10 + digit cannot pass the unsigned maximum.
    if (value > (std::numeric_limits<uLONG8>::max() - digit) / 10) return 0;  // does not fit
    value = value * 10 + digit;
  }
  if (!negative && value > uLONG8(std::numeric_limits<sLONG8>::max())) return 0;
  // The negative side allows one more than the positive, so -9223372036854775808 parses.
  if (negative && value > uLONG8(std::numeric_limits<sLONG8>::max()) + 1) return 0;
  // Negating in unsigned arithmetic and converting gives the negative value, including sLONG8's
  // minimum.
  return negative ? sLONG8(0 - value) : sLONG8(value);
}

}  // namespace kelp
