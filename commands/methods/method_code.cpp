// Method code as text: rendering stored token lines with their attributes line, and storing a text
// as code, making the code of a method that does not exist yet.
#include "commands/methods/method_code.h"

#include "commands/methods/method_attributes.h"
#include "commands/methods/method_lookup.h"
#include "design/explorer/explorer_updates.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/tokens_to_text.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vlanguage_codes.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "web/proc_info_manager.h"

#include <cstring>

using kelp::VJSONObject;
using kelp::VJSONValue;
using kelp::VRefPtr;
using kelp::VString;

// GetCode writes these around the attributes JSON. SplitAttributes does not look for them on the
// way back: it only looks for the "%attributes" mark and the braces.
const char* const kAttributesLinePrefix = "  //%attributes = ";
const char* const kAttributesLineSuffix = " comment added and reserved by Q7.";

namespace {

// This is compared without regard to case against the start of a line's first comment text, so
// "//%Attributes = {...}" also marks the attributes line.
const VString kAttributesMark("%attributes");
const VString kLang("lang");
const VString kFolderKey("folder");
// Names longer than this are refused before any tokenizing.
constexpr int32_t kMaxMethodNameLength = 31;

calcblock* Block(runtimeq7Link* link) { return link ? link->fBlock : nullptr; }

// Returns the error it raised, so a caller can raise and return in one statement.
int16_t Raise(runtimeq7Link* link, int16_t error, const VString& pathText) {
  ThrowErrorQ7WithPath(Block(link), error, pathText);
  return error;
}

// The text of a comment token (kind 23).
VString CommentText(const champoper& token) {
  VString text;
  // The token's payload pointer is shifted by the distance between the text and payload offsets to
  // reach the comment text.
  TokenStringToVString(token.payload + (kTokenOff_Text - kTokenOff_Payload), text);
  return text;
}

// Whether a comment's text marks the attributes line; case does not count.
bool IsAttributesComment(const VString& text) {
  // The length test comes first, so SubString is never asked for more than the text holds. For
  // example, "%attr" is shorter than the mark and gives false.
  return text.GetLength() >= kAttributesMark.GetLength() &&
         text.SubString(0, kAttributesMark.GetLength()).EqualTo(kAttributesMark, kelp::CompareOptions::Insensitive);
}

// The current dialect of the language: 1036 for a localized French definition, else 1033.
kelp::DialectCode CurrentDialect() { return VLegacyLanguage::sInstance.GetLanguageDialect(); }

// The tab indentation of a line and the level after it, from its first token.
int32_t IndentLine(uint8_t kind, int32_t& level) {
  // Returns the tabs for this line and leaves in level the tabs for the lines after it. Openers
  // are drawn at the current level, then indent what follows. Closers drop the level first and are
  // drawn at it. Else and ":" branches are drawn one level out without changing it. Example: Case
  // of at 0 gives 0 tabs and level 2, ": (n=1)" gives 1, "x:=1" gives 2, and End case brings the
  // level back to 0 and is drawn at 0.
  switch (kind) {
    case kToken_While:
    case kToken_If:
    case kToken_For:
    case kToken_Repeat:
    case kToken_BeginSQL:
    case kToken_Use:
      return level++;
    case kToken_EndWhile:
    case kToken_EndIf:
    case kToken_EndFor:
    case kToken_Until:
    case kToken_EndSQL:
    case kToken_EndUse:
      // The level is clamped at 0, so a stray End if at the top stays at 0 tabs.
      level = level > 0 ? level - 1 : 0;
      return level;
    case kToken_Else:
    case kToken_CaseColon:
      return level > 0 ? level - 1 : 0;
    case kToken_CaseOf: {
      const int32_t at = level;
      level += 2;
      return at;
    }
    case kToken_EndCase:
      // Below level 2, End case leaves the level as it is. An End case inside an If at level 1 is
      // drawn at 1.
      if (level >= 2) level -= 2;
      return level;
    default:
      return level;
  }
}

// The JSON between the first "{" after the first "=" and the last "}" of buffer; empty when one of
// the three is missing.
VString FindAttributesJSON(const VString& buffer) {
  // Example: 'x = {"a":{"b":1}} y' gives '{"a":{"b":1}}'. The inner "}" does not end the JSON,
  // because the last "}" is taken.
  const kelp::VIndex equal = buffer.FindUniChar(u'=');
  if (equal < 0) return VString();
  const kelp::VIndex open = buffer.FindUniChar(u'{', equal + 1);
  const kelp::VIndex close = buffer.FindLast(VString("}"));
  // This also covers a missing "}": close is then negative and so below open.
  if (open < 0 || close < open) return VString();
  return buffer.SubString(open, close - open + 1);
}

// The code lines of the tokens of a text, without the attributes line, and the JSON of that line.
struct SplitText {
  VString code;
  VString json;
  bool jsonFound = false;
};

SplitText SplitAttributes(const VQ7Tokens& tokens, VStrataTableProxy* table) {
  SplitText out;
  // From token version 12 on, a token can mark its line as continuing. Its piece then gets a
  // backslash and CR appended, so the rebuilt text keeps the continuation.
  const bool continuations = tokens.GetVersion() >= 12;
  bool firstKept = true;
  for (int32_t i = 1; i <= tokens.GetCount(); ++i) {
    VString code, attributes;
    int32_t comments = 0;
    bool attributesLine = false;
    uint32_t options = 0;
    champoper previous;
    bool hasPrevious = false;
    for (VQ7TokenIterator it(tokens.GetLine(i)); it.IsValid(); ++it) {
      const champoper& token = *it;
      VString piece;
      if (token.kind == kToken_Comment) {
        piece = CommentText(token);
        // Only the first comment of a line can mark it as the attributes line, and once marked,
        // every later piece of that line goes to attributes. Code before the comment on such a
        // line stays in code.
        if (++comments == 1) {
          if (IsAttributesComment(piece)) attributesLine = true;
          else piece.Insert(VString("//"), 0);
        }
      } else {
        // The previous token and the options carried across the line let each piece be rendered
        // according to what came before it.
        CTokens2Text::ChampOperToString(table, token, piece, options, hasPrevious ? &previous : nullptr);
      }
      if (attributesLine) {
        attributes += piece;
      } else {
        const kelp::VIndex start = code.GetLength();
        code += piece;
        // Given the start of the piece just appended, so the joining is handled only at that seam.
        CTokens2Text::KeepNamesApart(code, start);
        if (continuations && (token.flag & kTokenFlag_LineContinues)) code.AppendUTF8("\\\r");
      }
      previous = token;
      hasPrevious = true;
    }
    // A line with the mark but no usable "=" or braces yields no JSON, and a later attributes line
    // may still supply one.
    if (!out.jsonFound && !attributes.IsEmpty()) {
      out.json = FindAttributesJSON(attributes);
      out.jsonFound = !out.json.IsEmpty();
    }
    // An attributes line with no code is dropped whole, so the first kept line gets no leading CR.
    if (attributesLine && code.IsEmpty()) continue;
    if (!firstKept) out.code += u'\r';
    out.code += code;
    firstKept = false;
  }
  return out;
}

// The attributes object parsed from json: an empty object when it is no JSON object.
VRefPtr<VJSONObject> ParseAttributes(const VString& json) {
  VJSONValue value;
  {
    // Parse errors are kept silent. Bad JSON or an array leaves value without an object, and
    // SetCode then works from an empty object.
    kelp::StErrorContextInstaller silent(false);
    kelp::VJSONImporter::ParseString(json, value);
  }
  if (VJSONObject* object = value.GetObject()) return VRefPtr<VJSONObject>(object);
  return VRefPtr<VJSONObject>::Adopt(new VJSONObject);
}

}  // namespace

void MoveToFolder(VQ7Database* database, int32_t number, const VString& folder, VMethodResourcesUserLock& locks) {
  // If the group manager's lock is refused, nothing is moved.
  if (!locks.AcquireGroupManager()) return;
  GroupMgr* groups = GroupMgr::Get(database);
  ObjectQ7* method = groups->GetMethod(number);
  if (!method) return;
  if (folder.IsEmpty()) {
    groups->UnGroup(method, true, false);
  } else if (ObjectQ7Group* group = groups->FindGroupByName(folder); group && group != method->GetGroup()) {
    groups->Group(method, group, true, false, false);
  }
}

namespace {

// Makes a new project method of tokens: its code, then its line in the project method list under
// the lock the command holds. 0 when either fails (the code is removed again).
int32_t CreateProjectMethod(VQ7Database* database, const VString& name, procrec record, VQ7Tokens* tokens,
                            VMethodResourcesUserLock& locks) {
  // The code is stored first to obtain its identifier for the record. If the list refuses the
  // record, the code resource is removed from the current file again, so no unlisted code is left
  // behind.
  const int32_t id = database->CreateNewCalc(tokens);
  if (id == 0) return 0;
  SetProcrecName(record, name);
  record.methodID = id;
  if (database->GetMethodList()->AddMethodWithLegacyInfo(id, record, locks.GetProjectMethodListLock())) return id;
  if (CPseudoResContainer* container = database->GetResourceManager()->GetCurFile())
    container->RemoveResource(kMethodTokensResType, id);
  return 0;
}

}  // namespace

int32_t GetMethodNumber(const VCodeDescriptor* descriptor) {
  if (!descriptor) return 0;
  // A database method descriptor's number is its position, mapped to the stored identifier through
  // the database's list.
  if (auto* method = dynamic_cast<const VDatabaseMethodDesc*>(descriptor))
    return method->GetDatabase() ? method->GetDatabase()->GetDatabaseMethodID(method->GetNumber()) : 0;
  return descriptor->GetCodeID();
}

void ConvertLineEndingsToCR(VString& text) {
  // CR LF must be replaced first. Replacing lone LF first would turn "\r\n" into "\r\r", which
  // adds an empty line.
  text.ReplaceAll(VString(u"\r\n"), VString(u"\r"));
  text.ReplaceAll(VString(u"\n"), VString(u"\r"));
}

bool IsValidMethodName(VQ7Database* database, const VString& name) {
  if (name.IsEmpty() || name.GetLength() > kMaxMethodNameLength) return false;
  // The name is tokenized alone. It must give exactly one line whose only token is a variable or
  // project method name. Per the tests, "Beep" reads as a command and "x+y" as several tokens, so
  // both are refused, while "Two words" is accepted.
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(database, nullptr, false, nullptr, name));
  if (!tokens || tokens->GetCount() != 1) return false;
  VQ7TokenIterator it(tokens->GetLine(1));
  if (!it.IsValid() || (it->kind != kToken_ProcessVariable && it->kind != kToken_ProjectMethod)) return false;
  VString read;
  TokenStringToVString(it->payload + (kTokenOff_Name - kTokenOff_Payload), read);
  ++it;
  // The name read back must equal the name given, so a name the tokenizer reads differently is
  // refused.
  return !it.IsValid() && read == name;
}

int16_t GetCode(runtimeq7Link* link, const VString& pathText, VCodeDescriptor* descriptor, int32_t options,
                VString& out) {
  out.Clear();
  VQ7Database* database = descriptor ? descriptor->GetDatabase() : nullptr;
  if (!database) return Raise(link, kErrorCodeNotLoaded, pathText);
  int16_t error = 0;
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(database->LoadTokens(GetMethodNumber(descriptor), &error));
  if (error != 0) return Raise(link, kErrorCodeNotLoaded, pathText);

  auto attributes = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  // Only project methods contribute record attributes; database methods and triggers get "lang"
  // alone.
  if (auto* method = dynamic_cast<VProjectMethodDesc*>(descriptor)) GetCodeLineAttributes(method, attributes.Get());
  VString lang;
  // "lang" is set after the record attributes, so it comes last, as in
  // {"shared":true,"lang":"en"}.
  if (kelp::GetISO6391LanguageCode(CurrentDialect(), lang)) attributes->SetProperty(kLang, VJSONValue(lang));
  VString json;
  {
    kelp::StErrorContextInstaller silent(false);
    // If stringifying fails, the JSON is left empty and the line holds only the prefix and suffix.
    if (VJSONValue(attributes.Get()).Stringify(json, kelp::JSON_WRITER_BASE) != kelp::VE_OK) json.Clear();
  }
  out.AppendUTF8(kAttributesLinePrefix);
  out += json;
  out.AppendUTF8(kAttributesLineSuffix);

  // Loaded without error but with no tokens, the result is the attributes line alone.
  if (!tokens) return 0;
  VStrataTableProxy* table = descriptor->GetAssociatedTable();
  // This uses the same version threshold as the continuation marks in SplitAttributes.
  const bool lineBreaks = tokens->GetVersion() > 11;
  int32_t level = 0;
  for (int32_t i = 1; i <= tokens->GetCount(); ++i) {
    calcrec** line = tokens->GetLine(i);
    VQ7TokenIterator first(line);
    // Stored attributes lines are skipped without moving the indentation level.
    if (first->kind == kToken_Comment && IsAttributesComment(CommentText(*first))) continue;
    const int32_t tabs = IndentLine(first->kind, level);
    CTokens2Text text(line, table, false, (options & kGetCodeTokenized) != 0, lineBreaks);
    VString indentation;
    for (int32_t t = 0; t < tabs; ++t) indentation += u'\t';
    text.SetIndentation(indentation);
    VString rendered;
    text.GetText(rendered);
    // Each code line is preceded by a CR, so the text never ends in a CR.
    out += u'\r';
    out += rendered;
  }
  return 0;
}

int16_t SetCode(runtimeq7Link* link, const VMethodPath& path, VCodeDescriptor* descriptor, VString& text,
                VCodeDescriptorSearchContext& context, VMethodResourcesUserLock& locks) {
  (void)context;
  // 1.
  VString pathText;
  path.GetPath(pathText);
  // Line endings are normalized before tokenizing, so the tokenizer sees CR line ends whatever the
  // caller sent.
  ConvertLineEndingsToCR(text);
  VQ7Database* database = descriptor ? descriptor->GetDatabase() : nullptr;
  if (!database) return Raise(link, kErrorCodeNotTokenized, pathText);
  VStrataTableProxy* table = descriptor->GetAssociatedTable();
  // 2. to 4.
  SplitText split;
  {
    // The whole text, attributes line included, is tokenized once only to split it. These tokens
    // are released at the end of the block, and the kept code is tokenized again below.
    auto first = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(database, nullptr, false, table, text));
    if (!first) return Raise(link, kErrorCodeNotTokenized, pathText);
    split = SplitAttributes(*first, table);
  }
  // 5.
  const bool projectMethod = path.GetKind() == VMethodPath::kProjectMethod && !path.GetName().IsEmpty();
  procrec record;
  // The record starts zeroed, so a new project method made without an attributes line gets only
  // its name and identifier.
  std::memset(&record, 0, sizeof record);
  bool withAttributes = false;
  bool withFolder = false;
  VString folder;
  if (split.jsonFound) {
    VRefPtr<VJSONObject> attributes = ParseAttributes(split.json);
    // Per the tests, attributes missing from the line go back to their defaults. For example,
    // after '{shared:}' fails to parse, shared becomes 0.
    AddDefaultAttributes(attributes.Get());
    const VJSONValue lang = attributes->GetProperty(kLang);
    if (lang.IsString()) {
      VString code;
      lang.GetString(code);
      kelp::DialectCode dialect = kelp::DC_NONE;
      // An unknown code becomes DC_NONE, which never equals the current dialect, so it is refused
      // as another language before anything is stored.
      if (!kelp::GetDialectCodeWithRFC3066BisLanguageCode(code, dialect, true, true)) dialect = kelp::DC_NONE;
      if (dialect != CurrentDialect()) return Raise(link, kErrorCodeOtherLanguage, pathText);
    }
    if (projectMethod) {
      UpdateLegacyInfosWithAttributes(attributes.Get(), database, record, true);
      withAttributes = true;
      const VJSONValue folderValue = attributes->GetProperty(kFolderKey);
      if (folderValue.IsString()) {
        withFolder = true;
        folderValue.GetString(folder);
      }
    }
  }
  // 6.
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(database, nullptr, false, table, split.code));
  if (!tokens) return 0;
  int32_t number = GetMethodNumber(descriptor);
  if (number != 0) {
    // 7. The compiler definitions marker has no use here: no compiler is built.
    if (tokens->WriteResource(database, number) != 0) return Raise(link, kErrorCodeNotTokenized, pathText);
    if (withAttributes) {
      if (!database->GetMethodList()->SetMethodLegacyInfo(number, record, locks.GetProjectMethodListLock()))
        return Raise(link, kErrorAttributesNotStored, pathText);
      // The folder is moved only after the record is stored, and a failed move raises nothing.
      if (withFolder) MoveToFolder(database, number, folder, locks);
    }
  } else {
    // 8.
    switch (path.GetKind()) {
      case VMethodPath::kProjectMethod:
        // A new project method is made only for a valid name that no method holds yet. Otherwise
        // number stays 0 and the code is not created.
        if (projectMethod && IsValidMethodName(database, path.GetName()) &&
            database->GetMethodIDFromName(path.GetName()) <= 0)
          number = CreateProjectMethod(database, path.GetName(), record, tokens.Get(), locks);
        break;
      case VMethodPath::kTrigger:
        if (!path.GetTableName().IsEmpty())
          number = database->CreateTriggerMethod(table, tokens.Get(), locks.GetDatabaseParamLock());
        break;
      case VMethodPath::kDatabaseMethod:
        if (auto* method = dynamic_cast<VDatabaseMethodDesc*>(descriptor))
          number = database->CreateDatabaseMethod(method->GetNumber(), tokens.Get(), locks.GetDatabaseMethodListLock());
        break;
      default:
        // Form and object methods: forms cannot be read or written yet.
        break;
    }
    if (number == 0) return Raise(link, kErrorCodeNotCreated, pathText);
  }
  // 9.
  if (withAttributes && record.publishedSoap != 0) VProcInfoManager::AnalyzeOneMethodById(number, true);
  return 0;
}
