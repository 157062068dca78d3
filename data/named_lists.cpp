// The named set lists: by name, the sets of a process or of every process.
#include "data/named_lists.h"

using kelp::StLocker;
using kelp::VCriticalSection;
using kelp::VRefPtr;
using kelp::VString;

// ------------------------------------------------------------------------------------------------
// Named sets

bool VNamedSetList::NameLess::operator()(const VString& a, const VString& b) const {
  return a.CompareTo(b, kelp::CompareOptions::Insensitive) < 0;
}

VNamedSetList::VNamedSetList(bool threadSafe) {
  if (threadSafe) fLock = std::make_unique<VCriticalSection>();
}

VNamedSetList::~VNamedSetList() = default;

VRefPtr<VNamedSet> VNamedSetList::GetNamedSet(const VString& name) const {
  StLocker<VCriticalSection> lock(fLock.get());
  auto found = fSets.find(name);
  return found == fSets.end() ? VRefPtr<VNamedSet>() : found->second;
}

void VNamedSetList::SetNamedSet(VNamedSet* set) {
  if (!set) return;
  StLocker<VCriticalSection> lock(fLock.get());
  if (fLock) set->MakeThreadSafe();
  // The key is the set's own name: a new set of a name equal but for case takes the old one's place
  // and its spelling.
  fSets.erase(set->GetName());
  fSets.emplace(set->GetName(), VRefPtr<VNamedSet>(set));
  ++fStamp;
}

bool VNamedSetList::DeleteNamedSet(const VString& name) {
  StLocker<VCriticalSection> lock(fLock.get());
  ++fStamp;
  return fSets.erase(name) != 0;
}

int16_t VNamedSetList::GetServerSetTableNo(const VString& name) const {
  StLocker<VCriticalSection> lock(fLock.get());
  auto found = fServerTableNumbers.find(name);
  return found == fServerTableNumbers.end() ? 0 : found->second;
}

void VNamedSetList::SetServerSetTableNo(const VString& name, int16_t table) {
  StLocker<VCriticalSection> lock(fLock.get());
  fServerTableNumbers[name] = table;
}

void VNamedSetList::GetNames(std::vector<VString>& names) const {
  StLocker<VCriticalSection> lock(fLock.get());
  names.clear();
  for (const auto& [name, set] : fSets) names.push_back(name);
}

uint32_t VNamedSetList::GetStamp() const {
  StLocker<VCriticalSection> lock(fLock.get());
  return fStamp;
}
