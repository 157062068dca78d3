// The scanners of CParser: the character classes of a line, operators, names and numbers, text,
// date and time literals, external references, comments and object members, and the storing of
// the tokens they read.
#include <cstring>
#include <string>

#include "structure/q7_database.h"
#include "core/text/datum.h"
#include "core/text/dates.h"
#include "core/text/number_formats.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/lexer.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/language_constants.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/basalt/utf.h"
#include "platform/basalt/vecma_identifier.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vstring.h"

using kelp::UniChar;
using kelp::VString;

namespace {

// The whole token is zeroed, so every payload byte not written afterwards reads as 0.
champoper EmptyToken(uint8_t kind) {
  champoper token;
  std::memset(&token, 0, sizeof(token));
  token.kind = kind;
  return token;
}

// A constant token of value type type holding value at byte 4.
template <class T>
champoper ConstantToken(uint8_t type, T value, bool hexadecimal = false) {
  // payload[0] holds the value type and payload[1] marks a hexadecimal literal, so the value can
  // be written back in the same base.
  champoper token = EmptyToken(kToken_Constant);
  token.payload[0] = type;
  token.payload[1] = hexadecimal ? 1 : 0;
  TokenSet<T>(token, kTokenOff_ConstValue, value);
  return token;
}

// Writes bytes (at most 255 of them) as a length byte and the bytes at offset of token.
void SetTokenBytes(champoper& token, int offset, const std::string& bytes) {
  // One length byte caps the count at 255; anything longer is cut.
  size_t count = bytes.size() > 255 ? 255 : bytes.size();
  uint8_t* at = reinterpret_cast<uint8_t*>(&token) + offset;
  at[0] = uint8_t(count);
  std::memcpy(at + 1, bytes.data(), count);
}

// The length of the longest start of utf8, at most limit bytes, that does not end inside a
// character.
size_t CutUTF8(const std::string& utf8, size_t start, size_t limit) {
  size_t end = start + limit;
  // If the limit reaches the end of the text, the whole rest fits.
  if (end >= utf8.size()) return utf8.size() - start;
  while (end > start && (uint8_t(utf8[end]) & 0xC0) == 0x80) --end;
  return end - start;
}

// Space, tab and no-break space are the white space of a line.
bool IsWhite(UniChar c) { return c == u' ' || c == u'\t' || c == 0x00A0; }

// The value of a hexadecimal digit; -1 for any other character.
int HexDigitValue(UniChar c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

VString Trimmed(const VString& text) {
  std::u16string_view s = text.View();
  size_t first = 0, last = s.size();
  while (first < last && IsWhite(s[first])) ++first;
  while (last > first && IsWhite(s[last - 1])) --last;
  return VString(s.substr(first, last - first));
}

bool IsAsciiDigit(UniChar c) { return c >= u'0' && c <= u'9'; }

// Cuts a local or interprocess name to its longest length, never between the two halves of a pair.
void CutVariableName(VString& name) {
  if (name.GetLength() <= kMaxVariableNameChars) return;
  // If the last kept unit is a high surrogate, the cut is one unit shorter so no pair is split in
  // half.
  UniChar last = name[kMaxVariableNameChars - 1];
  name.Truncate(last >= 0xD800 && last <= 0xDBFF ? kMaxVariableNameChars - 1 : kMaxVariableNameChars);
}

// The digit bases of date and time literals: the application's zero digit and its alternate zero
// digit. A base of 0 (the default alternate) adds nothing: code points 0 to 9 are hidden-run markers
// and control characters, never digits of a literal.
struct DigitBases {
  int32_t fBases[2];
  DigitBases() {
    int16_t zero = 0, next = 0;
    GetScriptAppsParameters(zero, next);
    // The casts through uint16_t keep a zero digit above 0x7FFF positive.
    fBases[0] = uint16_t(zero);
    fBases[1] = uint16_t(next);
  }
  bool Contains(UniChar c) const {
    for (int32_t base : fBases)
      if (base != 0 && c >= base && c <= base + 9) return true;
    return false;
  }
};

// Reads a run of decimal digits of any script at s[i]; false when there is none.
bool ReadDigits(std::u16string_view s, size_t& i, int64_t& value) {
  size_t start = i;
  value = 0;
  while (i < s.size() && kelp::VIntlMgr::IsDigit(s[i])) {
    // The value stops growing at 10^12 so a long run cannot overflow; the later range checks
    // refuse any value that large.
    if (value < 1000000000000LL) value = value * 10 + kelp::VIntlMgr::CharDigitValue(s[i]);
    ++i;
  }
  return i > start;
}

void SkipSpaces(std::u16string_view s, size_t& i) {
  while (i < s.size() && s[i] == u' ') ++i;
}

// "year-month-day" with spaces allowed around each part; false for any other form.
bool ReadEnglishDate(const VString& text, int64_t& year, int64_t& month, int64_t& day) {
  std::u16string_view s = text.View();
  size_t i = 0;
  int64_t* parts[3] = {&year, &month, &day};
  for (int part = 0; part < 3; ++part) {
    SkipSpaces(s, i);
    if (!ReadDigits(s, i, *parts[part])) return false;
    SkipSpaces(s, i);
    if (part < 2) {
      // The three parts are separated by "-" only; any other separator fails the English reading.
      if (i >= s.size() || s[i] != u'-') return false;
      ++i;
    }
  }
  // Trailing text after the day refuses the whole form.
  return i == s.size();
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The language

bool CParser::IsEnglishMode() const { return fLanguage->IsEnglishMode(); }

UniChar CParser::GetLanguageDecimalSeparator() const {
  // English mode always uses ".", whatever the system settings are.
  if (IsEnglishMode()) return u'.';
  const VString& separator = kelp::VIntlMgr::GetCurrent()->GetDecimalSeparator();
  // An empty system separator falls back to ".".
  return separator.IsEmpty() ? u'.' : separator[0];
}

// ------------------------------------------------------------------------------------------------
// Operators and the character classes

int32_t CParser::GetOperFromString(UniChar c) {
  UniChar next = 0;
  // Peeks at the character after c without consuming it; pair consumes it and returns the
  // two-character operator's code.
  fLex->GetChar(next, 0);
  auto pair = [this](int32_t code) {
    fLex->Forward(1);
    return code;
  };
  switch (c) {
    case u':':
      if (next == u'=') return pair(1);
      break;
    case u'*':
      if (next == u'/') return pair(3);
      if (next == u'+') return pair(2);
      break;
    case u'-':
      if (next == u'>') return pair(4);
      break;
    case u'/':
      if (next == u'/') return pair(17);
      break;
    case u'<':
      if (next == u'<') {
        UniChar after = 0;
        // "<<" at the end of the line, or followed by ">", stays a single "<" and leaves the
        // second "<" for the next token.
        if (fLex->GetChar(after, 1) == 0 || after == u'>') return u'<';
        return pair(11);
      }
      if (next == u'=') return pair(5);
      break;
    case u'>':
      if (next == u'>') return pair(8);
      if (next == u'=') return pair(6);
      break;
    case u'?':
    case kLexTimeDelimiter:
      if (next == u'?') return pair(15);
      if (next == u'-') return pair(14);
      if (next == u'+') return pair(12);
      break;
    case u'\\':
      if (next == u'\\') return pair(11);
      // A single backslash gives code 16 and consumes nothing more.
      return 16;
    case u'^':
      if (next == u'|') return pair(7);
      break;
    default:
      break;
  }
  return c;
}

void CParser::ReadToken() {
  // The start is recorded so StoreChampOper can copy the token's source text into the rebuilt
  // line.
  fTokenStart = fLex->GetPosition();
  UniChar c = 0;
  if (!fLex->NextTokenChar(c)) return;
  int32_t code = GetOperFromString(c);
  // A control character reads as itself and would pass for an operator code: it is no part of the
  // language, so it becomes an error token rather than a made-up operation.
  if (code == c && c < 0x20 && c != u'\t') {
    StoreErrorToken(VString(&c, 1));
    return;
  }
  // Maps single characters and two-character codes to operation numbers; codes 2 to 17 are the
  // pair codes returned by GetOperFromString.
  switch (code) {
    case 1: StoreSingleOper(kToken_Assign); return;
    case u'+': StoreOperation(0); return;
    case u'-': StoreOperation(1); return;
    case u'/': StoreOperation(2); return;
    case u'*': StoreOperation(3); return;
    case u'<': StoreOperation(4); return;
    case u'>': StoreOperation(5); return;
    case u'=': StoreOperation(6); return;
    case u'#': StoreOperation(7); return;
    case u'&': StoreOperation(8); return;
    case u'|': StoreOperation(9); return;
    case u'^': StoreOperation(10); return;
    case 5: StoreOperation(11); return;
    case 6: StoreOperation(12); return;
    case kLexPlusMinus: StoreOperation(13); return;
    case 2: StoreOperation(14); return;
    case 3: StoreOperation(15); return;
    case 16: StoreOperation(16); return;
    case u'%': StoreOperation(17); return;
    case 7: StoreOperation(18); return;
    case u'~': StoreOperation(19); return;
    case 8: StoreOperation(20); return;
    case 11: StoreOperation(21); return;
    case 12: StoreOperation(22); return;
    case 14: StoreOperation(23); return;
    case 15: StoreOperation(24); return;
    case u'(': StoreSingleOper(kToken_OpenParen); return;
    case u')': StoreSingleOper(kToken_CloseParen); return;
    case u';': StoreSingleOper(kToken_Separator); return;
    case u'{': StoreSingleOper(kToken_LeftBracket); return;
    case u'}': StoreSingleOper(kToken_RightBracket); return;
    case kLexSpec1: StoreSingleOper(kToken_Spec1); return;
    // Code 4 is "->", read the same as the pointer mark.
    case 4:
    case kLexPointer: StoreSingleOper(kToken_Pointer); return;
    case kLexCharIndexOpen: StoreSingleOper(kToken_LeftString); return;
    case kLexCharIndexClose: StoreSingleOper(kToken_RightString); return;
    case u'"': StoreStringConstant(); return;
    case u'!': StoreDateConstant(); return;
    case kLexTimeDelimiter: StoreTimeConstant(); return;
    case kLexExternalMark: StoreExternal(); return;
    case 17:
    case u'`': StoreSQL_Or_Comment(kToken_Comment); return;
    case u'\t':
    case u' ':
    case 0x00A0:  // white space between tokens: kept in the rebuilt text, a tab as a space
      // White space only goes to the rebuilt text; no token is stored for it.
      fRebuilt += c == u'\t' ? UniChar(u' ') : c;
      return;
    case u'.':
      // "." and "]" get their own meaning only with dot syntax; otherwise they fall through and
      // start a name.
      if (fLex->WithDotSyntax()) {
        StoreObjectMember();
        return;
      }
      break;
    case u']':
      if (fLex->WithDotSyntax()) {
        StoreSingleOper(kToken_RightSubscript);
        return;
      }
      break;
    default:
      break;
  }
  // A member written after a pointer: «$o->name».
  if (fLex->GetLastKind() == kToken_Pointer && fLex->AcceptTableOrSbscript() == 2 && kelp::IsECMAIdStart(c)) {
    fLex->SetPosition(fTokenStart);
    StoreObjectMember();
    return;
  }
  StoreIdentifier(c);
}

// ------------------------------------------------------------------------------------------------
// Storing

void CParser::StoreChampOper(const champoper& token) {
  // Copies the source from the token's start up to the current position into the rebuilt text; the
  // CToken records start and end as offsets in the rebuilt text.
  int32_t end = fLex->GetPosition();
  BGString text = end > fTokenStart ? fSource.Mid(fTokenStart, end - fTokenStart) : BGString();
  int32_t start = fRebuilt.GetLength();
  fRebuilt += text;
  fBuilder.Put(token);
  fTokens.AddToken(new CToken(start, fRebuilt.GetLength(), token, text));
  // The next token starts where this one ended, so nothing skipped between them is copied twice.
  fTokenStart = end;
  fLex->NoteStoredToken(token.kind);
  if (token.kind != kToken_Comment) fLex->RecordKind(token.kind);
}

void CParser::StoreSingleOper(uint8_t kind) { StoreChampOper(EmptyToken(kind)); }

void CParser::StoreOperation(uint8_t code) {
  champoper token = EmptyToken(kToken_Operation);
  token.payload[0] = code;
  StoreChampOper(token);
}

void CParser::StoreErrorToken(const VString& text) {
  champoper token = EmptyToken(kToken_ErrorChars);
  std::string utf8 = text.ToUTF8();
  // The text is cut to at most 255 bytes on a character boundary before it is stored.
  utf8.resize(CutUTF8(utf8, 0, 255));
  SetTokenBytes(token, kTokenOff_Text, utf8);
  StoreChampOper(token);
}

void CParser::StoreChampOperVString(uint8_t kind, const VString& text, bool withoutPlus, uint8_t lastFlag) {
  std::string utf8 = text.ToUTF8();
  size_t at = 0;
  // A do-while, so even empty text stores one token; longer text is split into pieces of at most
  // kTokenTextPieceBytes bytes.
  do {
    size_t count = CutUTF8(utf8, at, kTokenTextPieceBytes);
    // Between pieces of a text constant a "+" operation is stored, so the pieces are joined again
    // when the expression is evaluated.
    if (at > 0 && kind == kToken_Constant && !withoutPlus) StoreOperation(0);
    champoper token = EmptyToken(kind);
    SetTokenBytes(token, kTokenOff_Text, utf8.substr(at, count));
    at += count;
    // Only the last piece carries lastFlag.
    if (at >= utf8.size()) token.flag = lastFlag;
    StoreChampOper(token);
  } while (at < utf8.size());
}

// ------------------------------------------------------------------------------------------------
// Literals

void CParser::StoreStringConstant() {
  VString text;
  UniChar c = 0;
  // Reading stops at the closing quote or at the end of the line; an unclosed string is still
  // stored.
  while (fLex->NextChar(c) && c != u'"') {
    if (c == u'\\') {
      UniChar next = 0;
      if (fLex->GetChar(next, 0) == 0) {
        text.AppendUniChar(c);  // a backslash ending the line stays itself
        continue;
      }
      // Escape letters are matched in either case: "\n" and "\N" both give 10.
      UniChar upper = next >= u'a' && next <= u'z' ? UniChar(next - 32) : next;
      UniChar escaped = 0;
      switch (upper) {
        case u'N': escaped = 10; break;
        case u'R': escaped = 13; break;
        case u'T': escaped = 9; break;
        case u'"': case u'\'': case u'?': case u'\\': escaped = upper; break;
        default: break;
      }
      if (escaped) {
        fLex->Forward(1);
        text.AppendUniChar(escaped);
        continue;
      }
      // "\x" and two hexadecimal digits of a control character: the form in which method text is
      // written back for the control characters without a letter escape.
      UniChar high = 0, low = 0;
      // Only values below 32 are taken: "\x1F" gives 31, while "\x41" is not an escape and is kept
      // as typed.
      if (upper == u'X' && fLex->GetChar(high, 1) && fLex->GetChar(low, 2) && HexDigitValue(high) >= 0 &&
          HexDigitValue(low) >= 0 && HexDigitValue(high) * 16 + HexDigitValue(low) < 32) {
        fLex->Forward(3);
        text.AppendUniChar(UniChar(HexDigitValue(high) * 16 + HexDigitValue(low)));
        continue;
      }
    }
    // A backslash that starts no known escape is kept, and the character after it is read on the
    // next pass.
    text.AppendUniChar(c);
  }
  StoreChampOperVString(kToken_Constant, text, false);
}

void CParser::StoreDateConstant() {
  DigitBases bases;
  VString text;
  UniChar c = 0;
  bool closed = false;
  while (fLex->NextChar(c)) {
    if (c == u'!') {
      closed = true;
      break;
    }
    text.AppendUniChar(c);
    // Only spaces, "-", ".", "/" and digits of the two bases may appear; anything else stores an
    // error token made of "!" and the text read so far.
    if (!(c == u' ' || c == u'-' || c == u'.' || c == u'/' || bases.Contains(c))) {
      StoreErrorToken(VString("!") + text);
      return;
    }
  }
  datum date = {0, 0, 0};
  int64_t year = 0, month = 0, day = 0;
  if (IsEnglishMode() && ReadEnglishDate(text, year, month, day)) {
    // 0-0-0 is the null date, so date keeps its zero value.
    if (year == 0 && month == 0 && day == 0) {
      // the null date
    } else if (month >= 1 && month <= 12 && day >= 1 && day <= 31 && year <= 32767) {
      date = {int16_t(day), int16_t(month), int16_t(year)};
    } else {
      StoreErrorToken(VString("!") + text + VString(closed ? "!" : ""));
      return;
    }
  } else {
    // Outside English mode, or for any other form, the date is read by EvalDate.
    EvalDate(text, &date);
  }
  StoreChampOper(ConstantToken(kTokenConst_Date, date));
}

void CParser::StoreTimeConstant() {
  DigitBases bases;
  VString text;
  UniChar c = 0;
  // The literal ends at the time delimiter or at "?".
  while (fLex->NextTokenChar(c) && c != kLexTimeDelimiter && c != u'?') {
    text.AppendUniChar(c);
    // At most 11 characters are allowed; the twelfth one, like any character that is not a space,
    // ":" or a digit, stores an error token.
    if (!(c == u' ' || c == u':' || bases.Contains(c)) || text.GetLength() >= 12) {
      StoreErrorToken(VString("?") + text);
      return;
    }
  }
  int32_t seconds = 0;
  if (IsEnglishMode()) {
    std::u16string_view s = text.View();
    size_t i = 0;
    int64_t parts[3] = {0, 0, 0};
    // Each part skips non-digits, then reads digits; missing parts stay 0, so "1:30" gives 1*3600
    // + 30*60 = 5400.
    for (int64_t& part : parts) {
      while (i < s.size() && !kelp::VIntlMgr::IsDigit(s[i])) ++i;
      ReadDigits(s, i, part);
    }
    int64_t total = parts[0] * 3600 + parts[1] * 60 + parts[2];
    // Minutes or seconds above 59, or a total beyond int32, leave the time at 0.
    if (parts[1] <= 59 && parts[2] <= 59 && total <= INT32_MAX) seconds = int32_t(total);
  } else {
    EvalTime(text, &seconds);
  }
  StoreChampOper(ConstantToken(kTokenConst_Time, seconds));
}

void CParser::StoreExternal() {
  constexpr int32_t kMaxReferenceChars = 80;
  VString text;
  UniChar c = 0;
  // At most 80 characters are read; reading also stops at the closing mark or the end of the line.
  while (text.GetLength() < kMaxReferenceChars && fLex->NextTokenChar(c) && c != kLexExternalMark)
    text.AppendUniChar(c);
  champoper token = EmptyToken(kToken_PluginCommand);
  // calctoeknextname reports a "k" in the reference, which makes it a named constant instead of a
  // plug-in command.
  if (calctoeknextname(token.payload, text)) token.kind = kToken_NamedConstant;
  StoreChampOper(token);
}

void CParser::StoreSQL_Or_Comment(uint8_t kind) {
  VString text;
  bool continued = false;
  UniChar c = 0;
  while (fLex->NextChar(c)) {
    // At each continuation marker the text so far is stored with the line-continues flag, and a
    // new piece starts.
    if (c == kLexContinuedComment) {
      StoreChampOperVString(kind, text, true, kTokenFlag_LineContinues);
      text.Clear();
      continued = true;
      continue;
    }
    text.AppendUniChar(c);
  }
  // The last piece is stored unless a marker ended the line with nothing after it; a line with no
  // marker stores even empty text.
  if (!continued || !text.IsEmpty()) StoreChampOperVString(kind, text, true, 0);
}

// ------------------------------------------------------------------------------------------------
// Names, numbers and members

void CParser::StoreIdentifier(UniChar c) {
  const bool dot = fLex->WithDotSyntax();
  const UniChar separator = GetLanguageDecimalSeparator();
  const VString& systemSeparatorText = kelp::VIntlMgr::GetCurrent()->GetDecimalSeparator();
  // The system's decimal separator is accepted in numbers too, and is replaced by the language's
  // separator.
  const UniChar systemSeparator = systemSeparatorText.IsEmpty() ? u'.' : systemSeparatorText[0];

  enum { kProcess, kLocal, kInterprocess } prefix = kProcess;
  VString text;
  bool number = false;
  bool tableReference = false;  // a "[" opened a table name not closed yet
  if (c == u'$') {
    prefix = kLocal;
  } else if (c == kLexInterprocess) {
    prefix = kInterprocess;
  } else if (dot && c == u'[') {
    // With dot syntax, "[" is a subscript opener when the lexer's AcceptTableOrSbscript gives 2;
    // otherwise it starts a table name.
    if (fLex->AcceptTableOrSbscript() == 2) {
      StoreSingleOper(kToken_LeftSubscript);
      return;
    }
    tableReference = true;
    text.AppendUniChar(c);
  } else {
    // A name starting with a digit or either separator is read as a number, which changes how ".",
    // "e" and signs are handled below.
    number = IsAsciiDigit(c) || c == separator || c == systemSeparator;
    text.AppendUniChar(number && c == systemSeparator ? separator : c);
  }

  // Dots are counted so a number with more than one dot can be refused.
  int32_t dots = number && text[0] == u'.' ? 1 : 0;
  bool exponentSeen = false;
  bool signAllowed = false;  // the previous character was the number's first exponent mark
  UniChar next = 0;
  while (fLex->GetChar(next, 0) != 0) {
    bool sign = next == u'+' || next == u'-';
    // A "+" or "-" right after the first exponent mark belongs to the number, even though it would
    // otherwise end the name.
    if (!(signAllowed && sign)) {
      if (fLex->IsIdentifierSeparator(next, 0)) break;
      if (dot) {
        // With dot syntax a "." ends a name that is not a number, so the member after it gets its
        // own token.
        if (next == u'.' && !number) break;
        if (next == u'[') break;
        if (next == u']') {
          if (!tableReference) break;
          tableReference = false;
          // When the "]" closes a table name and AcceptTableOrSbscript gives 1, an unknown table
          // name makes the whole "[name]" an error token.
          if (fLex->AcceptTableOrSbscript() == 1) {
            // The table name runs from after "[" to a ":" (a table number suffix) or the end.
            VString name(text.View().substr(1));
            // "[Clients:3" gives the name "Clients"; the number suffix is dropped before the
            // lookup.
            kelp::VIndex colon = name.FindUniChar(u':');
            if (colon >= 0) name.Truncate(colon);
            if (FindName(name) == 0) {
              fLex->Forward(1);
              text.AppendUniChar(next);
              StoreErrorToken(text);
              return;
            }
          }
        }
      }
    }
    signAllowed = false;
    fLex->Forward(1);
    if (number) {
      if (next == systemSeparator) next = separator;
      if (next == u'.') ++dots;
      if ((next == u'e' || next == u'E') && !exponentSeen) {
        exponentSeen = true;
        signAllowed = true;
      }
    }
    text.AppendUniChar(next);
  }
  // ender is the character that stopped the loop, or 0 at the end of the line.
  const UniChar ender = next;

  // With dot syntax, "1.2.3" holds two dots and becomes an error token.
  if (dot && number && dots > 1) {
    StoreErrorToken(text);
    return;
  }
  text = Trimmed(text);

  champoper token = EmptyToken(kToken_ProcessVariable);
  if (prefix == kLocal) {
    std::u16string_view s = text.View();
    // "$" followed only by ASCII digits, or by nothing, is a parameter; "$" with anything else is
    // a local variable.
    bool digits = !s.empty();
    int32_t value = 0;
    for (UniChar d : s) {
      if (!IsAsciiDigit(d)) {
        digits = false;
        break;
      }
      // The value stops growing once above 32767, so it cannot overflow, and is then refused.
      if (value <= 32767) value = value * 10 + (d - u'0');
    }
    if (s.empty() || digits) {
      if (value > 32767) {
        StoreErrorToken(VString("$") + text);
        return;
      }
      token.kind = kToken_Parameter;
      // A bare "$" gives parameter 0, or -1 when a "{" follows it.
      TokenSet<int16_t>(token, kTokenOff_Payload, int16_t(s.empty() ? (ender == u'{' ? -1 : 0) : value));
    } else {
      token.kind = kToken_LocalVariable;
      CutVariableName(text);
      VStringToTokenString(text, token.payload, 256);
    }
  } else if (prefix == kInterprocess) {
    token.kind = kToken_InterprocessVariable;
    CutVariableName(text);
    VStringToTokenString(text, token.payload, 256);
  } else {
    // An empty process name stores nothing.
    if (text.IsEmpty()) return;
    GuessIdentifier(text, token);
  }
  StoreChampOper(token);

  // A "]" that ended a name inside a subscript is consumed here and stored as the subscript's
  // closer.
  if (dot && ender == u']' && fLex->HasContext() && fLex->TopContext() == CLex::kInSubscript) {
    fLex->Forward(1);
    StoreSingleOper(kToken_RightSubscript);
  }
}

void CParser::StoreObjectMember() {
  VString name;
  UniChar c = 0;
  while (fLex->GetChar(c, 0) != 0) {
    char32_t code = c;
    int32_t units = 1;
    UniChar low = 0;
    // A surrogate pair is combined into one code point for the ECMAScript identifier checks and is
    // stepped over as two units.
    if (c >= 0xD800 && c <= 0xDBFF && fLex->GetChar(low, 1) != 0 && low >= 0xDC00 && low <= 0xDFFF) {
      code = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (low - 0xDC00);
      units = 2;
    }
    // The first character must be able to start an identifier; the later ones only need to be able
    // to continue one.
    if (name.IsEmpty() ? !kelp::IsECMAIdStart(code) : !kelp::IsECMAIdContinue(code)) break;
    name.AppendUniChar(c);
    if (units == 2) name.AppendUniChar(low);
    fLex->Forward(units);
  }
  // A name that is empty or not an identifier becomes an error token made of "." and the name.
  if (!kelp::IsECMAIdentifier(name)) {
    StoreErrorToken(VString(".") + name);
    return;
  }
  champoper token = EmptyToken(kToken_Member);
  VStringToTokenString(name, token.payload, 256);
  StoreChampOper(token);
  UniChar next = 0;
  // "[[" after a member opens a character index, and a single "[" opens a subscript.
  if (fLex->GetChar(next, 0) != 0 && next == u'[') {
    fLex->Forward(1);
    if (fLex->GetChar(next, 0) != 0 && next == u'[') {
      fLex->Forward(1);
      StoreSingleOper(kToken_LeftString);
    } else {
      StoreSingleOper(kToken_LeftSubscript);
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Numbers and external references

bool ParseNumberConstant(const VString& text, UniChar separator, champoper& token) {
  std::u16string_view s = text.View();
  // "0x" needs at least one hexadecimal digit; the value is stored as an int32 with the
  // hexadecimal flag set.
  if (s.size() >= 3 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
    uint32_t value = 0;
    for (size_t i = 2; i < s.size(); ++i) {
      int digit = HexDigitValue(s[i]);
      if (digit < 0) return false;
      value = value * 16 + uint32_t(digit);
    }
    token = ConstantToken(kTokenConst_Longint, int32_t(value), true);
    return true;
  }
  size_t i = 0;
  size_t before = 0;
  while (i < s.size() && IsAsciiDigit(s[i])) ++i, ++before;
  if (i < s.size() && s[i] == separator) {
    ++i;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
    // An exponent needs at least one digit before the separator.
    if (before == 0) return false;
    ++i;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) ++i;
    size_t exponentDigits = 0;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  // The whole text must match, so "12e" or "1x" is refused and left for the later classes.
  if (i != s.size() || s.empty()) return false;
  token = ConstantToken(kTokenConst_Real, EvalReal(text, separator));
  return true;
}

bool calctoeknextname(unsigned char* out, const VString& text) {
  std::u16string_view s = text.View();
  // Non-digits are ignored and the value is capped at 65535.
  auto number = [](std::u16string_view part) {
    int32_t value = 0;
    for (UniChar c : part)
      if (IsAsciiDigit(c) && value <= 65535) value = value * 10 + (c - u'0');
    return int16_t(value > 65535 ? 65535 : value);
  };
  int16_t identifier = 0, index = 0;
  bool constant = false;
  // Without ";" the whole text is the identifier and index stays 0; with ";" the text after it is
  // the index, and an identifier after a "k" marks a constant.
  size_t semicolon = s.find(u';');
  if (semicolon == std::u16string_view::npos) {
    identifier = number(s);
  } else {
    index = number(s.substr(semicolon + 1));
    std::u16string_view head = s.substr(0, semicolon);
    size_t k = head.find(u'k');
    constant = k != std::u16string_view::npos;
    identifier = number(constant ? head.substr(k + 1) : head);
  }
  // Writes the layout 5, 2, identifier, index, the same one ParseTokenInIdentifier builds for the
  // ":P" and ":K" forms.
  out[0] = 5;
  out[1] = 2;
  std::memcpy(out + 2, &identifier, 2);
  std::memcpy(out + 4, &index, 2);
  return constant;
}
