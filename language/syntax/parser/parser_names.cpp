// Name resolution: what a name read in a line stands for. The classes are tried in a fixed order and
// the first that fits wins: subfield paths, bracketed field references, fields of the current table,
// SQL block keywords, tokens in their stored text form, commands, project methods, plug-in commands,
// keywords, named constants, numbers, and last process variables.
#include <cstring>
#include <string>

#include "structure/q7_database.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/command_enabler.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/syntax_check.h"
#include "language/syntax/tokens/language_constants.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/basalt/vcollator.h"
#include "structure/plugin_host.h"
#include "structure/method_list.h"
#include "structure/structure.h"
#include "structure/virtual_structure.h"

using kelp::UniChar;
using kelp::VString;

namespace {

bool IsDigit(UniChar c) { return c >= u'0' && c <= u'9'; }

// All digits and a value of at most 65,536; anything else (an empty text too) gives 0.
int32_t ParsePositiveInteger(std::u16string_view digits) {
  // An empty run gives 0, the same value as a refusal, so every caller reads 0 as "no number".
  if (digits.empty()) return 0;
  int32_t value = 0;
  for (UniChar c : digits) {
    if (!IsDigit(c)) return 0;
    value = value * 10 + (c - u'0');
    // Checked after each digit, so the value never gets near int32 overflow; "65537" reaches 65537
    // only at its last digit and gives 0.
    if (value > 65536) return 0;
  }
  return value;
}

// The whole token is zeroed before its kind is set, so no payload byte is left over from an
// earlier token.
champoper Cleared(uint8_t kind) {
  champoper token;
  std::memset(&token, 0, sizeof(token));
  token.kind = kind;
  return token;
}

}  // namespace

void CParser::MakeErrorToken(const VString& text, int32_t size, champoper& token) {
  token = Cleared(kToken_ErrorChars);
  // The payload is a byte array, so the text offset is rebased onto it to place the text at
  // kTokenOff_Text.
  VStringToTokenString(text, token.payload + (kTokenOff_Text - kTokenOff_Payload), size);
}

int32_t CParser::FindName(const VString& name) {
  // An empty name never matches; 0 is the "not found" table number for every caller.
  if (name.IsEmpty()) return 0;
  // With a virtual structure the name is looked up among the virtual names, otherwise among the
  // stored names.
  return fVirtualStructure ? FindTableNoByVirtualName(name, true) : FindTableNoByName(name);
}

int32_t CParser::FindCrit(const VString& name, int32_t table) {
  if (name.IsEmpty()) return 0;
  // Table 0 means the current table fTable; a table number with no handle gives 0.
  const VStrataTableProxy* proxy = table != 0 ? GetCritHandle(kelp::sWORD(table)) : fTable;
  if (!proxy) return 0;
  return fVirtualStructure ? FindFieldNoByVirtualName(proxy, name, true) : FindFieldNoByName(proxy, name);
}

bool CParser::GetFieldReference(const VString& text, int16_t& outTable, int16_t& outField) {
  std::u16string_view s = text.View();
  outTable = 0;
  outField = 0;
  // Without any "[", the whole text is taken as a field of the current table and outTable stays 0.
  size_t open = s.find(u'[');
  if (open == std::u16string_view::npos) {
    outField = int16_t(FindCrit(text, 0));
    return outField != 0;
  }
  size_t close = s.find(u']');
  // The "[" must be the first character and a "]" must be present; any other bracketed shape sets
  // the bracketed-name error.
  if (open != 0 || close == std::u16string_view::npos || close < open) {
    fErrorCode = kParseErrorBracketedName;
    return false;
  }
  // open is 0 here, so close - 1 is the length of the text between the brackets.
  std::u16string_view tablePart = s.substr(1, close - 1);
  int32_t table = 0;
  // A trailing ":number" names the table by number, e.g. "[Clients:3]" tries table 3; an
  // out-of-range number or one with no handle falls back to looking up the whole bracket text,
  // suffix included, as a name.
  size_t colon = tablePart.rfind(u':');
  if (colon != std::u16string_view::npos) {
    table = ParsePositiveInteger(tablePart.substr(colon + 1));
    if (table > GetLastTableNo() || !GetCritHandle(kelp::sWORD(table))) table = 0;
  }
  if (table == 0) table = FindName(VString(tablePart));
  if (table == 0) return false;
  outTable = int16_t(table);
  std::u16string_view fieldPart = s.substr(close + 1);
  // "[Table]" with nothing after it is a valid table reference with outField 0.
  if (fieldPart.empty()) return true;
  const VStrataTableProxy* proxy = GetCritHandle(kelp::sWORD(table));
  int32_t field = 0;
  // The same ":number" form works for the field, checked against the table's field count instead
  // of a table count.
  colon = fieldPart.rfind(u':');
  if (colon != std::u16string_view::npos) {
    field = ParsePositiveInteger(fieldPart.substr(colon + 1));
    if (!proxy || field > proxy->CountFields()) field = 0;
  }
  if (field == 0) field = FindCrit(VString(fieldPart), table);
  outField = int16_t(field);
  return field != 0;
}

bool CParser::ParseTokenInIdentifier(const VString& text, champoper& token) {
  std::u16string_view s = text.View();
  // Only text holding a colon can be a stored form; what follows the last colon decides between a
  // command (":Cn") and a group and index pair (":Pg:i" or ":Kg:i").
  size_t last = s.rfind(u':');
  if (last == std::u16string_view::npos) return false;
  std::u16string_view tail = s.substr(last + 1);
  if (!tail.empty() && tail[0] == u'C') {
    int32_t number = ParsePositiveInteger(tail.substr(1));
    // A command number must fit an int16 and the language's command count; anything else is left
    // to the later classes.
    if (number < 1 || number > 32767 || number > fLanguage->GetCommandCount()) return false;
    // A disabled command still counts as recognized, as an error token, so no later class can
    // claim the name.
    if (fEnabler && !fEnabler->IsCmdEnabled(number)) {
      MakeErrorToken(text, 81, token);
      return true;
    }
    token = Cleared(kToken_Command);
    TokenSet<int16_t>(token, kTokenOff_Payload, int16_t(number));
    return true;
  }
  int32_t index = ParsePositiveInteger(tail);
  // last == 0 leaves no room before it for the group part, so the form cannot match.
  if (index < 1 || index > 65535 || last == 0) return false;
  size_t previous = s.rfind(u':', last - 1);
  if (previous == std::u16string_view::npos) return false;
  // head is the text between the last two colons: "Name:P12:7" gives head "P12", group 12 and
  // index 7.
  std::u16string_view head = s.substr(previous + 1, last - previous - 1);
  if (head.empty() || (head[0] != u'P' && head[0] != u'K')) return false;
  int32_t group = ParsePositiveInteger(head.substr(1));
  if (group < 1 || group > 65535) return false;
  token = Cleared(head[0] == u'P' ? kToken_PluginCommand : kToken_NamedConstant);
  // The two leading bytes 5 and 2 match what calctoeknextname writes for an external reference.
  token.payload[0] = 5;
  token.payload[1] = 2;
  TokenSet<int16_t>(token, kTokenOff_Name + 2, int16_t(group));
  TokenSet<int16_t>(token, kTokenOff_Name + 4, int16_t(index));
  return true;
}

void CParser::GuessIdentifier(const VString& text, champoper& token) {
  std::u16string_view s = text.View();
  if (s.empty()) {
    token = Cleared(kToken_ProcessVariable);  // an empty name field
    return;
  }

  // 1. A subfield path: «[Table]Field'Sub'Sub».
  size_t quote = s.find(u'\'');
  // The part before the first quote must be a field reference whose field is a subtable; each
  // quoted part after it then names a field one level deeper.
  if (quote != std::u16string_view::npos) {
    int16_t table = 0, field = 0;
    std::vector<int16_t> path;
    bool ok = GetFieldReference(VString(s.substr(0, quote)), table, field) && field != 0;
    const VStrataTableProxy* current = nullptr;
    if (ok) {
      const VStrataTableProxy* base = table != 0 ? GetCritHandle(table) : fTable;
      ok = VStrataTableProxy::IsFieldSubTable(base, field);
      if (ok) current = GetCritHandle(base, field);
    }
    size_t at = quote + 1;
    bool lastWasSubTable = true;
    // The loop runs while at <= size so an empty final part is still read; setting at to size + 1
    // after the last part ends it.
    while (ok && at <= s.size()) {
      size_t next = s.find(u'\'', at);
      bool more = next != std::u16string_view::npos;
      std::u16string_view part = s.substr(at, (more ? next : s.size()) - at);
      at = more ? next + 1 : s.size() + 1;
      int32_t number = 0;
      if (!part.empty() && current) {
        number = fVirtualStructure ? FindFieldNoByVirtualName(current, VString(part), true)
                                   : FindFieldNoByName(current, VString(part));
      }
      // An empty or unknown part is skipped rather than refused, and it changes neither the path
      // nor the current subtable.
      if (number == 0) continue;
      // The path never grows beyond kMaxFieldPathCount, which is the number of path slots the
      // field token has room for.
      if (int32_t(path.size()) >= kMaxFieldPathCount) {
        ok = false;
        break;
      }
      path.push_back(int16_t(number));
      lastWasSubTable = VStrataTableProxy::IsFieldSubTable(current, int16_t(number));
      if (more) {
        // Every part followed by another quote must itself be a subtable, or the path is refused.
        if (!lastWasSubTable) ok = false;
        current = GetCritHandle(current, int16_t(number));
      }
    }
    // A path must end on a field that is not a subtable; lastWasSubTable starts true, so a path
    // with no recognized part is refused as well.
    if (!ok || path.empty() || lastWasSubTable) {
      MakeErrorToken(text, 256, token);
      return;
    }
    token = Cleared(kToken_Field);
    TokenSet<int16_t>(token, kTokenOff_FieldNumber, field);
    TokenSet<int16_t>(token, kTokenOff_FieldTable, table);
    TokenSet<int16_t>(token, kTokenOff_FieldPathCount, int16_t(path.size()));
    for (size_t i = 0; i < path.size(); ++i) TokenSet<int16_t>(token, kTokenOff_FieldPath + int(2 * i), path[i]);
    return;
  }

  // 2. A bracketed reference.
  if (s.find(u'[') != std::u16string_view::npos) {
    int16_t table = 0, field = 0;
    if (GetFieldReference(text, table, field)) {
      token = Cleared(kToken_Field);
      TokenSet<int16_t>(token, kTokenOff_FieldNumber, field);
      TokenSet<int16_t>(token, kTokenOff_FieldTable, table);
    } else {
      MakeErrorToken(text, 256, token);
    }
    return;
  }

  // 3. A field of the current table.
  if (int32_t field = FindCrit(text, 0)) {
    token = Cleared(kToken_Field);
    TokenSet<int16_t>(token, kTokenOff_FieldNumber, int16_t(field));
    // Table 0 means "the current table" unless the parser is set to write every field fully
    // qualified.
    TokenSet<int16_t>(token, kTokenOff_FieldTable, int16_t(fForceFullyQualified && fTable ? fTable->GetTableNumber() : 0));
    return;
  }

  // 4. A SQL block keyword.
  uint8_t sqlKind = 0;
  if (IsSQLIdentifier(text, sqlKind, nullptr)) {
    token = Cleared(sqlKind);
    return;
  }

  // 5. A token in its stored text form.
  if (ParseTokenInIdentifier(text, token)) return;

  // 6. Longer names are none of the classes below.
  if (text.ToUTF8().size() > 255) {
    MakeErrorToken(text, 256, token);
    fErrorCode = kParseErrorNameRefused;
    return;
  }

  // The lookups of commands and methods take a name holding the collator's wildcard as a pattern; a
  // name read from code is a name, never a pattern (".@r" would become whatever command or method
  // ends in "r", and render as that one's name).
  const bool pattern = text.FindUniChar(kelp::VCollator::kWildChar) >= 0;

  // 7. A command.
  int32_t command = pattern ? 0 : fLanguage->FindCommandByName(text);
  if (command != 0) {
    if (fEnabler && !fEnabler->IsCmdEnabled(command)) {
      MakeErrorToken(text, 81, token);
      return;
    }
    token = Cleared(kToken_Command);
    TokenSet<int16_t>(token, kTokenOff_Payload, int16_t(command));
    return;
  }

  // 8. A project method.
  if (fDatabase && !pattern) {
    // The method info is released right after its name and flags are copied, so only those copies
    // are used below.
    if (VMethodInfo_resource* method = fDatabase->RetainRunnableMethodInfo(text)) {
      VString name;
      method->GetName(name);
      bool visible = method->IsVisible(false);
      bool published = method->GetPublishedWeb() != 0;
      method->Release();
      // The checks run in a fixed order: an invisible method is refused first, then one not
      // published to the web, then an overlong or disabled one.
      if (!fIncludeInvisibleMethods && !visible) {
        MakeErrorToken(text, 81, token);
      } else if (fWebPublishedOnly && !published) {
        MakeErrorToken(text, 81, token);
      } else if (text.GetLength() > kMaxVariableNameChars || (fEnabler && !fEnabler->IsMethodEnabled(name))) {
        MakeErrorToken(text, 256, token);
        fErrorCode = kParseErrorNameRefused;
      } else {
        token = Cleared(kToken_ProjectMethod);
        // The token stores the method's own name, not the text as typed.
        VStringToTokenString(name, token.payload, 256);
      }
      return;
    }
  }

  // 9. A plug-in command.
  if (fDatabase && CountPlugins(fDatabase) > 0) {
    const VQ7PluginList* plugins = GetPluginList(fDatabase);
    if (int32_t command = plugins->FindPluginCommandByName(text)) {
      // Whenever an enabler is set, a plug-in command becomes an error token, whatever the enabler
      // would say.
      if (fEnabler) {
        MakeErrorToken(text, 81, token);
      } else {
        token = Cleared(kToken_PluginCommand);
        calcexterntoken(token.payload, command, plugins);
      }
      return;
    }
  }

  // 10. A keyword.
  uint8_t keyword = 0;
  if (fLanguage->FindKeyword(text, keyword)) {
    token = Cleared(keyword);
    return;
  }

  // 11. A named constant.
  if (VQ7ConstantsManager::Get()->BuildTokenFromName(text, token)) return;

  // 12. A number.
  UniChar separator = GetLanguageDecimalSeparator();
  // Only text starting with a digit or the decimal separator is tried as a number; s is not empty
  // here because of the first check.
  if ((IsDigit(s[0]) || s[0] == separator) && ParseNumberConstant(text, separator, token)) return;

  // 13. A process variable.
  if (text.GetLength() <= kMaxVariableNameChars) {
    token = Cleared(kToken_ProcessVariable);
    VStringToTokenString(text, token.payload, 256);
    return;
  }
  // A name too long for a variable is refused with an error token and the name-refused code.
  MakeErrorToken(text, 81, token);
  fErrorCode = kParseErrorNameRefused;
}
