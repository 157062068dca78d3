// The prepared form of a method's shared lines: first kinds, and scan results kept once found.
#include "language/runtime/prepared_method.h"

#include <new>
#include <string>
#include <unordered_map>

#include "language/runtime/fast_lines.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"

// The header's kEndKind, which FirstKind returns outside the method, is written as 8 and must
// equal kToken_End.
static_assert(kToken_End == 8);

// One pass over the lines records each first kind, starts every cache entry empty, and numbers the
// variable tokens into slots.
VPreparedMethod::VPreparedMethod(const VQ7Tokens& tokens) {
  int32_t count = tokens.GetCount();
  fFirstKinds.resize(size_t(count));
  // These atomics are given their starting values in the loop below.
  fScans.reset(new std::atomic<int32_t>[size_t(count)]);
  fShapes.reset(new std::atomic<int8_t>[size_t(count)]);
  fFastLines.reset(new std::atomic<const VFastLine*>[size_t(count)]);
  fSites.reset(new std::atomic<CallSite*>[size_t(count)]);
  // There are count + 1 entries, so line i's range always ends at fSlotBegin[i + 1], the last line
  // included.
  fSlotBegin.resize(size_t(count) + 1, 0);
  // Keys are one scope byte followed by the length-prefixed name, so one name in two scopes gets
  // two slots.
  std::unordered_map<std::string, int32_t> slots;  // by the scope, then the name's bytes as written
  for (int32_t i = 0; i < count; ++i) {
    calcrec** line = tokens.GetLine(i + 1);
    const int32_t length = GetTokenLineLength(line);
    fSlotBegin[size_t(i)] = int32_t(fSlotTokens.size());
    fScans[size_t(i)].store(kUnknown, std::memory_order_relaxed);
    fShapes[size_t(i)].store(int8_t(kUnknown), std::memory_order_relaxed);
    fFastLines[size_t(i)].store(nullptr, std::memory_order_relaxed);
    fSites[size_t(i)].store(nullptr, std::memory_order_relaxed);
    const champoper* token;
    int32_t position = 0;
    // start keeps the position of the token just read, because get2champ moves position past it.
    get2champ(line, length, token, position);
    // An empty line's first kind is the end token's.
    fFirstKinds[size_t(i)] = token->kind;
    // A `continue` still runs the step expression, so skipped tokens advance start and position
    // too.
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
      // name[0] is the byte count, so name[0] + 1 bytes cover the count and the name; for example,
      // local "x" gives the key {0, 1, 'x'}.
      key.append(reinterpret_cast<const char*>(name), size_t(name[0]) + 1);
      // The new slot number is the map size before the insert, so the first distinct key is 0 and
      // the next is 1. For a repeated key, nothing is inserted and slot->second is its earlier
      // number.
      auto [slot, added] = slots.emplace(std::move(key), int32_t(slots.size()));
      // A scope is pushed only for a new key, so fSlotScopes is indexed by slot number.
      if (added) fSlotScopes.push_back(scope);
      fSlotTokens.push_back({start, slot->second});
    }
  }
  // This closes the last line's range.
  fSlotBegin[size_t(count)] = int32_t(fSlotTokens.size());
  fSlotCount = int32_t(slots.size());
}

// The callee records are freed with fCallees; here each line's fast form and its chain of sites
// are freed.
VPreparedMethod::~VPreparedMethod() {
  for (int32_t i = 0; i < GetLineCount(); ++i) {
    const VFastLine* fast = fFastLines[size_t(i)].load(std::memory_order_relaxed);
    // The marker is not a heap object and must not be deleted; deleting a null pointer does
    // nothing.
    if (fast != NoFastLine()) delete fast;
    for (CallSite* site = fSites[size_t(i)].load(std::memory_order_relaxed); site;) {
      CallSite* next = site->next;
      const VFastLine* arguments = site->fast.load(std::memory_order_relaxed);
      if (arguments != NoFastLine()) delete arguments;
      delete site;
      site = next;
    }
  }
}

const VFastLine* VPreparedMethod::NoFastLine() {
  // The address of a static byte is a non-null value that no prepared line can have, and it means
  // "prepared, none".
  static const char sNone = 0;
  return reinterpret_cast<const VFastLine*>(&sNone);
}

const VFastLine* VPreparedMethod::GetFastLine(int32_t line, calcrec** tokens, bool condition) const {
  if (line < 1 || line > GetLineCount()) return nullptr;
  std::atomic<const VFastLine*>& slot = fFastLines[size_t(line - 1)];
  // The acquire load pairs with the acq_rel exchange, so a reader sees a fully built line.
  const VFastLine* fast = slot.load(std::memory_order_acquire);
  if (!fast) {
    // Preparing runs outside any lock, so two calls may both prepare. The exchange keeps the
    // first; on failure, fast receives the winner and the loser's own line is deleted.
    const VFastLine* made = VFastLine::Prepare(tokens, condition, this, line);
    if (!made) made = NoFastLine();
    if (slot.compare_exchange_strong(fast, made, std::memory_order_acq_rel)) {
      fast = made;
    } else if (made != NoFastLine()) {
      delete made;
    }
  }
  // The marker is mapped back to null for callers.
  return fast == NoFastLine() ? nullptr : fast;
}

VPreparedMethod::CallSite* VPreparedMethod::FindSite(int32_t line, int32_t position) const {
  // There is no bounds check, so callers check line first. next is set before the release store of
  // head, so the acquire load sees whole sites.
  for (CallSite* site = fSites[size_t(line - 1)].load(std::memory_order_acquire); site; site = site->next)
    if (site->position == position) return site;
  return nullptr;
}

VPreparedMethod::CallSite* VPreparedMethod::MakeSite(int32_t line, int32_t position) const {
  if (CallSite* site = FindSite(line, position)) return site;
  std::lock_guard lock(fCallLock);
  // Another call may have made it since the search above: sites are only added under the lock.
  std::atomic<CallSite*>& head = fSites[size_t(line - 1)];
  if (CallSite* site = FindSite(line, position)) return site;
  // A failed allocation gives null instead of throwing.
  auto* site = new (std::nothrow) CallSite;
  if (!site) return nullptr;
  site->position = position;
  // The new site is pushed at the head, and head is stored last with release so readers never see
  // a half-built site.
  site->next = head.load(std::memory_order_relaxed);
  head.store(site, std::memory_order_release);
  return site;
}

const VFastLine* VPreparedMethod::SiteFastArguments(CallSite& site, int32_t line, int32_t position,
                                                    calcrec** tokens) const {
  const VFastLine* fast = site.fast.load(std::memory_order_acquire);
  if (!fast) {
    // Two calls preparing one site at once keep the first one published.
    const VFastLine* made = VFastLine::PrepareArguments(tokens, position, this, line);
    if (!made) made = NoFastLine();
    if (site.fast.compare_exchange_strong(fast, made, std::memory_order_acq_rel)) {
      fast = made;
    } else if (made != NoFastLine()) {
      delete made;
    }
  }
  return fast == NoFastLine() ? nullptr : fast;
}

VMethodInfo_resource* VPreparedMethod::SiteCallee(const CallSite& site, const VMethodList_resource* list,
                                                  uint64_t listStamp) {
  const Callee* kept = site.callee.load(std::memory_order_acquire);
  // A record counts only for the same list object at the same change stamp; after the list's stamp
  // changes, the site gives null and the method must be found again.
  if (!kept || !list || kept->list.Get() != list || kept->listStamp != listStamp) return nullptr;
  // The record, and so its reference, lives as long as this prepared method.
  return kept->method.Get();
}

const VFastLine* VPreparedMethod::GetFastArguments(int32_t line, int32_t position, calcrec** tokens) const {
  if (line < 1 || line > GetLineCount()) return nullptr;
  CallSite* site = MakeSite(line, position);
  return site ? SiteFastArguments(*site, line, position, tokens) : nullptr;
}

const VFastLine* VPreparedMethod::LookUpCallSite(int32_t line, int32_t position, calcrec** tokens,
                                                 const VMethodList_resource* list, uint64_t listStamp,
                                                 VMethodInfo_resource** callee) const {
  *callee = nullptr;
  if (line < 1 || line > GetLineCount()) return nullptr;
  CallSite* site = MakeSite(line, position);
  if (!site) return nullptr;
  *callee = SiteCallee(*site, list, listStamp);
  return SiteFastArguments(*site, line, position, tokens);
}

VPreparedMethod* VPreparedMethod::Get(const VQ7Tokens* tokens) {
  if (!tokens) return nullptr;
  // Once tokens keep a prepared form, every later call returns that one.
  if (kelp::IRefCountable* kept = tokens->GetPrepared()) return static_cast<VPreparedMethod*>(kept);
  VPreparedMethod* prepared = new (std::nothrow) VPreparedMethod(*tokens);
  if (!prepared) return nullptr;
  kelp::IRefCountable* kept = tokens->KeepPrepared(prepared);
  // KeepPrepared's result is the object to use, and it may be one another call kept first; this
  // call's own reference is dropped either way.
  prepared->Release();
  return static_cast<VPreparedMethod*>(kept);
}

VMethodInfo_resource* VPreparedMethod::RetainCallee(int32_t line, int32_t position, const VMethodList_resource* list,
                                                    uint64_t listStamp) const {
  if (line < 1 || line > GetLineCount()) return nullptr;
  const CallSite* site = FindSite(line, position);
  VMethodInfo_resource* method = site ? SiteCallee(*site, list, listStamp) : nullptr;
  // The caller gets its own reference.
  if (method) method->Retain();
  return method;
}

void VPreparedMethod::KeepCallee(int32_t line, int32_t position, VMethodInfo_resource* method,
                                 const VMethodList_resource* list, uint64_t listStamp) const {
  if (!method || !list || line < 1 || line > GetLineCount()) return;
  CallSite* site = MakeSite(line, position);
  if (!site) return;
  // The record is built and owned before taking the lock; on the early return below, owned frees
  // it.
  auto* record = new (std::nothrow) Callee;
  if (!record) return;
  record->method = kelp::VRefPtr<VMethodInfo_resource>(method);
  record->list = kelp::VRefPtr<const VMethodList_resource>(list);
  record->listStamp = listStamp;
  std::unique_ptr<const Callee> owned(record);
  std::lock_guard lock(fCallLock);
  // After 64 records, the site keeps null, so SiteCallee always gives null for it.
  if (site->replaced >= kMaxCalleeRecords) {
    // Found by name at every call from now on: the records kept stay, unused.
    site->callee.store(nullptr, std::memory_order_release);
    return;
  }
  // The record's address stays valid after its owner moves into fCallees, which keeps it alive
  // while readers may hold it.
  fCallees.push_back(std::move(owned));
  ++site->replaced;
  site->callee.store(record, std::memory_order_release);
}
