// The order-by editor: lets the user build the sort order of a table (fields and formulas, each
// ascending or descending) on a copy of the caller's sort lines.
//
// The editor is a modal dialog, and no dialog can be shown yet, so EditSorts is a stand-in: it
// answers cancelled and leaves the lines alone, unless a test scripted the answer with
// SetScriptedSortEdit.
#pragma once

#include <cstdint>
#include <functional>

class VSortLines;
class VStrataTableProxy;

// The options bit that asks for the names of the virtual structure.
constexpr uint32_t kEditSortsVirtualStructure = 8;

// Lets the user edit the sort order of table starting from lines. True when the user validated:
// lines then hold the edited order; otherwise they are unchanged. The stand-in answers false.
bool EditSorts(VStrataTableProxy* table, VSortLines& lines, uint32_t options);

// What a scripted editor is given and answers, as EditSorts: it edits lines in place.
using SortEditScript = std::function<bool(VStrataTableProxy* table, VSortLines& lines, uint32_t options)>;
// Scripts the stand-in's answers (an empty function: back to cancelling). For tests.
void SetScriptedSortEdit(SortEditScript script);
