// VFiberSwitch: the fiber switch made inline in the caller's frame, for the sources that switch fibers
// on a hot path (the schedulers). The context-switch library's header stays inside the layer: the
// jump is declared here with the layer's own types, and vtask.cpp checks them against the library's.
#pragma once

#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"

// Under the address and thread sanitizers a switch stays in one function of the layer, which tells them
// about it right around the jump.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define Q7_TASK_SWITCH_OUT_OF_LINE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define Q7_TASK_SWITCH_OUT_OF_LINE 1
#endif
#endif

namespace kelp {

namespace fiber_jump {
// Where a jump came from: the context the other task stopped at, and what it passed (its VTask).
struct Transfer {
  void* fContext;
  void* fData;
};
// The library's jump: saves the caller's registers on its own stack, resumes the context to, and
// returns, once some task jumps back, where that one came from. Called through its address in the
// global offset table rather than a stub: one jump less on each switch.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((noplt))
#endif
Transfer Jump(void* to, void* data) __asm__("jump_fcontext");
}  // namespace fiber_jump

struct VFiberSwitch {
  // What VTaskMgr::YieldToFiber does, with the jump made in the caller's own frame: a switch made
  // inside a function of the layer comes back through a return the processor cannot predict (the
  // return addresses it recorded belong to the other fiber's stack), which costs more than the rest of
  // the switch.
  __attribute__((always_inline)) static bool To(VTask* fiber) {
#ifdef Q7_TASK_SWITCH_OUT_OF_LINE
    return VTaskMgr::YieldToFiber(fiber);
#else
    VTask* self = VTaskMgr::BeginSwitch(fiber);
    if (!self) return false;
    fiber_jump::Transfer back = fiber_jump::Jump(VTaskMgr::ContextOf(fiber), self);
    // Back in this fiber: back names the task that switched to it, and where that one stopped.
    VTask* from = static_cast<VTask*>(back.fData);
    VTaskMgr::ContextOf(from) = back.fContext;
    if (from->IsFiber() && from->IsDead()) VTaskMgr::ReapFiber(from);
    return true;
#endif
  }
};

}  // namespace kelp
