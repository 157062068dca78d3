// VLegacyLanguageSyntax: the suggestions offered while a method is typed: names found in the
// document, the variables declared by the declaration methods, the members met while browsing, the
// constant choices of the parameter being typed and the parser's completion tips.
#include <memory>
#include <vector>

#include "language/runtime/code_descriptor.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/editor/code_editor_tip_info.h"
#include "language/syntax/editor/completion_symbols.h"
#include "language/syntax/editor/legacy_language_syntax.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/tip_info.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/basalt/vintl_mgr.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"

using kelp::UniChar;
using kelp::VString;

namespace {

// Typing this single character stands for the two characters "<>"; InsertChar replaces it with
// them.
constexpr UniChar kLozenge = 0x25CA;  // typed for "<>"

// Compares only the first prefix-length units of text, with diacritical collation; an empty prefix
// matches every text, and a text shorter than the prefix never matches.
bool BeginsNonStrict(const VString& text, const VString& prefix) {
  return text.GetLength() >= prefix.GetLength() &&
         text.SubString(0, prefix.GetLength()).EqualTo(prefix, kelp::CompareOptions::Diacritical);
}

// What a document's parameters give the suggestions: the database, the table, the descriptor.
struct Context {
  // Left null when the document has no legacy syntax parameters; the two fields below are then
  // null as well.
  VCodeDescriptor* descriptor = nullptr;
  VQ7Database* database = nullptr;
  VStrataTableProxy* table = nullptr;
  explicit Context(ICodeEditorDocument* doc) {
    VLegacyLanguageSyntaxParams* params = VLegacyLanguageSyntaxParams::Cast(doc->GetSyntaxParams());
    if (!params) return;
    descriptor = params->GetCodeDescriptor();
    // A descriptor, when present, supplies both the database and the table; the parameters' own
    // database and table are used only without one.
    database = descriptor ? descriptor->GetDatabase() : params->GetDatabase();
    table = descriptor ? descriptor->GetAssociatedTable() : params->GetTableProxy();
  }
  // Suggestions of variables are turned off while a declaration (compiler) method is being edited.
  bool InDeclarationMethod() const { return descriptor && descriptor->IsCompilerMethod(); }
};

void AddTip(ITipInfoArray* tips, ICodeEditorDocument* doc, const VString& text, int16_t styleClass) {
  tips->AddTip(new VCodeEditorTipInfo(doc, BGString(text), styleClass));
}

// The name is read at its fixed offset from the payload start, not from the payload start itself.
VString NameOf(const champoper& token) {
  VString name;
  TokenStringToVString(token.payload + (kTokenOff_Name - kTokenOff_Payload), name);
  return name;
}

int16_t CommandOf(const champoper& token) { return TokenGet<int16_t>(token, kTokenOff_Payload); }

}  // namespace

// Orders by diacritical collation first and falls back to the plain comparison, so two distinct
// names that collate as equal still both stay in a set using this order.
bool VLegacyLanguageSyntax::NameOrder::operator()(const VString& a, const VString& b) const {
  const int order = a.CompareTo(b, kelp::CompareOptions::Diacritical);
  return order != 0 ? order < 0 : a < b;
}

// Returns true only for the command numbers listed; isArray is written only when true is returned
// and is left untouched otherwise.
bool VLegacyLanguageSyntax::IsDeclaration(int32_t command, bool& isArray) {
  switch (command) {
    case 282: case 283: case 284: case 285: case 286: case 301: case 305: case 306: case 307: case 352: case 604:
    case 1216:
      isArray = false;
      return true;
    case 218: case 219: case 220: case 221: case 222: case 223: case 224: case 279: case 280: case 293: case 1221:
    case 1222: case 1223:
      isArray = true;
      return true;
    default:
      return false;
  }
}

// The stale flag is cleared first and both sets are emptied, so without a method list the sets
// stay empty until they are marked stale again.
void VLegacyLanguageSyntax::BuildVariablesSet() {
  fVariablesStale = false;
  fProcessNames.clear();
  fInterprocessNames.clear();
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  VMethodList_resource* methods = database ? database->GetMethodList() : nullptr;
  if (!methods) return;
  std::vector<int32_t> ids;
  methods->GetCompilerMethods(ids);
  for (int32_t id : ids) {
    int16_t error = 0;
    // Adopt takes over the reference returned by LoadTokens; methods whose tokens fail to load are
    // skipped.
    kelp::VRefPtr<VQ7Tokens> tokens = kelp::VRefPtr<VQ7Tokens>::Adopt(database->LoadTokens(id, error));
    if (!tokens) continue;
    // Token lines are numbered from 1 up to and including GetCount().
    for (int32_t i = 1; i <= tokens->GetCount(); ++i) {
      calcrec** line = tokens->GetLine(i);
      champoper token;
      int32_t position = 0;
      getchamp(line, token, position);
      bool isArray = false;
      // Only a line whose first token is one of the declaration commands is scanned.
      if (token.kind != kToken_Command || !IsDeclaration(CommandOf(token), isArray)) continue;
      getchamp(line, token, position);  // the opening parenthesis
      for (;;) {
        getchamp(line, token, position);
        if (token.kind == kToken_End) break;
        bool named = false;
        if (token.kind == kToken_ProcessVariable) {
          fProcessNames.insert(NameOf(token));
          named = true;
        } else if (token.kind == kToken_InterprocessVariable) {
          fInterprocessNames.insert(NameOf(token));
          named = true;
        }
        // For an array declaration only the first variable name is taken; otherwise every process
        // and interprocess name up to the end token is collected.
        if (named && isArray) break;
      }
    }
  }
}

// Always returns 0; the suggestions come out through tips and start, and a "(" may also show the
// command's prototype as help text.
int32_t VLegacyLanguageSyntax::InsertChar(ICodeEditorDocument* doc, UniChar ch, int32_t line, int32_t pos,
                                          ITipInfoArray* tips, int32_t& start) {
  if (!doc) return 0;
  FollowApplicationDatabase();
  // SQL lines are handed entirely to the SQL syntax when one is set.
  if (fSQLSyntax && doc->GetLineKind(line) == kLineKind_SQLCode) return fSQLSyntax->InsertChar(doc, ch, line, pos, tips, start);
  if (ch == kLozenge && pos > 0) {
    const int32_t selectionLine = doc->GetSelectionLineOfLine(line);
    // Selects the one character before the caret, the typed lozenge, so that "<>" replaces it; the
    // caret and ch are then moved as if ">" had been typed.
    doc->Select(pos - 1, pos, selectionLine, selectionLine, false);
    doc->InsertText(VString(u"<>"), false);
    ++pos;
    ch = u'>';
  }
  VString t;
  doc->GetLineText(line, t);
  // The caret is clamped into the line, so a caret past the end behaves as one at the end of the
  // line.
  pos = std::clamp(pos, 0, int32_t(t.GetLength()));
  // Suggestions of variables are offered only when no letter follows the caret, that is, not in
  // the middle of a word.
  const bool atWordEnd = pos == int32_t(t.GetLength()) || !kelp::VIntlMgr::IsLetter(t[pos]);
  const VString p = t.SubString(0, pos);
  eTarget target = kTargetNone;
  // The target comes from what ends the text before the caret: "<>" for interprocess names, "$"
  // for local ones, "." for members.
  if (p.EndsWith(VString(u"<>"))) target = kTargetInterprocess;
  else if (p.EndsWith(VString(u"$"))) target = kTargetLocal;
  else if (p.EndsWith(VString(u"."))) target = kTargetMember;

  const Context context(doc);
  VLegacyLanguage* language = &VLegacyLanguage::sInstance;
  // All five conditions must hold; otherwise the code goes on to the constant choices and the "("
  // help below.
  if (atWordEnd && fSuggestVariables && doc->GetLineKind(line) != kToken_Comment && target != kTargetNone &&
      !context.InDeclarationMethod()) {
    CParser parser(true, context.database, false, nullptr, 0);
    parser.Parse(context.table, p, 0, nullptr);
    // Inside a text constant or a comment nothing is suggested.
    if (const CToken* last = parser.GetTokenByID(parser.CountTokens() - 1);
        last && (last->GetToken().kind == kToken_Constant || last->GetToken().kind == kToken_Comment))
      return 0;
    // Without a tip array the browse below only gathers the member names met.
    if (target == kTargetLocal) {
      // The replaced text starts at the "$", one unit before the caret.
      start = pos - 1;
    } else if (target == kTargetInterprocess) {
      // The replaced text starts at the "<" of "<>", two units before the caret.
      start = pos - 2;
      if (fVariablesStale) BuildVariablesSet();
      if (tips)
        for (const VString& name : fInterprocessNames) AddTip(tips, doc, VString(u"<>") + name, 12);
    } else if (tips && context.database && context.database->WithDotSyntax()) {
      // For members the replaced text starts right after the dot.
      start = pos;
      for (const VString& name : fMemberNames) AddTip(tips, doc, name, 15);
      for (const VString& name : fMemberFunctionNames) AddTip(tips, doc, name, 16);
    }
    // Browses with an empty prefix and no limit; with null tips this only refreshes the member
    // name sets.
    BrowseCodeForSuggestions(doc, VString(), line, pos, tips, target, true);
    return 0;
  }

  if (tips && (fSuggestConstants || fSuggestTables)) {
    bool atValueStart = false;
    // The choices come back as one text separated by "|"; atValueStart says whether the caret is
    // where a value begins.
    VString choices = CParser::FindSmartConstants(language, BGString(p), context.table, atValueStart);
    if (atValueStart && !choices.IsEmpty()) {
      kelp::VIndex from = 0;
      // Using <= lets the piece after the last bar be read; a trailing bar gives an empty piece,
      // which is skipped. "A|B|" yields "A" and "B".
      while (from <= choices.GetLength()) {
        kelp::VIndex bar = choices.FindUniChar(u'|', from);
        if (bar < 0) bar = choices.GetLength();
        VString choice = choices.SubString(from, bar - from);
        from = bar + 1;
        if (choice.IsEmpty()) continue;
        // A choice starting with "[" counts as a table (class 2), any other as a constant (class
        // 13); each kind is added only when its option is on.
        const bool isTable = choice[0] == u'[';
        if (isTable ? fSuggestTables : fSuggestConstants) AddTip(tips, doc, choice, isTable ? 2 : 13);
      }
    }
  }

  if (ch == u'(' && p.GetLength() >= 3) {
    CParser parser(true, context.database, false, nullptr, 0);
    parser.Parse(context.table, p, 0, nullptr);
    // The last token is expected to be the "(" just typed, so the token before it is checked for a
    // command.
    const CToken* command = parser.CountTokens() >= 2 ? parser.GetTokenByID(parser.CountTokens() - 2) : nullptr;
    if (command && command->GetToken().kind == kToken_Command) {
      VString proto;
      CParser::GetCommandProto(language, CommandOf(command->GetToken()), proto, false);
      doc->ShowHelpText(proto);
    }
  }
  return 0;
}

// Adds every document token of the target's classes that starts with the prefix, skipping the
// token under the caret; with null tips it instead records class 15 and class 16 names into the
// member sets.
void VLegacyLanguageSyntax::BrowseCodeForSuggestions(ICodeEditorDocument* doc, const VString& prefix, int32_t line,
                                                     int32_t pos, ITipInfoArray* tips, eTarget target, bool all) {
  std::vector<int32_t> classes;
  VString full = prefix;
  switch (target) {
    // Tokens of these classes include their "$" or "<>", so the prefix is extended to match them.
    case kTargetLocal: classes = {10}; full.Insert(VString(u"$"), 0); break;
    case kTargetProcess: classes = {3}; break;
    case kTargetInterprocess: classes = {12}; full.Insert(VString(u"<>"), 0); break;
    case kTargetMember: classes = {15, 16}; break;
    // Any other target adds nothing.
    default: return;
  }
  for (int32_t styleClass : classes) {
    int32_t l = 0, p = 0;
    VString text;
    while (doc->FindNextToken(styleClass, l, p, text)) {
      const int32_t length = int32_t(text.GetLength());
      // A token on the caret's line that touches the caret is the one being typed. With p = 4,
      // length = 3 and pos = 7: 4 <= 7 and 7 >= 7, so it is skipped.
      const bool atCaret = l == line && p <= pos && p + length >= pos;
      if (!atCaret && BeginsNonStrict(text, full)) {
        if (tips) {
          if (!tips->Contains(BGString(text), false)) AddTip(tips, doc, text, int16_t(styleClass));
          // Unless all is set, browsing stops as soon as two tips are present.
          if (!all && tips->GetCount() > 1) return;
        } else if (styleClass == 15) {
          fMemberNames.insert(text);
        } else if (styleClass == 16) {
          fMemberFunctionNames.insert(text);
        }
      }
      // Moves past the token, by at least one unit even for an empty text, so FindNextToken does
      // not return the same token again.
      p += std::max(length, 1);
    }
  }
}

// Starts at the first name not below the prefix in the set's order and walks while names still
// start with it. Without all, it looks at no more than three names, counting ones already in tips.
template <class Set>
void VLegacyLanguageSyntax::AddSuggestionsFromSet(const Set& names, int32_t styleClass, ICodeEditorDocument* doc,
                                                  const VString& prefix, const char16_t* shownPrefix,
                                                  ITipInfoArray* tips, bool strict, bool all) {
  int looked = 0;
  for (auto it = names.lower_bound(prefix); it != names.end() && BeginsNonStrict(*it, prefix) && (all || looked < 3);
       ++it, ++looked) {
    VString shown(shownPrefix);
    shown.AppendString(*it);
    // The duplicate check is made on the shown text, including its "<>".
    if (!tips->Contains(BGString(shown), strict)) AddTip(tips, doc, shown, int16_t(styleClass));
  }
}

void VLegacyLanguageSyntax::AddSuggestionsFromVariablesSet(ICodeEditorDocument* doc, const VString& prefix,
                                                           ITipInfoArray* tips, bool interprocess, bool all) {
  // The sets are rebuilt when stale even if tips is null.
  if (fVariablesStale) BuildVariablesSet();
  if (!tips) return;
  if (interprocess) AddSuggestionsFromSet(fInterprocessNames, 12, doc, prefix, u"<>", tips, false, all);
  else AddSuggestionsFromSet(fProcessNames, 3, doc, prefix, u"", tips, false, all);
}

void VLegacyLanguageSyntax::AddSuggestionsFromMembersSet(ICodeEditorDocument* doc, const VString& prefix,
                                                         ITipInfoArray* tips, bool all) {
  // Member names are offered only with a database that uses dot syntax.
  const Context context(doc);
  if (!tips || !context.database || !context.database->WithDotSyntax()) return;
  // The initial "length" alone is not offered on a bare ".".
  if (!(fMemberNames.size() == 1 && prefix.IsEmpty() && tips->GetCount() == 0))
    AddSuggestionsFromSet(fMemberNames, 15, doc, prefix, u"", tips, true, all);
  // Member functions are offered even in the case where the lone member name is held back.
  AddSuggestionsFromSet(fMemberFunctionNames, 16, doc, prefix, u"", tips, true, all);
}

// Returns true only for an interprocess target, which makes GetSuggestions stop. A pointer word
// clears the prefix and moves start one unit later.
bool VLegacyLanguageSyntax::SuggestVariables(ICodeEditorDocument* doc, int32_t line, int32_t pos, VString word,
                                             ITipInfoArray* tips, int32_t& start, bool all) {
  const Context context(doc);
  if (context.InDeclarationMethod()) return false;
  eTarget target = kTargetNone;
  bool arrow = false;
  // A bare "." is taken as a member target without parsing.
  if (word == VString(u".")) {
    target = kTargetMember;
  } else {
    CParser parser(true, context.database, false, nullptr, 0);
    parser.Parse(context.table, word, 0, nullptr);
    // Anything other than exactly one token gives no variable suggestions.
    if (parser.CountTokens() != 1) return false;
    const champoper& token = parser.GetTokenByID(0)->GetToken();
    switch (token.kind) {
      case kToken_ProcessVariable: target = kTargetProcess; break;
      case kToken_LocalVariable: target = kTargetLocal; break;
      case kToken_Pointer: target = kTargetMember; arrow = true; break;
      case kToken_Member: target = kTargetMember; break;
      case kToken_InterprocessVariable: target = kTargetInterprocess; break;
      case kToken_Parameter:
        if (TokenGet<int16_t>(token, kTokenOff_Payload) == 0) target = kTargetLocal;
        break;
      default: break;
    }
  }
  if (target == kTargetNone) return false;
  // The word loses its "$", "<>" or "." before matching; BrowseCodeForSuggestions puts "$" and
  // "<>" back to match document tokens.
  if (target == kTargetLocal) word.Remove(0, 1);
  else if (target == kTargetInterprocess) word.Remove(0, 2);
  else if (target == kTargetMember && arrow) {
    word.Clear();
    ++start;
  } else if (target == kTargetMember) {
    word.Remove(0, 1);
  }
  BrowseCodeForSuggestions(doc, word, line, pos, tips, target, all);
  if (target == kTargetProcess || target == kTargetInterprocess)
    AddSuggestionsFromVariablesSet(doc, word, tips, target == kTargetInterprocess, all);
  if (target == kTargetMember) AddSuggestionsFromMembersSet(doc, word, tips, all);
  return target == kTargetInterprocess;
}

// On SQL lines the SQL syntax adds its tips first, then the legacy suggestions below are added as
// well.
void VLegacyLanguageSyntax::GetSuggestions(ICodeEditorDocument* doc, int32_t line, int32_t pos, ITipInfoArray* tips,
                                           int32_t& start, bool all) {
  if (!doc) return;
  FollowApplicationDatabase();
  const bool sqlLine = doc->GetLineKind(line) == kLineKind_SQLCode;
  if (fSQLSyntax && sqlLine) {
    const Context context(doc);
    if (context.database) {
      // A fresh symbol table is built on every call; the reference from BuildSQLSymbolTable is
      // released once it has been handed over.
      IAutoCompleteSymbolTable* symbols = BuildSQLSymbolTable(context.database, doc);
      fSQLSyntax->SetSymbolTable(symbols);
      symbols->Release();
    }
    fSQLSyntax->GetSuggestions(doc, line, pos, tips, start, all);
  }
  // Without tips nothing more is gathered, though the SQL syntax above has already run.
  if (!tips) return;

  VString t;
  doc->GetLineText(line, t);
  std::vector<uint8_t> s;
  doc->GetLineStyles(line, s);
  pos = std::clamp(pos, 0, int32_t(t.GetLength()));
  // Only the text before the caret is considered from here on.
  t.Truncate(pos);
  const int32_t len = int32_t(t.GetLength());
  // Positions outside the style array count as class 0.
  auto classAt = [&s](int32_t i) { return i >= 0 && size_t(i) < s.size() ? int32_t(s[size_t(i)]) : 0; };
  int32_t c = 0;
  // The word class is that of the last character, or of the one before it when the last is a
  // space. For "abc " it is the class of "c".
  if (len > 0) c = classAt(t[len - 1] == u' ' && len > 1 ? len - 2 : len - 1);
  // The replaced text defaults to starting at the caret.
  start = len;

  // The word before the caret: the run of its class (and plain spaces inside it).
  int32_t wordStart = len;
  // Right after "=", "(" or ";" the word is empty.
  if (len > 0 && t[len - 1] != u'=' && t[len - 1] != u'(' && t[len - 1] != u';') {
    while (wordStart > 0) {
      const UniChar ch = t[wordStart - 1];
      const int32_t cls = classAt(wordStart - 1);
      // Stops at the first character whose class differs from the word's, unless it is a space of
      // class 0.
      if (!(cls == c || (ch == u' ' && cls == 0))) break;
      --wordStart;
    }
    // Where the replaced text starts: the same run, up to a separator other than the characters of
    // bracketed names, interprocess names and patterns.
    bool first = true;
    while (start > wordStart) {
      const UniChar ch = t[start - 1];
      if (IsSeparator(ch) && ch != u' ' && ch != u'<' && ch != u'>' && ch != u'@' && ch != u'[' && ch != u']') break;
      // On an SQL line a space or dot just before the caret ends the replaced text at once.
      if (first && sqlLine && (ch == u' ' || ch == u'.')) break;
      first = false;
      --start;
    }
  }
  VString w = t.SubString(wordStart, len - wordStart);
  // A class 15 word is given a leading "." so SuggestVariables treats it as a member.
  if (c == 15) w.Insert(VString(u"."), 0);
  while (!w.IsEmpty() && w[0] == u' ') {
    w.Remove(0, 1);
    // Each leading space dropped from the word moves the start of the replaced text one unit
    // later.
    ++start;
  }
  // A lone ":" word extends the replaced text one unit to the left.
  if (w == VString(u":")) --start;

  if (SuggestVariables(doc, line, pos, w, tips, start, all)) return;
  // Without all, two tips are already enough.
  if (!all && tips->GetCount() > 1) return;

  const Context context(doc);
  bool atValueStart = false;
  // The parser gets the word and the text before it as two separate texts.
  std::unique_ptr<CTipInfoArray> found(CParser::FindAllTips(&VLegacyLanguage::sInstance, BGString(w),
                                                            BGString(t.SubString(0, wordStart)), context.table,
                                                            atValueStart, sqlLine, all));
  if (!found) return;
  for (int32_t i = 0; i < found->GetCount() && (all || tips->GetCount() <= 1); ++i) {
    ITipInfo* tip = (*found)[i];
    if (tip->IsSeparator()) {
      // A separator tip is shown as "-" with no macro.
      tips->AddTip(new VCodeEditorTipInfo(doc, BGString(VString(u"-")), BGString(VString(u"-")), tip->StyleID(), -1));
      continue;
    }
    tips->AddTip(new VCodeEditorTipInfo(doc, tip->GetDisplayText(), tip->GetContentText(), tip->StyleID(),
                                        tip->IsMacro() ? tip->MacroID() : -1));
  }
}
