// VFiberSwitch: the fiber switch made inline in the caller's frame, for the sources that switch fibers
// on a hot path (the schedulers). Include it only there: it brings in the context-switch library's
// header, which the rest of the program has no business seeing.
#pragma once

#include <boost/context/detail/fcontext.hpp>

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
    boost::context::detail::transfer_t back =
        boost::context::detail::jump_fcontext(VTaskMgr::ContextOf(fiber), self);
    // Back in this fiber: back names the task that switched to it, and where that one stopped.
    VTask* from = static_cast<VTask*>(back.data);
    VTaskMgr::ContextOf(from) = back.fctx;
    if (from->IsFiber() && from->IsDead()) VTaskMgr::ReapFiber(from);
    return true;
#endif
  }
};

}  // namespace kelp
