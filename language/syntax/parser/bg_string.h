// BGString: the small UTF-16 string with shared, copy-on-write storage that the lexer, the parser,
// the tips and the report templates work on, with the searches and cuts they need and the finder of
// template tags.
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"

namespace kelp {
class VString;
}

// A BGString is one pointer to the first character of a block. The block starts with a header of
// three 32-bit integers (reference count, length and capacity, in code units), followed by the
// characters and a terminating NUL. Every empty string points to one shared empty block whose count
// is -1 and which is never freed; a block with a negative count is never shared (a copy copies the
// characters). Counts are not atomic: a string and its copies belong to one thread.
class BGString {
 public:
  BGString();
  BGString(const BGString& other);
  BGString(BGString&& other) noexcept;
  // From 8-bit text in the application's script.
  explicit BGString(const char* macText);
  // From UTF-16 text.
  explicit BGString(const kelp::VString& text);
  ~BGString();

  BGString& operator=(const BGString& other);
  BGString& operator=(BGString&& other) noexcept;
  // From NUL-terminated UTF-16 text (null gives the empty string).
  BGString& operator=(const kelp::UniChar* text);
  // One character.
  BGString& operator=(kelp::UniChar c);
  void FromUniBlock(const kelp::UniChar* text, int32_t count);
  // From bytes of the application's script (FromMacBytes) or of the ANSI code page (FromAnsiBytes).
  void FromMacBytes(const char* bytes, int32_t count);
  void FromAnsiBytes(const char* bytes, int32_t count);
  void Empty();

  BGString& operator+=(const BGString& other);
  BGString& operator+=(kelp::UniChar c);
  // Appends NUL-terminated text of the ANSI code page.
  BGString& operator+=(const char* ansiText);

  int32_t GetLength() const { return Header()->fLength; }
  bool IsEmpty() const { return GetLength() == 0; }
  // The characters, NUL-terminated.
  const kelp::UniChar* CStr() const { return fChars; }
  // The character at index; 0 outside the text.
  kelp::UniChar operator[](int32_t index) const {
    return index >= 0 && index < GetLength() ? fChars[index] : 0;
  }
  kelp::VString ToVString() const;

  // Index of the first unit equal to c at or after start (the scan stops at an embedded NUL); -1
  // when none, or when start is at or past the end.
  int32_t Find(kelp::UniChar c) const { return Find(c, 0); }
  int32_t Find(kelp::UniChar c, int32_t start) const;
  // Index of the first occurrence of pattern at or after start, letter case ignored as the collation
  // ignores it; 0 for an empty pattern, -1 when start is past the end or there is none.
  int32_t FindNoCase(const BGString& pattern, int32_t start) const;

  // Substrings. Negative starts and counts count as 0, counts are cut at the end; a result that
  // covers the whole text shares the block.
  BGString Mid(int32_t start) const;
  BGString Mid(int32_t start, int32_t count) const;
  BGString Left(int32_t count) const;
  BGString Right(int32_t count) const;

  // Inserts c before index (clamped to the text); answers the new length.
  int32_t Insert(int32_t index, kelp::UniChar c);
  // Removes count units at index (nothing for count ≤ 0 or an index at or past the end; a negative
  // index counts as 0); answers the length before.
  int32_t Delete(int32_t index, int32_t count);
  // Replaces every occurrence of oldText by newText, left to right without overlap; answers the
  // number replaced (0 for an empty oldText). The 8-bit form takes ANSI text.
  int32_t Replace(const BGString& oldText, const BGString& newText);
  int32_t Replace(const char* oldText, const char* newText);
  // Removes leading white space.
  void TrimLeft();

  // The text in the application's script as a length-prefixed byte string in out (size bytes, the
  // length byte included); answers the byte length.
  int32_t ToMacPString(unsigned char* out, int32_t size) const;

  // Finds the template tag "<name>" (with comment, "<!--name-->"; with closing, "</name>"), possibly
  // numbered "<name;12>", letter case ignored, from start. Answers the index of its "<" with length
  // its length through ">" and number its number (0 without one); -1, length and number 0, when
  // there is none.
  int32_t FindTag(int32_t start, const BGString& name, int32_t& length, bool closing, int32_t& number,
                  bool comment) const;
  // Finds the opening tag, then the closing one after it; content becomes the text between them.
  // Answers the index just after the closing tag, -1 without an opening tag, -2 when it is not
  // closed.
  int32_t FindTagContent(int32_t start, const BGString& name, int32_t& number, BGString& content,
                         bool comment) const;

  friend BGString operator+(const BGString& a, const BGString& b);

 private:
  struct Block {
    int32_t fRefCount;  // -1 for blocks never shared
    int32_t fLength;    // code units in use
    int32_t fCapacity;  // code units that fit before the NUL
  };
  static_assert(sizeof(Block) == 12);

  Block* Header() const { return reinterpret_cast<Block*>(fChars) - 1; }
  static kelp::UniChar* EmptyChars();
  // A new private block with room for count units, holding nothing yet.
  static kelp::UniChar* NewBlock(int32_t count);
  void Release();
  // Makes the block private with room for at least capacity units, keeping the text.
  void MakeWritable(int32_t capacity);
  void SetLength(int32_t length) {
    Header()->fLength = length;
    fChars[length] = 0;
  }

  kelp::UniChar* fChars;  // the first character of the block; never null
};

// Compares by code unit, stopping at the NUL of b: -1, 0 or 1.
int BGstrcmp(const kelp::UniChar* a, const kelp::UniChar* b);
// The first occurrence of pattern in text, or null; an empty pattern finds the start.
const kelp::UniChar* BGstrstr(const kelp::UniChar* text, const kelp::UniChar* pattern);
