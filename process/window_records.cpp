// The records of windows, menu bars and drags that the processes hold.
#include "process/window_records.h"

#include <algorithm>

#include "platform/vistra/vscrap.h"

// Empty operands are skipped, so an empty rectangle never stretches the result toward the origin:
// {0,0,0,0} with {10,20,30,40} gives {10,20,30,40}.
VWindowRect VWindowRect::Union(const VWindowRect& other) const {
  if (other.IsEmpty()) return *this;
  if (IsEmpty()) return other;
  return VWindowRect{std::min(top, other.top), std::min(left, other.left), std::max(bottom, other.bottom),
                     std::max(right, other.right)};
}

VWindowRecord::VWindowRecord(const VWindowRect& frame, const kelp::VString& title, int16_t type, int32_t level,
                             VWindowRecord* parent, uint32_t options, int32_t options2)
    : fFrame(frame), fTitle(title), fType(type), fLevel(level), fParent(parent), fOptions(options),
      fOptions2(options2) {
  // The parent is retained so it outlives this record; the destructor releases it.
  if (fParent) fParent->Retain();
}

VWindowRecord::~VWindowRecord() {
  if (fParent) fParent->Release();
}

// The scrap is created here, so GetScrap never returns null.
VDragContext::VDragContext() : fScrap(std::make_unique<kelp::VScrap>()) {}

VDragContext::~VDragContext() = default;
