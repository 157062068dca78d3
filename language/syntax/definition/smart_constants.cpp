// Smart constants: reading "smart constants.xml" and answering the choices of a parameter.
#include "language/syntax/definition/smart_constants.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "structure/q7_database.h"
#include "language/syntax/tokens/language_constants.h"
#include "platform/basalt/vfile.h"
#include "platform/marlo/vxml_tree.h"
#include "structure/strata_table_proxy.h"

using kelp::VString;

namespace {

// An attribute read as a decimal integer: 0 when absent, not a number or beyond 32 bits.
int32_t IntegerAttribute(const kelp::VXMLElement& element, std::string_view name) {
  // Trimming first lets padded values such as " -42 " read as -42; a value that is only blanks
  // gives 0.
  const VString* value = element.GetAttribute(name);
  if (!value) return 0;
  std::string text = value->ToUTF8();
  size_t start = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  if (start == std::string::npos) return 0;
  text = text.substr(start, end - start + 1);
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // A sign with no digits, or more than 10 digits, gives 0 before the loop, so the accumulated
  // value can never overflow int64_t.
  if (i == text.size() || text.size() - i > 10) return 0;
  int64_t number = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    number = number * 10 + (text[i] - '0');
  }
  if (text[0] == '-') number = -number;
  // Ten digits can still pass the length check: "3000000000" reaches here and gives 0.
  if (number < INT32_MIN || number > INT32_MAX) return 0;
  return int32_t(number);
}

bool NameIs(const VString& name, const char* expected) { return name.EqualTo(VString(expected)); }

}  // namespace

// ------------------------------------------------------------------------------------------------
// VMapConstantContent

void VMapConstantContent::GetConstants(VQ7Database* database, VString& output) {
  std::vector<VString> names;
  if (fTableList) {
    if (!database) database = VQ7Database::GetApplicationDatabase();
    if (database) {
      // Table numbers start at 1; the table > 0 test ends the loop should ++table wrap past
      // INT16_MAX.
      for (int16_t table = 1, last = database->GetLastTableNo(); table > 0 && table <= last; ++table) {
        VStrataTableProxy* proxy = database->GetCritHandle(table);
        // Numbers with no table, and tables in the trash, are skipped, so the list can have gaps.
        if (!proxy || proxy->IsTrashed()) continue;
        VString name;
        proxy->GetName(name);
        names.push_back(VString("[") + name + VString("]"));
      }
    }
  } else {
    VQ7ConstantsManager* constants = VQ7ConstantsManager::Get();
    // Groups are looked up by a 16-bit resource ID, so a theme outside that range, or 0, takes
    // nothing. The group's constants are appended to fEntries, so later calls skip this; an empty
    // group leaves fEntries empty and is looked up again on each call.
    if (fEntries.empty() && fTheme != 0 && fTheme >= INT16_MIN && fTheme <= INT16_MAX) {
      if (const VQ7ConstantGroup* group = constants->GetFirstGroupContentsByResourceID(int16_t(fTheme)))
        for (const VQ7Constant* constant : *group) AddEntry(constant->GetGroup(), constant->GetIndex());
    }
    for (const auto& [theme, constant] : fEntries) {
      // Groups and constant numbers are 16-bit: a larger number names nothing.
      if (theme < INT16_MIN || theme > INT16_MAX || constant < INT16_MIN || constant > INT16_MAX) continue;
      VString name;
      // Pairs whose name is unknown or empty are dropped without a trace.
      if (constants->GetName(int16_t(theme), int16_t(constant), name) && !name.IsEmpty()) names.push_back(name);
    }
  }
  // std::sort is not stable, so names that CompareTo calls equal fall back to operator< and end up
  // in the same order whatever the input order.
  std::sort(names.begin(), names.end(), [](const VString& a, const VString& b) {
    int order = a.CompareTo(b);
    return order != 0 ? order < 0 : a < b;
  });
  // Cleared even when no name was found, so a found description always replaces the caller's text,
  // possibly with an empty string.
  output.Clear();
  for (const VString& name : names) output.AppendString(name).AppendUniChar(u'|');
}

// ------------------------------------------------------------------------------------------------
// VSmartConstants

VSmartConstants* VSmartConstants::CreateFromFile(const kelp::VFile* file) {
  if (!file) return nullptr;
  std::string bytes;
  // A missing or unreadable file gives null here, as the tests check.
  if (file->GetContent(bytes) != kelp::VE_OK) return nullptr;
  return CreateFromText(bytes.data(), bytes.size());
}

VSmartConstants* VSmartConstants::CreateFromText(const char* bytes, size_t length) {
  // The platform's locked-down reader, as the preference documents use it: no DTD, no external entity.
  kelp::VXMLElement document;
  // Null text, or text that does not parse, gives null; no half-filled object is returned.
  if (!bytes || kelp::ReadXMLTree(std::string_view(bytes, length), VString("preferences"), document) != kelp::VE_OK)
    return nullptr;
  auto* constants = new VSmartConstants();
  // The walk starts outside any command and any parameter, so top-level params are not stored and
  // top-level items are ignored.
  constants->ParseXMLConstants(document, 0, nullptr);
  return constants;
}

void VSmartConstants::ParseXMLConstants(const kelp::VXMLElement& element, int32_t command,
                                        VMapConstantContent* content) {
  const bool withAttributes = element.HasAttributes();
  // Elements without attributes are only walked through, so a bare "command" keeps the enclosing
  // command number; the tests show names match whatever their case.
  if (withAttributes && NameIs(element.fName, "command")) {
    // A missing or non-numeric topic reads as 0, and the params under it are then dropped before
    // storing.
    command = IntegerAttribute(element, "topic");
  } else if (withAttributes && NameIs(element.fName, "param")) {
    // Items nested in this param fill working through the recursive call below; it is moved into
    // the map afterwards.
    VMapConstantContent working;
    const VString* type = element.GetAttribute("type");
    if (type && NameIs(*type, "table"))
      working.SetTableList(true);
    else
      working.SetTheme(IntegerAttribute(element, "theme"));
    VSmartConstantKey key;
    // Same masking as the lookup: topic 65539 and topic 3 give the same key.
    key.fCommand = command & 0xFFFF;
    key.fPosition = IntegerAttribute(element, "position");
    // With only one of the two attributes, the key keeps 0 and 0, the key the lookup falls back
    // to.
    if (element.GetAttribute("previoustheme") && element.GetAttribute("previousconstant")) {
      key.fPreviousTheme = IntegerAttribute(element, "previoustheme");
      key.fPreviousConstant = IntegerAttribute(element, "previousconstant");
    }
    for (const kelp::VXMLElement& child : element.fChildren) ParseXMLConstants(child, command, &working);
    // Outside any command a description names nothing; the first description of a key wins.
    if (command != 0) fContents.try_emplace(key, std::move(working));
    // The children were already walked above; returning here keeps them from being walked a second
    // time.
    return;
  } else if (withAttributes && content && NameIs(element.fName, "item")) {
    // An item outside a param has no content and is ignored; missing attributes add the pair (0,
    // 0).
    content->AddEntry(IntegerAttribute(element, "theme"), IntegerAttribute(element, "constant"));
  }
  for (const kelp::VXMLElement& child : element.fChildren) ParseXMLConstants(child, command, content);
}

void VSmartConstants::GetConstants(VQ7Database* database, int32_t command, int32_t position, int32_t previousTheme,
                                   int32_t previousConstant, VString& output) const {
  // Example: command 9 - 65536 masks to 9, but position 65535 is not -1, so a param stored at
  // position -1 is not found.
  VSmartConstantKey key{command & 0xFFFF, position, previousTheme, previousConstant};
  auto found = fContents.find(key);
  if (found == fContents.end()) {
    // If the caller already passed 0 and 0, this second search repeats the first and fails the
    // same way.
    key.fPreviousTheme = key.fPreviousConstant = 0;
    found = fContents.find(key);
  }
  // The content is not const, yet it can be used inside this const method because fContents is
  // mutable; with no match, output keeps its old text.
  if (found != fContents.end()) found->second.GetConstants(database, output);
}
