// AStack: the call stack of a process.
#include "language/runtime/astack.h"

#include <atomic>

#include "language/runtime/code_descriptor.h"

namespace {

// Frame numbers are unique across the program: a pointer made in one frame names that frame only.
std::atomic<uint32_t> sFrameCounter{0};

// A relaxed fetch_add is enough because only uniqueness is needed, not ordering with other memory.
// After 2^32 draws the counter wraps to 0, which would mean "innermost", so it draws again: with
// the counter at 0xFFFFFFFF, the first draw gives 0 and the second gives 1.
uint32_t NextFrameNumber() {
  uint32_t n = sFrameCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == 0) n = sFrameCounter.fetch_add(1, std::memory_order_relaxed) + 1;  // 0 means "innermost"
  return n;
}

}  // namespace

// Releases the descriptor references taken by PushCctLink or Clone.
AStack::~AStack() {
  for (Entry& entry : fEntries)
    if (entry.fDescriptor) entry.fDescriptor->Release();
}

uint32_t AStack::PushCctLink(cctLink* link, VQ7Variables* locals, VCodeDescriptor* descriptor) {
  Entry entry{link, NextFrameNumber(), locals, descriptor};
  if (descriptor) descriptor->Retain();
  fEntries.push_back(entry);
  return entry.fFrameNumber;
}

// The argument is ignored: the last entry is always the one removed.
void AStack::PopCctLink(cctLink*) {
  if (fEntries.empty()) return;
  if (fEntries.back().fDescriptor) fEntries.back().fDescriptor->Release();
  fEntries.pop_back();
}

cctLink* AStack::GetCurrentLink() const { return fEntries.empty() ? nullptr : fEntries.back().fLink; }

uint32_t AStack::GetCurrentStackFrameID() const { return fEntries.empty() ? 0 : fEntries.back().fFrameNumber; }

VQ7Variables* AStack::GetLocals() const { return fEntries.empty() ? nullptr : fEntries.back().fLocals; }

// Frame numbers are unique, so the first match from the innermost end is the only one.
VQ7Variables* AStack::GetLocals(uint32_t frameNumber) const {
  if (frameNumber == 0) return GetLocals();
  for (auto it = fEntries.rbegin(); it != fEntries.rend(); ++it)
    if (it->fFrameNumber == frameNumber) return it->fLocals;
  return nullptr;
}

// Unlike GetLocals, 0 names no frame here and answers null.
cctLink* AStack::GetLinkByStackFrameID(uint32_t frameNumber) const {
  if (frameNumber == 0) return nullptr;
  for (auto it = fEntries.rbegin(); it != fEntries.rend(); ++it)
    if (it->fFrameNumber == frameNumber) return it->fLink;
  return nullptr;
}

bool AStack::GetStackDesc(int32_t i, Entry& desc) const {
  if (i < 0 || i >= GetCount()) return false;
  desc = fEntries[size_t(i)];
  return true;
}

// Searches from the innermost entry, so the last entry of link sets the cut: with four entries and
// link at index 2, the clone holds entries 0 to 2. Each copied descriptor is retained because the
// clone's destructor releases them.
AStack* AStack::Clone(const cctLink* link) const {
  for (size_t i = fEntries.size(); i-- > 0;) {
    if (fEntries[i].fLink != link) continue;
    AStack* clone = new AStack();
    clone->fEntries.assign(fEntries.begin(), fEntries.begin() + ptrdiff_t(i) + 1);
    for (Entry& entry : clone->fEntries)
      if (entry.fDescriptor) entry.fDescriptor->Retain();
    return clone;
  }
  return nullptr;
}
