// VQ7SemaphoreList: construction and release of what it holds.
#include "process/semaphore_list.h"

#include <algorithm>

bool VQ7SemaphoreList::VStringLess_strict::operator()(const kelp::VString& a, const kelp::VString& b) const {
  const kelp::UniChar* pa = a.GetCPointer();
  const kelp::UniChar* pb = b.GetCPointer();
  return std::lexicographical_compare(pa, pa + a.GetLength(), pb, pb + b.GetLength());
}

VQ7SemaphoreList::VQ7SemaphoreList() = default;

VQ7SemaphoreList::~VQ7SemaphoreList() {
  for (auto& [name, semaphore] : fSemaphores) semaphore->Release();
  if (fSpare) fSpare->Release();
}
