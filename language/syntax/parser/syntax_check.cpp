// Line and method checks, plug-in references and the first parameter of a call.
#include "language/syntax/parser/syntax_check.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "structure/plugin_host.h"
#include "structure/structure.h"

using kelp::VString;

namespace {

// Resolves a table number in the given database, or through the global GetCritHandle when database
// is null; LastTableOf below follows the same rule, so a number's range check and its lookup
// always read the same structure.
VStrataTableProxy* TableOf(VQ7Database* database, int16_t table) {
  return database ? database->GetCritHandle(table) : GetCritHandle(table);
}

int16_t LastTableOf(VQ7Database* database) { return database ? database->GetLastTableNo() : GetLastTableNo(); }

// kLineAccepted makes checkoneline stop at once and answer 0 for the whole line, without reading
// the tokens after the field.
enum class FieldCheck { kBad, kGood, kLineAccepted };

// Reads the field number, the table number and the path-level count from the token, and any
// negative one is bad. Table number 0 keeps the caller's table, which may be null. Any other
// number must be no greater than the last table number and must resolve.
FieldCheck CheckField(VQ7Database* database, VStrataTableProxy* table, const champoper& token) {
  int16_t field = TokenGet<int16_t>(token, kTokenOff_FieldNumber);
  int16_t tableNumber = TokenGet<int16_t>(token, kTokenOff_FieldTable);
  int16_t levels = TokenGet<int16_t>(token, kTokenOff_FieldPathCount);
  if (field < 0 || tableNumber < 0 || levels < 0) return FieldCheck::kBad;
  VStrataTableProxy* proxy = table;
  if (tableNumber != 0) {
    if (tableNumber > LastTableOf(database)) return FieldCheck::kBad;
    proxy = TableOf(database, tableNumber);
    if (!proxy) return FieldCheck::kBad;
  }
  // When the table is null (table number 0 and no table given), the field number is not tested
  // here.
  if (field != 0 && proxy && !proxy->IsFieldValid(field)) return FieldCheck::kBad;
  // Without path levels the reference is complete once its table and field pass.
  if (levels == 0) return FieldCheck::kGood;
  // A path needs a resolved table whose field is itself a subtable; the path entries then name
  // fields inside it, level by level.
  if (!proxy || !proxy->IsFieldValid(field) || !VStrataTableProxy::IsFieldSubTable(proxy, field)) return FieldCheck::kBad;
  // Paths of more than five levels are not walked at all.
  if (levels > 5) return FieldCheck::kLineAccepted;
  const VStrataTableProxy* current = GetCritHandle(proxy, field);
  // Entry i is a 16-bit value at byte kTokenOff_FieldPath + 2*i and must lie in 1..CountFields of
  // the current subtable. Every entry but the last must itself be a subtable, so the walk can
  // descend. Example: levels 2, path {3, 1}: field 3 of the first subtable must exist and be a
  // subtable, then field 1 of that subtable must exist.
  for (int16_t i = 0; i < levels; ++i) {
    int16_t level = TokenGet<int16_t>(token, kTokenOff_FieldPath + 2 * i);
    if (!current || level < 1 || level > current->CountFields()) return FieldCheck::kBad;
    if (i + 1 < levels) {
      if (!VStrataTableProxy::IsFieldSubTable(current, level)) return FieldCheck::kBad;
      current = GetCritHandle(current, level);
    }
  }
  return FieldCheck::kGood;
}

// The first two bytes of the 5-byte plug-in reference form described in the header.
bool IsReference(const unsigned char* s) { return s[0] == 5 && s[1] == 2; }

}  // namespace

// Walks the line by position, which getchamp advances. It tests the raw bytes before decoding each
// token and answers 0 at the end of the line, or the code of the first bad token.
int32_t checkoneline(VQ7Database* database, VStrataTableProxy* table, calcrec** line, BadNameMap* badNames,
                     int32_t lineNumber) {
  // The count is taken once the language is loaded, then kept for the rest of the run.
  static std::atomic<int32_t> sCommandCount{0};
  // Zero means the count has not been read yet. With relaxed ordering, two first callers may both
  // store what GetCommandCount answers.
  if (sCommandCount.load(std::memory_order_relaxed) == 0)
    sCommandCount.store(VLegacyLanguage::sInstance.GetCommandCount(), std::memory_order_relaxed);
  const int32_t commandCount = sCommandCount.load(std::memory_order_relaxed);
  int32_t length = GetTokenLineLength(line);
  int32_t position = 0;
  for (;;) {
    // A negative position means the reader could not step through the line.
    if (position < 0) return kCheckDamagedLine;
    // Running out of bytes without an End token also counts as a sound line.
    if (position >= length) return 0;
    const uint8_t* raw = GetTokenBytes(line) + position;
    // The kind byte is tested before getchamp decodes the token, so a kind above 50 is never
    // decoded.
    if (raw[0] > 50) return kCheckBadKind;
    // The value-type byte is tested only when it lies inside the line; a constant starting two
    // bytes before the end skips this test.
    if (raw[0] == kToken_Constant && position + 2 < length) {
      switch (raw[2]) {
        case 0: case 1: case 4: case 9: case 11: case 24: case 25: break;
        default: return kCheckBadConstant;
      }
    }
    champoper token;
    getchamp(line, token, position);
    switch (token.kind) {
      case kToken_End:
        return 0;
      case kToken_Command: {
        // Only an upper bound is checked: numbers 0 and below pass here.
        int16_t number = TokenGet<int16_t>(token, kTokenOff_Payload);
        if (number > commandCount) return kCheckBadCommand;
        break;
      }
      case kToken_Operation:
        // Operation codes 0 to 24 are accepted, one for each entry of the operator table used when
        // writing text.
        if (token.payload[0] >= 25) return kCheckBadOperation;
        break;
      case kToken_Parameter:
        // -1 is allowed; tokens_to_text writes it as the bare parameter mark without a number.
        if (TokenGet<int16_t>(token, kTokenOff_Payload) < -1) return kCheckBadParameter;
        break;
      case kToken_Field:
        switch (CheckField(database, table, token)) {
          case FieldCheck::kBad: return kCheckBadField;
          case FieldCheck::kLineAccepted: return 0;
          case FieldCheck::kGood: break;
        }
        break;
      case kToken_ProcessVariable:
      case kToken_LocalVariable:
      case kToken_InterprocessVariable: {
        // Variable names are examined only when the caller wants the object-notation names
        // collected.
        if (!badNames) break;
        VString name;
        TokenStringToVString(token.payload, name);
        std::u16string_view s = name.View();
        // A name holding ".", "[" or "]" is object notation stored as a plain name.
        if (s.find_first_of(u".[]") == std::u16string_view::npos) break;
        if (token.kind == kToken_LocalVariable) name = VString("$") + name;
        if (token.kind == kToken_InterprocessVariable) name = VString("<>") + name;
        // std::map::emplace leaves an existing entry unchanged, so a name met again keeps the
        // first line number.
        badNames->emplace(name, lineNumber);
        break;
      }
      default:
        break;
    }
  }
}

int32_t checkonemethod(VQ7Database* database, VStrataTableProxy* table, int32_t methodNumber, int32_t,
                       BadNameMap* badNames) {
  // A null database answers kCheckNoMethod before anything is loaded; the unnamed int parameter is
  // never read.
  if (!database) return kCheckNoMethod;
  std::vector<char**> lines;
  bool byteOrderError = false;
  bool loaded = LoadMethodTokenLines(database, methodNumber, lines, byteOrderError);
  // On a byte-order error, every line loaded so far is released before the answer is returned.
  if (byteOrderError) {
    for (char** line : lines) effhandle(line);
    return kCheckDamagedLine;
  }
  if (!loaded) return kCheckNoMethod;
  int32_t result = 0;
  // Every line is checked, so badNames gathers names from the whole method. Line numbers start at
  // 1.
  for (size_t i = 0; i < lines.size(); ++i)
    result = checkoneline(database, table, reinterpret_cast<calcrec**>(lines[i]), badNames, int32_t(i + 1));
  for (char** line : lines) effhandle(line);
  return result;
}

// ------------------------------------------------------------------------------------------------
// Plug-in references

void calcexterntoken(unsigned char* out, int32_t number, const VQ7PluginList* plugins) {
  // A null list means the application's plug-in list.
  if (!plugins) plugins = GetApplicationPluginList();
  const VQ7Plugin* plugin = plugins->GetPluginCommandPlugin(number);
  // Only plug-ins with identifiers in the referenced range get the 5-byte form; every other
  // command is stored by name.
  if (plugin && plugin->GetID() >= kFirstReferencedPluginID && plugin->GetID() <= kLastReferencedPluginID) {
    int16_t id = plugin->GetID();
    int16_t index = int16_t(plugins->GetPluginCommandSubIndex(number));
    // The identifier and index are copied with memcpy in host byte order, so neither needs an
    // aligned address.
    out[0] = 5;
    out[1] = 2;
    std::memcpy(out + 2, &id, 2);
    std::memcpy(out + 4, &index, 2);
    return;
  }
  VString name;
  plugins->GetPluginCommandName(number, name);
  // The name is written as a token string into at most 32 bytes of out.
  VStringToTokenString(name, out, 32);
}

// Answers 0 when nothing matches, so callers can test the result as a boolean.
int32_t FindPluginCommandByTokenString(const unsigned char* tokenString, const VQ7PluginList* plugins) {
  if (!plugins) plugins = GetApplicationPluginList();
  if (IsReference(tokenString)) {
    int16_t id = 0, index = 0;
    std::memcpy(&id, tokenString + 2, 2);
    std::memcpy(&index, tokenString + 4, 2);
    // findpack maps the identifier to the plug-in's position in the list.
    const VQ7Plugin* plugin = plugins->GetNthPlugin(plugins->findpack(id));
    if (!plugin || index < 0) return 0;
    // The command number is the plug-in's first command number plus the index. Example: first
    // command 40 and index 3 give 43. That number is accepted only if it is within the list's
    // command count and command 43 belongs to the same plug-in.
    int32_t number = plugin->GetFirstCommandNumber() + index;
    if (number > plugins->GetPluginCommandCount() || plugins->GetPluginCommandPlugin(number) != plugin) return 0;
    return number;
  }
  VString name;
  TokenStringToVString(tokenString, name);
  return plugins->FindPluginCommandByName(name);
}

void calcexternname(VString& out, const unsigned char* tokenString, const VQ7PluginList* plugins) {
  if (!plugins) plugins = GetApplicationPluginList();
  if (!IsReference(tokenString)) {
    TokenStringToVString(tokenString, out);
    return;
  }
  // A reference that resolves gives the command's current name.
  if (int32_t number = FindPluginCommandByTokenString(tokenString, plugins)) {
    plugins->GetPluginCommandName(number, out);
    return;
  }
  // Example: identifier 10001 and index 3 give ‘10001;3’ between the two U+2018 marks.
  int16_t id = 0, index = 0;
  std::memcpy(&id, tokenString + 2, 2);
  std::memcpy(&index, tokenString + 4, 2);
  out = VString(u"\u2018") + VString(std::to_string(id) + ";" + std::to_string(index)) + VString(u"\u2018");
}

// ------------------------------------------------------------------------------------------------
// The first parameter of a call

calcrec** ExtractFirstFunctionCallParameterFormula(calcrec** line, int32_t position) {
  // Tokens are skipped until the first "(", and that "(" is not copied. depth counts open
  // parentheses inside the call, so a ";" only ends the parameter at depth 1, and only the ")"
  // that brings depth back to 0 ends it. Neither closing token is copied. Example: F(a;(b;c))
  // copies a, while F((a;b);c) copies (a;b).
  VQ7FormulaBuilder builder;
  bool copying = false, copied = false;
  int32_t depth = 0;
  for (;;) {
    champoper token;
    getchamp(line, token, position);
    if (token.kind == kToken_End) break;
    if (!copying) {
      if (token.kind == kToken_OpenParen) {
        copying = true;
        depth = 1;
      }
      continue;
    }
    if (token.kind == kToken_OpenParen) {
      ++depth;
    } else if (token.kind == kToken_CloseParen) {
      if (--depth == 0) break;
    } else if (token.kind == kToken_Separator && depth == 1) {
      break;
    }
    if (builder.Put(token)) copied = true;
  }
  // copied becomes true once Put answers true for any token; otherwise no formula is created.
  return copied ? builder.Create() : nullptr;
}
