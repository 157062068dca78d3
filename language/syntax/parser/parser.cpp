// CParser: a line read into the token array and the builder, and the questions asked of a parsed line
// (first kind, indentation, balance, tokens by position, the assignment swapped, the rebuilt text).
// CSQLParser, ValidIdentifier and the formula tokenizer.
#include "language/syntax/parser/parser.h"

#include <cstring>
#include <string>

#include "structure/q7_database.h"
#include "core/text/localization_manager.h"
#include "core/value/formula_utilities.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/lexer.h"
#include "platform/basalt/vstring.h"

using kelp::UniChar;
using kelp::VString;

namespace {

// White space for trimming token ends and for skipping ahead of SQL keywords: space, tab and
// no-break space (U+00A0) only; line feeds do not count.
bool IsSpace(UniChar c) { return c == u' ' || c == u'\t' || c == 0x00A0; }

}  // namespace

// A character that may sit next to another of its kind only with a space between: letters, digits
// and the marks that start names.
bool IsWordChar(UniChar c) {
  // Every character from U+00C0 up counts, whatever its class, so two such characters written side
  // by side always get a space between them.
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u'$' ||
         c >= 0x00C0;
}

// ------------------------------------------------------------------------------------------------
// Tokens

CToken::CToken(int32_t start, int32_t end, const champoper& token, const BGString& text)
    : fStart(start), fEnd(end), fTrimmedEnd(end), fToken(token) {
  // Trailing white space of the token's own text is dropped, keeping at least one character. For
  // example, start 4, end 9 and text "abc  " give length 3, so the trimmed end is 7.
  int32_t length = text.GetLength();
  while (length > 1 && IsSpace(text[length - 1])) --length;
  // A span no longer than the trimmed text keeps its end as the trimmed end.
  if (end - start > length) fTrimmedEnd = start + length;
}

CTokenArray::~CTokenArray() { Clear(); }

// The array owns its tokens: each is deleted here, so a pointer from GetAt is invalid after Clear
// or the next parse.
void CTokenArray::Clear() {
  for (CToken* token : fTokens) delete token;
  fTokens.clear();
}

// ------------------------------------------------------------------------------------------------
// Construction and parsing

CParser::CParser(bool includeInvisibleMethods, VQ7Database* database, bool virtualStructure,
                 VLegacyLanguage* language, int32_t overrideObjectSyntax)
    : fLanguage(language ? language : &VLegacyLanguage::sInstance),
      fDotSyntax(overrideObjectSyntax == 1 || (overrideObjectSyntax == 0 && database && database->WithDotSyntax())),
      fOverrideObjectSyntax(overrideObjectSyntax),
      fDatabase(database),
      fVirtualStructure(virtualStructure),
      fIncludeInvisibleMethods(includeInvisibleMethods) {}

// fLex is normally null after a Parse; it is deleted here in case a line was left half read.
CParser::~CParser() {
  delete fLex;
  fTokens.Clear();
}

int32_t CParser::Parse(VStrataTableProxy* table, const VString& text, int32_t flag, ACommandEnabler* enabler) {
  return Parse(table, BGString(text), flag, enabler);
}

// ParseSource resets the line state, and every token is then read. The lexer is freed and nulled,
// so fLex lives only while a line is read. The answer is the last error code set.
int32_t CParser::Parse(VStrataTableProxy* table, const BGString& text, int32_t flag, ACommandEnabler* enabler) {
  ParseSource(table, text, flag, enabler);
  while (!fLex->AtEnd()) ReadToken();
  delete fLex;
  fLex = nullptr;
  return fErrorCode;
}

void CParser::ParseSource(VStrataTableProxy* table, const BGString& source, int32_t flag, ACommandEnabler* enabler) {
  fEnabler = enabler;
  fFlag = flag;
  fTable = table;
  fTokens.Clear();
  fSource = source;
  // The previous lexer is freed before the new one reads fSource, which must already hold the new
  // line.
  delete fLex;
  fLex = new CLex(fSource, fDatabase, 0);  // the lexer follows the database
  fBuilder.Clear();
  fErrorCode = kParseErrorNone;
  fRebuilt.Empty();
  fTokenStart = 0;
}

// ------------------------------------------------------------------------------------------------
// The first token, indentation and positions

uint8_t CParser::FirstOperKind() {
  // With no token, GetAt(0) is null and the line answers kind 8 (end).
  const CToken* first = fTokens.GetAt(0);
  return first ? first->GetToken().kind : uint8_t(kToken_End);
}

// Kinds 17 and 20 are in both lists: such a line drops one level itself and raises the following
// lines by one. Kind 21 drops two levels, and kind 19 raises the following lines by two.
int32_t CParser::LevelChange(int32_t which) {
  uint8_t k = FirstOperKind();
  if (which == 1) {
    switch (k) {
      case 15: case 17: case 18: case 20: case 30: case 32: case 38: return -1;
      case 21: return -2;
      default: return 0;
    }
  }
  switch (k) {
    case 14: case 16: case 17: case 20: case 29: case 31: case 37: return 1;
    case 19: return 2;
    default: return 0;
  }
}

// Exactly the kinds for which LevelChange(0) is positive.
bool CParser::CanExpand() {
  switch (FirstOperKind()) {
    case 14: case 16: case 17: case 19: case 20: case 29: case 31: case 37: return true;
    default: return false;
  }
}

// Every token is scanned and the last match wins. For example, with starts 0, 4 and 9 and pos 4,
// the answer is 0, or 1 with atOrBefore; pos 0 without atOrBefore gives -1.
int32_t CParser::GetTokenByPos(int32_t pos, bool atOrBefore) {
  int32_t found = -1;
  for (int32_t i = 0; i < fTokens.GetCount(); ++i) {
    int32_t start = fTokens.GetAt(i)->GetStart();
    if (start < pos || (atOrBefore && start == pos)) found = i;
  }
  return found;
}

// ------------------------------------------------------------------------------------------------
// Balance

bool CParser::CheckLineError(VString& message, int32_t pos, bool& isPrototype, bool wantPrototype) {
  message.Clear();
  // The stack of command calls open at the current token; depth counts the parentheses opened
  // inside the call, and 0 means a call written without parentheses.
  struct OpenCall {
    int32_t command;
    int32_t start;
    int32_t depth;
  };
  std::vector<OpenCall> calls;
  int32_t parenOpen = 0, parenClose = 0, braceOpen = 0, braceClose = 0, stringOpen = 0, stringClose = 0;
  int32_t rank = 0;
  bool errorToken = false, bareKeyword = false, misplacedKeyword = false;
  VString prototype;
  // Once closings outrun openings, openings drops to -99999 and cannot recover within a line. For
  // example, ")(" leaves openings at -99998 against 1 closing, which gives message 3.
  auto count = [](int32_t& openings, int32_t& closings, bool opening) {
    if (opening) {
      ++openings;
    } else if (++closings > openings) {
      openings = -99999;
    }
  };
  for (int32_t i = 0; i < fTokens.GetCount(); ++i) {
    const CToken* entry = fTokens.GetAt(i);
    const champoper& token = entry->GetToken();
    switch (token.kind) {
      case kToken_Command:
        calls.push_back({TokenGet<int16_t>(token, kTokenOff_Payload), entry->GetStart(), 0});
        break;
      case kToken_OpenParen:
        if (!calls.empty()) ++calls.back().depth;
        count(parenOpen, parenClose, true);
        break;
      case kToken_CloseParen:
        // Calls written without parentheses end at the first ")" met.
        while (!calls.empty() && calls.back().depth == 0) calls.pop_back();
        // Calls without parentheses are popped first; the parenthesised call is then closed when
        // its depth comes back to 0.
        if (!calls.empty() && --calls.back().depth == 0) calls.pop_back();
        count(parenOpen, parenClose, false);
        break;
      case kToken_Separator:
        // At depth 0 a separator ends a call written without parentheses.
        if (!calls.empty() && calls.back().depth == 0) calls.pop_back();
        break;
      case kToken_Assign:
        // An assignment ends every open call.
        calls.clear();
        break;
      case kToken_LeftBracket: count(braceOpen, braceClose, true); break;
      case kToken_RightBracket: count(braceOpen, braceClose, false); break;
      case kToken_LeftString: count(stringOpen, stringClose, true); break;
      case kToken_RightString: count(stringOpen, stringClose, false); break;
      case kToken_ErrorChars: errorToken = true; break;
      // rank counts the non-comment tokens before this one, so rank >= 1 means the keyword is not
      // the line's first real token.
      case 15: case 17: case 18: case 19: case 21: case 30: case 31: case 49: case 50:
        bareKeyword = true;
        if (rank >= 1) misplacedKeyword = true;
        break;
      case 14: case 16: case 20: case 29: case 32:
        if (rank >= 1) misplacedKeyword = true;
        break;
      default:
        break;
    }
    // Every token that ends at or after pos, while a call is open, overwrites prototype, so the
    // innermost call open at the last such token wins.
    if (pos > 0 && !calls.empty() && pos <= entry->GetEnd()) fLanguage->GetCommandPrototypeHelp(calls.back().command, prototype);
    if (token.kind != kToken_Comment) ++rank;
  }
  // Only the first problem in this order is reported: error characters, a bare keyword on a line
  // of three or more real tokens, a misplaced keyword, then parentheses, brackets and strings,
  // with extra closings before extra openings.
  int32_t index = 0;
  if (errorToken) {
    index = 8;
  } else if (bareKeyword && rank >= 3) {
    index = 11;
  } else if (misplacedKeyword) {
    index = 12;
  } else if (parenOpen < parenClose) {
    index = 3;
  } else if (parenClose < parenOpen) {
    index = 4;
  } else if (braceOpen < braceClose) {
    index = 1;
  } else if (braceClose < braceOpen) {
    index = 2;
  } else if (stringOpen < stringClose) {
    index = 5;
  } else if (stringClose < stringOpen) {
    index = 6;
  }
  if (index != 0) LocalizeQ7String(kParserMessageGroup, index, message);
  isPrototype = wantPrototype;
  // With wantPrototype, the balance message is replaced even by an empty prototype, and the result
  // is then true only when a prototype was found.
  if (wantPrototype) message = prototype;
  return !message.IsEmpty();
}

// ------------------------------------------------------------------------------------------------
// Line breaks, the swapped assignment and the text again

int32_t CParser::SetLineBreaks(const std::vector<int16_t>& breaks) {
  // repeated counts indices equal to the last valid index before them; an invalid index does not
  // update previous. Setting the flag twice leaves it unchanged.
  int32_t repeated = 0;
  int32_t previous = -1;
  for (int16_t index : breaks) {
    CToken* token = fTokens.GetAt(index);
    if (!token) continue;
    if (index == previous) ++repeated;
    token->GetToken().flag |= kTokenFlag_LineContinues;
    previous = index;
  }
  // The builder is refilled from the array in order, so the new flags reach the stored token line.
  fBuilder.Clear();
  for (int32_t i = 0; i < fTokens.GetCount(); ++i) fBuilder.Put(fTokens.GetAt(i)->GetToken());
  return repeated;
}

namespace {

// Joins token texts: one space where two words would touch, and before a comment.
void AppendTokenText(VString& out, const VString& text, bool comment) {
  // For example, "$a" then "b" gives "$a b", while ":=" then "1" gives ":=1", because ":" and "="
  // are not word characters.
  if (text.IsEmpty()) return;
  if (!out.IsEmpty()) {
    UniChar last = out[out.GetLength() - 1];
    if (comment || (IsWordChar(last) && IsWordChar(text[0]))) out.AppendUniChar(u' ');
  }
  out += text;
}

}  // namespace

// For example, the tokens "$a", ":=", "$b", "+", "1" give "$b+1:=$a". Each token's text is taken
// from fRebuilt between its start and its trimmed end.
void CParser::SwapAssignment(VString& out) {
  int32_t count = fTokens.GetCount();
  int32_t assign = -1;
  for (int32_t i = 0; i < count && assign < 0; ++i)
    if (fTokens.GetAt(i)->GetToken().kind == kToken_Assign) assign = i;
  // assign is -1 without an assignment and 0 when the line starts with one; in both cases out is
  // left alone.
  if (assign <= 0) return;
  int32_t comment = -1;
  for (int32_t i = assign + 1; i < count && comment < 0; ++i)
    if (fTokens.GetAt(i)->GetToken().kind == kToken_Comment) comment = i;
  auto text = [this](int32_t i) {
    const CToken* token = fTokens.GetAt(i);
    return fRebuilt.Mid(token->GetStart(), token->GetTrimmedEnd() - token->GetStart()).ToVString();
  };
  VString result;
  // Only the first comment after ":=" is kept; tokens after it are not appended.
  for (int32_t i = assign + 1; i < (comment < 0 ? count : comment); ++i) AppendTokenText(result, text(i), false);
  AppendTokenText(result, text(assign), false);
  for (int32_t i = 0; i < assign; ++i) AppendTokenText(result, text(i), fTokens.GetAt(i)->GetToken().kind == kToken_Comment);
  if (comment >= 0) AppendTokenText(result, text(comment), true);
  out = result;
}

// The three unnamed flags do not change the result.
void CParser::Retokenise(BGString& out, bool, bool asTokens, bool, bool) {
  if (!asTokens) {
    out = fRebuilt;
    return;
  }
  VString text;
  for (int32_t i = 0; i < fTokens.GetCount(); ++i) {
    const CToken* token = fTokens.GetAt(i);
    AppendTokenText(text, fRebuilt.Mid(token->GetStart(), token->GetTrimmedEnd() - token->GetStart()).ToVString(),
                    token->GetToken().kind == kToken_Comment);
  }
  out = BGString(text);
}

// ------------------------------------------------------------------------------------------------
// Names

bool CParser::ValidIdentifier(const VString& text) {
  if (text.IsEmpty()) return false;
  BGString source(text);
  // This lexer follows fOverrideObjectSyntax, unlike the one ParseSource creates.
  CLex lex(source, fDatabase, fOverrideObjectSyntax);
  // GetOperFromString reads through fLex, so fLex points at the local lexer for the check and is
  // restored before that lexer goes out of scope.
  CLex* saved = fLex;
  fLex = &lex;
  bool valid = true;
  UniChar c = 0;
  if (!lex.NextTokenChar(c)) {
    valid = false;
  } else {
    int32_t code = GetOperFromString(c);
    static const char16_t kRefused[] = u" !\"#%&'()*+-/:;<=>?[]^`{|}~\u00A0\u00A7\u00B1\u00BB\u2018\u2020\u2264\u2265";
    // The refused codes include every two-character operator code that GetOperFromString answers;
    // single characters answer their own code and are checked against kRefused.
    if ((code >= 1 && code <= 9) || code == 11 || code == 12 || (code >= 14 && code <= 17)) valid = false;
    for (const char16_t* r = kRefused; valid && *r; ++r)
      if (code == *r) valid = false;
    UniChar next = 0;
    // Every remaining character is examined; one name separator anywhere refuses the text.
    while (valid && lex.GetChar(next, 0) != 0) {
      if (lex.IsIdentifierSeparator(next, 0)) valid = false;
      lex.Forward(1);
    }
  }
  fLex = saved;
  return valid;
}

bool ValidIdentifier(const VString& text) {
  // A throwaway parser on the application database, with object notation as that database says
  // (override 0).
  CParser parser(true, VQ7Database::GetApplicationDatabase(), false, nullptr, 0);
  return parser.ValidIdentifier(text);
}

void CParser::GetCommandDescription(int32_t number, VString& out) {
  out.Clear();
  LocalizeQ7String(VString("desc" + std::to_string(number)), out);
}

void CParser::GetCommandProto(const VLegacyLanguage* language, int32_t number, VString& out, bool withNumber) {
  (language ? language : &VLegacyLanguage::sInstance)->GetCommandPrototypeHelp(number, out);
  // For example, number 12 gives "(12) " followed by the prototype.
  if (withNumber) out = VString("(" + std::to_string(number) + ") ") + out;
}

// ------------------------------------------------------------------------------------------------
// SQL blocks

bool CParser::IsSQLIdentifier(const VString& text, uint8_t& outKind, int32_t* outLength) {
  std::u16string_view s = text.View();
  size_t first = 0;
  while (first < s.size() && IsSpace(s[first])) ++first;
  const int32_t commands[2] = {948, 949};
  const uint8_t kinds[2] = {kToken_BeginSQL, kToken_EndSQL};
  for (int i = 0; i < 2; ++i) {
    VString name;
    fLanguage->GetCommandName(commands[i], name);
    size_t length = size_t(name.GetLength());
    // The length check keeps substr inside the text. Only a prefix is compared, so text after the
    // name does not matter.
    if (length == 0 || s.size() - first < length) continue;
    if (!VString(s.substr(first, length)).EqualTo(name, kelp::CompareOptions::Diacritical)) continue;
    outKind = kinds[i];
    // The length includes the skipped white space. For example, two spaces and a 7-character name
    // give 9.
    if (outLength) *outLength = int32_t(first + length);
    return true;
  }
  return false;
}

int32_t CSQLParser::Parse(VStrataTableProxy* table, const VString& text, int32_t flag, ACommandEnabler* enabler) {
  return Parse(table, BGString(text), flag, enabler);
}

int32_t CSQLParser::Parse(VStrataTableProxy* table, const BGString& text, int32_t flag, ACommandEnabler* enabler) {
  ParseSource(table, text, flag, enabler);
  VString line = fSource.ToVString();
  uint8_t kind = 0;
  int32_t length = 0;
  // A Begin-SQL line (kind 37) is not taken here; like any other non-empty line it is stored whole
  // as SQL code.
  if (IsSQLIdentifier(line, kind, &length) && kind == kToken_EndSQL) {
    // The lexer is moved past the keyword first, so the end token's text covers it; the rest of
    // the line is then read as ordinary tokens.
    fLex->SetPosition(length);
    StoreSingleOper(kToken_EndSQL);
    while (!fLex->AtEnd()) ReadToken();
  } else if (!fLex->AtEnd()) {
    // StoreChampOperVString ends the token text at the lexer's position, so jumping to the end
    // makes the code token span the whole line. An empty line gives no token.
    fLex->SetPosition(fSource.GetLength());
    StoreChampOperVString(kToken_SQLCode, line, true, 0);
  }
  delete fLex;
  fLex = nullptr;
  return fErrorCode;
}

// ------------------------------------------------------------------------------------------------
// The formula tokenizer

calcrec** ParserTokenize(VStrataTableProxy* table, const VString& text, VQ7Database* database, bool webMethodsOnly,
                         bool virtualStructure) {
  CParser parser(true, database, virtualStructure, nullptr, 0);
  parser.SetWebPublishedOnly(webMethodsOnly);
  parser.Parse(table, text, 0, nullptr);
  // The parser, with its token array, is destroyed on return; only the line created by the builder
  // survives, for the caller.
  return parser.GetBuilder().Create();
}

void InstallParserAsFormulaTokenizer() { SetFormulaTokenizer(ParserTokenize); }
