// The code editor's two contracts: what the editor asks of a language (ISyntaxInterface, one object
// per language serving every document) and what the language calls back on the document being
// edited (ICodeEditorDocument). Lines, positions and token classes are int32: lines count from 0,
// positions count UTF-16 code units from 0 within a line. Also the language syntax component
// ('lscm') that hands out the syntax object of a named language.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/quor/vcomponent_manager.h"

class ITipInfoArray;
class ISymbolTable;

// The names of a database for the completion of SQL lines: an ordered list of symbols, owned by the
// table (deleted from the last to the first with it). Reference counted, made with one reference.
class IAutoCompleteSymbolTable : public kelp::IRefCountable {
 public:
  enum SymbolType : int32_t {
    kTableSymbol = 0, kViewSymbol = 1, kMethodSymbol = 2, kColumnSymbol = 3, kSchemaSymbol = 4, kIndexSymbol = 5,
    kGroupSymbol = 6, kLocalVariableSymbol = 7, kProcessVariableSymbol = 8, kInterprocessVariableSymbol = 9,
  };

  class IAutoCompleteSymbol {
   public:
    IAutoCompleteSymbol(const kelp::VString& name, bool system) : fName(name), fSystem(system) {}
    virtual ~IAutoCompleteSymbol() = default;
    virtual void GetCompletionText(kelp::VString& text) const { text = fName; }
    virtual SymbolType GetType() const = 0;
    // Appends the symbol's sub-symbols (only tables have any).
    virtual void GetSubSymbols(std::vector<IAutoCompleteSymbol*>&) const {}
    // The first sub-symbol whose completion text equals name, case ignored; null when none.
    virtual IAutoCompleteSymbol* GetSubSymbol(const kelp::VString& name) const;
    // Appends the sub-symbols of type, in order.
    virtual void GetSubSymbols(SymbolType type, std::vector<IAutoCompleteSymbol*>& symbols) const;
    // The first flag of the table is never set.
    bool GetFirstFlag() const { return false; }
    // A system object: a table numbered below 0, or one of its columns.
    bool IsSystem() const { return fSystem; }

   private:
    kelp::VString fName;
    bool fSystem;
  };

  // Symbols known by their name alone.
  template <SymbolType kType>
  class VNamedSymbol : public IAutoCompleteSymbol {
   public:
    explicit VNamedSymbol(const kelp::VString& name, bool flag = false) : IAutoCompleteSymbol(name, flag) {}
    SymbolType GetType() const override { return kType; }
  };
  using VViewSymbol = VNamedSymbol<kViewSymbol>;
  using VSchemaSymbol = VNamedSymbol<kSchemaSymbol>;
  using VIndexSymbol = VNamedSymbol<kIndexSymbol>;
  using VGroupSymbol = VNamedSymbol<kGroupSymbol>;

  IAutoCompleteSymbolTable() = default;
  // Appends symbol, which the table takes.
  void AddSymbolToTable(IAutoCompleteSymbol* symbol) {
    if (symbol) fSymbols.push_back(symbol);
  }
  const std::vector<IAutoCompleteSymbol*>& GetSymbols() const { return fSymbols; }

 protected:
  ~IAutoCompleteSymbolTable() override {
    for (auto it = fSymbols.rbegin(); it != fSymbols.rend(); ++it) delete *it;
  }

 private:
  std::vector<IAutoCompleteSymbol*> fSymbols;
};

inline IAutoCompleteSymbolTable::IAutoCompleteSymbol* IAutoCompleteSymbolTable::IAutoCompleteSymbol::GetSubSymbol(
    const kelp::VString& name) const {
  std::vector<IAutoCompleteSymbol*> subs;
  GetSubSymbols(subs);
  for (IAutoCompleteSymbol* sub : subs) {
    kelp::VString text;
    sub->GetCompletionText(text);
    if (text.EqualTo(name, kelp::CompareOptions::Diacritical)) return sub;
  }
  return nullptr;
}

inline void IAutoCompleteSymbolTable::IAutoCompleteSymbol::GetSubSymbols(SymbolType type,
                                                                         std::vector<IAutoCompleteSymbol*>& symbols) const {
  std::vector<IAutoCompleteSymbol*> subs;
  GetSubSymbols(subs);
  for (IAutoCompleteSymbol* sub : subs)
    if (sub->GetType() == type) symbols.push_back(sub);
}

// The parameters the window opening a document attaches to it; each language downcasts them to its
// own kind.
class ISyntaxParams : public kelp::IRefCountable {
 public:
  // Kinds of parameters, for the languages' downcasts.
  virtual kelp::OsType GetParamsKind() const = 0;

 protected:
  ~ISyntaxParams() override = default;
};

class ICodeEditorDocument {
 public:
  virtual ~ICodeEditorDocument() = default;

  // --- styles of token classes
  virtual void SetStyle(int32_t styleClass, bool bold, bool italic, bool underline, uint8_t red, uint8_t green,
                        uint8_t blue) = 0;
  virtual void GetStyleAttributes(int32_t styleClass, bool& bold, bool& italic, bool& underline) const = 0;
  virtual void GetStyleColor(int32_t styleClass, uint8_t& red, uint8_t& green, uint8_t& blue) const = 0;
  // Colours [start, end) of line with styleClass; the run is cut to the line.
  virtual void SetRunStyle(int32_t line, int32_t start, int32_t end, int32_t styleClass) = 0;

  // --- lines
  virtual int32_t GetLineCount() const = 0;
  // The text of a physical line; empty outside the document.
  virtual void GetLineText(int32_t line, kelp::VString& text) const = 0;
  // The class of each character of the line.
  virtual void GetLineStyles(int32_t line, std::vector<uint8_t>& styles) const = 0;
  virtual void SetFoldMark(int32_t line, bool foldStart, bool branch, bool caseBranch) = 0;
  virtual void SetLineCollapsed(int32_t line, bool collapsed) = 0;
  // The text of the line that closes the block opened on line (empty clears it).
  virtual void SetBlockEndText(int32_t line, const kelp::VString& text) = 0;
  virtual void SetLineIndent(int32_t line, int32_t level) = 0;
  virtual void SetLineKind(int32_t line, int32_t kind) = 0;
  // -1 when never set (and outside the document).
  virtual int32_t GetLineKind(int32_t line) const = 0;
  virtual void SetLineContinued(int32_t line, bool continued) = 0;
  virtual bool IsLineContinued(int32_t line) const = 0;
  // How many lines after line a fold hides (0: none).
  virtual void SetFoldRange(int32_t line, int32_t count) = 0;
  virtual void SetLineParsed(int32_t line, bool parsed) = 0;
  virtual void GetLineMessage(int32_t line, kelp::VString& message) const = 0;
  virtual void SetLineMessage(int32_t line, const kelp::VString& message) = 0;
  virtual void SetLineCompilerError(int32_t line, const kelp::VString& message) = 0;

  // --- selection
  virtual void GetSelection(int32_t& startPos, int32_t& endPos, int32_t& startLine, int32_t& endLine) const = 0;
  virtual void Select(int32_t startPos, int32_t endPos, int32_t startLine, int32_t endLine, bool flag) = 0;
  virtual bool IsSelectionEmpty() const = 0;
  // Replaces the selection with text (lines separated by CR); the selection ends after it.
  virtual void InsertText(const kelp::VString& text, bool flag) = 0;
  virtual void GetSelectedText(kelp::VString& text) const = 0;
  virtual int32_t GetLineOfSelectionLine(int32_t selectionLine) const = 0;
  // The document line of line number codeLine as the compiler counts it.
  virtual int32_t GetLineOfCodeLine(int32_t codeLine) const = 0;
  virtual int32_t GetSelectionLineOfLine(int32_t line) const = 0;
  virtual bool IsInSelection(int32_t line, int32_t pos, bool flag) const = 0;

  // --- the rest
  // The document's parameters (not retained for the caller); null when none were attached.
  virtual ISyntaxParams* GetSyntaxParams() const = 0;
  virtual void ShowHelpText(const kelp::VString& text) = 0;
  // The next token of styleClass at or after (line, pos): true with its text, line and start.
  virtual bool FindNextToken(int32_t styleClass, int32_t& line, int32_t& pos, kelp::VString& text) const = 0;
};

// What the editor asks of a language. The bodies here are the answers of a language that offers
// nothing for an operation; each language overrides what it does.
class ISyntaxInterface {
 public:
  virtual ~ISyntaxInterface() = default;

  virtual void Init(ICodeEditorDocument*) {}
  virtual void Load(ICodeEditorDocument*, const kelp::VString&) {}
  virtual void Save(ICodeEditorDocument*, kelp::VString&) {}
  virtual void SaveLine(ICodeEditorDocument*, int32_t, kelp::VString&) {}
  virtual void Close(ICodeEditorDocument*) {}
  // Parses and colours the statement that line belongs to; the result means nothing.
  virtual int32_t SetLine(ICodeEditorDocument*, int32_t, bool) { return 0; }
  virtual int32_t GetIndentWidth() { return 0; }
  virtual bool CheckFolding(ICodeEditorDocument*, int32_t) { return false; }
  virtual void ComputeFolding(ICodeEditorDocument*) {}
  virtual bool CheckOutline(ICodeEditorDocument*, int32_t) { return false; }
  virtual void ComputeOutline(ICodeEditorDocument*) {}
  // lines: the statement's physical lines on entry, their canonical text on return.
  virtual void TokenizeLine(ICodeEditorDocument*, int32_t, std::vector<kelp::VString>&) {}
  virtual void GetTip(ICodeEditorDocument*, int32_t, int32_t, kelp::VString&, int32_t&) {}
  virtual void GetSuggestions(ICodeEditorDocument*, int32_t, int32_t, ITipInfoArray*, int32_t&, bool) {}
  virtual void GetSuggestionsSeparator(kelp::VString& separator) { separator.Clear(); }
  virtual int32_t GetSuggestionsNumberOfColumns() { return 1; }
  virtual bool HasToSortSuggestions() { return true; }
  virtual void SetSymbolTable(IAutoCompleteSymbolTable*) {}
  virtual void SetSymbolTable(ISymbolTable*) {}
  virtual bool TokenizeOnKeyEnter() { return false; }
  virtual bool UsesSymbolTableForOutlining() { return false; }
  virtual bool UseTab() { return false; }
  virtual int32_t GetTabWidth() { return 4; }
  virtual void SetTabWidth(int32_t) {}
  virtual bool UseInsertSpacesForTabs() { return false; }
  virtual bool UseLocalizedKeypadDecimalSeparator() { return false; }
  // The word around (line, pos): its start and length on the line.
  virtual bool DetermineMorphemeBoundary(ICodeEditorDocument*, int32_t, int32_t, int32_t&, int32_t&, bool) { return false; }
  virtual bool CanHiliteSameWord(int32_t) { return false; }
  virtual bool DoubleClick(ICodeEditorDocument*, int32_t, int32_t, bool) { return false; }
  // Called after a character was typed (pos: the caret after it); the result means nothing.
  virtual int32_t InsertChar(ICodeEditorDocument*, kelp::UniChar, int32_t, int32_t, ITipInfoArray*, int32_t&) { return 0; }
  virtual void BeforeBackspace(ICodeEditorDocument*) {}
  virtual void UpdateBreakPointsLineNumbers(ICodeEditorDocument*, const std::vector<int32_t>&,
                                            const std::vector<int32_t>&) {}
  // A new breakpoint on line: its identifier (0: none), also in id, and its state flag.
  virtual int64_t AddBreakPoint(ICodeEditorDocument*, int32_t, int16_t& id, bool& flag) {
    id = 0;
    flag = false;
    return 0;
  }
  virtual int32_t EditBreakPoint(ICodeEditorDocument*, int16_t, bool& flag) {
    flag = false;
    return 0;
  }
  virtual void RemoveBreakPoint(ICodeEditorDocument*, int32_t) {}
  // The breakpoints of the document's method: lines, identifiers and state flags.
  virtual bool GetBreakPoints(ICodeEditorDocument*, std::vector<int32_t>&, std::vector<int32_t>&, std::vector<bool>&) {
    return false;
  }
  virtual void UpdateBreakPointContent(ICodeEditorDocument*, int16_t, const kelp::VString&) {}
  virtual void SetBreakPointsActive(bool) {}
  virtual bool AreBreakPointsActive() { return true; }
  virtual void UpdateCompilerErrors(ICodeEditorDocument*) {}
  virtual void GotoNextMethodError(ICodeEditorDocument*, bool) {}
  virtual void SwapAssignments(ICodeEditorDocument*, kelp::VString&) {}
  virtual bool IsComment(ICodeEditorDocument*, const kelp::VString&) { return false; }
  // Comments (comment true) or uncomments the line text in place.
  virtual void SwapComment(ICodeEditorDocument*, kelp::VString&, bool) {}
  virtual void CallHelp(ICodeEditorDocument*) {}
  virtual bool ShouldValidateTipWindow(kelp::UniChar) { return false; }
  virtual bool ShouldCloseTipWindow(kelp::UniChar) { return false; }
  virtual bool IsMatchingCharacter(ICodeEditorDocument*, int32_t, int32_t, kelp::UniChar) { return false; }
  virtual bool AllowsThreading() { return false; }
  virtual void PerformIdleProcessing(ICodeEditorDocument*) {}
  virtual void SetAutoInsertParameters(bool, bool, bool, bool) {}
  virtual void GetAutoInsertParameters(bool&, bool&, bool&, bool&) {}
  virtual int32_t GetSuggestionParameters() { return 0; }
  virtual void SetSuggestionParameters(int32_t) {}
  virtual void GetDefinitions(ICodeEditorDocument*, const kelp::VString&, std::vector<kelp::VString>&) {}
  virtual void GetDefinitions(const std::vector<kelp::VString>&, std::vector<kelp::VString>&) {}
  virtual void GetDefinitionsSelection(ICodeEditorDocument*, const kelp::VString&, std::vector<kelp::VString>&) {}
  virtual bool CanGotoDefinition(ICodeEditorDocument*, int32_t, int32_t, int32_t&, int32_t&) { return false; }
  virtual int32_t FindLineNamedToken(ICodeEditorDocument*, int32_t, const kelp::VString&) { return 0; }
  // Hooks of the editor's own test suite; the languages of the program answer nothing.
  virtual void GetSuggestionsForTesting(ICodeEditorDocument*, int32_t, int32_t, std::vector<kelp::VString>&) {}
  virtual void GetColoringForTesting(ICodeEditorDocument*, int32_t, std::vector<uint8_t>&) {}
  virtual void GetTokensForTesting(ICodeEditorDocument*, int32_t, std::vector<kelp::VString>&) {}
  virtual void GetDefinitionsForTesting(ICodeEditorDocument*, const kelp::VString&, std::vector<kelp::VString>&) {}
  virtual void GetSyntaxErrorsForTesting(ICodeEditorDocument*, std::vector<kelp::VString>&) {}
};

// The language syntax component ('lscm'): the syntax objects of the languages it knows.
class CLanguageSyntaxComponent : public kelp::CComponent {
 public:
  static constexpr kelp::OsType kComponentType = kelp::MakeOsType("lscm");
  CLanguageSyntaxComponent() : kelp::CComponent(kComponentType) {}
  // The syntax object of language ("sql"), kept by the component for the run; null for a language
  // it does not know.
  virtual ISyntaxInterface* RetainSyntaxForLanguage(const kelp::VString& language) = 0;

  // Registers the built-in component with the component manager (once; later calls do nothing).
  static void RegisterComponent();

 protected:
  ~CLanguageSyntaxComponent() override = default;
};
