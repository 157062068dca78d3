// VMenuStack: the menus a process selected from.
#include "ui/menu_stack.h"

#include "language/runtime/language_context.h"

void VMenuStack::Pop() {
  if (!fEntries.empty()) fEntries.pop_back();
}

// An empty stack answers 0 and leaves *flag untouched.
intptr_t VMenuStack::GetTop(bool* flag) const {
  if (fEntries.empty()) return 0;
  if (flag) *flag = fEntries.back().second;
  // A menu reference of 0 that was pushed cannot be told apart from an empty stack by this answer.
  return fEntries.back().first;
}

// Both context and its menu stack are used without a null check, so both must be present.
intptr_t GetLastSelectedMenu(VDBLanguageContext* context, bool* out) { return context->GetMenuStack()->GetTop(out); }
