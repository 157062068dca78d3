// AStack: the call stack of a process, one entry per interpreted method frame being run, innermost
// last. The debugger reads it; the interpreter finds local variables through it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/vobject.h"

struct cctLink;
class VCodeDescriptor;
class VQ7Variables;

class AStack : public kelp::VObject, public kelp::IRefCountable {
 public:
  // One frame: the frame record, its number, its local variables and the code it runs.
  struct Entry {
    cctLink* fLink = nullptr;                // borrowed: lives in the caller's automatic storage
    uint32_t fFrameNumber = 0;               // from the program-wide counter; never 0
    VQ7Variables* fLocals = nullptr;         // borrowed from the frame's call
    VCodeDescriptor* fDescriptor = nullptr;  // retained; may be null
  };

  AStack() = default;

  // Appends an entry for link with a new frame number; answers that number.
  uint32_t PushCctLink(cctLink* link, VQ7Variables* locals, VCodeDescriptor* descriptor);
  // Removes the last entry (link is the frame the caller pushed; nothing when the stack is empty).
  void PopCctLink(cctLink* link);

  int32_t GetCount() const { return int32_t(fEntries.size()); }
  // The innermost frame, or null when the stack is empty.
  cctLink* GetCurrentLink() const;
  // The innermost frame's number; 0 when the stack is empty.
  uint32_t GetCurrentStackFrameID() const;
  // The innermost frame's locals; null when the stack is empty.
  VQ7Variables* GetLocals() const;
  // The locals of frame number frameNumber, searched from the innermost entry; 0 is the innermost.
  VQ7Variables* GetLocals(uint32_t frameNumber) const;
  // The frame numbered frameNumber, or null when it is no longer (or never was) on the stack; 0 names
  // no frame.
  cctLink* GetLinkByStackFrameID(uint32_t frameNumber) const;
  // Entry i (0 the outermost); false outside the stack.
  bool GetStackDesc(int32_t i, Entry& desc) const;
  // A new stack holding the entries up to and including that of link; null when link is absent.
  AStack* Clone(const cctLink* link) const;

 protected:
  ~AStack() override;

 private:
  std::vector<Entry> fEntries;  // outermost first
};
