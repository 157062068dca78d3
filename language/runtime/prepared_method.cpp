// The prepared form of a method's shared lines: first kinds, and scan results kept once found.
#include "language/runtime/prepared_method.h"

#include <new>
#include <string>
#include <unordered_map>

#include "language/runtime/fast_lines.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"

static_assert(kToken_End == 8);

VPreparedMethod::VPreparedMethod(const VQ7Tokens& tokens) {
  int32_t count = tokens.GetCount();
  fFirstKinds.resize(size_t(count));
  fScans.reset(new std::atomic<int32_t>[size_t(count)]);
  fShapes.reset(new std::atomic<int8_t>[size_t(count)]);
  fFastLines.reset(new std::atomic<const VFastLine*>[size_t(count)]);
  fSlotBegin.resize(size_t(count) + 1, 0);
  std::unordered_map<std::string, int32_t> slots;  // by the scope, then the name's bytes as written
  for (int32_t i = 0; i < count; ++i) {
    calcrec** line = tokens.GetLine(i + 1);
    const int32_t length = GetTokenLineLength(line);
    fSlotBegin[size_t(i)] = int32_t(fSlotTokens.size());
    fScans[size_t(i)].store(kUnknown, std::memory_order_relaxed);
    fShapes[size_t(i)].store(int8_t(kUnknown), std::memory_order_relaxed);
    fFastLines[size_t(i)].store(nullptr, std::memory_order_relaxed);
    const champoper* token;
    int32_t position = 0;
    get2champ(line, length, token, position);
    fFirstKinds[size_t(i)] = token->kind;
    for (int32_t start = 0; token->kind != kToken_End; start = position, get2champ(line, length, token, position)) {
      uint8_t scope;
      if (token->kind == kToken_LocalVariable)
        scope = 0;
      else if (token->kind == kToken_ProcessVariable)
        scope = 1;
      else if (token->kind == kToken_InterprocessVariable)
        scope = 2;
      else
        continue;
      const uint8_t* name = reinterpret_cast<const uint8_t*>(token) + kTokenOff_Name;
      std::string key(1, char(scope));
      key.append(reinterpret_cast<const char*>(name), size_t(name[0]) + 1);
      auto [slot, added] = slots.emplace(std::move(key), int32_t(slots.size()));
      if (added) fSlotScopes.push_back(scope);
      fSlotTokens.push_back({start, slot->second});
    }
  }
  fSlotBegin[size_t(count)] = int32_t(fSlotTokens.size());
  fSlotCount = int32_t(slots.size());
}

VPreparedMethod::~VPreparedMethod() {
  for (int32_t i = 0; i < GetLineCount(); ++i) {
    const VFastLine* fast = fFastLines[size_t(i)].load(std::memory_order_relaxed);
    if (fast != NoFastLine()) delete fast;
  }
}

const VFastLine* VPreparedMethod::NoFastLine() {
  static const char sNone = 0;
  return reinterpret_cast<const VFastLine*>(&sNone);
}

const VFastLine* VPreparedMethod::GetFastLine(int32_t line, calcrec** tokens, bool condition) const {
  if (line < 1 || line > GetLineCount()) return nullptr;
  std::atomic<const VFastLine*>& slot = fFastLines[size_t(line - 1)];
  const VFastLine* fast = slot.load(std::memory_order_acquire);
  if (!fast) {
    const VFastLine* made = VFastLine::Prepare(tokens, condition, this, line);
    if (!made) made = NoFastLine();
    if (slot.compare_exchange_strong(fast, made, std::memory_order_acq_rel)) {
      fast = made;
    } else if (made != NoFastLine()) {
      delete made;
    }
  }
  return fast == NoFastLine() ? nullptr : fast;
}

bool VPreparedMethod::FindFastArguments(int64_t key, const VFastLine** outFast) const {
  auto found = fFastArguments.find(key);
  if (found == fFastArguments.end()) return false;
  *outFast = found->second.get();
  return true;
}

VMethodInfo_resource* VPreparedMethod::RetainKeptCallee(int64_t key, const VMethodList_resource* list,
                                                        uint64_t listStamp) const {
  auto found = fCallees.find(key);
  if (found == fCallees.end()) return nullptr;
  const CallSite& site = found->second;
  if (!list || site.list.Get() != list || site.listStamp != listStamp) return nullptr;
  site.method->Retain();
  return site.method.Get();
}

const VFastLine* VPreparedMethod::PrepareFastArguments(int64_t key, int32_t line, int32_t position,
                                                       calcrec** tokens) const {
  // Prepared outside the lock; two calls preparing one site at once keep the first one.
  std::unique_ptr<const VFastLine> made(VFastLine::PrepareArguments(tokens, position, this, line));
  std::lock_guard lock(fCallLock);
  return fFastArguments.try_emplace(key, std::move(made)).first->second.get();
}

const VFastLine* VPreparedMethod::GetFastArguments(int32_t line, int32_t position, calcrec** tokens) const {
  if (line < 1 || line > GetLineCount()) return nullptr;
  const int64_t key = CallSiteKey(line, position);
  {
    std::lock_guard lock(fCallLock);
    const VFastLine* fast;
    if (FindFastArguments(key, &fast)) return fast;
  }
  return PrepareFastArguments(key, line, position, tokens);
}

const VFastLine* VPreparedMethod::LookUpCallSite(int32_t line, int32_t position, calcrec** tokens,
                                                 const VMethodList_resource* list, uint64_t listStamp,
                                                 VMethodInfo_resource** callee) const {
  *callee = nullptr;
  if (line < 1 || line > GetLineCount()) return nullptr;
  const int64_t key = CallSiteKey(line, position);
  {
    std::lock_guard lock(fCallLock);
    *callee = RetainKeptCallee(key, list, listStamp);
    const VFastLine* fast;
    if (FindFastArguments(key, &fast)) return fast;
  }
  return PrepareFastArguments(key, line, position, tokens);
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
                                                    uint64_t listStamp) const {
  std::lock_guard lock(fCallLock);
  return RetainKeptCallee(CallSiteKey(line, position), list, listStamp);
}

void VPreparedMethod::KeepCallee(int32_t line, int32_t position, VMethodInfo_resource* method,
                                 const VMethodList_resource* list, uint64_t listStamp) const {
  if (!method || !list) return;
  CallSite replaced;  // released outside the lock
  std::lock_guard lock(fCallLock);
  CallSite& site = fCallees[CallSiteKey(line, position)];
  replaced = std::move(site);
  site.method = kelp::VRefPtr<VMethodInfo_resource>(method);
  site.list = kelp::VRefPtr<const VMethodList_resource>(list);
  site.listStamp = listStamp;
}
