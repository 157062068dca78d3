// VLegacyLanguageSyntax: the method language's support object for the code editor. One instance
// serves every code editor document of the run: it parses and colours a statement when its lines
// change, rewrites it in canonical form on Enter, computes the block structure (indentation, folds,
// misplaced keywords), and holds the method editor's preferences and the styles of the token
// classes. Lines of an SQL block go to the SQL syntax object of the language syntax component.
// Everything runs on the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "components/codeeditor/code_editor_interfaces.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vsignal.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VPreferences;
class VValueBag;
}  // namespace kelp
class ABreakManager;
class VCodeDescriptor;
class VDebugWindowDelegate;
class VQ7Database;
class VStrataTableProxy;

// A colour of the editor: red, green, blue and alpha bytes.
struct VEditorColor {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  bool operator==(const VEditorColor&) const = default;
};

// The parameters a window attaches to a code editor document of a method.
class VLegacyLanguageSyntaxParams : public kelp::VObject, public ISyntaxParams {
 public:
  static constexpr kelp::OsType kParamsKind = kelp::MakeOsType("Q7mt");

  // descriptor is retained (may be null); the database, table and delegate are borrowed.
  VLegacyLanguageSyntaxParams(VCodeDescriptor* descriptor, VQ7Database* database, VStrataTableProxy* table);
  kelp::OsType GetParamsKind() const override { return kParamsKind; }
  // params as parameters of this kind; null for none or another kind.
  static VLegacyLanguageSyntaxParams* Cast(ISyntaxParams* params);

  VCodeDescriptor* GetCodeDescriptor() const { return fDescriptor; }
  // Releases the old descriptor and retains the new one.
  void SetCodeDescriptor(VCodeDescriptor* descriptor);
  VQ7Database* GetDatabase() const { return fDatabase; }
  VStrataTableProxy* GetTableProxy() const { return fTable; }
  VDebugWindowDelegate* GetDebugWindowDelegate() const { return fDebugDelegate; }
  void SetDebugWindowDelegate(VDebugWindowDelegate* delegate) { fDebugDelegate = delegate; }
  // Re-tokenized text is written in its stored form (numbers after names).
  bool GetStoredForm() const { return fStoredForm; }
  void SetStoredForm(bool on) { fStoredForm = on; }

 protected:
  ~VLegacyLanguageSyntaxParams() override;

 private:
  VCodeDescriptor* fDescriptor;                   // retained; may be null
  VQ7Database* fDatabase;                         // borrowed; may be null
  VStrataTableProxy* fTable;                      // table of a table method or form; else null
  VDebugWindowDelegate* fDebugDelegate = nullptr;  // set for documents shown in the debugger
  bool fStoredForm = false;
};

// Line kinds the object writes besides the token kinds of first tokens.
enum : int32_t {
  kLineKind_Empty = 8,
  kLineKind_SQLCode = 39,
  kLineKind_Continued = 70,
};

class VLegacyLanguageSyntax : public kelp::VObject, public ISyntaxInterface {
 public:
  // Matching parenthesis styles and same-word highlighting (the preferences' texts in comments).
  enum { kParenNone = 0, kParenBox = 1, kParenBold = 2, kParenBackColor = 3 };
  enum { kNoHilite = 0, kHiliteOnCursor = 1, kHiliteOnFullySelected = 2 };
  // The ten editor colours, in the order of their preferences.
  enum EditorColor {
    kCursorLine, kCursorLineBack, kHiliteBack, kSameWordBack, kMatchingParenBack, kSuggestion, kBack,
    kMatchingParen, kProtected, kHiliteBlockBack, kEditorColorCount
  };

  VLegacyLanguageSyntax();
  ~VLegacyLanguageSyntax() override;

  // The application's instance (set by the core application for the run); null before.
  static VLegacyLanguageSyntax* Get();
  static void SetShared(VLegacyLanguageSyntax* syntax);
  // The component that hands out the SQL syntax object (borrowed; null: no SQL syntax object).
  void SetLanguageSyntaxComponent(CLanguageSyntaxComponent* component) { fComponent = component; }
  ISyntaxInterface* GetSQLSyntax() const { return fSQLSyntax; }

  // --- the editor's contract
  void Init(ICodeEditorDocument* doc) override;
  void Close(ICodeEditorDocument* doc) override;
  int32_t SetLine(ICodeEditorDocument* doc, int32_t line, bool flag) override;
  int32_t GetIndentWidth() override { return fIndentation; }
  bool CheckFolding(ICodeEditorDocument* doc, int32_t line) override;
  void ComputeFolding(ICodeEditorDocument* doc) override;
  bool CheckOutline(ICodeEditorDocument*, int32_t) override { return false; }
  void ComputeOutline(ICodeEditorDocument*) override {}
  void TokenizeLine(ICodeEditorDocument* doc, int32_t line, std::vector<kelp::VString>& lines) override;
  void GetSuggestionsSeparator(kelp::VString& separator) override { separator.Clear(); }
  int32_t GetSuggestionsNumberOfColumns() override { return 1; }
  bool HasToSortSuggestions() override { return true; }
  bool TokenizeOnKeyEnter() override { return true; }
  bool UsesSymbolTableForOutlining() override { return false; }
  bool UseTab() override { return false; }
  int32_t GetTabWidth() override { return 4; }
  bool UseInsertSpacesForTabs() override { return false; }
  bool UseLocalizedKeypadDecimalSeparator() override;
  bool ShouldCloseTipWindow(kelp::UniChar) override { return false; }
  bool AllowsThreading() override { return false; }
  void PerformIdleProcessing(ICodeEditorDocument* doc) override;
  int32_t GetSuggestionParameters() override { return 2; }
  int32_t FindLineNamedToken(ICodeEditorDocument*, int32_t, const kelp::VString&) override { return 0; }

  // --- editing aids
  bool IsComment(ICodeEditorDocument* doc, const kelp::VString& text) override;
  void SwapComment(ICodeEditorDocument* doc, kelp::VString& text, bool comment) override;
  void SwapAssignments(ICodeEditorDocument* doc, kelp::VString& text) override;
  bool IsMatchingCharacter(ICodeEditorDocument* doc, int32_t line, int32_t pos, kelp::UniChar ch) override;
  bool ShouldValidateTipWindow(kelp::UniChar ch) override;
  bool CanHiliteSameWord(int32_t styleClass) override;
  bool DetermineMorphemeBoundary(ICodeEditorDocument* doc, int32_t line, int32_t pos, int32_t& start, int32_t& length,
                                 bool extend) override;
  bool DoubleClick(ICodeEditorDocument* doc, int32_t line, int32_t pos, bool extend) override;
  // Whether ch ends a word: not a letter, "_", a digit or "$".
  static bool IsSeparator(kelp::UniChar ch);

  // --- suggestions
  // Where suggestions come from, by the text before the caret.
  enum eTarget { kTargetNone = 0, kTargetLocal = 1, kTargetProcess = 2, kTargetInterprocess = 3, kTargetMember = 4 };
  int32_t InsertChar(ICodeEditorDocument* doc, kelp::UniChar ch, int32_t line, int32_t pos, ITipInfoArray* tips,
                     int32_t& start) override;
  void GetSuggestions(ICodeEditorDocument* doc, int32_t line, int32_t pos, ITipInfoArray* tips, int32_t& start,
                      bool all) override;
  // True when the target was interprocess variables (the caller then stops).
  bool SuggestVariables(ICodeEditorDocument* doc, int32_t line, int32_t pos, kelp::VString word, ITipInfoArray* tips,
                        int32_t& start, bool all);
  // The names of the target's classes found in the document (not the token at the caret); without a
  // tip array, the member names found go into the member sets.
  void BrowseCodeForSuggestions(ICodeEditorDocument* doc, const kelp::VString& prefix, int32_t line, int32_t pos,
                                ITipInfoArray* tips, eTarget target, bool all);
  void AddSuggestionsFromVariablesSet(ICodeEditorDocument* doc, const kelp::VString& prefix, ITipInfoArray* tips,
                                      bool interprocess, bool all);
  void AddSuggestionsFromMembersSet(ICodeEditorDocument* doc, const kelp::VString& prefix, ITipInfoArray* tips, bool all);
  // Rebuilds the process and interprocess name sets from the declaration methods of the application's
  // database.
  void BuildVariablesSet();
  // Whether command declares variables: every argument (isArray false) or the first (isArray true).
  static bool IsDeclaration(int32_t command, bool& isArray);

  // --- tips, help and definitions
  void GetTip(ICodeEditorDocument* doc, int32_t line, int32_t pos, kelp::VString& text, int32_t& kind) override;
  // Appends the leading comment lines of a project method (at most 11; empty lines skipped).
  static void ReadMethodComment(VQ7Database* database, int32_t methodId, kelp::VString& text);
  void CallHelp(ICodeEditorDocument* doc) override;
  bool CanGotoDefinition(ICodeEditorDocument* doc, int32_t line, int32_t pos, int32_t& start, int32_t& end) override;
  // The program's opener of a command's documentation (installed from above; null: none can be opened).
  static void SetCommandDocumentationOpener(void (*opener)(int32_t command));

  // --- breakpoints and compiler errors
  // The breakpoints of the document's database; null without database.
  ABreakManager* GetDebugger(ICodeEditorDocument* doc);
  int64_t AddBreakPoint(ICodeEditorDocument* doc, int32_t line, int16_t& id, bool& flag) override;
  int32_t EditBreakPoint(ICodeEditorDocument* doc, int16_t id, bool& flag) override;
  void RemoveBreakPoint(ICodeEditorDocument* doc, int32_t line) override;
  bool GetBreakPoints(ICodeEditorDocument* doc, std::vector<int32_t>& lines, std::vector<int32_t>& ids,
                      std::vector<bool>& flags) override;
  void UpdateBreakPointsLineNumbers(ICodeEditorDocument* doc, const std::vector<int32_t>& ids,
                                    const std::vector<int32_t>& lines) override;
  bool AreBreakPointsActive() override { return true; }
  void UpdateCompilerErrors(ICodeEditorDocument* doc) override;
  void GotoNextMethodError(ICodeEditorDocument* doc, bool forward) override;

  // --- statements
  // The statement containing line (its physical lines joined without their trailing backslashes), its
  // first physical line and its number of lines; marks the continued lines on the way.
  void GetLine(ICodeEditorDocument* doc, int32_t line, kelp::VString& text, int32_t& firstLine, int32_t& lineCount,
               bool flag);
  int32_t ParseOneLine(ICodeEditorDocument* doc, int32_t line, bool flag);

  // --- block structure
  void SetGoodLine(ICodeEditorDocument* doc, int32_t line, int32_t kind);
  void SetFoldingError(ICodeEditorDocument* doc, int32_t line, int32_t errorKind);

  // --- preferences and styles
  // Loads the preferences (the installed application preferences when prefs is null) and triggers the
  // preferences signal.
  void UpdatePreferences(kelp::VPreferences* prefs);
  // Reads the settings, colours and class styles of prefs (the user's), over the installed defaults;
  // nothing when prefs is null.
  void LoadPreferences(kelp::VPreferences* prefs);
  // The colour of the bag at path (after the vendor domain prefix): the defaults', then the user's.
  void LoadPreferences_Color(kelp::VPreferences* prefs, const kelp::VString& path, VEditorColor& colour);
  void LoadPreferences_SyntaxStyles(const kelp::VValueBag& bag);
  // One "syntax" element into the table of the language (sql false) or of SQL (sql true).
  void LoadPreferences_OneSyntax(const kelp::VValueBag& bag, bool sql);
  // Sends the 24 class styles to doc.
  void InitColors(ICodeEditorDocument* doc);
  // The style bits and colour of a class (a missing class is entered as plain opaque black).
  void GetStyle(int32_t styleClass, bool& bold, bool& italic, bool& underline, uint8_t& red, uint8_t& green,
                uint8_t& blue);
  // The preferences the program reads when UpdatePreferences gets none, and the defaults under the
  // user's (both borrowed; null: none).
  static void SetApplicationPreferences(kelp::VPreferences* prefs);
  static void SetDefaultPreferences(kelp::VPreferences* prefs);
  kelp::VSignalT_0& GetPreferencesSignal() { return fPreferencesSignal; }

  // --- the settings held for the editor
  bool GetShowLineNumbers() const { return fShowLineNumbers; }
  bool GetShowLists() const { return fShowLists; }
  int32_t GetFontSize() const { return fFontSize; }
  const kelp::VString& GetFontName() const { return fFontName; }
  int32_t GetMatchingParenthesisStyle() const { return fMatchingParenthesisStyle; }
  int32_t GetSameWordHighlighting() const { return fSameWordHighlighting; }
  bool GetSuggestConstants() const { return fSuggestConstants; }
  bool GetSuggestVariables() const { return fSuggestVariables; }
  bool GetSuggestTables() const { return fSuggestTables; }
  bool GetValidateTipsOnDelimiters() const { return fValidateTipsOnDelimiters; }
  const VEditorColor& GetEditorColor(EditorColor which) const { return fColors[which]; }
  bool GetShowTabulationLine() const { return fShowTabulationLine; }
  bool GetShowBlocksLines() const { return fShowBlocksLines; }
  bool GetAutohideCollapseButton() const { return fAutohideCollapseButton; }
  bool GetShowBlocksHilite() const { return fShowBlocksHilite; }

  // --- caches of names
  // Empties both member sets and puts "length" into the member names.
  void CleanMembersSet();
  // Declarations may have changed: the variable-name sets are rebuilt before their next use. The
  // shared instance is told when a declaration method of the application's database is written.
  void SetVariablesStale() { fVariablesStale = true; }
  // When the application's database is another one than the names were found in: the member sets
  // start again and the variable sets are stale.
  void FollowApplicationDatabase();
  bool AreVariablesStale() const { return fVariablesStale; }

 private:
  // Colours [start, end) of a statement over its physical lines, moving forward only.
  struct Spread;
  // GetLine without its re-parse: reparse gets the next line when it no longer continues this one.
  void CollectStatement(ICodeEditorDocument* doc, int32_t line, kelp::VString& text, int32_t& firstLine,
                        int32_t& lineCount, int32_t& reparse);
  // Parses and colours the statement of line; answers the line to parse next (-1: none).
  int32_t ParseStatement(ICodeEditorDocument* doc, int32_t line, bool flag);
  void ColourRun(Spread& spread, int32_t start, int32_t end, int32_t styleClass);
  // The SQL syntax object from the component, when not obtained yet.
  void ObtainSQLSyntax();

  ISyntaxInterface* fSQLSyntax = nullptr;           // obtained at the first Init; never released
  CLanguageSyntaxComponent* fComponent = nullptr;   // borrowed
  bool fShowLineNumbers = true;
  bool fShowLists = true;
  int32_t fIndentation = 10;
  int32_t fFontSize = 12;
  kelp::VString fFontName;
  int32_t fMatchingParenthesisStyle = kParenBox;
  int32_t fSameWordHighlighting = kNoHilite;
  std::map<int32_t, uint32_t> fStyles;              // class -> bit 0 italic, 1 bold, 2 underline
  std::map<int32_t, VEditorColor> fClassColors;     // class -> colour
  kelp::VSignalT_0 fPreferencesSignal{1};
  bool fSuggestConstants = true, fSuggestVariables = true, fSuggestTables = true;
  bool fValidateTipsOnDelimiters = true;
  VEditorColor fColors[kEditorColorCount];
  bool fShowTabulationLine = true, fShowBlocksLines = true, fAutohideCollapseButton = false,
       fShowBlocksHilite = false;
  bool fVariablesStale = true;
  VQ7Database* fNamesDatabase = nullptr;  // the application's database the name sets belong to
  // The order of the variable-name sets: case ignored, so that a prefix typed in any case finds its
  // names from the first one not ordered before it.
  struct NameOrder {
    bool operator()(const kelp::VString& a, const kelp::VString& b) const;
  };
  template <class Set>
  void AddSuggestionsFromSet(const Set& names, int32_t styleClass, ICodeEditorDocument* doc, const kelp::VString& prefix,
                             const char16_t* shownPrefix, ITipInfoArray* tips, bool strict, bool all);

  std::set<kelp::VString, NameOrder> fInterprocessNames;  // without the "<>" prefix
  std::set<kelp::VString, NameOrder> fProcessNames;
  std::set<kelp::VString> fMemberNames;             // strict order
  std::set<kelp::VString> fMemberFunctionNames;     // strict order
};
