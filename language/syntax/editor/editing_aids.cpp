// VLegacyLanguageSyntax: the small aids of editing: comment lines, swap an assignment, matched pairs,
// the characters that accept a suggestion, same-word highlighting and the bounds of a word.
#include <algorithm>
#include <vector>

#include "language/runtime/code_descriptor.h"
#include "language/syntax/editor/legacy_language_syntax.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vintl_mgr.h"

using kelp::UniChar;
using kelp::VString;

namespace {

// The no-break space U+00A0 counts as blank along with space and tab.
bool IsBlank(UniChar c) { return c == u' ' || c == u'\t' || c == 0x00A0; }

// Classes whose words may hold spaces and brackets: fields, tables and comments.
bool IsBracketedClass(int32_t c) { return c == 1 || c == 2 || c == 9; }

}  // namespace

// Anything that is not a letter, a digit, '_' or '$' separates words, so "$1" and "my_var" are
// each one word.
bool VLegacyLanguageSyntax::IsSeparator(UniChar ch) {
  return !(kelp::VIntlMgr::IsLetter(ch) || ch == u'_' || kelp::VIntlMgr::IsDigit(ch) || ch == u'$');
}

// Leading blanks are skipped first. For example, "\t// x" is a comment, "/x" is not, and an
// all-blank line is.
bool VLegacyLanguageSyntax::IsComment(ICodeEditorDocument*, const VString& text) {
  kelp::VIndex i = 0;
  while (i < text.GetLength() && IsBlank(text[i])) ++i;
  const kelp::VIndex left = text.GetLength() - i;
  if (left == 0) return true;  // a blank line counts as a comment
  return left >= 2 && text[i] == u'/' && text[i + 1] == u'/';
}

// Commenting always puts "  //" in front of the line. Uncommenting removes the leading blanks
// together with the two slashes, so "  // a" becomes " a". The min keeps an all-blank line from
// removing more than its own length.
void VLegacyLanguageSyntax::SwapComment(ICodeEditorDocument* doc, VString& text, bool comment) {
  if (comment) {
    text.Insert(VString(u"  //"), 0);
    return;
  }
  if (!IsComment(doc, text)) return;
  kelp::VIndex i = 0;
  while (i < text.GetLength() && IsBlank(text[i])) ++i;
  text.Remove(0, std::min<kelp::VIndex>(i + 2, text.GetLength()));
}

// The code descriptor's database and table take precedence over those of the syntax params. With a
// null doc the line is parsed with no database and no table.
void VLegacyLanguageSyntax::SwapAssignments(ICodeEditorDocument* doc, VString& text) {
  VLegacyLanguageSyntaxParams* params = doc ? VLegacyLanguageSyntaxParams::Cast(doc->GetSyntaxParams()) : nullptr;
  VCodeDescriptor* descriptor = params ? params->GetCodeDescriptor() : nullptr;
  VQ7Database* database = descriptor ? descriptor->GetDatabase() : params ? params->GetDatabase() : nullptr;
  VStrataTableProxy* table = descriptor ? descriptor->GetAssociatedTable() : params ? params->GetTableProxy() : nullptr;
  CParser parser(true, database, false, nullptr, 0);
  parser.Parse(table, text, 0, nullptr);
  parser.SwapAssignment(text);
}

bool VLegacyLanguageSyntax::IsMatchingCharacter(ICodeEditorDocument* doc, int32_t line, int32_t, UniChar ch) {
  // A line whose kind is a comment has no matching characters.
  if (doc && doc->GetLineKind(line) == kToken_Comment) return false;
  return ch == u'(' || ch == u')' || ch == u'{' || ch == u'}';
}

// Only applies when the preference is on. Each listed delimiter then accepts the current
// suggestion as it is typed.
bool VLegacyLanguageSyntax::ShouldValidateTipWindow(UniChar ch) {
  if (!fValidateTipsOnDelimiters) return false;
  switch (ch) {
    case u'#': case u'(': case u')': case u'+': case u'-': case u'/': case u':': case u';': case u'=': case u'>':
    case u'{':
      return true;
    default:
      return false;
  }
}

// These classes are fields, tables, process variables, methods, local variables, parameters,
// interprocess variables, member and memberFunc, which are the names kLanguageClasses gives them.
bool VLegacyLanguageSyntax::CanHiliteSameWord(int32_t styleClass) {
  switch (styleClass) {
    case 1: case 2: case 3: case 4: case 10: case 11: case 12: case 15: case 16: return true;
    default: return false;
  }
}

bool VLegacyLanguageSyntax::DetermineMorphemeBoundary(ICodeEditorDocument* doc, int32_t line, int32_t pos,
                                                      int32_t& start, int32_t& length, bool extend) {
  VString t;
  std::vector<uint8_t> s;
  doc->GetLineText(line, t);
  doc->GetLineStyles(line, s);
  const int32_t len = int32_t(t.GetLength());
  // pos is clamped to the line. The word's class is read at pos, or at the last character when pos
  // is at the end of the line.
  pos = std::clamp(pos, 0, len);
  auto classAt = [&s](int32_t i) { return i >= 0 && size_t(i) < s.size() ? int32_t(s[size_t(i)]) : 0; };
  const int32_t c = len == 0 ? 0 : classAt(pos == len ? pos - 1 : pos);
  // For fields, tables and comments, extend is inverted: by default their spaces and brackets join
  // the word, and with extend set they do not.
  if (IsBracketedClass(c)) extend = !extend;
  // A caret between two spaces selects the run of spaces around it instead of a word.
  const bool spacesOnly = pos > 0 && pos < len && t[pos] == u' ' && t[pos - 1] == u' ';

  // Whether the character at i stops the word, scanning forwards (from pos) or backwards.
  auto stops = [&](int32_t i, bool forward) {
    const UniChar ch = t[i];
    const int32_t cls = classAt(i);
    if (spacesOnly) return ch != u' ';
    if (!IsSeparator(ch)) return false;
    // '<' and '>' do not stop a comment or an interprocess variable, so "<>name" stays one word.
    if ((ch == u'<' || ch == u'>') && (cls == 9 || cls == 12)) return false;
    // With extend set, a space of the word's own class continues the word. This never holds for
    // plain text or comments.
    if (extend && ch == u' ' && cls == c && c != 0 && c != 9) return false;
    if (extend && ch == u']' && cls == c && IsBracketedClass(c)) return false;
    // Forwards only the "[" at pos itself opens a bracketed name; backwards one of the word's class does.
    if (extend && ch == u'[' && IsBracketedClass(cls) && (forward ? i == pos : cls == c)) return false;
    return true;
  };

  int32_t end = pos;
  while (end < len && !stops(end, true)) ++end;
  // When the character at pos stops the word itself, as "(" does, that one character is selected.
  if (end == pos && pos < len) {
    start = pos;
    length = 1;
    return true;
  }
  // The scan goes back from pos-1, and the word starts one past the stopper it finds. In "a := bc"
  // with pos 5, the forward scan ends at 7 and the backward scan stops at the space at 4, giving
  // start 5 and length 2.
  int32_t before = pos - 1;
  while (before >= 0 && !stops(before, false)) --before;
  start = before + 1;
  length = end - start;
  return true;
}

bool VLegacyLanguageSyntax::DoubleClick(ICodeEditorDocument* doc, int32_t line, int32_t pos, bool extend) {
  VString t;
  doc->GetLineText(line, t);
  // A click at the end of the line selects the word before it. An empty line leaves pos at -1 and
  // selects nothing.
  if (pos == int32_t(t.GetLength())) --pos;
  if (pos < 0) return true;
  int32_t start = 0, length = 0;
  DetermineMorphemeBoundary(doc, line, pos, start, length, extend);
  // The range is converted to the document's selection line before selecting.
  const int32_t selectionLine = doc->GetSelectionLineOfLine(line);
  doc->Select(start, start + length, selectionLine, selectionLine, false);
  return true;
}
