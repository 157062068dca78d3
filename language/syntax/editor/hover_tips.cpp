// VLegacyLanguageSyntax: the tip of the token under the mouse, the prototype of the command at the
// caret, and whether a token can be followed to its definition.
#include <vector>

#include "core/value/value_text_forms.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/editor/editor_services.h"
#include "language/syntax/editor/legacy_language_syntax.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "structure/method_list.h"
#include "structure/field_attributes.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"

using kelp::VString;

namespace {

// Set through SetCommandDocumentationOpener. While it is null, CallHelp only shows the prototype.
void (*sDocumentationOpener)(int32_t) = nullptr;
// Set through SetEditorComments and not owned here. While it is null, tips fall back to leading
// comment lines and field types.
IEditorComments* sComments = nullptr;

// offset counts from the start of the token and is converted to an offset into its payload.
VString TextAt(const champoper& token, int offset) {
  VString text;
  TokenStringToVString(token.payload + (offset - kTokenOff_Payload), text);
  return text;
}

struct Where {
  VQ7Database* database = nullptr;
  VStrataTableProxy* table = nullptr;
  // doc must not be null. Both members stay null when the document's params are not the legacy
  // language's.
  explicit Where(ICodeEditorDocument* doc) {
    if (VLegacyLanguageSyntaxParams* params = VLegacyLanguageSyntaxParams::Cast(doc->GetSyntaxParams())) {
      database = params->GetDatabase();
      table = params->GetTableProxy();
    }
  }
};

bool IsTextConstant(const champoper& token) {
  return token.kind == kToken_Constant && token.payload[kTokenOff_ConstType - kTokenOff_Payload] == kTokenConst_Text;
}

// A field token whose field number is 0 refers to the table itself.
bool IsTable(const champoper& token) {
  return token.kind == kToken_Field && TokenGet<int16_t>(token, kTokenOff_FieldNumber) == 0;
}

// The table of a field or table token: its table, down its subtable path.
VStrataTableProxy* TableOfToken(VQ7Database* database, const champoper& token) {
  VStrataTableProxy* table = database ? database->GetCritHandle(TokenGet<int16_t>(token, kTokenOff_FieldTable)) : nullptr;
  const int16_t levels = TokenGet<int16_t>(token, kTokenOff_FieldPathCount);
  // Path entries are int16_t values 2 bytes apart, so with two levels the steps are read at
  // kTokenOff_FieldPath and kTokenOff_FieldPath + 2. The walk stops on a null table or after
  // kMaxFieldPathCount steps.
  for (int16_t i = 0; table && i < levels && i < kMaxFieldPathCount; ++i)
    table = GetCritHandle(table, TokenGet<int16_t>(token, kTokenOff_FieldPath + 2 * i));
  return table;
}

// The debugger's tip of the selection under the mouse: only a selection on one line that holds pos.
bool TipOfSelection(ICodeEditorDocument* doc, VDebugWindowDelegate* delegate, int32_t line, int32_t pos, VString& text) {
  if (doc->IsSelectionEmpty()) return false;
  int32_t startPos = 0, endPos = 0, startLine = 0, endLine = 0;
  doc->GetSelection(startPos, endPos, startLine, endLine);
  // The end of the selection is exclusive, so a mouse resting exactly at endPos gets no selection
  // tip.
  if (startLine != endLine || doc->GetLineOfSelectionLine(startLine) != line || pos < startPos || pos >= endPos)
    return false;
  VString selected;
  doc->GetSelectedText(selected);
  return delegate->GetTipForSelectedText(selected, text);
}

}  // namespace

IEditorComments* GetEditorComments() { return sComments; }
void SetEditorComments(IEditorComments* comments) { sComments = comments; }

void VLegacyLanguageSyntax::SetCommandDocumentationOpener(void (*opener)(int32_t)) { sDocumentationOpener = opener; }

// Appends to text without clearing it, and adds nothing when the database is null or the tokens
// fail to load.
void VLegacyLanguageSyntax::ReadMethodComment(VQ7Database* database, int32_t methodId, VString& text) {
  if (!database) return;
  int16_t error = 0;
  auto tokens = kelp::VRefPtr<VQ7Tokens>::Adopt(database->LoadTokens(methodId, error));
  if (!tokens) return;
  int32_t comments = 0;
  for (int32_t i = 1; i <= tokens->GetCount(); ++i) {
    champoper token;
    int32_t position = 0;
    // Only the first token of each line is read. End lines are passed over, and reading stops at
    // the first line that is not a comment.
    getchamp(tokens->GetLine(i), token, position);
    if (token.kind == kToken_End) continue;
    // The counter stops the loop at the twelfth comment line, so at most 11 lines are kept, joined
    // by CR (13).
    if (token.kind != kToken_Comment || ++comments > 11) break;
    if (comments > 1) text.AppendUniChar(13);
    text.AppendString(TextAt(token, kTokenOff_Text));
  }
}

void VLegacyLanguageSyntax::GetTip(ICodeEditorDocument* doc, int32_t line, int32_t pos, VString& text, int32_t& kind) {
  // kind is never set to anything but 0 here. SQL lines get no tip.
  kind = 0;
  if (!doc || doc->GetLineKind(line) == kLineKind_SQLCode) return;
  VLegacyLanguageSyntaxParams* params = VLegacyLanguageSyntaxParams::Cast(doc->GetSyntaxParams());
  VDebugWindowDelegate* delegate = params ? params->GetDebugWindowDelegate() : nullptr;
  // The debugger's tip for the selection takes priority, then its tip for the token, and only then
  // this syntax's own tip by token kind.
  if (delegate && TipOfSelection(doc, delegate, line, pos, text)) return;
  VString t;
  doc->GetLineText(line, t);
  if (t.IsEmpty()) return;
  if (t[t.GetLength() - 1] == u'\\') t.Truncate(t.GetLength() - 1);
  const Where where(doc);
  CParser parser(true, where.database, false, nullptr, 0);
  parser.Parse(where.table, t, 0, nullptr);
  const int32_t index = parser.GetTokenByPos(pos, true);
  const CToken* found = parser.GetTokenByID(index);
  // A null token ends without a tip.
  if (!found) return;
  if (delegate) {
    VString value;
    if (delegate->GetTipForToken(&parser, index, value)) {
      text = value;
      return;
    }
  }
  const champoper& token = found->GetToken();
  switch (token.kind) {
    case kToken_ProjectMethod: {
      if (!where.database) return;
      auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(
          where.database->RetainRunnableMethodInfo(TextAt(token, kTokenOff_Name)));
      if (!method) return;
      // The method's comment object, else (or when it is empty) its leading comment lines.
      VString comment;
      if (sComments && sComments->GetMethodComment(where.database, method->GetID(), comment)) text.AppendString(comment);
      // The leading comment lines are read only when the comment object gave no text. text is
      // cleared on entry only when a debugger tip replaced it, so it is normally empty here.
      if (text.IsEmpty()) ReadMethodComment(where.database, method->GetID(), text);
      return;
    }
    case kToken_Field: {
      VStrataTableProxy* table = TableOfToken(where.database, token);
      if (!table) return;
      const int16_t field = TokenGet<int16_t>(token, kTokenOff_FieldNumber);
      VString comment;
      if (sComments && sComments->GetTableComment(where.database, table, field, comment)) text.AppendString(comment);
      // A table token (field 0) with no comment gets no tip. A field with no comment shows its
      // type as text.
      if (text.IsEmpty() && field > 0) {
        // A field without comment shows its type.
        kelp::sWORD length = 0;
        const uint8_t kind = VStrataTableProxy::GetFieldKind(table, field, &length, true);
        TypeKindToString(kind, length, text);
      }
      return;
    }
    case kToken_Command: {
      const int16_t command = TokenGet<int16_t>(token, kTokenOff_Payload);
      CParser::GetCommandProto(&VLegacyLanguage::sInstance, command, text, false);
      VString description;
      CParser::GetCommandDescription(command, description);
      // The description, when there is one, follows the prototype on a new line after a CR.
      if (!description.IsEmpty()) text.AppendUniChar(13).AppendString(description);
      return;
    }
    default:
      return;
  }
}

void VLegacyLanguageSyntax::CallHelp(ICodeEditorDocument* doc) {
  if (!doc) return;
  int32_t startPos, endPos, startLine, endLine;
  doc->GetSelection(startPos, endPos, startLine, endLine);
  const Where where(doc);
  CParser parser(false, where.database, false, nullptr, 0);
  const CToken* found = nullptr;
  // With an empty selection, the caret's line is parsed and the token at the caret is used.
  // Otherwise only the selected text is parsed and its first token is used.
  if (doc->IsSelectionEmpty()) {
    VString t;
    doc->GetLineText(doc->GetLineOfSelectionLine(startLine), t);
    parser.Parse(where.table, t, 0, nullptr);
    found = parser.GetTokenByID(parser.GetTokenByPos(startPos, true));
  } else {
    VString selected;
    doc->GetSelectedText(selected);
    parser.Parse(where.table, selected, 0, nullptr);
    found = parser.GetTokenByID(0);
  }
  // Anything other than a command does nothing.
  if (!found || found->GetToken().kind != kToken_Command) return;
  const int16_t command = TokenGet<int16_t>(found->GetToken(), kTokenOff_Payload);
  VString proto;
  CParser::GetCommandProto(&VLegacyLanguage::sInstance, command, proto, false);
  doc->ShowHelpText(proto);
  if (sDocumentationOpener) sDocumentationOpener(command);
}

bool VLegacyLanguageSyntax::CanGotoDefinition(ICodeEditorDocument* doc, int32_t line, int32_t pos, int32_t& start,
                                              int32_t& end) {
  if (!doc) return false;
  const Where where(doc);
  CParser parser(true, where.database, false, nullptr, 0);
  // Holds up to three tokens, and the result is judged from them. start and end are written only
  // when a token is found at pos.
  std::vector<champoper> tokens;  // at most three

  VString t;
  doc->GetLineText(line, t);
  parser.Parse(where.table, t, 0, nullptr);
  const int32_t i = parser.GetTokenByPos(pos, true);
  VString word;
  if (i >= 0) {
    const CToken* at = parser.GetTokenByID(i);
    tokens.push_back(at->GetToken());
    start = at->GetStart();
    end = at->GetEnd();
    const CToken* separator = parser.GetTokenByID(i - 1);
    const CToken* table = parser.GetTokenByID(i - 2);
    // i > 1 is tested first, so the separator and table tokens are used only when both exist. A
    // table, a separator and a constant make one span that starts at the table.
    if (i > 1 && at->GetToken().kind == kToken_Constant && separator->GetToken().kind == kToken_Separator &&
        IsTable(table->GetToken())) {
      // A table and a form name.
      tokens = {table->GetToken(), separator->GetToken(), at->GetToken()};
      start = table->GetStart();
    } else if (at->GetToken().kind == kToken_Comment) {
      // A name written inside a comment: the word under the caret.
      int32_t a = 0, n = 0;
      // For a comment, the word under the caret is reparsed on its own, and its first three tokens
      // replace the comment token. An empty word keeps the comment token, which then counts as
      // followable.
      DetermineMorphemeBoundary(doc, line, pos, a, n, false);
      start = a;
      end = a + n;
      if (n > 0) word = t.SubString(a, n);
    }
  }
  if (!word.IsEmpty()) {
    tokens.clear();
    parser.Parse(where.table, word, 0, nullptr);
    for (int32_t k = 0; k < 3 && k < parser.CountTokens(); ++k) tokens.push_back(parser.GetTokenByID(k)->GetToken());
  }

  if (tokens.empty()) return false;
  const champoper& first = tokens[0];
  // Commands, methods, variables, parameters and comments can always be followed. A field or table
  // token can be followed alone, or as a table, a separator and a text constant. Any other first
  // token can be followed only when it is a text constant.
  switch (first.kind) {
    case kToken_Command: case kToken_ProjectMethod:
    case kToken_ProcessVariable: case kToken_Parameter: case kToken_Comment: case kToken_LocalVariable:
    case kToken_InterprocessVariable:
      return true;
    case kToken_Field:
      if (tokens.size() == 1) return true;
      return IsTable(first) && tokens.size() == 3 && tokens[1].kind == kToken_Separator && IsTextConstant(tokens[2]);
    default:
      return IsTextConstant(first);
  }
}
