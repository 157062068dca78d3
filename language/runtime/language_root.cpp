// VDBLanguageRoot: root numbers, the context registry of the host root, context creation and the
// shared objects.
#include "language/runtime/language_root.h"

#include <mutex>

#include "structure/q7_database.h"
#include "language/runtime/database_language.h"
#include "language/runtime/language_context.h"
#include "language/runtime/resource_notification_link.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vintl_mgr.h"

namespace {

// Context numbers: a count in the upper 22 bits, the number of the root that made the context in
// the lower 10. The count starts at 1 and skips 0 when it wraps, so no context number is 0.
constexpr uint32_t kCountMask = 0x3FFFFF;
std::atomic<uint32_t> sContextCount{0};

uint32_t NextContextCount() {
  for (;;) {
    uint32_t count = (sContextCount.fetch_add(1, std::memory_order_relaxed) + 1) & kCountMask;
    if (count != 0) return count;
  }
}

// Root numbers are slots 1 to 1023, each held by one live root and given back when it is released.
// A slot remembers the context count when its root took it: a context number whose count is not
// later than that was made for an earlier root of the slot, whose database is gone.
constexpr uint32_t kSlots = VDBLanguageRoot::kRootNumberMask + 1;
std::mutex sSlotLock;
bool sSlotUsed[kSlots];                 // under sSlotLock
std::atomic<uint32_t> sSlotStart[kSlots];

uint32_t TakeRootNumber() {
  std::lock_guard<std::mutex> lock(sSlotLock);
  for (uint32_t slot = 1; slot < kSlots; ++slot) {
    if (sSlotUsed[slot]) continue;
    sSlotUsed[slot] = true;
    sSlotStart[slot].store(sContextCount.load(std::memory_order_relaxed) & kCountMask, std::memory_order_release);
    return slot;
  }
  return 0;
}

void GiveBackRootNumber(uint32_t slot) {
  if (slot == 0) return;
  std::lock_guard<std::mutex> lock(sSlotLock);
  sSlotUsed[slot] = false;
}

// Whether the context count of number came after the slot's current root took it (the count
// wraps: half of its range ahead counts as after).
bool MadeForCurrentRoot(uint32_t number) {
  uint32_t slot = number & VDBLanguageRoot::kRootNumberMask;
  uint32_t start = sSlotStart[slot].load(std::memory_order_acquire);
  uint32_t distance = ((number >> 10) - start) & kCountMask;
  return distance != 0 && distance <= (kCountMask >> 1);
}

// The collator of a host context: the locale's own, except for the locales whose rules order
// letters unlike the plain Latin alphabet in ways variable names must not depend on (Czech,
// Turkish, Estonian, Lithuanian), which get the plain English rules.
kelp::VCollator* CreateContextCollator(const kelp::VIntlMgr& intl) {
  std::string locale = intl.GetLocaleID().ToUTF8();
  std::string language = locale.substr(0, locale.find('_'));
  if (language == "cs" || language == "tr" || language == "et" || language == "lt") locale = "en_US";
  return kelp::VCollator::Create(locale);
}

}  // namespace

VDBLanguageRoot::VDBLanguageRoot(VQ7Database* database, VDBLanguageRoot* parent, bool unicode)
    : fDatabase(database), fParent(parent), fRootNumber(TakeRootNumber()), fUnicode(unicode) {
  InstallResourceNotificationLink();
  if (fParent) {
    fParent->Retain();
    fDefaultAssertions = fParent->GetParentOwner()->fDefaultAssertions;
  }
}

VDBLanguageRoot::~VDBLanguageRoot() {
  fNamedSets.Reset();
  fNamedSelections.Reset();
  fFileManager.Reset();
  fTreeCommands.Reset();
  fDebugLogger.Reset();
  fSemaphores.Reset();
  fXMLManager.Reset();
  GiveBackRootNumber(fRootNumber);
  if (fParent) fParent->Release();
}

VDBLanguageRoot* VDBLanguageRoot::GetParentOwner() {
  VDBLanguageRoot* root = fOwner ? fOwner : this;
  if (root->fParent) root = root->fParent;
  return root->fOwner ? root->fOwner : root;
}

void VDBLanguageRoot::_CreateSemaphoreList() {
  fSemaphores.Reset();
  fSemaphores.GetOrMake();
}

// ------------------------------------------------------------------------------------------------
// Contexts

VDBLanguageContext* VDBLanguageRoot::CreateContext(VDBBaseContext* baseContext, VDBLanguageContext* parent,
                                                   kelp::VIntlMgr* intlMgr) {
  VDBLanguageContext* context = DoCreateContext(baseContext, parent);
  if (!context) return nullptr;
  if (!parent && intlMgr) {
    kelp::VIntlMgr* clone = intlMgr->Clone();
    context->SetIntlMgr(clone);
    kelp::VCollator* collator = CreateContextCollator(*clone);
    context->SetCollator(collator);
    if (collator) collator->Release();
    clone->Release();
  }
  VDBLanguageContext* host = context->GetParentOwner();
  if (!host->GetIntlMgr() || !host->GetCollator()) {
    context->Release();
    return nullptr;
  }
  context->InitSystemVariables();
  return context;
}

VDBLanguageContext* CreateLanguageContext(VQ7Database* database, VDBBaseContext* baseContext,
                                          VDBLanguageContext* parent) {
  VDBLanguageRoot* root = database ? database->GetLanguageRoot() : nullptr;
  if (!root) return nullptr;
  if (parent) return root->CreateContext(baseContext, parent, nullptr);
  auto intl = kelp::VRefPtr<kelp::VIntlMgr>::Adopt(database->RetainIntlManager());
  return root->CreateContext(baseContext, nullptr, intl.Get());
}

bool WithUnicodeLanguage(const VQ7Database* database) {
  VDBLanguageRoot* root = database->GetLanguageRoot();
  return root ? root->WithUnicodeLanguage() : database->GetUnicodeFlag();
}

uint32_t VDBLanguageRoot::RegisterLanguageContext(VDBLanguageContext* context) {
  VDBLanguageRoot* host = GetParentOwner();
  kelp::StLocker<kelp::VCriticalSection> lock(host->fLock);
  uint32_t number = (NextContextCount() << 10) | fRootNumber;
  host->fContexts[number] = context;
  if (fRootNumber != 0) host->fContextsByRoot.emplace(fRootNumber, context);
  return number;
}

void VDBLanguageRoot::UnregisterLanguageContext(VDBLanguageContext* context) {
  VDBLanguageRoot* host = GetParentOwner();
  kelp::StLocker<kelp::VCriticalSection> lock(host->fLock);
  uint32_t number = context->GetContextNumber();
  auto found = host->fContexts.find(number);
  if (found != host->fContexts.end() && found->second == context) host->fContexts.erase(found);
  auto [first, last] = host->fContextsByRoot.equal_range(number & kRootNumberMask);
  for (auto it = first; it != last; ++it) {
    if (it->second == context) {
      host->fContextsByRoot.erase(it);
      break;
    }
  }
}

VDBLanguageContext* VDBLanguageRoot::GetLanguageContextByID(VDBLanguageContext* asker, uint32_t number,
                                                            bool byRoot) {
  VDBLanguageRoot* host = GetParentOwner();
  kelp::StLocker<kelp::VCriticalSection> lock(host->fLock);
  bool preemptive = asker && asker->IsPreemptive();
  VDBLanguageContext* found = nullptr;
  if (byRoot) {
    if (preemptive) return nullptr;
    uint32_t rootNumber = number & kRootNumberMask;
    if (rootNumber == 0 || !MadeForCurrentRoot(number)) return nullptr;
    auto entry = host->fContextsByRoot.find(rootNumber);
    if (entry != host->fContextsByRoot.end()) found = entry->second;
  } else {
    auto entry = host->fContexts.find(number);
    if (entry != host->fContexts.end()) found = entry->second;
  }
  if (!found) return nullptr;
  if (preemptive) return found->GetParentOwner() == asker->GetParentOwner() ? found : nullptr;
  return found->IsPreemptive() ? nullptr : found;
}

void VDBLanguageRoot::SetAssertEnabledAllContexts(bool enabled) {
  VDBLanguageRoot* host = GetParentOwner();
  kelp::StLocker<kelp::VCriticalSection> lock(host->fLock);
  for (auto& [number, context] : host->fContexts) context->SetAssertEnabled(enabled);
  host->fDefaultAssertions = enabled;
}

// ------------------------------------------------------------------------------------------------
// Shared objects

VNamedSetList* VDBLanguageRoot::GetNamedSetList(bool create) {
  VDBLanguageRoot* host = GetParentOwner();
  return static_cast<VNamedSetList*>(create ? host->fNamedSets.GetOrMake() : host->fNamedSets.Get());
}

VNamedSelectionList* VDBLanguageRoot::GetNamedSelectionList(bool create) {
  VDBLanguageRoot* host = GetParentOwner();
  return static_cast<VNamedSelectionList*>(create ? host->fNamedSelections.GetOrMake() : host->fNamedSelections.Get());
}

VQ7FileManager* VDBLanguageRoot::GetQ7FileManager() {
  return static_cast<VQ7FileManager*>(GetParentOwner()->fFileManager.GetOrMake());
}

VXMLMgr* VDBLanguageRoot::GetXMLManager() {
  return static_cast<VXMLMgr*>(GetParentOwner()->fXMLManager.GetOrMake());
}

VTreeCommands* VDBLanguageRoot::GetTreeCommands() {
  return static_cast<VTreeCommands*>(GetParentOwner()->fTreeCommands.GetOrMake());
}

void VDBLanguageRoot::SetTreeCommands(VTreeCommands* commands) {
  fTreeCommands.Set(commands);
}

VQ7SemaphoreList* VDBLanguageRoot::GetSemaphoreList() {
  for (VDBLanguageRoot* root = this; root; root = root->fOwner) {
    if (void* semaphores = root->fSemaphores.Get()) return static_cast<VQ7SemaphoreList*>(semaphores);
  }
  return nullptr;
}

void VDBLanguageRoot::SetDebugLogger(VDebugLogger* logger) {
  VDBLanguageRoot* host = GetParentOwner();
  host->fDebugLogger.Set(logger);
}

void VDBLanguageRoot::SetAboutCallback(const kelp::VString& name) {
  VDBLanguageRoot* host = GetParentOwner();
  kelp::StLocker<kelp::VCriticalSection> lock(host->fLock);
  host->fAboutMethod = name;
}

void VDBLanguageRoot::GetAboutCallback(kelp::VString& name) {
  VDBLanguageRoot* host = GetParentOwner();
  kelp::StLocker<kelp::VCriticalSection> lock(host->fLock);
  name = host->fAboutMethod;
}
