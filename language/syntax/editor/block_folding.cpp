// VLegacyLanguageSyntax: the block structure of a method from the kinds of its lines: indentation,
// fold marks and ranges, the text that closes each block, and the misplaced block keywords marked with
// an error kind and a message.
#include <vector>

#include "core/text/localization_manager.h"
#include "language/syntax/editor/legacy_language_syntax.h"
#include "language/syntax/tokens/token_line.h"

using kelp::VString;

namespace {

// Structure-error kinds: a misplaced keyword line carries one in place of its kind.
enum : int32_t {
  // The values run from 51 to 72 with gaps at 53, 67 and 70. Each value less 50 is the index of
  // its message, so kErrEndFor (58) shows message 8.
  kErrIfNotClosed = 51,
  kErrSecondElse = 52,
  kErrIfWithElseNotClosed = 54,
  kErrElseOutside = 55,
  kErrEndIf = 56,
  kErrFor = 57,
  kErrEndFor = 58,
  kErrBeginSQL = 59,
  kErrEndSQL = 60,
  kErrWhile = 61,
  kErrEndWhile = 62,
  kErrRepeat = 63,
  kErrUntil = 64,
  kErrCaseOf = 65,
  kErrEndCase = 66,
  kErrBranchOutside = 68,
  kErrBranchAfterElse = 69,
  kErrUse = 71,
  kErrEndUse = 72,
};
// The message of the lines between a Case of and its first branch (no error kind).
constexpr int32_t kMisplacedInCaseMessage = 17;

// The range also covers the gaps 53, 67 and 70. The continuation kind is left out, so a continued
// line is never taken for an error line.
bool IsErrorKind(int32_t kind) { return kind >= 51 && kind <= 72 && kind != kLineKind_Continued; }

// The keyword an error kind stands for; any other kind stands for itself.
int32_t KeywordOf(int32_t kind) {
  // Each pass starts from the line kinds the previous pass left. Mapping an error kind back to its
  // keyword lets a line marked wrong before be judged again. For example, kErrSecondElse is read
  // as Else and kErrBranchAfterElse as a branch.
  switch (kind) {
    case kErrIfNotClosed: return kToken_If;
    case kErrSecondElse: case kErrIfWithElseNotClosed: case kErrElseOutside: return kToken_Else;
    case kErrEndIf: return kToken_EndIf;
    case kErrFor: return kToken_For;
    case kErrEndFor: return kToken_EndFor;
    case kErrBeginSQL: return kToken_BeginSQL;
    case kErrEndSQL: return kToken_EndSQL;
    case kErrWhile: return kToken_While;
    case kErrEndWhile: return kToken_EndWhile;
    case kErrRepeat: return kToken_Repeat;
    case kErrUntil: return kToken_Until;
    case kErrCaseOf: return kToken_CaseOf;
    case kErrEndCase: return kToken_EndCase;
    case kErrBranchOutside: case kErrBranchAfterElse: return kToken_CaseColon;
    case kErrUse: return kToken_Use;
    case kErrEndUse: return kToken_EndUse;
    default: return kind;
  }
}

// Builds the localization key from the index, so index 5 looks up "foldingErrors5".
VString FoldingMessage(int32_t index) {
  VString key("foldingErrors");
  key.AppendLong(index);
  VString message;
  LocalizeQ7String(key, message);
  return message;
}

// Used as the block end text: the text of a closing line is shown on the line that opened its
// block.
VString LineText(ICodeEditorDocument* doc, int32_t line) {
  VString text;
  doc->GetLineText(line, text);
  return text;
}

// The loops closed by one keyword: While, For, Repeat and Use.
struct LoopKind {
  int32_t opener, closer, openerError, closerError;
};
// The entries are in the same order as the four stacks in ComputeFolding, so a pointer into this
// table, minus kLoops, is the index of that loop's stack.
constexpr LoopKind kLoops[] = {{kToken_While, kToken_EndWhile, kErrWhile, kErrEndWhile},
                               {kToken_For, kToken_EndFor, kErrFor, kErrEndFor},
                               {kToken_Repeat, kToken_Until, kErrRepeat, kErrUntil},
                               {kToken_Use, kToken_EndUse, kErrUse, kErrEndUse}};

// Both vectors are pushed and popped together, so they always have the same size. An entry's level
// is one deeper than its opener's indent.
struct LoopStack {
  std::vector<int32_t> levels;  // the level inside each open block
  std::vector<int32_t> lines;   // its opener line
};
// level is the level inside the If, one deeper than the If line itself. hasElse is set once an
// Else has been matched to it.
struct OpenIf {
  int32_t level, line;
  bool hasElse;
};
// level is two deeper than the Case of line. branchOpen tells whether the top of caseLines is a
// branch still waiting for the line that ends it.
struct OpenCase {
  int32_t level, line;
  bool hasDefault, branchOpen;
};

}  // namespace

// The message is cleared only when the line was an error. Messages set on good lines, such as
// compiler warnings, survive a recomputation.
void VLegacyLanguageSyntax::SetGoodLine(ICodeEditorDocument* doc, int32_t line, int32_t kind) {
  if (IsErrorKind(doc->GetLineKind(line))) doc->SetLineMessage(line, VString());
  doc->SetBlockEndText(line, VString());
  doc->SetLineKind(line, kind);
}

// The message index is the error kind less 50. The block end text is cleared because an erroneous
// opener closes nothing.
void VLegacyLanguageSyntax::SetFoldingError(ICodeEditorDocument* doc, int32_t line, int32_t errorKind) {
  doc->SetLineKind(line, errorKind);
  doc->SetLineMessage(line, FoldingMessage(errorKind - 50));
  doc->SetBlockEndText(line, VString());
}

bool VLegacyLanguageSyntax::CheckFolding(ICodeEditorDocument* doc, int32_t line) {
  if (!doc) return false;
  int32_t kind = doc->GetLineKind(line);
  // A continued line belongs to the line it continues, so the walk goes up to that line. It
  // answers false if no such line exists above.
  while (kind == kLineKind_Continued) {
    if (--line < 0) return false;
    kind = doc->GetLineKind(line);
  }
  // Lines inside an SQL block are judged by the SQL syntax, and only when one is installed.
  if (kind == kLineKind_SQLCode) return fSQLSyntax && fSQLSyntax->CheckFolding(doc, line);
  // The Use errors count too: a misplaced End use must be looked at again when it changes.
  return (kind >= kToken_While && kind <= kToken_EndCase) || (kind >= kToken_For && kind <= kToken_Until) ||
         kind == kToken_BeginSQL || kind == kToken_EndSQL || (kind >= kToken_Use && kind <= 69) || kind == kErrUse ||
         kind == kErrEndUse;
}

// Openers are first marked as errors and turn good only when their closer is found, so any block
// left open keeps its error. The If and its Else are checked only after the scan. The current
// level is the indent given to each line.
void VLegacyLanguageSyntax::ComputeFolding(ICodeEditorDocument* doc) {
  if (!doc) return;
  bool passAgain;
  // Each pass turns the stale SQL lines it meets back into language lines, so a few passes settle.
  int passes = 0;
  // A pass is repeated only when it turned a stale SQL line back into a language line. There are
  // at most 16 passes in all.
  do {
    passAgain = false;
    const int32_t count = doc->GetLineCount();
    int32_t level = 0;
    LoopStack loops[4];
    std::vector<OpenIf> ifs;
    std::vector<int32_t> elseLines;
    std::vector<OpenCase> cases;
    std::vector<int32_t> caseLines;  // Case of lines, their open branches and default Else lines
    bool inSQL = false;
    int32_t sqlBegin = -1;

    auto popBranch = [&](int32_t i) {
      const int32_t b = caseLines.back();
      caseLines.pop_back();
      if (i - b >= 2) {
        doc->SetFoldRange(b, i - b - 1);
        doc->SetFoldMark(b, true, true, true);
      }
    };
    // True only when the innermost open Case was opened at the current level, meaning no other
    // block is open inside its branch. ifHere applies the same rule to If.
    auto caseHere = [&] { return !cases.empty() && cases.back().level == level; };
    auto ifHere = [&] { return !ifs.empty() && ifs.back().level == level; };

    for (int32_t i = 0; i < count; ++i) {
      const int32_t raw = doc->GetLineKind(i);
      const int32_t k = KeywordOf(raw);
      // Inside a Begin SQL block, every line up to End SQL is SQL code. Block keywords there open
      // nothing.
      if (inSQL) {
        // Level drops first, so End SQL sits at the level of its Begin SQL. For a begin at 4 and
        // an end at 9, the fold range is 5.
        if (k == kToken_EndSQL) {
          --level;
          SetGoodLine(doc, i, kToken_EndSQL);
          doc->SetFoldRange(sqlBegin, i - sqlBegin);
          SetGoodLine(doc, sqlBegin, kToken_BeginSQL);
          doc->SetFoldMark(sqlBegin, true, false, false);
          doc->SetBlockEndText(sqlBegin, LineText(doc, i));
          inSQL = false;
        } else if (raw != kLineKind_SQLCode) {
          SetGoodLine(doc, i, kLineKind_SQLCode);
          SetLine(doc, i, false);
        }
        doc->SetLineIndent(i, level);
      } else if (const LoopKind* loop = [&]() -> const LoopKind* {
                   for (const LoopKind& l : kLoops)
                     if (k == l.opener || k == l.closer) return &l;
                   return nullptr;
                 }()) {
        LoopStack& stack = loops[loop - kLoops];
        // The opener sits at the outer level and stays an error until its closer turns it good.
        if (k == loop->opener) {
          doc->SetLineIndent(i, level);
          SetFoldingError(doc, i, loop->openerError);
          ++level;
          stack.levels.push_back(level);
          stack.lines.push_back(i);
        } else if (!stack.levels.empty() && stack.levels.back() == level) {
          level = stack.levels.back() - 1;
          stack.levels.pop_back();
          doc->SetLineIndent(i, level);
          SetGoodLine(doc, i, loop->closer);
          const int32_t o = stack.lines.back();
          stack.lines.pop_back();
          // The fold range counts the lines after the opener up to and including the closer.
          doc->SetFoldRange(o, i - o);
          SetGoodLine(doc, o, loop->opener);
          doc->SetFoldMark(o, true, false, false);
          doc->SetBlockEndText(o, LineText(doc, i));
        } else {
          doc->SetLineIndent(i, level);
          SetFoldingError(doc, i, loop->closerError);
        }
      } else if (k == kToken_If) {
        doc->SetLineIndent(i, level);
        ++level;
        ifs.push_back({level, i, false});
        if (raw == kErrIfNotClosed) SetGoodLine(doc, i, kToken_If);
      } else if (k == kToken_Else) {
        if (ifHere()) {
          OpenIf& open = ifs.back();
          doc->SetLineIndent(i, level - 1);
          if (open.hasElse) {
            SetFoldingError(doc, i, kErrSecondElse);
          } else {
            // The If part folds the lines between If and Else: If at 3 and Else at 7 gives 3
            // lines, 4 to 6. elseLines stays in nesting order, so its top is this If's Else.
            doc->SetFoldRange(open.line, i - open.line - 1);
            open.hasElse = true;
            elseLines.push_back(i);
            SetGoodLine(doc, i, kToken_Else);
          }
        } else if (caseHere()) {
          OpenCase& open = cases.back();
          // An Else in a Case is its default branch. It ends the open branch, folding that
          // branch's body if the body has at least one line.
          if (open.branchOpen) {
            const int32_t b = caseLines.back();
            caseLines.pop_back();
            if (i - b >= 2) {
              doc->SetFoldRange(b, i - b - 1);
              doc->SetFoldMark(b, true, false, false);
            }
            open.branchOpen = false;
          }
          doc->SetLineIndent(i, level - 1);
          if (open.hasDefault) {
            SetFoldingError(doc, i, kErrSecondElse);
          } else {
            open.hasDefault = true;
            SetGoodLine(doc, i, kToken_Else);
            caseLines.push_back(i);
          }
        } else {
          doc->SetLineIndent(i, level);
          SetFoldingError(doc, i, kErrElseOutside);
        }
      } else if (k == kToken_EndIf) {
        // With an Else, the Else line folds up to End if and carries the end text. The If keeps
        // the range set when the Else was met.
        if (ifHere()) {
          --level;
          doc->SetLineIndent(i, level);
          SetGoodLine(doc, i, kToken_EndIf);
          const VString t = LineText(doc, i);
          // Copied because the entry is popped below.
          const OpenIf open = ifs.back();
          if (open.hasElse) {
            const int32_t e = elseLines.back();
            elseLines.pop_back();
            SetGoodLine(doc, e, kToken_Else);
            doc->SetLineIndent(e, level);
            doc->SetFoldRange(e, i - e);
            doc->SetFoldMark(e, true, true, false);
            doc->SetBlockEndText(e, t);
            doc->SetFoldMark(open.line, true, false, false);
          } else {
            doc->SetFoldRange(open.line, i - open.line);
            doc->SetFoldMark(open.line, true, false, false);
            doc->SetBlockEndText(open.line, t);
          }
          ifs.pop_back();
        } else {
          doc->SetLineIndent(i, level);
          SetFoldingError(doc, i, kErrEndIf);
        }
      } else if (k == kToken_CaseOf) {
        doc->SetLineIndent(i, level);
        SetFoldingError(doc, i, kErrCaseOf);
        // Branches sit one level in, their statements two.
        level += 2;
        cases.push_back({level, i, false, false});
        caseLines.push_back(i);
        // Until the first branch, nothing but empty lines, comments and the case keywords belongs here.
        while (i + 1 < count) {
          const int32_t next = doc->GetLineKind(i + 1);
          if (next == kLineKind_Empty || next == kToken_Else || next == kToken_CaseColon || next == kToken_EndCase ||
              next == kToken_Comment || next == kErrSecondElse || next == kErrEndCase || next == kErrBranchOutside ||
              next == kErrBranchAfterElse)
            break;
          ++i;
          doc->SetLineCollapsed(i, false);
          doc->SetFoldRange(i, 0);
          doc->SetLineIndent(i, level);
          doc->SetLineMessage(i, FoldingMessage(kMisplacedInCaseMessage));
          doc->SetFoldMark(i, false, false, false);
        }
        // The Case of line's own marks wait for its End case.
        const int32_t caseLine = cases.back().line;
        doc->SetFoldMark(caseLine, false, false, false);
        doc->SetFoldRange(caseLine, 0);
        // Skips the shared reset below, which the steps above already did for the Case of line and
        // each consumed line.
        continue;
      } else if (k == kToken_CaseColon) {
        if (caseHere()) {
          OpenCase& open = cases.back();
          doc->SetLineIndent(i, level - 1);
          if (open.branchOpen) popBranch(i);
          else open.branchOpen = true;
          if (open.hasDefault) {
            SetFoldingError(doc, i, kErrBranchAfterElse);
            open.branchOpen = false;
          } else {
            SetGoodLine(doc, i, kToken_CaseColon);
            caseLines.push_back(i);
          }
        } else {
          doc->SetLineIndent(i, level);
          SetFoldingError(doc, i, kErrBranchOutside);
        }
      } else if (k == kToken_EndCase) {
        if (caseHere()) {
          // Copied because the entry is popped below.
          const OpenCase open = cases.back();
          if (open.branchOpen) popBranch(i);
          if (open.hasDefault) popBranch(i);
          level -= 2;
          cases.pop_back();
          doc->SetLineIndent(i, level);
          const int32_t c = caseLines.back();
          caseLines.pop_back();
          doc->SetFoldRange(c, i - c);
          SetGoodLine(doc, c, kToken_CaseOf);
          SetGoodLine(doc, i, kToken_EndCase);
          doc->SetFoldMark(c, true, false, false);
          doc->SetBlockEndText(c, LineText(doc, i));
        } else {
          doc->SetLineIndent(i, level);
          SetFoldingError(doc, i, kErrEndCase);
        }
      } else if (k == kToken_BeginSQL) {
        doc->SetLineIndent(i, level);
        SetFoldingError(doc, i, kErrBeginSQL);
        ++level;
        inSQL = true;
        sqlBegin = i;
      } else if (k == kToken_EndSQL) {
        doc->SetLineIndent(i, level);
        SetFoldingError(doc, i, kErrEndSQL);
      } else if (k == kLineKind_SQLCode) {
        // A stale SQL line outside any block becomes a line of the language again.
        doc->SetLineIndent(i, level);
        SetGoodLine(doc, i, 0);
        SetLine(doc, i, false);
        passAgain = true;
      } else {
        doc->SetLineIndent(i, level);
      }
      // Each line's own mark and range are reset after it is handled. An opener's marks are set
      // later, by its closer, so they are not undone.
      doc->SetFoldMark(i, false, false, false);
      doc->SetFoldRange(i, 0);
    }

    if (inSQL) SetFoldingError(doc, sqlBegin, kErrBeginSQL);
    // An unclosed If that has an Else shows its error on the Else, and an unclosed If without one
    // shows it on the If.
    for (int32_t e : elseLines) SetFoldingError(doc, e, kErrIfWithElseNotClosed);
    for (const OpenIf& open : ifs)
      if (!open.hasElse) SetFoldingError(doc, open.line, kErrIfNotClosed);
  } while (passAgain && ++passes < 16);

  // The SQL syntax folds its own blocks after the language blocks are settled.
  if (fSQLSyntax) fSQLSyntax->ComputeFolding(doc);
}
