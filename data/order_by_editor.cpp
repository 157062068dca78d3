// The stand-in order-by editor: no dialog can be shown, so every edit is cancelled unless scripted.
#include "data/order_by_editor.h"

#include <utility>

#include "language/runtime/sort_lines.h"

namespace {

SortEditScript& Script() {
  static SortEditScript script;
  return script;
}

}  // namespace

bool EditSorts(VStrataTableProxy* table, VSortLines& lines, uint32_t options) {
  if (!Script()) return false;
  // The editor works on a copy, so that a cancel leaves the caller's lines as they were.
  VSortLines copy(lines);
  if (!Script()(table, copy, options)) return false;
  lines = copy;
  return true;
}

void SetScriptedSortEdit(SortEditScript script) { Script() = std::move(script); }
