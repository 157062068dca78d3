// VLegacyLanguage: the definition of the language that everything parsing or running code reads:
// the commands by number, name and theme, the control keywords, the operator token strings, the
// collection member functions and the two jump tables through which commands are called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "language/syntax/definition/command_routine.h"
#include "language/syntax/definition/language_command.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VCollator;
}

class VQ7Database;
class VQ7LocalizationManager;
class VQ7MemberFunction;
class VSmartConstants;

// The operator and separator token strings, in the order of the three runs that LoadOperators walks
// (stpointeur stands alone between the first and the second run). Each is a static text member of
// VLegacyLanguage and a 4-byte length-prefixed global of the same name in the application's script.
#define Q7_LANGUAGE_TOKEN_STRINGS(X)                                                                  \
  X(stseparateur, ";") X(stfileleft, "[") X(stfileright, "]") X(stdate, "!") X(stguill, "\"")           \
  X(stsousfile, "'") X(stleftpar, "(") X(strightpar, ")") X(starrayleft, "{") X(starrayright, "}")      \
  X(stcomment, "//") X(stlocalvar, "$") X(sterror, "\xE2\x80\xA2") X(starray, "\xC2\xA7")             \
  X(stassigne, ":=") X(stplus, "+") X(stmoins, "-") X(stmultiplie, "*") X(stdivise, "/")               \
  X(stpower, "^") X(stinf, "<") X(stsup, ">") X(stegal, "=") X(stfourche, "\xC2\xB1") X(stdif, "#")   \
  X(stet, "&") X(stou, "|") X(stinfegal, "<=") X(stsupegal, ">=") X(sthomothoriz, "*+")                \
  X(sthomotverti, "*/") X(stpointeur, "->") X(ststringleft, "[[") X(ststringright, "]]")              \
  X(stdivent, "\\") X(stmodulo, "%") X(sttime, "?") X(sttokenext, "\xE2\x80\x98") X(stglobglob, "<>") \
  X(stxor, "^|") X(stnot, "~") X(stshiftright, ">>") X(stshiftleft, "<<") X(stbitset, "?+")            \
  X(stbitclear, "?-") X(stbittest, "??")

#define Q7_DECLARE_TOKEN_GLOBAL(name, text) extern unsigned char name[4];
Q7_LANGUAGE_TOKEN_STRINGS(Q7_DECLARE_TOKEN_GLOBAL)
#undef Q7_DECLARE_TOKEN_GLOBAL

// Command numbers from here on are plug-in commands: the plug-in's identifier in the high 16 bits,
// the command's index inside the plug-in in the low 16 bits.
inline constexpr int32_t kFirstPluginCommandNumber = 0x10000;

// The number of control keywords (string group 34, ids 1 to 16).
inline constexpr size_t kKeywordCount = 16;

// The order of the language's names: collated, letter case ignored, accents significant. The name
// map, the keyword map and the order of the themes use it.
struct VLanguageNameLess {
  bool operator()(const kelp::VString& a, const kelp::VString& b) const;
};

// Written only while it is built (Init, on the main thread at start-up) and read from every process
// afterwards, preemptive ones included, without a lock.
class VLegacyLanguage : public kelp::VObject {
 public:
  VLegacyLanguage();
  ~VLegacyLanguage() override;
  VLegacyLanguage(const VLegacyLanguage&) = delete;
  VLegacyLanguage& operator=(const VLegacyLanguage&) = delete;

  // The program's language definition, empty until start-up fills it with Init.
  static VLegacyLanguage sInstance;

  // ---------------------------------------------------------------------------------------------
  // Building

  // Fills the definition from the prototypes file of the resources folder and the string groups of
  // themes (4, from the application's own manager), command names (8, unless englishMode) and
  // keywords (34, from manager); binds the command routines, declares the private commands and the
  // collection member functions; builds the themes and the jump tables. False when a group is
  // missing, the prototypes file is missing, unreadable or shorter than the command table needs, or
  // manager is null; the definition may then be partly filled.
  bool Init(VQ7LocalizationManager* manager, bool englishMode);

  // A new English-mode definition (the caller owns it) read with the English localization of
  // manager, else with manager itself and the built-in English keywords; null when neither loads.
  static VLegacyLanguage* CreateEnglishUS(VQ7LocalizationManager* manager);

  // Binds routine (null: none) to command number and adds flags to its flags. Nothing for a number
  // outside the prototype lines or a slot holding the placeholder.
  void DeclareCommand(int32_t number, Q7CommandRoutine routine, uint32_t flags);
  // Creates command number from a built-in prototype, private (flags plus kCommandFlagPrivate), in
  // place of what the slot held; the table grows with the placeholder up to number when needed.
  void DeclarePrivateCommand(int32_t number, const kelp::VString& prototype, Q7CommandRoutine routine, uint32_t flags);
  // Adds (or replaces) the collection member function name. routine must not be null.
  void RegisterArrayMemberFunction(Q7CollectionRoutine routine, const kelp::VString& name,
                                   const kelp::VString& prototype);
  // Builds both jump tables, one entry per command: the normal table calls a command's routine, or
  // KitchenSink when it has none; the preemptive table calls it only when the command may run in a
  // preemptive process, else KitchenSink_unsafe (KitchenSink without routine). Init does it once
  // every command is declared.
  void BuildJumpTables();

  // ---------------------------------------------------------------------------------------------
  // Lookups. Command numbers count from 1; a number out of range gives the empty answer.

  int32_t GetCommandCount() const { return int32_t(fCommands.size()); }
  // The command (no reference added); null below 1 or above the command count. A hole beyond the
  // prototype lines answers the placeholder.
  VQ7LanguageCommand* GetCommand(int32_t number) const;
  void GetCommandName(int32_t number, kelp::VString& outName) const;
  // The name as a length-prefixed byte string of the application's script in a buffer of size bytes
  // (at most 256, the length byte included).
  void GetCommandName(int32_t number, unsigned char* outName, size_t size) const;
  uint64_t GetCommandThemaID(int32_t number) const;
  // The syntax code of the command; null out of range.
  const uint8_t* GetCommandPrototype(int32_t number) const;
  // The help text of the command (localized key "cmd" followed by the number); in English mode the
  // part before its first '(' (or an earlier '{') is the command's name.
  void GetCommandPrototypeHelp(int32_t number, kelp::VString& outHelp) const;

  // The number of the command of that name, private ones included; a name holding the collator's
  // wildcard matches as a pattern (first match in name order). 0 when none.
  int32_t FindCommandByName(const kelp::VString& name) const;
  // Appends the names that match the pattern, in number order, leaving out private commands and names
  // beginning with '_'; with sqlBlock only the command that ends an embedded SQL block is considered.
  // Without allResults the walk stops once more than 2 names were found.
  void FindAllCommand(const kelp::UniChar* pattern, kelp::VIndex length, bool sqlBlock,
                      std::vector<kelp::VString>& outNames, bool allResults) const;

  // Themes, by position from 1 to GetThemaCount() in the order of their names.
  int32_t GetThemaCount() const { return int32_t(fThemes.size()); }
  // The commands of the theme at position, sorted by name (empty out of range).
  void GetNthThemaCommands(int32_t position, std::vector<int32_t>& outCommands) const;
  void GetNthThemaName(int32_t position, kelp::VString& outName) const;
  // The name of theme id (1 to the number of theme names, the label of commands without a theme last).
  void GetThemaNameByID(int64_t id, kelp::VString& outName) const;

  // The keyword of a token kind (14-21, 29-32, 49, 50); empty for any other kind.
  void GetKeyword(uint8_t tokenKind, kelp::VString& outText) const;
  // Whether text is a keyword, and its token kind.
  bool FindKeyword(const kelp::VString& text, uint8_t& outTokenKind) const;
  // Appends the keywords that match the pattern in slot order ("For each" and "End for each" never).
  // Without allResults the walk stops once more than 2 were found.
  void FindAllKeywords(const kelp::UniChar* pattern, kelp::VIndex length, std::vector<kelp::VString>& outKeywords,
                       bool allResults) const;
  // The keyword texts by slot (16 once loaded).
  const std::vector<kelp::VString>& GetKeywords() const { return fKeywords; }

  // The collection member function of that exact name, or null.
  const VQ7MemberFunction* GetArrayMemberFunction(const kelp::VString& name) const;

  // 1036 for a localized French definition, 1033 otherwise.
  uint32_t GetLanguageDialect() const;
  bool IsEnglishMode() const { return fEnglishMode; }

  // The normal or the preemptive jump table (entry n - 1 calls command n) and its number of entries.
  const Q7CommandRoutine* GetJumpTable(bool preemptive, size_t& outCount) const;

  // The smart constants; null when none were loaded.
  const VSmartConstants* GetSmartConstants() const { return fSmartConstants; }
  // Replaces output with the choices of parameter position of command after the previous constant
  // (previousTheme, previousConstant): the language's smart constants below
  // kFirstPluginCommandNumber, else those of the plug-in of database (null: the application's)
  // whose identifier is the command's high 16 bits. Output is left untouched when nothing answers.
  void GetConstants(VQ7Database* database, int32_t command, int32_t position, int32_t previousTheme,
                    int32_t previousConstant, kelp::VString& output) const;

  // The jump-table fillers: syntax error 33 for a command without routine, -10530 for a command that
  // may not run in a preemptive process, raised through the installed CommandErrors.
  static void KitchenSink(runtimeq7Link* link);
  static void KitchenSink_unsafe(runtimeq7Link* link);

  // How the fillers raise their errors on the call's block: the interpreter's language errors, which
  // the program and the test harness install once at start-up, before any command runs
  // (InstallLanguageServices, app/shell). Until then the fillers raise nothing.
  struct CommandErrors {
    Q7CommandRoutine unknownCommand = nullptr;     // raises syntax error 33
    Q7CommandRoutine notPreemptiveSafe = nullptr;  // raises -10530
  };
  static void SetCommandErrors(const CommandErrors& errors);

  // The token strings.
#define Q7_DECLARE_TOKEN_MEMBER(name, text) static const kelp::VString name;
  Q7_LANGUAGE_TOKEN_STRINGS(Q7_DECLARE_TOKEN_MEMBER)
#undef Q7_DECLARE_TOKEN_MEMBER

 private:
  using CommandRef = kelp::VRefPtr<VQ7LanguageCommand>;

  // Reads the prototypes file: line k becomes command k (a blank line a nameless command). The names
  // come from string group 8 of manager when localize is set.
  bool LoadCommandPrototypesFromFile(VQ7LocalizationManager* manager, bool localize);
  bool BuildThemas();
  void SortThemas();
  void LoadOperators();
  void LoadSmartConstants();
  bool LoadKeywords(VQ7LocalizationManager* manager);
  // Fills the keyword list and map with the built-in English keywords.
  void LoadEnglishKeywords();

  std::vector<CommandRef> fCommands;                 // entry n - 1 is command n; holes hold the placeholder
  std::vector<Q7CommandRoutine> fJumpTable;          // one entry per command
  std::vector<Q7CommandRoutine> fPreemptiveJumpTable;  // one entry per command
  std::map<kelp::VString, int32_t, VLanguageNameLess> fNameMap;  // every named command, private ones included
  std::vector<kelp::VString> fThemeNames;            // string group 4, then the no-theme label
  std::vector<std::pair<int32_t, std::vector<int32_t>>> fThemes;  // (id, commands); sorted by name
  VSmartConstants* fSmartConstants = nullptr;        // owned; null when none
  std::vector<kelp::VString> fKeywords;              // 16 texts, by slot
  std::map<kelp::VString, uint8_t, VLanguageNameLess> fKeywordMap;  // text -> token kind
  uint32_t fDialect = 1033;                          // the manager's dialect at Init
  bool fEnglishMode = false;                         // names from the prototypes file
  std::unordered_map<kelp::VString, kelp::VRefPtr<const VQ7MemberFunction>> fMemberFunctions;  // by name

  // The command names prepared for pattern lookups with one collator, made on first use and dropped by
  // Init (see kelp::VCollator::NameIndex): a lookup then reads the elements of the names that begin as
  // its pattern does, not of all of them.
  struct NameIndexes;
  std::shared_ptr<const NameIndexes> RetainNameIndexes(const kelp::VCollator& collator) const;
  mutable std::shared_ptr<const NameIndexes> fNameIndexes;  // under a lock of the implementation

  static CommandErrors sCommandErrors;  // set once at start-up, read by the fillers from any process
};

// Whether command declares variables in the declaration methods: the simple declarations (every
// variable among the arguments; isArray false) and the array declarations (the first argument only;
// isArray true).
bool IsDeclaration(int32_t command, bool& isArray);
