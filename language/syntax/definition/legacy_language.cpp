// VLegacyLanguage and VQ7LanguageCommand: loading the language definition, its lookups and the jump
// tables.
#include "language/syntax/definition/legacy_language.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "structure/q7_database.h"
#include "core/text/resources_folder.h"
#include "language/syntax/definition/command_table.h"
#include "language/syntax/definition/member_function.h"
#include "language/syntax/definition/private_commands.h"
#include "language/syntax/definition/prototype_compilers.h"
#include "language/syntax/definition/smart_constants.h"
#include "language/syntax/definition/super_global_symbol.h"
#include "platform/basalt/vcollator.h"
#include "structure/strata_table_proxy.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "structure/plugin_host.h"

using kelp::UniChar;
using kelp::VIndex;
using kelp::VRefPtr;
using kelp::VString;

// The placeholder first: the definition below releases its references to it when it is destroyed.
VQ7LanguageCommand VQ7LanguageCommand::sUndefined;
VLegacyLanguage VLegacyLanguage::sInstance;
// The handlers that KitchenSink and KitchenSink_unsafe call; both are empty until
// SetCommandErrors, so an unbound number does nothing before then.
VLegacyLanguage::CommandErrors VLegacyLanguage::sCommandErrors;

// Each token string gets a VString member and a global 4-byte array of the same name, which
// LoadOperators fills with its byte form.
#define Q7_DEFINE_TOKEN_STRING(name, text) \
  const VString VLegacyLanguage::name(text); \
  unsigned char name[4];
Q7_LANGUAGE_TOKEN_STRINGS(Q7_DEFINE_TOKEN_STRING)
#undef Q7_DEFINE_TOKEN_STRING

namespace {

// One lock for the name-index cache of every definition: lookups are const yet may rebuild the
// cache, while Init and DeclarePrivateCommand drop it.
std::mutex sNameIndexesLock;  // guards every language's fNameIndexes

// String groups of the language.
constexpr kelp::sLONG kGroupThemes = 4;
constexpr kelp::sLONG kGroupCommandNames = 8;
constexpr kelp::sLONG kGroupKeywords = 34;

// Line n of this file, in the resources folder, is the prototype of command n.
constexpr char kPrototypesFile[] = "gram.q7syntax";
// Appended to the theme names as the name of the extra theme holding public commands whose theme
// is out of range.
constexpr char kNoThemeLabel[] = "!! COMMANDS WITH NO THEME !!";

// The command that ends an embedded SQL block: the only one offered inside such a block.
constexpr int32_t kEndSQLCommand = 949;

constexpr kelp::DialectCode kFrench = 1036;

// The token kind of each keyword slot; 0 for the two slots that no token kind stands for.
constexpr uint8_t kKeywordKinds[kKeywordCount] = {16, 17, 18, 14, 15, 19, 20, 21, 29, 30, 31, 32, 0, 0, 49, 50};
// Used only by LoadEnglishKeywords, when CreateEnglishUS falls back to the given manager.
const char* const kEnglishKeywords[kKeywordCount] = {
    "If",  "Else",    "End if", "While",   "End while", "Case of",  ":",   "End case",
    "For", "End for", "Repeat", "Until",   "For each",  "End for each", "Use", "End Use"};

// Adopt takes over the reference the host returns; null when there is no host or it gives no
// manager, which makes Init fail.
VRefPtr<VQ7LocalizationManager> RetainApplicationManager() {
  IQ7LocalizationHost* host = GetQ7LocalizationHost();
  return VRefPtr<VQ7LocalizationManager>::Adopt(host ? host->RetainApplicationLocalizationManager() : nullptr);
}

// A name holding the current collator's wild character is matched as a pattern by
// FindCommandByName.
bool HoldsWildChar(const VString& text) { return text.FindUniChar(kelp::VCollator::kWildChar) >= 0; }

}  // namespace


bool VLanguageNameLess::operator()(const VString& a, const VString& b) const {
  return a.CompareTo(b, kelp::CompareOptions::Diacritical) < 0;
}

// ------------------------------------------------------------------------------------------------
// VQ7LanguageCommand

VQ7LanguageCommand::VQ7LanguageCommand(int32_t number, VString name, uint64_t themaID, uint32_t flags,
                                       Q7CommandRoutine routine, kelp::VMemoryBuffer syntax,
                                       kelp::VMemoryBuffer grammar)
    : fNumber(number),
      fThemaID(themaID),
      fFlags(flags),
      fName(std::move(name)),
      fSyntax(std::move(syntax)),
      fGrammar(std::move(grammar)),
      fRoutine(routine) {}

const uint8_t* VQ7LanguageCommand::GetCommandPrototype() const {
  static const uint8_t kNoEntries[kSyntaxHeaderSize] = {};
  // A buffer shorter than a header, the placeholder's empty one included, is answered with a
  // static zeroed header, so the pointer is never null.
  return fSyntax.GetDataSize() >= kSyntaxHeaderSize ? fSyntax.GetDataPtr() : kNoEntries;
}

VQ7LanguageCommand* VQ7LanguageCommand::Create(int32_t number, const VString& prototype, uint32_t flags,
                                               Q7CommandRoutine routine, const std::vector<VString>* localizedNames) {
  kelp::VMemoryBuffer syntax, grammar;
  VString name;
  uint64_t theme = 0;
  VMakeSYNT().CompilePrototype(prototype, syntax, name, theme);
  VMakeGRAM().CompilePrototype(prototype, grammar);
  // The localized entry n - 1 replaces the name only when the prototype gave one and the entry
  // exists and is not empty: with 3 entries, command 5 keeps its prototype name.
  if (localizedNames && !name.IsEmpty() && number >= 1 && localizedNames->size() >= size_t(number) &&
      !(*localizedNames)[size_t(number - 1)].IsEmpty()) {
    name = (*localizedNames)[size_t(number - 1)];
  }
  // The new command starts with one reference, which callers take over with CommandRef::Adopt.
  return new VQ7LanguageCommand(number, std::move(name), theme, flags, routine, std::move(syntax), std::move(grammar));
}

// ------------------------------------------------------------------------------------------------
// Building

VLegacyLanguage::VLegacyLanguage() = default;

// fSmartConstants is owned here; LoadSmartConstants deletes and replaces it.
VLegacyLanguage::~VLegacyLanguage() { delete fSmartConstants; }

// Steps are ordered: commands must exist before routines are declared on them, and the
// declarations set the routines and the private and preemptive flags that BuildThemas and
// BuildJumpTables read. A failing step returns false with the earlier steps' state left in place.
bool VLegacyLanguage::Init(VQ7LocalizationManager* manager, bool englishMode) {
  if (!manager) return false;
  fDialect = manager->GetDialect();
  fEnglishMode = englishMode;
  fNameMap.clear();
  {
    std::lock_guard lock(sNameIndexesLock);
    // The cached indexes hold the old names; dropping them under the lock makes the next lookup
    // rebuild them.
    fNameIndexes.reset();
  }
  fThemes.clear();

  VRefPtr<VQ7LocalizationManager> application = RetainApplicationManager();
  // Theme names come from the application's manager, not the one given, so they do not follow
  // englishMode.
  if (!application || !application->GetOrderedStringsOfGroup(kGroupThemes, fThemeNames)) return false;

  if (!LoadCommandPrototypesFromFile(manager, !englishMode)) return false;
  // The command table binds numbers up to its highest one; a shorter file would leave them without
  // a command to bind.
  if (GetCommandCount() < GetHighestCoreCommandNumber()) return false;

  DeclareCoreRuntimeCommands(this);
  DeclareCoreRuntimePrivateCommands(this);
  DeclareCoreRuntimeArrayMemberFunctions(this);

  if (!BuildThemas()) return false;
  BuildJumpTables();
  LoadOperators();
  LoadSmartConstants();
  // Keywords come last, yet their failure fails Init even though everything else is built.
  return LoadKeywords(manager);
}

// The caller owns the result. With an English US manager whose Init succeeds, that definition is
// returned; otherwise the given manager is used in English mode and its keywords are replaced by
// the built-in English list.
VLegacyLanguage* VLegacyLanguage::CreateEnglishUS(VQ7LocalizationManager* manager) {
  if (!manager) return nullptr;
  auto english =
      VRefPtr<VQ7LocalizationManager>::Adopt(manager->RetainLocalizationManagerForDialect(kelp::DC_ENGLISH_US));
  if (english) {
    auto language = std::make_unique<VLegacyLanguage>();
    if (language->Init(english.Get(), true)) return language.release();
  }
  auto language = std::make_unique<VLegacyLanguage>();
  if (!language->Init(manager, true)) return nullptr;
  language->LoadEnglishKeywords();
  return language.release();
}

bool VLegacyLanguage::LoadCommandPrototypesFromFile(VQ7LocalizationManager* manager, bool localize) {
  kelp::VFilePath path = GetResourcesFolder();
  // No resources folder, or no prototypes file in it, fails the load.
  if (path.IsEmpty() || !path.ToSubFile(VString(kPrototypesFile))) return false;
  std::string bytes;
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
  if (file->GetContent(bytes) != kelp::VE_OK) return false;
  VString text;
  if (!text.FromUTF8(bytes)) return false;

  // Every line end becomes CR; the lines are the texts between CRs, blank ones kept.
  std::vector<VString> lines;
  std::u16string_view chars = text.View();
  size_t begin = 0;
  // The loop runs to i == size so the text after the last line end also becomes a line: 'A CR LF
  // B' gives 'A' and 'B'; 'A LF' gives 'A' and an empty line.
  for (size_t i = 0; i <= chars.size(); ++i) {
    if (i < chars.size() && chars[i] != u'\r' && chars[i] != u'\n') continue;
    size_t b = begin, e = i;
    while (b < e && chars[b] == u' ') ++b;
    while (e > b && chars[e - 1] == u' ') --e;
    // An empty file gives no lines, and the load then fails.
    if (!chars.empty()) lines.emplace_back(chars.substr(b, e - b));
    if (i + 1 < chars.size() && chars[i] == u'\r' && chars[i + 1] == u'\n') ++i;
    begin = i + 1;
  }
  if (lines.empty()) return false;

  std::vector<VString> names;
  if (localize) {
    bool any = false;
    names.resize(lines.size());
    for (size_t n = 1; n <= lines.size(); ++n) {
      VString name;
      // Unit n of group 8 is the name of command n; numbers without a unit keep an empty entry,
      // which Create ignores.
      if (manager->LocalizeStrSharpCode(kGroupCommandNames, kelp::sLONG(n), name)) {
        names[n - 1] = std::move(name);
        any = true;
      }
    }
    // With no unit found at all, the emptied list makes every command keep its prototype name.
    if (!any) names.clear();
  }

  std::vector<CommandRef> commands;
  commands.reserve(lines.size());
  // Blank lines become commands too, so entry k - 1 always holds command k; each starts with flags
  // 0 and no routine until the declarations bind it.
  for (size_t k = 1; k <= lines.size(); ++k) {
    commands.push_back(CommandRef::Adopt(
        VQ7LanguageCommand::Create(int32_t(k), lines[k - 1], 0, nullptr, localize ? &names : nullptr)));
  }
  // The whole list is replaced, including slots an earlier DeclarePrivateCommand added.
  fCommands = std::move(commands);
  return true;
}

void VLegacyLanguage::DeclareCommand(int32_t number, Q7CommandRoutine routine, uint32_t flags) {
  VQ7LanguageCommand* command = GetCommand(number);
  // The placeholder is shared by every hole: binding it would bind them all.
  if (!command || command == &VQ7LanguageCommand::sUndefined) return;
  command->fRoutine = routine;
  // Flags are only added, never cleared; a second call replaces the routine.
  command->fFlags |= flags;
}

void VLegacyLanguage::DeclarePrivateCommand(int32_t number, const VString& prototype, Q7CommandRoutine routine,
                                            uint32_t flags) {
  if (number < 1) return;
  // Numbers past the end grow the list with placeholder references: with 1500 commands, declaring
  // 1564 leaves 1501 to 1563 as placeholders before slot 1564 is filled below.
  if (size_t(number) > fCommands.size()) fCommands.resize(size_t(number), CommandRef(&VQ7LanguageCommand::sUndefined));
  CommandRef command =
      CommandRef::Adopt(VQ7LanguageCommand::Create(number, prototype, flags | kCommandFlagPrivate, routine, nullptr));
  // A private command replaces whatever the file gave its number; its name is findable at once,
  // and the cached indexes are dropped because names changed.
  if (!command->GetName().IsEmpty()) fNameMap[command->GetName()] = number;
  fCommands[size_t(number - 1)] = std::move(command);
  std::lock_guard lock(sNameIndexesLock);
  fNameIndexes.reset();
}

void VLegacyLanguage::RegisterArrayMemberFunction(Q7CollectionRoutine routine, const VString& name,
                                                  const VString& prototype) {
  // A null routine registers nothing; a second function of the same name replaces the first.
  if (!routine) return;
  fMemberFunctions[name] = VRefPtr<const VQ7MemberFunction>::Adopt(new VQ7MemberFunction(routine, name, prototype));
}

bool VLegacyLanguage::BuildThemas() {
  fThemes.clear();
  fThemes.reserve(fThemeNames.size() + 1);
  // Entry i - 1 starts as theme i with no commands; each pair holds a theme ID and its command
  // numbers.
  for (size_t i = 1; i <= fThemeNames.size(); ++i) fThemes.emplace_back(int32_t(i), std::vector<int32_t>());
  std::vector<int32_t> withoutTheme;
  for (const CommandRef& command : fCommands) {
    const VString& name = command->GetName();
    if (name.IsEmpty() || command->GetNumber() == 0) continue;
    fNameMap[name] = command->GetNumber();
    // Private and '_' commands stay findable by name but are never put in a theme.
    if (command->IsPrivate() || name.GetUniChar(0) == u'_') continue;
    uint64_t theme = command->GetThemaID();
    if (theme >= 1 && theme <= fThemes.size()) {
      fThemes[size_t(theme - 1)].second.push_back(command->GetNumber());
    } else {
      withoutTheme.push_back(command->GetNumber());
    }
  }
  fThemeNames.emplace_back(kNoThemeLabel);
  // The no-theme entry gets the label's ID: with 20 theme names the label is name 21, so
  // GetThemaNameByID(21) yields it. Its place at the front is undone by the sort.
  fThemes.emplace(fThemes.begin(), int32_t(fThemeNames.size()), std::move(withoutTheme));
  SortThemas();
  return true;
}

void VLegacyLanguage::SortThemas() {
  // Empty themes are dropped, the no-theme entry too when every command has a theme, so positions
  // count only non-empty themes.
  std::erase_if(fThemes, [](const auto& theme) { return theme.second.empty(); });
  for (auto& theme : fThemes) {
    std::stable_sort(theme.second.begin(), theme.second.end(), [this](int32_t a, int32_t b) {
      return GetCommand(a)->GetName().CompareTo(GetCommand(b)->GetName(), kelp::CompareOptions::Strict) < 0;
    });
  }
  // Theme names are distinct (the catalogue refuses two of the same name), so the order is total.
  VLanguageNameLess less;
  std::stable_sort(fThemes.begin(), fThemes.end(), [this, &less](const auto& a, const auto& b) {
    return less(fThemeNames[size_t(a.first - 1)], fThemeNames[size_t(b.first - 1)]);
  });
}

void VLegacyLanguage::BuildJumpTables() {
  // Slot i serves command i + 1; every slot starts at KitchenSink, which reports an unknown
  // command.
  fJumpTable.assign(fCommands.size(), &KitchenSink);
  fPreemptiveJumpTable.assign(fCommands.size(), &KitchenSink);
  for (size_t i = 0; i < fCommands.size(); ++i) {
    Q7CommandRoutine routine = fCommands[i]->GetRoutine();
    if (!routine) continue;
    fJumpTable[i] = routine;
    // In the preemptive table a bound routine without kCommandFlagPreemptive gives way to
    // KitchenSink_unsafe; the other table calls it.
    fPreemptiveJumpTable[i] = (fCommands[i]->GetFlags() & kCommandFlagPreemptive) ? routine : &KitchenSink_unsafe;
  }
}

void VLegacyLanguage::LoadOperators() {
  // The byte forms are the same for every definition; they are written once, before any process
  // reads them, even when a second definition is made later.
  static std::once_flag once;
  std::call_once(once, [] {
#define Q7_LOAD_TOKEN_GLOBAL(name, text) VStringToMacPString(VLegacyLanguage::name, ::name, 4);
    Q7_LANGUAGE_TOKEN_STRINGS(Q7_LOAD_TOKEN_GLOBAL)
#undef Q7_LOAD_TOKEN_GLOBAL
    InitSuperGlobalSymbol(::stglobglob);
  });
}

void VLegacyLanguage::LoadSmartConstants() {
  // The old set is deleted first, so a missing or unreadable file leaves none rather than a stale
  // one.
  delete fSmartConstants;
  fSmartConstants = nullptr;
  kelp::VFilePath path = FindResourceFile(VString("smart constants.xml"));
  if (!path.IsValid()) return;
  // A file that cannot be read or is not XML only means no smart constants: Init goes on, and its
  // callers see no error of this step.
  kelp::StErrorContextInstaller quiet(false);
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
  fSmartConstants = VSmartConstants::CreateFromFile(file.Get());
}

void VLegacyLanguage::GetConstants(VQ7Database* database, int32_t command, int32_t position, int32_t previousTheme,
                                   int32_t previousConstant, VString& output) const {
  const VSmartConstants* constants = nullptr;
  // Numbers below kFirstPluginCommandNumber use the definition's own constants; larger ones belong
  // to the plugin whose ID is the number shifted right 16 bits, so (5 << 16) + 1 gives plugin 5.
  if (command < kFirstPluginCommandNumber) {
    constants = fSmartConstants;
  } else {
    if (!database) database = VQ7Database::GetApplicationDatabase();
    const int32_t plugin = command >> 16;
    for (int32_t n = 1, count = database ? CountPlugins(database) : 0; n <= count; ++n) {
      VQ7Plugin* candidate = GetNthPlugin(database, n);
      if (candidate && candidate->GetID() == plugin) {
        constants = candidate->GetSmartConstants();
        break;
      }
    }
  }
  // With no matching plugin, or no constants, output is left as it was.
  if (constants) constants->GetConstants(database, command, position, previousTheme, previousConstant, output);
}

bool VLegacyLanguage::LoadKeywords(VQ7LocalizationManager* manager) {
  fKeywords.resize(kKeywordCount);
  for (size_t slot = 0; slot < kKeywordCount; ++slot) {
    // Every slot must localize, or loading fails with only the slots so far filled.
    if (!manager->LocalizeStrSharpCode(kGroupKeywords, kelp::sLONG(slot + 1), fKeywords[slot])) return false;
  }
  fKeywordMap.clear();
  for (size_t slot = 0; slot < kKeywordCount; ++slot) {
    // Slots of kind 0 stay in fKeywords but are not looked up by text; a later slot with the same
    // text would take the map entry.
    if (kKeywordKinds[slot] != 0) fKeywordMap[fKeywords[slot]] = kKeywordKinds[slot];
  }
  return true;
}

void VLegacyLanguage::LoadEnglishKeywords() {
  fKeywords.clear();
  fKeywordMap.clear();
  for (size_t slot = 0; slot < kKeywordCount; ++slot) {
    fKeywords.emplace_back(kEnglishKeywords[slot]);
    if (kKeywordKinds[slot] != 0) fKeywordMap[fKeywords[slot]] = kKeywordKinds[slot];
  }
}

// ------------------------------------------------------------------------------------------------
// Lookups

VQ7LanguageCommand* VLegacyLanguage::GetCommand(int32_t number) const {
  // Numbers are 1-based; a placeholder slot returns sUndefined, not null, so a non-null result can
  // still be the placeholder.
  if (number < 1 || size_t(number) > fCommands.size()) return nullptr;
  return fCommands[size_t(number - 1)].Get();
}

void VLegacyLanguage::GetCommandName(int32_t number, VString& outName) const {
  const VQ7LanguageCommand* command = GetCommand(number);
  outName = command ? command->GetName() : VString();
}

void VLegacyLanguage::GetCommandName(int32_t number, unsigned char* outName, size_t size) const {
  if (!outName || size == 0) return;
  VString name;
  GetCommandName(number, name);
  // The buffer size handed on is capped at 256, whatever size is given.
  VStringToMacPString(name, outName, kelp::sLONG(std::min<size_t>(size, 256)));
}

uint64_t VLegacyLanguage::GetCommandThemaID(int32_t number) const {
  const VQ7LanguageCommand* command = GetCommand(number);
  return command ? command->GetThemaID() : 0;
}

const uint8_t* VLegacyLanguage::GetCommandPrototype(int32_t number) const {
  const VQ7LanguageCommand* command = GetCommand(number);
  return command ? command->GetCommandPrototype() : nullptr;
}

void VLegacyLanguage::GetCommandPrototypeHelp(int32_t number, VString& outHelp) const {
  // The help comes from the string keyed 'cmd' plus the number, such as 'cmd311'; outside English
  // mode it is returned as is.
  VString key("cmd");
  key.AppendLong(number);
  outHelp = gs(key);
  if (!fEnglishMode) return;
  VIndex paren = outHelp.FindUniChar(u'(');
  if (paren < 0) return;
  VIndex brace = outHelp.FindUniChar(u'{');
  // In English mode the text before the first '(', or before '{' when that comes earlier, is
  // replaced with the command's name; help without '(' is left alone.
  VIndex end = brace >= 0 && brace < paren ? brace : paren;
  VString name;
  GetCommandName(number, name);
  outHelp.Replace(name, 0, end);
}

// The names of the commands (entry n - 1: command n) and of the name map (in its order, with their
// numbers), prepared for one collator; pattern lookups compare without diacritics, as VNamePattern.
struct VLegacyLanguage::NameIndexes {
  NameIndexes(const kelp::VCollator& collator, const std::vector<VString>& commandNames,
              const std::vector<VString>& mapNames, std::vector<int32_t> mapNumbers)
      : fCommands(collator, commandNames, false), fMap(collator, mapNames, false), fMapNumbers(std::move(mapNumbers)) {}
  kelp::VCollator::NameIndex fCommands;
  kelp::VCollator::NameIndex fMap;
  std::vector<int32_t> fMapNumbers;
};

std::shared_ptr<const VLegacyLanguage::NameIndexes> VLegacyLanguage::RetainNameIndexes(
    const kelp::VCollator& collator) const {
  std::lock_guard lock(sNameIndexesLock);
  // The cache is rebuilt when missing or built for another collator, compared by address; the
  // shared pointer lets a caller keep its snapshot while another thread drops it.
  if (!fNameIndexes || &fNameIndexes->fCommands.GetCollator() != &collator) {
    std::vector<VString> commandNames, mapNames;
    std::vector<int32_t> mapNumbers;
    // Entry i is the name of command i + 1; the map's names and numbers are kept in parallel, in
    // the map's order.
    for (const CommandRef& command : fCommands) commandNames.push_back(command->GetName());
    for (const auto& [name, number] : fNameMap) {
      mapNames.push_back(name);
      mapNumbers.push_back(number);
    }
    fNameIndexes = std::make_shared<const NameIndexes>(collator, commandNames, mapNames, std::move(mapNumbers));
  }
  return fNameIndexes;
}

int32_t VLegacyLanguage::FindCommandByName(const VString& name) const {
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  // A name with the wild character is matched as a pattern over fNameMap, private names included,
  // and the first match in candidate order wins; otherwise it must equal a map key. 0 means not
  // found.
  if (collator && HoldsWildChar(name)) {
    std::shared_ptr<const NameIndexes> indexes = RetainNameIndexes(*collator);
    kelp::VCollator::LikePattern pattern(*collator, name, false);
    std::vector<size_t> candidates;
    pattern.Candidates(indexes->fMap, candidates);
    for (size_t i : candidates) {
      if (pattern.MatchesAt(indexes->fMap, i)) return indexes->fMapNumbers[i];
    }
    return 0;
  }
  auto it = fNameMap.find(name);
  return it != fNameMap.end() ? it->second : 0;
}

void VLegacyLanguage::FindAllCommand(const UniChar* pattern, VIndex length, bool sqlBlock,
                                     std::vector<VString>& outNames, bool allResults) const {
  const VString text(pattern, std::max<VIndex>(length, 0));
  auto offered = [&](const CommandRef& command) {
    // Inside an embedded SQL block only the closing command is offered; private, nameless and '_'
    // commands never are.
    if (sqlBlock && command->GetNumber() != kEndSQLCommand) return false;
    const VString& name = command->GetName();
    return !command->IsPrivate() && !name.IsEmpty() && name.GetUniChar(0) != u'_';
  };
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  if (!collator) {
    VNamePattern like(text);
    for (const CommandRef& command : fCommands) {
      if (!offered(command) || !like.Matches(command->GetName())) continue;
      outNames.push_back(command->GetName());
      // Unless allResults, the search stops once three names are found; outNames is appended to,
      // never cleared.
      if (!allResults && outNames.size() > 2) return;
    }
    return;
  }
  std::shared_ptr<const NameIndexes> indexes = RetainNameIndexes(*collator);
  kelp::VCollator::LikePattern like(*collator, text, false);
  std::vector<size_t> candidates;
  like.Candidates(indexes->fCommands, candidates);
  for (size_t i : candidates) {
    const CommandRef& command = fCommands[i];
    if (!offered(command) || !like.MatchesAt(indexes->fCommands, i)) continue;
    outNames.push_back(command->GetName());
    if (!allResults && outNames.size() > 2) return;
  }
}

void VLegacyLanguage::GetNthThemaCommands(int32_t position, std::vector<int32_t>& outCommands) const {
  outCommands.clear();
  // position counts the sorted, non-empty themes, not theme IDs; out of range gives an empty list.
  if (position >= 1 && position <= GetThemaCount()) outCommands = fThemes[size_t(position - 1)].second;
}

void VLegacyLanguage::GetNthThemaName(int32_t position, VString& outName) const {
  outName.Clear();
  // The entry's ID leads to the name, so the no-theme entry yields the label.
  if (position >= 1 && position <= GetThemaCount()) GetThemaNameByID(fThemes[size_t(position - 1)].first, outName);
}

void VLegacyLanguage::GetThemaNameByID(int64_t id, VString& outName) const {
  outName = id >= 1 && size_t(id) <= fThemeNames.size() ? fThemeNames[size_t(id - 1)] : VString();
}

void VLegacyLanguage::GetKeyword(uint8_t tokenKind, VString& outText) const {
  outText.Clear();
  if (tokenKind == 0) return;
  // The first slot of that kind wins; kind 0 always gives empty text.
  for (size_t slot = 0; slot < kKeywordCount && slot < fKeywords.size(); ++slot) {
    if (kKeywordKinds[slot] == tokenKind) {
      outText = fKeywords[slot];
      return;
    }
  }
}

bool VLegacyLanguage::FindKeyword(const VString& text, uint8_t& outTokenKind) const {
  // Only slots of a non-zero kind are in the map, so the other slots' texts are never found.
  auto it = fKeywordMap.find(text);
  if (it == fKeywordMap.end()) return false;
  outTokenKind = it->second;
  return true;
}

void VLegacyLanguage::FindAllKeywords(const UniChar* pattern, VIndex length, std::vector<VString>& outKeywords,
                                      bool allResults) const {
  VNamePattern text(VString(pattern, std::max<VIndex>(length, 0)));
  for (size_t slot = 0; slot < fKeywords.size(); ++slot) {
    // Slots of kind 0 are never offered; as in FindAllCommand, the search stops at three names
    // unless allResults.
    if (kKeywordKinds[slot] == 0 || !text.Matches(fKeywords[slot])) continue;
    outKeywords.push_back(fKeywords[slot]);
    if (!allResults && outKeywords.size() > 2) return;
  }
}

const VQ7MemberFunction* VLegacyLanguage::GetArrayMemberFunction(const VString& name) const {
  auto it = fMemberFunctions.find(name);
  return it != fMemberFunctions.end() ? it->second.Get() : nullptr;
}

uint32_t VLegacyLanguage::GetLanguageDialect() const {
  // French only outside English mode with a French dialect; every other case reports English US.
  return !fEnglishMode && fDialect == kFrench ? kFrench : kelp::DC_ENGLISH_US;
}

const Q7CommandRoutine* VLegacyLanguage::GetJumpTable(bool preemptive, size_t& outCount) const {
  // The pointer is into the table's vector and stays valid until the tables are built again; index
  // i is command i + 1.
  const std::vector<Q7CommandRoutine>& table = preemptive ? fPreemptiveJumpTable : fJumpTable;
  outCount = table.size();
  return table.data();
}

// The handlers are static, so they serve every definition.
void VLegacyLanguage::SetCommandErrors(const CommandErrors& errors) { sCommandErrors = errors; }

void VLegacyLanguage::KitchenSink(runtimeq7Link* link) {
  // With no handler set, an unbound number does nothing.
  if (sCommandErrors.unknownCommand) sCommandErrors.unknownCommand(link);
}

void VLegacyLanguage::KitchenSink_unsafe(runtimeq7Link* link) {
  if (sCommandErrors.notPreemptiveSafe) sCommandErrors.notPreemptiveSafe(link);
}

bool IsDeclaration(int32_t command, bool& isArray) {
  static constexpr int32_t kSimple[] = {282, 283, 284, 285, 286, 301, 305, 306, 307, 352, 604, 1216};
  static constexpr int32_t kArrays[] = {218, 219, 220, 221, 222, 223, 224, 279, 280, 293, 1221, 1222, 1223};
  // isArray is reset first, so it is false whenever the result is false or the command is in the
  // first list; the assignment in the return makes the result true.
  isArray = false;
  for (int32_t number : kSimple)
    if (number == command) return true;
  for (int32_t number : kArrays)
    if (number == command) return isArray = true;
  return false;
}
