// VMenuStack: the menus a process selected from, the last selected on top, each with its menu
// reference and the flag the menu commands keep with it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

class VMenuStack {
 public:
  void Push(intptr_t menu, bool flag) { fEntries.emplace_back(menu, flag); }
  // Removes the top entry; nothing on an empty stack.
  void Pop();
  bool IsEmpty() const { return fEntries.empty(); }
  // The top entry's menu reference, its flag written to flag (when given); 0 (flag unchanged) when
  // the stack is empty.
  intptr_t GetTop(bool* flag) const;

 private:
  std::vector<std::pair<intptr_t, bool>> fEntries;  // bottom first
};

class VDBLanguageContext;
// The top of the menu stack of context's process: its menu reference, its flag in out (when given);
// 0, out unchanged, when the stack is empty.
intptr_t GetLastSelectedMenu(VDBLanguageContext* context, bool* out);
