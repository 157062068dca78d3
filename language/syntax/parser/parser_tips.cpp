// Completion tips: the names that match the word being typed, and the constant choices of the
// parameter being typed (the smart constants of the command whose call is open at the end of a line).
#include <memory>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "language/syntax/definition/language_command.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/definition/prototype_compilers.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/syntax_check.h"
#include "language/syntax/parser/tip_info.h"
#include "language/syntax/tokens/language_constants.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vmemory_buffer.h"
#include "structure/plugin_host.h"
#include "structure/method_list.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

using kelp::UniChar;
using kelp::VString;

namespace {

// Each search the parser runs itself stops after this many matches unless all are asked for.
constexpr int32_t kMatchesWithoutAll = 3;
// Patterns longer than this match no command, method, plug-in command, keyword or constant (a name
// field holds 255 bytes); a field name after «[Table]» is limited to one less.
constexpr int32_t kMaxPatternLength = 255;
constexpr int32_t kMaxFieldPatternLength = 254;

// The plug-in whose commands are filtered: only the names whose first four characters are one of
// these (case ignored) are offered; its other commands are internal to it.
constexpr int32_t kFilteredPluginID = 12000;
constexpr const char16_t* kFilteredPluginPrefixes[] = {u"WR O", u"WR R"};

// Operator codes of operation tokens.
constexpr uint8_t kOperPlus = 0;
constexpr uint8_t kOperTimes = 3;  // also the "*" that stands for a default table or a whole selection
constexpr uint8_t kOperEqual = 6;
constexpr uint8_t kOperNotEqual = 7;

// The command whose table parameter is counted twice when no field is given first.
constexpr int32_t kCommandWithTwoOmittedParameters = 675;
// Syntax types of an omissible first parameter: a field or table reference, and "*".
constexpr uint8_t kSyntaxFieldOrTable = 17;
constexpr uint8_t kSyntaxStar = 23;

// Wildcard comparison of the collation, case ignored ("@" any run of characters).
bool IsTextLetter(UniChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// Whether text begins with prefix, case and accents ignored.
bool BeginsWithNoCase(const VString& text, const VString& prefix) {
  if (prefix.GetLength() > text.GetLength()) return false;
  return text.SubString(0, prefix.GetLength()).EqualTo(prefix, kelp::CompareOptions::Insensitive);
}

// Leading and trailing spaces, carriage returns and no-break spaces removed, and at the start any
// code below 33 too.
BGString TrimSpace(const BGString& text) {
  int32_t start = 0, end = text.GetLength();
  auto blank = [](UniChar c) { return c == u' ' || c == u'\r' || c == 0xA0; };
  while (start < end && (blank(text[start]) || text[start] < 33)) ++start;
  while (end > start && blank(text[end - 1])) --end;
  return text.Mid(start, end - start);
}

void AddTip(CTipInfoArray& tips, int16_t colourClass, const VString& text) {
  tips.AddTip(new CTipInfo(colourClass, BGString(text)));
}

VQ7Database* DatabaseOrApplication(VQ7Database* database) {
  return database ? database : VQ7Database::GetApplicationDatabase();
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Names that match a pattern

CTipInfoArray* CParser::FindAllIdentifiers(const BGString& pattern, VStrataTableProxy* table, bool commandsOnly,
                                           bool all) {
  // The array is created on first use and kept in fTips so that FindAllTableAndFields, which
  // returns at once without it, adds its tips to the same array.
  if (!fTips) fTips = new CTipInfoArray();
  fTable = table;
  CTipInfoArray& tips = *fTips;
  const VString text = pattern.ToVString();
  // Only the searches after tables and fields depend on this limit; the field search has its own
  // limit further down.
  const bool shortEnough = pattern.GetLength() <= kMaxPatternLength;
  // Each later search starts only while at most two tips have been gathered (or all are asked
  // for). One search can still add up to three tips, so the total can pass three: for "Na" with a
  // table, one field and two commands give three tips.
  auto more = [&] { return all || tips.GetCount() <= 2; };
  const VNamePattern like(text);

  auto addCommands = [&] {
    std::vector<VString> names;
    fLanguage->FindAllCommand(pattern.CStr(), pattern.GetLength(), false, names, all);
    for (const VString& name : names) AddTip(tips, 5, name);
  };

  if (commandsOnly) {
    // With commandsOnly set, tables, fields, methods, plug-in commands, keywords and constants are
    // not searched.
    if (shortEnough) addCommands();
  } else {
    if (more()) FindAllTableAndFields(pattern, all);
    if (shortEnough && more()) addCommands();
    VQ7Database* database = DatabaseOrApplication(fDatabase);
    if (shortEnough && more() && database) {
      int32_t found = 0;
      for (VMethodListIterator methods(database->GetMethodList()); VMethodInfo_resource* method = methods.Current();
           ++methods) {
        // Methods that are not visible are never offered.
        if (!method->IsVisible(false)) continue;
        VString name;
        method->GetName(name);
        if (!like.Matches(name)) continue;
        AddTip(tips, 4, name);
        if (!all && ++found >= kMatchesWithoutAll) break;
      }
    }
    // The pattern is never empty here when it comes from FindAllTips, which rejects patterns
    // shorter than two characters.
    const UniChar first = pattern[0];
    if (shortEnough && more() && first != u'%' && first != u'_') {
      const VQ7PluginList* plugins = database ? GetPluginList(database) : GetApplicationPluginList();
      int32_t found = 0;
      // Plug-in commands are numbered from 1 up to the count, inclusive.
      for (int32_t number = 1, count = plugins->GetPluginCommandCount(); number <= count; ++number) {
        VString name;
        plugins->GetPluginCommandName(number, name);
        if (name.IsEmpty() || !like.Matches(name)) continue;
        const VQ7Plugin* plugin = plugins->GetPluginCommandPlugin(number);
        // Commands of every other plug-in pass unfiltered. For this one, a name is kept only if it
        // begins with one of the listed prefixes.
        if (plugin && plugin->GetID() == kFilteredPluginID) {
          bool offered = false;
          for (const char16_t* prefix : kFilteredPluginPrefixes)
            offered = offered || BeginsWithNoCase(name, VString(prefix));
          if (!offered) continue;
        }
        AddTip(tips, 7, name);
        if (!all && ++found >= kMatchesWithoutAll) break;
      }
    }
    if (shortEnough && more()) {
      std::vector<VString> keywords;
      fLanguage->FindAllKeywords(pattern.CStr(), pattern.GetLength(), keywords, all);
      for (const VString& keyword : keywords) AddTip(tips, 6, keyword);
    }
    if (shortEnough && more()) {
      VString prefix = text;
      // The constants manager matches by prefix, so the trailing wildcard is dropped first:
      // "Mang@" is looked up as "Mang".
      if (prefix.EndsWith(VString("@"))) prefix.Truncate(prefix.GetLength() - 1);
      std::vector<VString> names;
      VQ7ConstantsManager::Get()->FindBeginsWith(prefix, names, all);
      for (const VString& name : names) AddTip(tips, 13, name);
    }
  }

  // Sorting puts identical texts next to each other. Unique then drops a tip only when it repeats
  // the text just before it, so every exact duplicate goes.
  tips.Sort();
  tips.Unique();
  // A lone table tip found from a word typed without "[" keeps "[Customers]" as its content. Its
  // display loses the first character and shows "Customers]".
  if (tips.GetCount() == 1 && !pattern.IsEmpty() && pattern[0] != u'[' && tips[0]->StyleID() == 2)
    tips[0]->SetDisplayText(tips[0]->GetDisplayText().Mid(1));
  // The array now belongs to the caller, and the next call starts a new one.
  fTips = nullptr;
  return &tips;
}

void CParser::FindAllTableAndFields(const BGString& pattern, bool all) {
  // Without an array from FindAllIdentifiers there is nowhere to put tips.
  if (!fTips) return;
  VQ7Database* database = DatabaseOrApplication(fDatabase);
  int32_t found = 0;
  auto enough = [&] { return !all && found >= kMatchesWithoutAll; };
  auto tableName = [](const VStrataTableProxy* proxy) {
    VString name;
    proxy->GetName(name);
    return name;
  };
  auto eachTable = [&](auto&& visit) {
    if (!database) return;
    // The n > 0 test also ends the loop if the int16_t counter wraps past its maximum.
    for (int16_t n = 1, last = database->GetLastTableNo(); n > 0 && n <= last; ++n) {
      VStrataTableProxy* proxy = database->GetCritHandle(n);
      // Trashed tables are skipped. When visit returns false, the walk over the tables stops.
      if (proxy && !proxy->IsTrashed() && !visit(proxy)) return;
    }
  };
  auto addFields = [&](const VStrataTableProxy* proxy, const VString& fieldPattern, const VString& prefix) {
    const VNamePattern like(fieldPattern);
    // The loop stops as soon as the shared match count reaches the limit, counting tables found
    // before.
    for (kelp::sWORD field = 1, count = proxy->CountFields(); field <= count && !enough(); ++field) {
      if (!proxy->IsFieldValid(field)) continue;
      VString name;
      proxy->GetFieldName(field, name);
      if (!like.Matches(name)) continue;
      // Here prefix is either empty (fields of the current table) or "[Table]", so the tip's text
      // can be inserted as a full reference.
      AddTip(*fTips, 1, prefix + name);
      ++found;
    }
  };

  auto addTables = [&](const VString& tablePattern) {
    const VNamePattern like(tablePattern);
    eachTable([&](VStrataTableProxy* proxy) {
      VString name = tableName(proxy);
      if (like.Matches(name)) {
        AddTip(*fTips, 2, VString("[") + name + VString("]"));
        ++found;
      }
      // Returning false stops eachTable once three matches are counted (when not all).
      return !enough();
    });
  };

  // Without a bracket, the whole pattern is matched against table names and then against the
  // current table's fields. "Cus@" finds the table Customers.
  if (pattern[0] != u'[') {
    const VString text = pattern.ToVString();
    addTables(text);
    if (fTable && !enough()) addFields(fTable, text, VString());
    return;
  }

  // «[T]F»: the tables named by T, or the fields named by F of the last of them.
  int32_t close = pattern.Find(u']');
  // The table part is what follows "[" up to "]", or to the end if there is no "]". For
  // "[Inv@]T@", close is 5, the table pattern is "Inv@" and the field pattern is "T@".
  const VString tablePattern = pattern.Mid(1, close < 0 ? pattern.GetLength() - 1 : close - 1).ToVString();
  const BGString fieldPattern = close < 0 ? BGString() : pattern.Mid(close + 1);
  // "[Cu@]" has nothing after "]", so the tables matching "Cu@" are offered in brackets.
  if (fieldPattern.IsEmpty()) {
    addTables(tablePattern);
    return;
  }
  // The bracketed table leaves one byte less of the name field for the field pattern.
  if (fieldPattern.GetLength() > kMaxFieldPatternLength) return;
  VStrataTableProxy* chosen = nullptr;
  const VNamePattern tableLike(tablePattern);
  // Every table is visited, so the last matching table wins. "[Cu@]N@" picks Cups over Customers
  // and finds no field.
  eachTable([&](VStrataTableProxy* proxy) {
    if (tableLike.Matches(tableName(proxy))) chosen = proxy;
    return true;
  });
  if (chosen) addFields(chosen, fieldPattern.ToVString(), VString("[") + tableName(chosen) + VString("]"));
}

// ------------------------------------------------------------------------------------------------
// The word at the cursor

CTipInfoArray* CParser::FindAllTips(VLegacyLanguage* language, const BGString& word, const BGString& line,
                                    VStrataTableProxy* table, bool& isSmartConstant, bool commandsOnly, bool all) {
  // The parser's database is the application database. FindAllIdentifiers reads it through
  // DatabaseOrApplication, which also falls back to it when it is null.
  CParser parser(true, VQ7Database::GetApplicationDatabase(), false, language, 0);
  isSmartConstant = false;

  // Parameter choices are tried only for lines longer than two characters, and not while a
  // bracketed word of two or more characters is typed.
  if (line.GetLength() > 2 && (word.GetLength() < 2 || word[0] != u'[')) {
    VString choices = FindSmartConstants(language, line, table, isSmartConstant);
    if (isSmartConstant && !choices.IsEmpty()) {
      auto* tips = new CTipInfoArray();
      const UniChar first = word[0];
      // The choices are filtered only when the word starts with a letter, "$", "[" or a digit.
      // Otherwise every choice is offered.
      const bool filter = !word.IsEmpty() && (IsTextLetter(first) || first == u'$' || first == u'[' ||
                                              kelp::VIntlMgr::IsDigit(first));
      const VString typed = word.ToVString();
      const bool typedBracket = word.Find(u'[') >= 0;
      bool bracketAdded = false;
      // The choices are separated by "|". The last piece runs to the end, and empty pieces (from
      // "||" or a trailing bar) are skipped.
      for (kelp::VIndex start = 0; start < choices.GetLength();) {
        kelp::VIndex bar = choices.FindUniChar(u'|', start);
        if (bar < 0) bar = choices.GetLength();
        VString choice = choices.SubString(start, bar - start);
        start = bar + 1;
        if (choice.IsEmpty()) continue;
        const bool isTable = choice.GetUniChar(0) == u'[';
        if (filter) {
          // A table choice is matched with "[" put before a word typed without one: choice
          // "[Customers]" with word "Cus" is compared against "[Cus".
          const bool withBracket = isTable && !typedBracket;
          if (!BeginsWithNoCase(choice, withBracket ? VString("[") + typed : typed)) continue;
          bracketAdded = bracketAdded || withBracket;
        }
        AddTip(*tips, isTable ? 2 : 13, choice);
      }
      // As in FindAllIdentifiers, a lone table tip matched through an added "[" shows without that
      // bracket.
      if (tips->GetCount() == 1 && bracketAdded)
        (*tips)[0]->SetDisplayText((*tips)[0]->GetDisplayText().Mid(1));
      return tips;
    }
  }

  // When there are no parameter choices, the word is looked up as a name.
  if (word.IsEmpty()) return nullptr;
  BGString pattern = word;
  // The trailing "@" makes the word a prefix match, and an open "[" is closed: "[Cu" becomes
  // "[Cu@]", " Mang" becomes "Mang@" after trimming.
  if (pattern[pattern.GetLength() - 1] != u'@') pattern += u'@';
  if (pattern.Find(u'[') >= 0 && pattern.Find(u']') < 0) pattern += u']';
  pattern = TrimSpace(pattern);
  // Nothing is looked up for a lone "@", for text in quotes or backquotes, or for a comment
  // starting with "//".
  if (pattern.GetLength() < 2 || pattern[0] == u'"' || pattern[0] == u'`' ||
      (pattern[0] == u'/' && pattern[1] == u'/'))
    return nullptr;
  return parser.FindAllIdentifiers(pattern, table, commandsOnly, all);
}

// ------------------------------------------------------------------------------------------------
// The parameter being typed

VString CParser::FindSmartConstants(VLegacyLanguage* language, const BGString& line, VStrataTableProxy* table,
                                    bool& atValueStart) {
  // A null language falls back to the shared instance.
  if (!language) language = &VLegacyLanguage::sInstance;
  atValueStart = false;
  VString choices;
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  CParser parser(true, database, false, language, 0);
  // The tokens of the whole line are walked below, and only the state left after the last token
  // counts.
  parser.Parse(table, line, 0, nullptr);
  const VQ7PluginList* plugins = database ? GetPluginList(database) : GetApplicationPluginList();

  // One open call: the parameter being typed (from 1; 0 for the result compared after the call),
  // the command, and whether a field or a "*" was given as first parameter.
  struct Call {
    int32_t index;
    int32_t command;
    bool fieldFirst = false;
    bool starFirst = false;
  };
  std::vector<Call> stack;
  int32_t current = 0;  // the command just named; 0 for none
  int16_t group = 0, constantIndex = 0;  // the last named constant given by reference

  const CTokenArray* tokens = parser.GetTokenArray();
  for (int32_t i = 0, count = tokens->GetCount(); i < count; ++i) {
    const champoper& token = tokens->GetAt(i)->GetToken();
    // A command counts only if it is the token right before "(" or "=". Every other token clears
    // it, so "Fixture kind 1(" opens no call of Fixture kind.
    const int32_t called = current;
    current = 0;
    atValueStart = false;
    switch (token.kind) {
      case kToken_Command:
        current = TokenGet<uint16_t>(token, kTokenOff_Payload);
        break;
      case kToken_PluginCommand:
        // A plug-in command is coded as plug-in ID × 65536 + sub-index. For example, ID 5 with
        // sub-index 2 gives 327682.
        if (IsTokenReference(token)) {
          current = int32_t(TokenGet<uint16_t>(token, kTokenOff_Name + 2)) * 65536 +
                    TokenGet<uint16_t>(token, kTokenOff_Name + 4);
        } else if (int32_t number = FindPluginCommandByTokenString(token.payload, plugins)) {
          const VQ7Plugin* plugin = plugins->GetPluginCommandPlugin(number);
          if (plugin) current = int32_t(uint16_t(plugin->GetID())) * 65536 + plugins->GetPluginCommandSubIndex(number);
        }
        break;
      case kToken_NamedConstant:
        // The last constant given by reference anywhere on the line is kept, not only one inside
        // the open call. It is passed to GetConstants with the call.
        if (IsTokenReference(token)) {
          group = TokenGet<int16_t>(token, kTokenOff_Name + 2);
          constantIndex = TokenGet<int16_t>(token, kTokenOff_Name + 4);
        }
        break;
      case kToken_OpenParen:
        // "(" opens a call for the command just before it, or for command 0 when there is none,
        // which later yields no choices.
        stack.push_back({1, called});
        atValueStart = true;
        break;
      case kToken_CloseParen:
        if (!stack.empty()) {
          // ")" makes the closed call's command current again, so that a following "=" compares
          // its result: "Fixture kind(1)=".
          current = stack.back().command;
          stack.pop_back();
        }
        break;
      case kToken_Separator:
        // ";" moves the innermost call to its next parameter.
        if (!stack.empty()) ++stack.back().index;
        atValueStart = true;
        break;
      case kToken_Assign:
        atValueStart = true;
        break;
      case kToken_Field:
        if (!stack.empty()) stack.back().fieldFirst = stack.back().index == 1;
        break;
      case kToken_Operation: {
        const uint8_t code = token.payload[0];
        // "=" or not-equal straight after a command name or ")" pushes a call with index 0, the
        // result's position. It stays on the stack to the end of the line.
        if ((code == kOperEqual || code == kOperNotEqual) && called != 0) {
          stack.push_back({0, called});
          atValueStart = true;
        } else if (code == kOperTimes && !stack.empty()) {
          // "*" marks the star as given only when it stands at the first parameter.
          stack.back().starFirst = stack.back().index == 1;
        } else if (code == kOperPlus) {
          atValueStart = true;
        }
        break;
      }
      default:
        break;
    }
  }
  // With no open call, there are no choices.
  if (stack.empty()) return choices;

  Call call = stack.back();
  // Command 0 means "(" did not follow a command.
  if (call.command <= 0) return choices;
  // Plug-in commands and the result position 0 keep their index as it stands. For built-in
  // commands the index is adjusted below.
  if (call.command < kFirstPluginCommandNumber && call.index > 0) {
    const VQ7LanguageCommand* command = language->GetCommand(call.command);
    const kelp::VMemoryBuffer* code = command ? &command->GetSyntaxCode() : nullptr;
    if (code && code->GetDataSize() >= kSyntaxHeaderSize + kSyntaxEntrySize) {
      const uint8_t* bytes = static_cast<const uint8_t*>(code->GetDataPtr());
      // Both 16-bit values are read little-endian. An alternative of -1 means the first entry
      // cannot be left out.
      const int16_t entries = int16_t(bytes[0] | (bytes[1] << 8));
      const uint8_t firstType = bytes[kSyntaxHeaderSize];
      const int16_t alternative = int16_t(bytes[kSyntaxHeaderSize + 2] | (bytes[kSyntaxHeaderSize + 3] << 8));
      if (entries >= 2) {
        // When an omissible first parameter was not typed, the described positions are one ahead.
        // "Fixture star(1;" moves from index 2 to 3, while "Fixture star(*;" stays at 2.
        if (alternative != -1 && ((firstType == kSyntaxFieldOrTable && !call.fieldFirst) ||
                                  (firstType == kSyntaxStar && !call.starFirst)))
          ++call.index;
        // Command 675 adds one more when no field came first, so "Fixture window(" asks for
        // position 2.
        if (call.command == kCommandWithTwoOmittedParameters && !call.fieldFirst) ++call.index;
      }
    }
  }
  language->GetConstants(database, call.command, call.index, group, constantIndex, choices);
  return choices;
}
