// CLex: hidden runs, lookahead, the folds of two-character symbols, name separators, the context
// stack and the ring of the last token kinds.
#include "language/syntax/parser/lexer.h"

#include "structure/q7_database.h"
#include "language/syntax/tokens/token_line.h"

using kelp::UniChar;

namespace {

// A code unit below this value starts a hidden run of (value + 2) units, the marker included.
constexpr UniChar kHiddenRunLimit = 5;

}  // namespace

CLex::CLex(const BGString& source, VQ7Database* database, int32_t overrideObjectSyntax)
    : fSource(source), fDatabase(database) {
  // Values 1 and 2 force object notation; any other value follows the database, and without a
  // database it stays off.
  switch (overrideObjectSyntax) {
    case 1:
      fDotSyntax = true;
      break;
    case 2:
      fDotSyntax = false;
      break;
    default:
      fDotSyntax = fDatabase && fDatabase->WithDotSyntax();
      break;
  }
}

int32_t CLex::SkipHidden(int32_t position) const {
  int32_t length = fSource.GetLength();
  const UniChar* chars = fSource.CStr();
  while (position < length && chars[position] < kHiddenRunLimit) position += chars[position] + 2;
  return position < length ? position : length;
}

int32_t CLex::GetChar(UniChar& out, int32_t n) const {
  int32_t length = fSource.GetLength();
  int32_t at = fPosition;
  // Each pass skips the hidden runs, then counts one visible unit; in "a\x01xyb" with n = 1, 'a'
  // is at 0, the run covers 1 to 3 and 'b' is at 4, so the answer is 5.
  for (int32_t i = 0;; ++i) {
    at = SkipHidden(at);
    if (at >= length) {
      out = 0;
      return 0;
    }
    if (i == n) break;
    ++at;
  }
  out = fSource.CStr()[at];
  return at + 1 - fPosition;
}

bool CLex::NextChar(UniChar& out) {
  int32_t distance = GetChar(out, 0);
  if (distance == 0) return false;
  fPosition += distance;
  return true;
}

bool CLex::NextTokenChar(UniChar& out) {
  if (!NextChar(out)) return false;
  out = ToMacTokenChar(out);
  return true;
}

UniChar CLex::ToMacTokenChar(UniChar c) {
  UniChar next = 0;
  // The second character is peeked before the switch; Forward(1) consumes it, with any hidden run
  // before it, only when the pair folds.
  GetChar(next, 0);
  switch (c) {
    case u'-':
      if (next == u'>') {
        Forward(1);
        return kLexPointer;
      }
      break;
    case u'<':
      if (next == u'>') {
        Forward(1);
        return kLexInterprocess;
      }
      break;
    case u'[':
      if (next == u'[') {
        Forward(1);
        return kLexCharIndexOpen;
      }
      break;
    case u']':
      // With object notation "]]" folds only inside a "[[" context; elsewhere it stays two
      // closings, as in "a[b[1]]", where each closes a subscript.
      if (next == u']' && (!fDotSyntax || (HasContext() && TopContext() == kInCharIndex))) {
        Forward(1);
        return kLexCharIndexClose;
      }
      break;
    case u'?':
      if (next != u'?' && next != u'-' && next != u'+') return kLexTimeDelimiter;
      break;
    default:
      break;
  }
  return c;
}

void CLex::Forward(int32_t n) {
  for (; n > 0; --n) {
    int32_t at = SkipHidden(fPosition);
    if (at >= fSource.GetLength()) {
      fPosition = at;
      return;
    }
    fPosition = at + 1;
  }
}

void CLex::SetPosition(int32_t position) {
  if (position < 0) position = 0;
  if (position > fSource.GetLength()) position = fSource.GetLength();
  fPosition = position;
}

bool CLex::AtEnd() const {
  UniChar c;
  return GetChar(c, 0) == 0;
}

bool CLex::IsIdentifierSeparator(UniChar c, int32_t n) const {
  switch (c) {
    case 0: case u'"': case u'#': case u'$': case u'%': case u'&': case u'(': case u')': case u'*':
    case u'+': case u'-': case u'/': case u';': case u'<': case u'=': case u'>': case u'?':
    case u'\\': case u'^': case u'`': case u'{': case u'|': case u'}': case u'~':
    case kLexYen: case kLexSpec1: case kLexPlusMinus: case kLexPointer: case kLexExternalMark:
    case kLexTimeDelimiter: case kLexCharIndexOpen: case kLexCharIndexClose: case kLexInterprocess:
      return true;
    default:
      break;
  }
  // ':' ends a name only before '=', and '[' and ']' only when doubled, except that '[' always
  // ends one with object notation; the unit after c is read at n + 1.
  if (c != u':' && c != u'[' && c != u']') return false;
  if (c == u'[' && fDotSyntax) return true;
  UniChar next = 0;
  GetChar(next, n + 1);
  if (c == u':') return next == u'=';
  return next == c;  // "[[" and "]]"
}

namespace {

// Kinds after which a "[" opens a table name, and after which it opens a subscript.
bool OpensTableAfter(uint8_t k, bool afterPointer) {
  switch (k) {
    case 0: case 4: case 6: case 7: case 8: case 24: case 33:
      return true;
    case 34:
      return afterPointer;
    default:
      return false;
  }
}

bool OpensSubscriptAfter(uint8_t k, bool afterPointer) {
  switch (k) {
    case 1: case 3: case 5: case 9: case 11: case 13: case 25: case 26: case 35: case 41: case 44:
      return true;
    case 28:
      return afterPointer;
    default:
      return false;
  }
}

}  // namespace

int32_t CLex::AcceptTableOrSbscript() const {
  uint8_t k = GetLastKind();
  // After the pointer token the kind before it decides, and kinds 34 and 28 count only in that
  // case.
  if (k == kToken_Pointer) {
    uint8_t p = GetPreviousKind();
    if (OpensTableAfter(p, true)) return 1;
    if (OpensSubscriptAfter(p, true)) return 2;
    return 0;
  }
  if (OpensTableAfter(k, false)) return 1;
  if (OpensSubscriptAfter(k, false)) return 2;
  return 0;
}

void CLex::RecordKind(uint8_t kind) {
  // Toggling the index makes the new kind overwrite the older of the two slots, so GetPreviousKind
  // then reads the kind stored just before.
  fLastIndex ^= 1;
  fLastKinds[fLastIndex] = kind;
}

void CLex::NoteStoredToken(uint8_t kind) {
  // The top is read before any push or pop; an operation ends a member context even without object
  // notation, while separators and assignments end it only with object notation.
  bool topIsMember = HasContext() && TopContext() == kAfterMember;
  switch (kind) {
    case kToken_Member:
      PushContext(kAfterMember);
      break;
    case kToken_Operation:
      if (topIsMember) PopContext();
      break;
    case kToken_LeftString:
      if (fDotSyntax) PushContext(kInCharIndex);
      break;
    case kToken_LeftSubscript:
      if (fDotSyntax) PushContext(kInSubscript);
      break;
    case kToken_RightString:
    case kToken_RightSubscript:
      if (fDotSyntax) PopContext();
      break;
    case kToken_Separator:
    case kToken_Assign:
      if (fDotSyntax && topIsMember) PopContext();
      break;
    default:
      break;
  }
}
