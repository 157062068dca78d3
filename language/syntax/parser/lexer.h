// CLex: the character cursor of the tokenizer. It reads one line of method or formula text, skips
// hidden runs, peeks and consumes characters, folds the two-character symbols of the language into
// single characters, tells which characters end a name, and keeps the small state object notation
// needs: a stack of bracket contexts and the kinds of the last two tokens stored.
#pragma once

#include <cstdint>
#include <deque>

#include "language/syntax/parser/bg_string.h"
#include "platform/basalt/vobject.h"

class VQ7Database;

// The single characters that the two-character symbols fold into.
enum : kelp::UniChar {
  kLexPointer = 0x00BB,          // "->"
  kLexInterprocess = 0x25CA,     // "<>"
  kLexCharIndexOpen = 0x2264,    // "[["
  kLexCharIndexClose = 0x2265,   // "]]"
  kLexTimeDelimiter = 0x2020,    // a "?" that opens or closes a time
  kLexExternalMark = 0x2018,     // around a plug-in or constant reference
  kLexSpec1 = 0x00A7,
  kLexPlusMinus = 0x00B1,
  kLexYen = 0x00A5,
  kLexContinuedComment = 27,     // in a comment: the comment goes on on the next physical line
};

class CLex : public kelp::VObject {
 public:
  // The brackets open around the current place.
  enum contexts : uint8_t {
    kInCharIndex = 0,    // inside "[[" ... "]]"
    kInSubscript = 1,    // inside a subscript opened by a left subscript token
    kAfterMember = 2,    // right after an object member
  };

  // Works on source (sharing its buffer) from position 0. overrideObjectSyntax: 0 takes the
  // database's dot-syntax setting (off without a database), 1 turns object notation on, 2 off.
  CLex(const BGString& source, VQ7Database* database, int32_t overrideObjectSyntax);

  // Looks ahead without moving: the n-th visible code unit after the position (n = 0 is the next)
  // goes to out, and the answer is the distance from the position to it, that unit included. At the
  // end of the line out is 0 and the answer 0.
  int32_t GetChar(kelp::UniChar& out, int32_t n) const;
  // Consumes the next visible unit into out; false at the end (out 0).
  bool NextChar(kelp::UniChar& out);
  // NextChar, then the two-character symbol starting there folded (ToMacTokenChar).
  bool NextTokenChar(kelp::UniChar& out);
  // The fold of a two-character symbol starting with c, whose second character is the next visible
  // one; that one is consumed when the pair folds. Other characters come back unchanged.
  kelp::UniChar ToMacTokenChar(kelp::UniChar c);
  // Steps over n visible units (and the hidden runs before each), stopping at the end.
  void Forward(int32_t n);
  // Whether c, standing n visible units after the position, ends a name.
  bool IsIdentifierSeparator(kelp::UniChar c, int32_t n) const;
  // The place after the last stored token: 1 when a "[" there opens a table name, 2 when it opens a
  // subscript (a value precedes), 0 for neither.
  int32_t AcceptTableOrSbscript() const;

  int32_t GetPosition() const { return fPosition; }
  // Moves the position (clamped to the line); the scanners step back with it after a lookahead.
  void SetPosition(int32_t position);
  // True when no visible unit is left.
  bool AtEnd() const;
  const BGString& GetSource() const { return fSource; }
  bool WithDotSyntax() const { return fDotSyntax; }

  // --- the kinds of the last two stored tokens (comments are not recorded)
  void RecordKind(uint8_t kind);
  uint8_t GetLastKind() const { return fLastKinds[fLastIndex]; }
  uint8_t GetPreviousKind() const { return fLastKinds[fLastIndex ^ 1]; }

  // --- the context stack
  bool HasContext() const { return !fContexts.empty(); }
  contexts TopContext() const { return fContexts.back(); }
  void PushContext(contexts context) { fContexts.push_back(context); }
  void PopContext() {
    if (!fContexts.empty()) fContexts.pop_back();
  }
  // Moves the stack as storing a token of kind moves it (object members and operations also
  // without dot syntax; the rest only with it).
  void NoteStoredToken(uint8_t kind);

 private:
  // The position of the first visible unit at or after position; the length of the line when none.
  int32_t SkipHidden(int32_t position) const;

  BGString fSource;            // the line; shares the caller's buffer
  int32_t fPosition = 0;       // index into fSource, hidden runs counted
  VQ7Database* fDatabase;      // whose settings are read; borrowed, may be null
  std::deque<contexts> fContexts;
  uint8_t fLastKinds[2] = {8, 8};  // ring of the kinds of the last two stored tokens
  int32_t fLastIndex = 0;          // the newest entry of the ring
  bool fDotSyntax = false;     // object notation on
};
