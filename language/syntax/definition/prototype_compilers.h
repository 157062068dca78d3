// The prototype compilers: a command's one-line prototype ("B <== Name : theme : a ; L'") turned into
// the syntax code that the interpreter and the parser walk (VMakeSYNT) and into the grammar code that
// the compiler bridge hands to the outside compiler (VMakeGRAM).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/basalt/types.h"

namespace kelp {
class VMemoryBuffer;
class VString;
}  // namespace kelp

// Sizes of the compiled codes (both little-endian).
inline constexpr size_t kSyntaxHeaderSize = 4;    // int16 entry count, int16 0
inline constexpr size_t kSyntaxEntrySize = 12;
inline constexpr size_t kGrammarHeaderSize = 6;   // int16 count, int16 result type, int16 text length
inline constexpr size_t kGrammarEntrySize = 8;

// The default group link of an entry that closes no braced group.
inline constexpr uint16_t kNoGroupLink = 0xAAAA;

// Result type of a grammar code: no result, and a text of fixed length.
inline constexpr int16_t kGrammarNoResult = 2;
inline constexpr int16_t kGrammarFixedText = 13;

// Bits of the flag byte of a grammar entry; the low two bits hold the group position.
enum : uint8_t {
  kGrammarOptional = 0x80,
  kGrammarEvaluate = 0x40,
  kGrammarNoWayOut = 0x20,
  kGrammarGroupStart = 0x10,
  kGrammarGroupPositionMask = 0x03,
};

// Group positions of an entry (both codes).
enum : uint8_t {
  kGroupNone = 0,    // outside a braced group
  kGroupFirst = 1,   // first entry of a group of several
  kGroupLast = 2,    // last entry of a group of several
  kGroupOnly = 3,    // only entry of a group
};

// What both compilers share: the 8-bit form of the line, the read cursor and the bookkeeping of the
// descent that turns the parameter syntax into linked entries. One object compiles one prototype per
// call and can be reused.
//
// The descent never fails: malformed syntax (two letters without a separator, unpaired brackets)
// ends it early or leaves links as they were; every access stays inside the line and the entries.
class VListSyntaxAnalyser {
 public:
  // The name of a prototype line given as a length-prefixed byte string of the application's script:
  // the text before the first ':' (and before a "//" comment), after a result part "R <==", without
  // blanks at either end. Empty for an empty line.
  static void ExtractCommandName(const unsigned char* line, kelp::VString& outName);

 protected:
  // One entry of the parameter list while it is being built; the compilers write it out in their own
  // byte layout.
  struct Entry {
    int16_t type = 0;                // code of the letter (the compiler's table)
    int16_t alternative = -1;        // entry to try when this one does not match; -1 none
    int16_t next = -1;               // entry that follows a match; -1 the end of the list
    bool optional = false;           // the letter was followed by "'"
    bool evaluate = true;            // cleared by a following double quote
    uint8_t groupPosition = kGroupNone;
    uint16_t groupLink = kNoGroupLink;
    bool groupStart = false;         // grammar code: first entry of a braced group
    bool noWayOut = false;           // grammar code: the list cannot end after this entry
  };

  explicit VListSyntaxAnalyser(bool forGrammar) : fForGrammar(forGrammar) {}

  // Takes a prototype: its 8-bit form (at most 255 bytes) with the cursor on its first byte, no
  // entries, depth 0.
  void Start(const kelp::VString& prototype);

  // Skips bytes up to 0x20 from the cursor and returns the byte there, or 0 past the end.
  uint8_t peekchar();
  // peekchar, then moves the cursor past the byte returned.
  uint8_t nextchar();
  // When the next non-blank byte is a digit, reads digits (blanks between them skipped) into value
  // and returns true; otherwise false with the cursor on the non-digit.
  bool readint(uint64_t& value);

  // Cuts the line before the first occurrence of text at or after the byte position from (1-based).
  void CutBefore(const char* text, int from = 1);
  // The 1-based position of the first byte c at or after from, or 0.
  int FindByte(uint8_t c, int from) const;

  // The descent: compiles the parameter syntax from the cursor into entries. result receives the
  // entry that follows what this call read (-1 for the end); inherit passes the pending alternative
  // of the depth on to the entries read; groupStart marks the next entry as first of a braced group.
  void nexttoken(int16_t& result, bool inherit, bool groupStart);

  // The code of a letter for this compiler: letter is a byte or, for a two-byte form, the first byte
  // in the high byte and the second in the low byte (">=" is 0x3E3D).
  virtual int16_t LetterType(int letter) const = 0;

  // The entry of a 1-based number, or null when there is none.
  Entry* At(int number);
  const Entry* At(int number) const;

  // Whether the parameter list can end at entry c: c is no entry (the end, 0xFF, a default group
  // link), the letter X (an empty list), an optional entry after which the list can end, an entry
  // with an alternative at which it can end, or a braced group the list can skip. c is an entry
  // number as the grammar code holds it (0xFF none). visited marks the entries already looked at, so
  // that loops of links in a malformed list end the walk.
  bool CanEndAt(int c, std::vector<bool>& visited) const;

  // Room for the depth counter below 0 as well as above: closing brackets without an opening one move
  // it down, one byte of the line at a time.
  static constexpr int kDepthOffset = 260;
  static constexpr int kDepthSlots = 2 * kDepthOffset;

  const bool fForGrammar;                   // the differences of the grammar code's descent
  std::array<uint8_t, 256> fLine{};         // length byte and at most 255 bytes
  int fCursor = 1;                          // 1-based position of the next byte to read
  int fDepth = 0;                           // current depth of brackets
  std::vector<Entry> fEntries;              // entry n is fEntries[n - 1]
  std::array<int16_t, kDepthSlots> fPendingAlternative{};  // by depth
  std::array<int16_t, kDepthSlots> fGroupStartEntry{};     // by depth: first entry of the open group
  std::array<int16_t, kDepthSlots> fDepthResult{};         // by depth
  std::array<uint8_t, kDepthSlots> fInherit{};             // by depth
  // The braced groups closed so far: first and last entry (groups nest, so ranges never overlap
  // partly).
  struct Group {
    int16_t first;
    int16_t last;
  };
  std::vector<Group> fGroups;

 private:
  int16_t& PendingAlternative(int depth) { return fPendingAlternative[size_t(depth + kDepthOffset)]; }
  int16_t& GroupStartEntry(int depth) { return fGroupStartEntry[size_t(depth + kDepthOffset)]; }
  int16_t& DepthResult(int depth) { return fDepthResult[size_t(depth + kDepthOffset)]; }
  uint8_t& Inherit(int depth) { return fInherit[size_t(depth + kDepthOffset)]; }
  // Sets the next link of entry number (nothing when there is no such entry).
  void SetNext(int number, int16_t next);
};

// The syntax compiler. Syntax code: int16 entry count, int16 0, then 12-byte entries: type byte, 0,
// int16 alternative, optional byte, group position byte, evaluate byte, 0, int16 next, uint16 group
// link.
class VMakeSYNT : public VListSyntaxAnalyser {
 public:
  VMakeSYNT() : VListSyntaxAnalyser(false) {}

  // Compiles prototype: outCode receives the syntax code, outName the command's name (empty when the
  // name begins with '@'), outTheme the theme number (0 when none).
  void CompilePrototype(const kelp::VString& prototype, kelp::VMemoryBuffer& outCode, kelp::VString& outName,
                        uint64_t& outTheme);

  // The syntax code of a letter (byte or two-byte form as in LetterType).
  static int16_t SyntaxType(int letter);

  // Whether a command of this syntax code may be called without arguments (bare, or with empty
  // parentheses): it has no entries, or its list can end before its first entry, as the grammar
  // code's way out says (a first entry X, optional, with such an alternative, or a braced group).
  // A null code has no entries.
  static bool AcceptsNoArguments(const uint8_t* code);

 protected:
  int16_t LetterType(int letter) const override { return SyntaxType(letter); }

  // After the descent: an entry inside a braced group whose next leaves the group ends one way
  // through the group (an alternative other than the last, or the end of a bracketed sequence among
  // alternatives). It goes back to the group's first entry, as the group's last entry does through
  // its group link, so that the group repeats after any alternative and is left only once its first
  // entry (and its alternatives) refuse the next argument. Where several nested groups end at that
  // entry, it goes to the outermost one, whose first entry tries every alternative of the inner ones
  // too. The grammar code is left as the descent made it.
  void LinkAlternativesBackToTheirGroup();
};

// The grammar compiler. Grammar code: int16 entry count, int16 result type, int16 fixed text length,
// then 8-byte entries: int16 type, alternative byte (0xFF none), next byte (0xFF end), uint16 group
// link, flag byte (kGrammar... bits and the group position), 0.
class VMakeGRAM : public VListSyntaxAnalyser {
 public:
  VMakeGRAM() : VListSyntaxAnalyser(true) {}

  // Compiles prototype: outCode receives the grammar code.
  void CompilePrototype(const kelp::VString& prototype, kelp::VMemoryBuffer& outCode);

  // The grammar code of a letter (byte or two-byte form as in LetterType).
  static int16_t donnetype(int letter);

 protected:
  int16_t LetterType(int letter) const override { return donnetype(letter); }

  // Whether the parameter list can end at entry c (after false) or right after entry c (after true);
  // c is an entry number as the grammar code holds it (0xFF none). Each entry is looked at once per
  // call, so loops of links in a malformed list end the walk.
  bool HasAWayOut(int c, bool after) const;
  // The final pass: marks every entry but the last after which the list cannot end.
  void SetUpCanBeLast();
};
