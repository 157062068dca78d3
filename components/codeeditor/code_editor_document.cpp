// VCodeEditorDocument: a code editor document held in memory.
#include "components/codeeditor/code_editor_document.h"

#include <algorithm>

using kelp::VString;

namespace {

// CR, LF and CR LF each end a line, and CR LF counts once: "a\r\nb\n" gives "a", "b" and "". There
// is always at least one entry, so empty text gives one empty line.
std::vector<VString> SplitLines(const VString& text) {
  std::vector<VString> lines;
  VString current;
  const kelp::VIndex length = text.GetLength();
  for (kelp::VIndex i = 0; i < length; ++i) {
    kelp::UniChar c = text[i];
    if (c == 13 || c == 10) {
      lines.push_back(current);
      current.Clear();
      if (c == 13 && i + 1 < length && text[i + 1] == 10) ++i;
      continue;
    }
    current.AppendUniChar(c);
  }
  lines.push_back(current);
  return lines;
}

}  // namespace

// Each line starts with one style byte per character, all 0, so styles and text have equal
// lengths.
VCodeEditorDocument::VCodeEditorDocument(const VString& text) {
  for (const VString& line : SplitLines(text)) {
    Line record;
    record.text = line;
    record.styles.assign(size_t(line.GetLength()), 0);
    fLines.push_back(std::move(record));
  }
}

VCodeEditorDocument::~VCodeEditorDocument() {
  if (fParams) fParams->Release();
}

// Retaining before releasing keeps params alive when it is the object already held.
void VCodeEditorDocument::SetSyntaxParams(ISyntaxParams* params) {
  if (params) params->Retain();
  if (fParams) fParams->Release();
  fParams = params;
}

// Out-of-range lines give null, so the setters below do nothing for them.
VCodeEditorDocument::Line* VCodeEditorDocument::Find(int32_t line) {
  return line >= 0 && line < GetLineCount() ? &fLines[size_t(line)] : nullptr;
}

const VCodeEditorDocument::Line* VCodeEditorDocument::GetLine(int32_t line) const {
  return line >= 0 && line < GetLineCount() ? &fLines[size_t(line)] : nullptr;
}

// New text clears its styling: every character goes back to style 0.
void VCodeEditorDocument::SetLineText(int32_t line, const VString& text) {
  if (Line* record = Find(line)) {
    record->text = text;
    record->styles.assign(size_t(text.GetLength()), 0);
  }
}

// line may equal the line count, which appends the line.
void VCodeEditorDocument::InsertLine(int32_t line, const VString& text) {
  if (line < 0 || line > GetLineCount()) return;
  Line record;
  record.text = text;
  record.styles.assign(size_t(text.GetLength()), 0);
  fLines.insert(fLines.begin() + line, std::move(record));
}

void VCodeEditorDocument::RemoveLine(int32_t line) {
  if (!Find(line)) return;
  fLines.erase(fLines.begin() + line);
  if (fLines.empty()) fLines.emplace_back();
}

void VCodeEditorDocument::SetStyle(int32_t styleClass, bool bold, bool italic, bool underline, uint8_t red,
                                   uint8_t green, uint8_t blue) {
  // Replaces any earlier style for the class.
  fStyles[styleClass] = Style{bold, italic, underline, red, green, blue};
}

void VCodeEditorDocument::GetStyleAttributes(int32_t styleClass, bool& bold, bool& italic, bool& underline) const {
  auto it = fStyles.find(styleClass);
  // A class that was never set reads as a default-constructed Style.
  Style style = it == fStyles.end() ? Style() : it->second;
  bold = style.bold;
  italic = style.italic;
  underline = style.underline;
}

void VCodeEditorDocument::GetStyleColor(int32_t styleClass, uint8_t& red, uint8_t& green, uint8_t& blue) const {
  auto it = fStyles.find(styleClass);
  Style style = it == fStyles.end() ? Style() : it->second;
  red = style.red;
  green = style.green;
  blue = style.blue;
}

// Positions are clamped into the line: on a 10-character line, start -3 and end 20 style
// characters 0 to 10, and an end before start styles nothing. The class is stored as a byte, so
// 300 becomes 44.
void VCodeEditorDocument::SetRunStyle(int32_t line, int32_t start, int32_t end, int32_t styleClass) {
  Line* record = Find(line);
  if (!record) return;
  const int32_t length = int32_t(record->styles.size());
  start = std::clamp(start, 0, length);
  end = std::clamp(end, start, length);
  std::fill(record->styles.begin() + start, record->styles.begin() + end, uint8_t(styleClass));
}

void VCodeEditorDocument::GetLineText(int32_t line, VString& text) const {
  const Line* record = GetLine(line);
  // A missing line reads as empty text.
  text = record ? record->text : VString();
}

void VCodeEditorDocument::GetLineStyles(int32_t line, std::vector<uint8_t>& styles) const {
  const Line* record = GetLine(line);
  styles = record ? record->styles : std::vector<uint8_t>();
}

void VCodeEditorDocument::SetFoldMark(int32_t line, bool foldStart, bool branch, bool caseBranch) {
  if (Line* record = Find(line)) {
    record->foldStart = foldStart;
    record->branch = branch;
    record->caseBranch = caseBranch;
  }
}

void VCodeEditorDocument::SetLineCollapsed(int32_t line, bool collapsed) {
  if (Line* record = Find(line)) record->collapsed = collapsed;
}

void VCodeEditorDocument::SetBlockEndText(int32_t line, const VString& text) {
  if (Line* record = Find(line)) record->blockEndText = text;
}

void VCodeEditorDocument::SetLineIndent(int32_t line, int32_t level) {
  if (Line* record = Find(line)) record->indent = level;
}

void VCodeEditorDocument::SetLineKind(int32_t line, int32_t kind) {
  if (Line* record = Find(line)) record->kind = kind;
}

int32_t VCodeEditorDocument::GetLineKind(int32_t line) const {
  const Line* record = GetLine(line);
  // -1 stands for a line that does not exist.
  return record ? record->kind : -1;
}

void VCodeEditorDocument::SetLineContinued(int32_t line, bool continued) {
  if (Line* record = Find(line)) record->continued = continued;
}

bool VCodeEditorDocument::IsLineContinued(int32_t line) const {
  const Line* record = GetLine(line);
  return record && record->continued;
}

void VCodeEditorDocument::SetFoldRange(int32_t line, int32_t count) {
  if (Line* record = Find(line)) record->foldRange = count;
}

void VCodeEditorDocument::SetLineParsed(int32_t line, bool parsed) {
  if (Line* record = Find(line)) record->parsed = parsed;
}

void VCodeEditorDocument::GetLineMessage(int32_t line, VString& message) const {
  const Line* record = GetLine(line);
  message = record ? record->message : VString();
}

void VCodeEditorDocument::SetLineMessage(int32_t line, const VString& message) {
  if (Line* record = Find(line)) record->message = message;
}

void VCodeEditorDocument::SetLineCompilerError(int32_t line, const VString& message) {
  if (Line* record = Find(line)) record->compilerError = message;
}

void VCodeEditorDocument::GetSelection(int32_t& startPos, int32_t& endPos, int32_t& startLine,
                                       int32_t& endLine) const {
  startPos = fSelStartPos;
  endPos = fSelEndPos;
  startLine = fSelStartLine;
  endLine = fSelEndLine;
}

// The ends are stored as given, unordered and unclamped, and the last argument is unused;
// OrderedSelection normalizes them when they are read.
void VCodeEditorDocument::Select(int32_t startPos, int32_t endPos, int32_t startLine, int32_t endLine, bool) {
  fSelStartPos = startPos;
  fSelEndPos = endPos;
  fSelStartLine = startLine;
  fSelEndLine = endLine;
}

void VCodeEditorDocument::OrderedSelection(int32_t& startPos, int32_t& endPos, int32_t& startLine,
                                           int32_t& endLine) const {
  startPos = fSelStartPos;
  endPos = fSelEndPos;
  startLine = fSelStartLine;
  endLine = fSelEndLine;
  if (startLine > endLine || (startLine == endLine && startPos > endPos)) {
    std::swap(startPos, endPos);
    std::swap(startLine, endLine);
  }
  const int32_t last = GetLineCount() - 1;
  startLine = std::clamp(startLine, 0, last);
  endLine = std::clamp(endLine, 0, last);
  startPos = std::clamp(startPos, 0, int32_t(fLines[size_t(startLine)].text.GetLength()));
  endPos = std::clamp(endPos, 0, int32_t(fLines[size_t(endLine)].text.GetLength()));
}

bool VCodeEditorDocument::IsSelectionEmpty() const {
  int32_t startPos, endPos, startLine, endLine;
  OrderedSelection(startPos, endPos, startLine, endLine);
  // True when both ends meet, including a selection that clamping collapsed.
  return startLine == endLine && startPos == endPos;
}

void VCodeEditorDocument::GetSelectedText(VString& text) const {
  int32_t startPos, endPos, startLine, endLine;
  OrderedSelection(startPos, endPos, startLine, endLine);
  text.Clear();
  for (int32_t line = startLine; line <= endLine; ++line) {
    const VString& whole = fLines[size_t(line)].text;
    int32_t from = line == startLine ? startPos : 0;
    int32_t to = line == endLine ? endPos : int32_t(whole.GetLength());
    text.AppendString(whole.SubString(from, to - from));
    // Lines are joined with a lone CR, whatever line ends the text was loaded with.
    if (line != endLine) text.AppendUniChar(13);
  }
}

void VCodeEditorDocument::InsertText(const VString& text, bool) {
  int32_t startPos, endPos, startLine, endLine;
  OrderedSelection(startPos, endPos, startLine, endLine);
  const VString& first = fLines[size_t(startLine)].text;
  const VString& last = fLines[size_t(endLine)].text;
  VString before = first.SubString(0, startPos);
  VString after = last.SubString(endPos, last.GetLength() - endPos);
  std::vector<VString> pieces = SplitLines(text);
  // The lines the selection covered give way to the new ones; the first keeps its record (kind,
  // marks), as an editor keeps the line where typing happens.
  fLines.erase(fLines.begin() + startLine + 1, fLines.begin() + endLine + 1);
  // Lines added between the first and last begin as default Line records.
  for (size_t i = 1; i < pieces.size(); ++i) fLines.insert(fLines.begin() + startLine + int32_t(i), Line());
  const int32_t lastLine = startLine + int32_t(pieces.size()) - 1;
  int32_t caret = int32_t(pieces.back().GetLength());
  // Only when the text has no line break does the caret also count the text before the selection
  // on its line.
  if (pieces.size() == 1) caret += int32_t(before.GetLength());
  pieces.front().Insert(before, 0);
  pieces.back().AppendString(after);
  // SetLineText resets the styles of every line written here, so these lines have to be styled
  // again.
  for (size_t i = 0; i < pieces.size(); ++i) SetLineText(startLine + int32_t(i), pieces[i]);
  Select(caret, caret, lastLine, lastLine, false);
}

// The range is half-open: the character at the end position is outside, so an empty selection
// contains nothing. The last argument is unused.
bool VCodeEditorDocument::IsInSelection(int32_t line, int32_t pos, bool) const {
  int32_t startPos, endPos, startLine, endLine;
  OrderedSelection(startPos, endPos, startLine, endLine);
  if (line < startLine || line > endLine) return false;
  if (line == startLine && pos < startPos) return false;
  if (line == endLine && pos >= endPos) return false;
  return true;
}

// Searches forward from (line, pos) for a run of styleClass; a negative line or pos starts from 0.
// A pos on a run's first character returns that run, and a pos inside a run skips to its end. With
// styles 0 0 5 5 5 0 5 and class 5, pos 2 finds the run at 2 of length 3, and pos 3 finds the one
// at 6. On failure line, pos and text are left unchanged.
bool VCodeEditorDocument::FindNextToken(int32_t styleClass, int32_t& line, int32_t& pos, VString& text) const {
  for (int32_t l = std::max(line, 0); l < GetLineCount(); ++l) {
    const Line& record = fLines[size_t(l)];
    const int32_t length = int32_t(record.styles.size());
    int32_t i = l == line ? std::max(pos, 0) : 0;
    // A run that began before pos is not the next token.
    if (l == line) {
      while (i > 0 && i < length && record.styles[size_t(i)] == styleClass && record.styles[size_t(i - 1)] == styleClass) ++i;
    }
    for (; i < length; ++i) {
      if (record.styles[size_t(i)] != styleClass) continue;
      int32_t end = i;
      while (end < length && record.styles[size_t(end)] == styleClass) ++end;
      line = l;
      pos = i;
      text = record.text.SubString(i, end - i);
      return true;
    }
  }
  return false;
}
