// VString: the platform's text type, UTF-16 on a shared, reference-counted character buffer.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "platform/basalt/types.h"

namespace kelp {

// A counted character buffer. Several strings (and the language's inline strings) may share one;
// a buffer is only written while its count is 1. The characters follow the header and are always
// followed by a terminating zero, so fCapacity + 1 units are allocated.
struct VStringBuffer {
  // The count of a buffer carved from a pool of blocks (the JSON documents' VJSONNodeArena) carries
  // this bit besides its references. Such a buffer is never written in place (a writer sees a count
  // other than 1 and copies), and its last reference gives it back to its block.
  static constexpr sLONG kPooled = sLONG(1) << 30;

  std::atomic<sLONG> fRefCount;
  VIndex fCapacity;  // characters that fit, not counting the terminating zero
  UniChar* Chars() { return reinterpret_cast<UniChar*>(this + 1); }
  const UniChar* Chars() const { return reinterpret_cast<const UniChar*>(this + 1); }

  // A new buffer with one reference and room for capacity characters; null when memory is short.
  static VStringBuffer* New(VIndex capacity);
  static void Retain(VStringBuffer* buffer) {
    if (buffer) buffer->fRefCount.fetch_add(1, std::memory_order_relaxed);
  }
  static void Release(VStringBuffer* buffer);
};

// Gives a pooled buffer (see VStringBuffer::kPooled) back to its block; defined by the pool.
void ReleasePooledStringBuffer(VStringBuffer* buffer) noexcept;

// The byte encodings a text can be converted to and from. Names follow the IANA registry.
enum class CharSet {
  UTF8,
  UTF16BE,
  UTF16LE,
  UTF32BE,
  UTF32LE,
  ASCII,
  ISO8859_1,
  Windows1252,
  MacRoman,
  ShiftJIS,
};

// Text comparison options for the collated operations.
enum class CompareOptions {
  Strict,        // every difference counts (binary order of code units)
  Diacritical,   // linguistic order; case ignored, accents count
  Insensitive,   // linguistic order; case and accents ignored
};

// Unicode text. Positions and counts are in UTF-16 code units and count from 0.
// Copies share the character buffer until one of them is modified (copy-on-write).
class VString {
 public:
  VString() = default;
  VString(const char* utf8);  // NOLINT: text literals read as UTF-8
  VString(std::string_view utf8);
  VString(const UniChar* chars);  // zero-terminated
  VString(const UniChar* chars, VIndex length);
  VString(std::u16string_view chars);
  VString(const VString& other);
  VString(VString&& other) noexcept;
  // Takes over one reference to buffer, of which the first length characters are the text.
  VString(VStringBuffer* adoptedBuffer, VIndex length);
  ~VString();

  VString& operator=(const VString& other);
  VString& operator=(VString&& other) noexcept;

  // --- contents
  VIndex GetLength() const { return fLength; }
  bool IsEmpty() const { return fLength == 0; }
  // The characters, zero-terminated; never null.
  const UniChar* GetCPointer() const;
  std::u16string_view View() const { return {GetCPointer(), size_t(fLength)}; }
  // The character at pos (0 ≤ pos < length); 0 outside the text.
  UniChar GetUniChar(VIndex pos) const;
  UniChar operator[](VIndex pos) const { return GetUniChar(pos); }

  // The shared buffer (may be null for an empty string). RetainBuffer adds a reference for the caller.
  VStringBuffer* GetBuffer() const { return fBuffer; }
  VStringBuffer* RetainBuffer() const;

  // --- building
  void Clear();
  // Makes room for at least capacity characters; false when memory is short (nothing changes).
  bool EnsureCapacity(VIndex capacity);
  VString& AppendUniChar(UniChar c);
  VString& AppendUniChars(const UniChar* chars, VIndex count);
  VString& AppendString(const VString& s);
  VString& AppendUTF8(std::string_view utf8);
  VString& AppendLong(sLONG8 value);
  VString& operator+=(const VString& s) { return AppendString(s); }
  VString& operator+=(UniChar c) { return AppendUniChar(c); }
  // Replaces the text; invalid UTF-8 sequences become U+FFFD. Returns false when the input was not
  // valid UTF-8.
  bool FromUTF8(std::string_view utf8);
  bool FromUTF16(std::u16string_view chars);

  // Keeps the first length characters (nothing happens when length ≥ current length).
  void Truncate(VIndex length);
  // Removes count characters at pos, both clamped to the text.
  void Remove(VIndex pos, VIndex count);
  // Inserts s before pos (clamped to 0..length).
  void Insert(const VString& s, VIndex pos);
  // Replaces count characters at pos by s.
  void Replace(const VString& s, VIndex pos, VIndex count);
  // Replaces every occurrence of what (binary match) by with; returns the number replaced.
  VIndex ReplaceAll(const VString& what, const VString& with);
  VString SubString(VIndex pos, VIndex count) const;

  // --- searching (binary match of code units); -1 when not found
  VIndex Find(const VString& what, VIndex from = 0) const;
  VIndex FindUniChar(UniChar c, VIndex from = 0) const;
  VIndex FindLast(const VString& what) const;
  bool BeginsWith(const VString& prefix) const;
  bool EndsWith(const VString& suffix) const;

  // --- conversions
  std::string ToUTF8() const;
  // True when every character is ASCII (< 128).
  bool IsASCII() const;
  // The integer value of the text (optional sign, decimal digits); 0 when it is not a number.
  sLONG8 GetLong8() const;

  // Byte encodings (ICU converters). FromBytes replaces the text with the decoded bytes; undecodable
  // bytes become U+FFFD and make it return false. ToBytes appends the encoded text to out;
  // characters without a representation become the encoding's substitute and make it return false.
  bool FromBytes(const void* bytes, VSize size, CharSet charSet);
  bool ToBytes(std::string& out, CharSet charSet) const;

  // --- comparison and case (ICU). The binary operators compare code units.
  bool operator==(const VString& other) const { return View() == other.View(); }
  bool operator<(const VString& other) const { return View() < other.View(); }
  // Collated comparison in the root locale: <0, 0 or >0.
  int CompareTo(const VString& other, CompareOptions options = CompareOptions::Diacritical) const;
  bool EqualTo(const VString& other, CompareOptions options = CompareOptions::Diacritical) const {
    return CompareTo(other, options) == 0;
  }
  // Full Unicode case mapping in the root locale (may change the length: "ß" → "SS").
  VString ToUpperCase() const;
  VString ToLowerCase() const;
  // Canonical composition (NFC) and decomposition (NFD).
  VString Composed() const;
  VString Decomposed() const;

 private:
  // Makes the buffer writable with room for capacity characters; false when memory is short.
  // AppendUTF8, answering whether the bytes were valid UTF-8.
  bool AppendUTF8Checked(std::string_view utf8);
  bool MakeWritable(VIndex capacity);

  VStringBuffer* fBuffer = nullptr;  // null for the empty string
  VIndex fLength = 0;                // characters in use, ≤ fBuffer->fCapacity
};

inline VString operator+(VString a, const VString& b) { return a.AppendString(b); }

}  // namespace kelp

template <>
struct std::hash<kelp::VString> {
  size_t operator()(const kelp::VString& s) const noexcept {
    return std::hash<std::u16string_view>()(s.View());
  }
};
