// Fuzzes the reader of the keyboard shortcuts file: any bytes are read without fault, a refused
// document gives no entry, and the entries of an accepted one write and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/shell/application_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<ShortcutFileEntry> entries;
  if (!ParseShortcutsDocument(std::string_view(reinterpret_cast<const char*>(data), size), kelp::VString("fuzz"),
                              entries)) {
    if (!entries.empty()) std::abort();
    return 0;
  }
  std::vector<ShortcutFileEntry> again;
  if (!ParseShortcutsDocument(ShortcutsDocument(entries), kelp::VString("again"), again)) std::abort();
  if (again.size() != entries.size()) std::abort();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ShortcutFileEntry& a = entries[i];
    const ShortcutFileEntry& b = again[i];
    if (!(a.name == b.name) || !(a.letter == b.letter) || a.shift != b.shift || a.alt != b.alt ||
        a.control != b.control || a.command != b.command)
      std::abort();
  }
  return 0;
}
