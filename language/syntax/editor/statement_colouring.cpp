// VLegacyLanguageSyntax: a statement parsed and coloured when one of its lines changes, and rewritten
// in canonical form when the user presses Enter. A statement spans physical lines that end with a
// backslash; the backslashes are not part of it.
#include <algorithm>
#include <memory>

#include "language/runtime/code_descriptor.h"
#include "language/syntax/editor/legacy_language_syntax.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/tokens_to_text.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"

using kelp::UniChar;
using kelp::VString;

namespace {

constexpr UniChar kBackslash = u'\\';
constexpr UniChar kQuote = u'"';
constexpr UniChar kEscape = 27;

bool EndsWithBackslash(const VString& text) {
  return !text.IsEmpty() && text[text.GetLength() - 1] == kBackslash;
}

void DropLastChar(VString& text) { text.Truncate(text.GetLength() - 1); }

bool IsBlockOpener(int32_t kind) {
  switch (kind) {
    case kToken_While: case kToken_If: case kToken_Else: case kToken_CaseOf: case kToken_CaseColon:
    case kToken_For: case kToken_Repeat: case kToken_BeginSQL:
      return true;
    default:
      return false;
  }
}

bool IsTextConstant(const CToken* token) {
  return token && token->GetToken().kind == kToken_Constant &&
         token->GetToken().payload[kTokenOff_ConstType - kTokenOff_Payload] == kTokenConst_Text;
}

bool BeginsWithComment(const VString& text) {
  kelp::VIndex i = 0;
  while (i < text.GetLength() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  return i + 1 < text.GetLength() && text[i] == u'/' && text[i + 1] == u'/';
}

// Kind 40 stands for the missing neighbour of the first and last tokens.
champoper NoToken() {
  champoper token{};
  token.kind = kToken_Unused;
  return token;
}

}  // namespace

// Where a statement's positions lie on its physical lines while its tokens are coloured in order.
struct VLegacyLanguageSyntax::Spread {
  ICodeEditorDocument* doc;
  int32_t line;     // the current physical line
  int32_t last;     // the statement's last physical line
  int32_t offset;   // statement position of the current line's first character
  int32_t lineEnd;  // statement position just after the current line (its backslash excluded)
};

// Colours the statement range [start, end) across physical lines, moving the spread forward only,
// so calls must come in non-decreasing order of position. Example: the first line "ab\" gives
// lineEnd 2, and the next line is "cd". For the range [1, 4), the loop colours 1–2 on the first
// line, then moves on with offset 2 and lineEnd 4, and colours 0–2 on the second line.
void VLegacyLanguageSyntax::ColourRun(Spread& s, int32_t start, int32_t end, int32_t styleClass) {
  // An empty or inverted range colours nothing and leaves the spread where it is.
  if (end <= start) return;
  while (end >= s.lineEnd) {
    s.doc->SetRunStyle(s.line, std::max(start - s.offset, 0), s.lineEnd - s.offset, styleClass);
    // Stops at the statement's last line, so nothing past it is read or coloured.
    if (s.line >= s.last) return;
    ++s.line;
    VString text;
    s.doc->GetLineText(s.line, text);
    int32_t length = int32_t(text.GetLength());
    // Each continuation line's own backslash is styled as a comment and left out of the statement
    // positions, matching the text CollectStatement built.
    if (EndsWithBackslash(text)) {
      s.doc->SetRunStyle(s.line, length - 1, length, kTokenStyle_Comment);
      --length;
    }
    // offset must take the old lineEnd before lineEnd grows by this line's length.
    s.offset = s.lineEnd;
    s.lineEnd += length;
  }
  s.doc->SetRunStyle(s.line, std::max(start - s.offset, 0), end - s.offset, styleClass);
}

// Builds the statement around line; if that line stopped continuing onto the next, the next line
// is reparsed through SetLine.
void VLegacyLanguageSyntax::GetLine(ICodeEditorDocument* doc, int32_t line, VString& text, int32_t& firstLine,
                                    int32_t& lineCount, bool flag) {
  int32_t reparse = -1;
  CollectStatement(doc, line, text, firstLine, lineCount, reparse);
  if (reparse >= 0) SetLine(doc, reparse, flag);
}

// Prepends the lines above that end with a backslash and appends the lines below while they
// continue, dropping each backslash, and refreshes the continued marks on the way.
void VLegacyLanguageSyntax::CollectStatement(ICodeEditorDocument* doc, int32_t line, VString& text,
                                             int32_t& firstLine, int32_t& lineCount, int32_t& reparse) {
  const int32_t count = doc->GetLineCount();
  reparse = -1;
  doc->SetLineContinued(line, false);
  doc->GetLineText(line, text);
  lineCount = 1;
  firstLine = line;
  for (int32_t k = line - 1; k >= 0; --k) {
    VString previous;
    doc->GetLineText(k, previous);
    if (!EndsWithBackslash(previous)) break;
    DropLastChar(previous);
    text.Insert(previous, 0);
    // line is marked continued as soon as the line above it ends with a backslash.
    doc->SetLineContinued(line, true);
    firstLine = k;
    ++lineCount;
  }
  // text now ends with this line's own end, whatever was prepended.
  if (!EndsWithBackslash(text)) {
    // The line no longer continues onto the next one, which becomes a statement of its own.
    if (line + 1 < count && doc->IsLineContinued(line + 1)) reparse = line + 1;
    return;
  }
  DropLastChar(text);
  // Each line reached through a backslash is marked continued, so a later edit there finds its
  // statement above.
  if (line + 1 < count) doc->SetLineContinued(line + 1, true);
  for (int32_t k = line + 1; k < count; ++k) {
    VString next;
    doc->GetLineText(k, next);
    // lineCount also counts the closing line without a backslash; at the document end the last
    // line may still carry one.
    ++lineCount;
    if (!EndsWithBackslash(next)) {
      text.AppendString(next);
      break;
    }
    DropLastChar(next);
    text.AppendString(next);
    if (k + 1 < count) doc->SetLineContinued(k + 1, true);
  }
}

int32_t VLegacyLanguageSyntax::SetLine(ICodeEditorDocument* doc, int32_t line, bool flag) {
  // A statement that stopped continuing hands the next line its own parse: a loop, not a recursion,
  // so that a long run of stale continuation marks cannot exhaust the stack.
  while (doc && line >= 0 && line < doc->GetLineCount()) line = ParseStatement(doc, line, flag);
  // Always returns 0.
  return 0;
}

int32_t VLegacyLanguageSyntax::ParseOneLine(ICodeEditorDocument* doc, int32_t line, bool flag) {
  return SetLine(doc, line, flag);
}

// Parses and colours the statement that contains line, sets its line kinds and fold mark, and
// returns the line to reparse next, or -1.
int32_t VLegacyLanguageSyntax::ParseStatement(ICodeEditorDocument* doc, int32_t line, bool flag) {
  VLegacyLanguageSyntaxParams* params = VLegacyLanguageSyntaxParams::Cast(doc->GetSyntaxParams());
  VStrataTableProxy* table = params ? params->GetTableProxy() : nullptr;
  VQ7Database* database = params ? params->GetDatabase() : nullptr;

  VString text;
  int32_t first = line, lineCount = 1, reparse = -1;
  CollectStatement(doc, line, text, first, lineCount, reparse);

  VString firstText;
  doc->GetLineText(first, firstText);
  int32_t firstLength = int32_t(firstText.GetLength());
  // The first line's backslash gets the same treatment that ColourRun gives the later lines.
  if (EndsWithBackslash(firstText)) {
    doc->SetRunStyle(first, firstLength - 1, firstLength, kTokenStyle_Comment);
    --firstLength;
  }
  Spread spread{doc, first, first + lineCount - 1, 0, firstLength};

  // A line that has no kind yet stays in SQL mode when the line above has one of the listed kinds.
  if (doc->GetLineKind(first) == -1 && first > 0) {
    const int32_t previous = doc->GetLineKind(first - 1);
    if (previous == kToken_BeginSQL || previous == kLineKind_SQLCode || previous == 59)
      doc->SetLineKind(first, kLineKind_SQLCode);
  }

  int32_t kind;
  const bool sqlLine = doc->GetLineKind(first) == kLineKind_SQLCode;
  if (sqlLine) {
    CSQLParser parser(true, database, false, nullptr, 0);
    parser.Parse(table, text, 0, nullptr);
    const CTokenArray* tokens = parser.GetTokenArray();
    for (int32_t i = 0; i < tokens->GetCount(); ++i) {
      const CToken* token = tokens->GetAt(i);
      ColourRun(spread, token->GetStart(), token->GetEnd(),
                CTokens2Text::Oper2Style(token->GetToken(), nullptr, nullptr));
    }
    // A statement that begins with EndSQL takes that kind; it is not in the list above, so the
    // line below no longer inherits SQL mode.
    kind = parser.FirstOperKind() == kToken_EndSQL ? int32_t(kToken_EndSQL) : int32_t(kLineKind_SQLCode);
  } else {
    CParser parser(true, database, false, nullptr, 0);
    parser.Parse(table, text, 0, nullptr);
    VString message;
    // Only a line that already shows a message is checked again against the new parse, and the
    // message is stored back.
    doc->GetLineMessage(line, message);
    if (!message.IsEmpty()) {
      bool isPrototype = false;
      parser.CheckLineError(message, 32767, isPrototype, false);
      doc->SetLineMessage(line, message);
    }
    const CTokenArray* tokens = parser.GetTokenArray();
    const champoper none = NoToken();
    int32_t covered = 0;
    // Text before the first token, such as leading indentation, is plain.
    if (const CToken* head = tokens->GetAt(0); head && head->GetStart() > 0)
      ColourRun(spread, 0, head->GetStart(), kTokenStyle_Plain);
    for (int32_t i = 0; i < tokens->GetCount(); ++i) {
      const CToken* token = tokens->GetAt(i);
      const CToken* next = tokens->GetAt(i + 1);
      const CToken* previous = tokens->GetAt(i - 1);
      // A missing neighbour is passed as NoToken, so Oper2Style always receives both pointers.
      int32_t styleClass = CTokens2Text::Oper2Style(token->GetToken(), next ? &next->GetToken() : &none,
                                                    previous ? &previous->GetToken() : &none);
      int32_t start = token->GetStart();
      // A member token includes its leading dot, which is coloured plain. Example: ".name" at 10
      // gives 10–11 plain and 11 to the trimmed end in the member style.
      if ((styleClass == kTokenStyle_Member || styleClass == kTokenStyle_MemberCall) && start < text.GetLength() &&
          text[start] == u'.') {
        ColourRun(spread, start, start + 1, kTokenStyle_Plain);
        ++start;
      }
      ColourRun(spread, start, token->GetTrimmedEnd(), styleClass);
      // White space inside the token after its trimmed end is plain.
      ColourRun(spread, token->GetTrimmedEnd(), token->GetEnd(), kTokenStyle_Plain);
      covered = token->GetEnd();
    }
    // Whatever no token took (white space at the end) is plain text.
    if (covered < int32_t(text.GetLength())) ColourRun(spread, covered, int32_t(text.GetLength()), kTokenStyle_Plain);
    kind = parser.FirstOperKind();
  }

  // Kind, fold mark and the parsed flag go on the first line only; the continuation lines get
  // kLineKind_Continued and no fold mark.
  doc->SetLineKind(first, kind);
  doc->SetFoldMark(first, IsBlockOpener(kind), false, false);
  doc->SetLineParsed(first, true);
  for (int32_t i = first + 1; i < first + lineCount; ++i) {
    doc->SetLineKind(i, kLineKind_Continued);
    doc->SetFoldMark(i, false, false, false);
  }

  if (sqlLine) {
    // An SQL statement is also handed to fSQLSyntax; an EndSQL line is then restyled whole as a
    // command, overriding the runs set so far.
    if (fSQLSyntax) fSQLSyntax->SetLine(doc, line, flag);
    if (doc->GetLineKind(line) == kToken_EndSQL) {
      VString lineText;
      doc->GetLineText(line, lineText);
      doc->SetRunStyle(line, 0, int32_t(lineText.GetLength()), kTokenStyle_Command);
    }
  }
  // SetLine keeps looping while this is a valid line.
  return reparse;
}

// Rewrites the physical lines of the statement at line, each still with its backslash, into
// canonical text, and keeps the line split where the original lines ended with a backslash.
void VLegacyLanguageSyntax::TokenizeLine(ICodeEditorDocument* doc, int32_t line, std::vector<VString>& lines) {
  if (!doc || lines.empty()) return;
  VLegacyLanguageSyntaxParams* params = VLegacyLanguageSyntaxParams::Cast(doc->GetSyntaxParams());
  VCodeDescriptor* descriptor = params ? params->GetCodeDescriptor() : nullptr;
  // The code descriptor's database and table win over the syntax params' own.
  VQ7Database* database = descriptor ? descriptor->GetDatabase() : params ? params->GetDatabase() : nullptr;
  VStrataTableProxy* table = descriptor ? descriptor->GetAssociatedTable() : params ? params->GetTableProxy() : nullptr;
  const bool storedForm = params && params->GetStoredForm();
  const bool sql = doc->GetLineKind(line) == kLineKind_SQLCode;
  std::unique_ptr<CParser> parser(sql ? new CSQLParser(true, database, false, nullptr, 0)
                                      : new CParser(true, database, false, nullptr, 0));
  doc->SetLineMessage(line, VString());

  const int32_t count = doc->GetLineCount();
  bool comment = false, reopen = false, endedWithBackslash = false;
  VString sofar;
  std::vector<int16_t> breaks;
  for (size_t i = 0; i < lines.size(); ++i) {
    VString d = lines[i];
    const bool lastOfDocument = line + int32_t(i) + 1 >= count;
    // Once a line begins with //, every later line of the statement is handled as comment text.
    if (!comment && BeginsWithComment(d)) comment = true;
    if (comment) {
      if (EndsWithBackslash(d)) {
        DropLastChar(d);
        // The escape marks the place of the backslash through canonical conversion; it is turned
        // back into a backslash and a line end below.
        d.AppendUniChar(kEscape);
        if (lastOfDocument) endedWithBackslash = true;
      }
    } else {
      if (reopen) {
        d.Insert(VString(u"\""), 0);
        reopen = false;
      }
      if (EndsWithBackslash(d)) {
        DropLastChar(d);
        if ((d.IsEmpty() || d[d.GetLength() - 1] != kQuote) && !sql) {
          VString whole = sofar;
          whole.AppendString(d);
          parser->Parse(table, whole, 0, nullptr);
          if (IsTextConstant(parser->GetTokenByID(parser->CountTokens() - 1))) {
            // The constant is open across the line end: close it here and reopen it on the next line.
            d.AppendUTF8("\"+");
            reopen = true;
          }
        }
        VString whole = sofar;
        whole.AppendString(d);
        parser->Parse(table, whole, 0, nullptr);
        // A break is the index of the last token so far. A backslash on the document's last line
        // records no break but is appended again at the end.
        if (!lastOfDocument) breaks.push_back(int16_t(parser->CountTokens() - 1));
        else endedWithBackslash = true;
      }
    }
    sofar.AppendString(d);
  }

  parser->Parse(table, sofar, 0, nullptr);
  VString message;
  bool isPrototype = false;
  parser->CheckLineError(message, 32767, isPrototype, false);
  // A prototype line keeps its message empty, as cleared above.
  if (!isPrototype) doc->SetLineMessage(line, message);
  if (!breaks.empty()) parser->SetLineBreaks(breaks);

  calcrec** tokens = parser->GetBuilder().Create();
  VString canonical;
  {
    // The converter lives in its own block, so it is gone before DisposeFormula frees the tokens
    // it reads.
    CTokens2Text converter(tokens, table, true, storedForm, true);
    converter.GetText(canonical);
  }
  DisposeFormula(tokens);

  if (comment || !breaks.empty()) {
    // A comment keeps its continued lines: each escape stands where a line ended with a backslash.
    if (comment) canonical.ReplaceAll(VString(std::u16string_view(&kEscape, 1)), VString(u"\\\r"));
    std::vector<VString> pieces(1);
    for (kelp::VIndex i = 0; i < canonical.GetLength(); ++i) {
      // The canonical text is split at carriage returns, one piece per physical line.
      if (canonical[i] == 13) pieces.emplace_back();
      else pieces.back().AppendUniChar(canonical[i]);
    }
    // Lines beyond the pieces are emptied, and pieces beyond the lines are dropped.
    for (size_t k = 0; k < lines.size(); ++k) lines[k] = k < pieces.size() ? pieces[k] : VString();
    return;
  }
  // A single-line result keeps the trailing backslash of a statement that ran into the document's
  // end.
  if (endedWithBackslash) canonical.AppendUniChar(kBackslash);
  lines[0] = canonical;
}
