// VWindowStack: the windows a process opened with the language, the top one first. The language
// context makes and holds it; the commands that open and close windows push and remove them.
#pragma once

#include <vector>

#include "platform/basalt/vobject.h"

class VWindowRecord;

class VWindowStack : public kelp::IRefCountable {
 public:
  // An empty stack.
  VWindowStack() = default;

  // Puts window (retained) on top; a window already in the stack moves to the top.
  void Push(VWindowRecord* window);
  // Takes window out of the stack (its reference is released); a window not in it is ignored.
  void Remove(VWindowRecord* window);
  // The top window (borrowed), or null for an empty stack.
  VWindowRecord* GetTopWindow() const { return fWindows.empty() ? nullptr : fWindows.front(); }
  // The windows, top first (borrowed).
  const std::vector<VWindowRecord*>& GetWindows() const { return fWindows; }

 protected:
  ~VWindowStack() override;

 private:
  std::vector<VWindowRecord*> fWindows;  // retained; the top first
};
