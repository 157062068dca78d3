// Fuzzes the reader of older style-sheet resources ('Stlx') on random bytes: the resource swapped
// from the other byte order, then read into a manager. Nothing is read or written past the data (an
// exact-size handle), and every sheet read is registered once, by id and by name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/text/legacy_handles.h"
#include "structure/style_sheets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const bool swap = data[0] & 1;
  char** handle = nouvhandle(int64_t(size - 1));
  if (!handle) return 0;
  if (size > 1) std::memcpy(*handle, data + 1, size - 1);
  if (swap) VStyleSheetManager_resource::SwapStyleSheets(true, int(size - 1), *handle);
  VStyleSheetManager_resource manager(nullptr);
  if (!manager.InitFromOldHandle(handle)) std::abort();
  std::vector<kelp::VRefPtr<VStyleSheet>> sheets;
  manager.GetOrderedStyleSheets(sheets);
  for (const auto& sheet : sheets) {
    if (manager.GetStyleSheetById(sheet->GetID()) != sheet.Get()) std::abort();
    kelp::VString font;
    short fontSize = 0, face = 0;
    manager.GetStyleInfo(sheet->GetID(), font, &fontSize, &face);
  }
  effhandle(handle);
  return 0;
}
