// The prepared form of a method's shared lines: first kinds, and scan results kept once found.
#include "language/runtime/prepared_method.h"

#include <new>

#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"

static_assert(kToken_End == 8);

VPreparedMethod::VPreparedMethod(const VQ7Tokens& tokens) {
  int32_t count = tokens.GetCount();
  fFirstKinds.resize(size_t(count));
  fScans.reset(new std::atomic<int32_t>[size_t(count)]);
  for (int32_t i = 0; i < count; ++i) {
    const champoper* token;
    int32_t position = 0;
    get2champ(tokens.GetLine(i + 1), token, position);
    fFirstKinds[size_t(i)] = token->kind;
    fScans[size_t(i)].store(kUnknown, std::memory_order_relaxed);
  }
}

VPreparedMethod* VPreparedMethod::Get(const VQ7Tokens* tokens) {
  if (!tokens) return nullptr;
  if (kelp::IRefCountable* kept = tokens->GetPrepared()) return static_cast<VPreparedMethod*>(kept);
  VPreparedMethod* prepared = new (std::nothrow) VPreparedMethod(*tokens);
  if (!prepared) return nullptr;
  kelp::IRefCountable* kept = tokens->KeepPrepared(prepared);
  prepared->Release();
  return static_cast<VPreparedMethod*>(kept);
}

VMethodInfo_resource* VPreparedMethod::RetainCallee(int32_t line, int32_t position, const VMethodList_resource* list,
                                                    uint64_t listStamp, uint32_t designStamp) const {
  std::lock_guard lock(fCallLock);
  auto found = fCallees.find(CallSiteKey(line, position));
  if (found == fCallees.end()) return nullptr;
  const CallSite& site = found->second;
  if (site.list.Get() != list || site.listStamp != listStamp || site.designStamp != designStamp) return nullptr;
  site.method->Retain();
  return site.method.Get();
}

void VPreparedMethod::KeepCallee(int32_t line, int32_t position, VMethodInfo_resource* method,
                                 const VMethodList_resource* list, uint64_t listStamp, uint32_t designStamp) const {
  if (!method || !list) return;
  CallSite replaced;  // released outside the lock
  std::lock_guard lock(fCallLock);
  CallSite& site = fCallees[CallSiteKey(line, position)];
  replaced = std::move(site);
  site.method = kelp::VRefPtr<VMethodInfo_resource>(method);
  site.list = kelp::VRefPtr<const VMethodList_resource>(list);
  site.listStamp = listStamp;
  site.designStamp = designStamp;
}
