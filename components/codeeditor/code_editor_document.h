// VCodeEditorDocument: a code editor document held in memory, without a screen: the lines of a
// method with everything a language records on them (classes of characters, kinds, messages, fold
// marks and ranges, indentation), the class styles and a selection. Headless clients and tests drive
// a language through it as the editor would.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "components/codeeditor/code_editor_interfaces.h"

class VCodeEditorDocument : public ICodeEditorDocument {
 public:
  // What the document keeps for one physical line.
  struct Line {
    kelp::VString text;
    std::vector<uint8_t> styles;  // one class per character of text
    int32_t kind = -1;            // -1: never set
    kelp::VString message;
    kelp::VString compilerError;
    kelp::VString blockEndText;
    bool continued = false;
    bool parsed = false;
    bool collapsed = false;
    bool foldStart = false, branch = false, caseBranch = false;
    int32_t foldRange = 0;
    int32_t indent = 0;
  };
  struct Style {
    bool bold = false, italic = false, underline = false;
    uint8_t red = 0, green = 0, blue = 0;
  };

  // A document of lines split at CR, LF or CR LF (one empty line for an empty text).
  explicit VCodeEditorDocument(const kelp::VString& text = kelp::VString());
  ~VCodeEditorDocument() override;

  // Attaches params (retained; null detaches).
  void SetSyntaxParams(ISyntaxParams* params);
  // Replaces the text of line (cleared styles; kind and marks kept, as the editor keeps them until the
  // language parses the line again); nothing outside the document.
  void SetLineText(int32_t line, const kelp::VString& text);
  // Inserts a line before line (line = count appends); nothing outside 0..count.
  void InsertLine(int32_t line, const kelp::VString& text);
  void RemoveLine(int32_t line);
  // The record of line; null outside the document.
  const Line* GetLine(int32_t line) const;
  const std::map<int32_t, Style>& GetStyles() const { return fStyles; }
  const kelp::VString& GetHelpText() const { return fHelpText; }

  void SetStyle(int32_t styleClass, bool bold, bool italic, bool underline, uint8_t red, uint8_t green,
                uint8_t blue) override;
  void GetStyleAttributes(int32_t styleClass, bool& bold, bool& italic, bool& underline) const override;
  void GetStyleColor(int32_t styleClass, uint8_t& red, uint8_t& green, uint8_t& blue) const override;
  void SetRunStyle(int32_t line, int32_t start, int32_t end, int32_t styleClass) override;
  int32_t GetLineCount() const override { return int32_t(fLines.size()); }
  void GetLineText(int32_t line, kelp::VString& text) const override;
  void GetLineStyles(int32_t line, std::vector<uint8_t>& styles) const override;
  void SetFoldMark(int32_t line, bool foldStart, bool branch, bool caseBranch) override;
  void SetLineCollapsed(int32_t line, bool collapsed) override;
  void SetBlockEndText(int32_t line, const kelp::VString& text) override;
  void SetLineIndent(int32_t line, int32_t level) override;
  void SetLineKind(int32_t line, int32_t kind) override;
  int32_t GetLineKind(int32_t line) const override;
  void SetLineContinued(int32_t line, bool continued) override;
  bool IsLineContinued(int32_t line) const override;
  void SetFoldRange(int32_t line, int32_t count) override;
  void SetLineParsed(int32_t line, bool parsed) override;
  void GetLineMessage(int32_t line, kelp::VString& message) const override;
  void SetLineMessage(int32_t line, const kelp::VString& message) override;
  void SetLineCompilerError(int32_t line, const kelp::VString& message) override;
  void GetSelection(int32_t& startPos, int32_t& endPos, int32_t& startLine, int32_t& endLine) const override;
  void Select(int32_t startPos, int32_t endPos, int32_t startLine, int32_t endLine, bool flag) override;
  bool IsSelectionEmpty() const override;
  void InsertText(const kelp::VString& text, bool flag) override;
  void GetSelectedText(kelp::VString& text) const override;
  // The document shows every line: selection lines are document lines, and the compiler counts lines
  // from 1.
  int32_t GetLineOfSelectionLine(int32_t selectionLine) const override { return selectionLine; }
  int32_t GetLineOfCodeLine(int32_t codeLine) const override { return codeLine - 1; }
  int32_t GetSelectionLineOfLine(int32_t line) const override { return line; }
  bool IsInSelection(int32_t line, int32_t pos, bool flag) const override;
  ISyntaxParams* GetSyntaxParams() const override { return fParams; }
  void ShowHelpText(const kelp::VString& text) override { fHelpText = text; }
  bool FindNextToken(int32_t styleClass, int32_t& line, int32_t& pos, kelp::VString& text) const override;

 private:
  Line* Find(int32_t line);
  // The selection with its ends in order and inside the document.
  void OrderedSelection(int32_t& startPos, int32_t& endPos, int32_t& startLine, int32_t& endLine) const;

  std::vector<Line> fLines;          // at least one
  std::map<int32_t, Style> fStyles;  // by class
  ISyntaxParams* fParams = nullptr;  // retained; may be null
  int32_t fSelStartPos = 0, fSelEndPos = 0, fSelStartLine = 0, fSelEndLine = 0;
  kelp::VString fHelpText;           // the last text ShowHelpText was given
};
