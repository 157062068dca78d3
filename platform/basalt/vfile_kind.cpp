// The file kinds registry.
#include "platform/basalt/vfile_kind.h"

#include <algorithm>
#include <utility>

namespace kelp {

namespace {

// Letter case ignored, accents counted.
bool SameIgnoringCase(const VString& a, const VString& b) {
  // Requiring equal lengths first means two strings of different lengths never compare equal,
  // whatever CompareTo would say about them.
  return a.GetLength() == b.GetLength() && a.CompareTo(b, CompareOptions::Diacritical) == 0;
}

// The kinds of the system that documents of the language commonly are.
struct BuiltInKind {
  const char* identifier;
  const char* description;
  // Extensions are without their leading point, the first preferred; osKinds are four-character
  // codes, matched exactly by the manager.
  std::vector<const char*> extensions;
  std::vector<const char*> osKinds;
};

// Built once, on first call, as a function-local static. The order here is the lookup order, so
// "txt" finds public.plain-text before public.utf8-plain-text.
const std::vector<BuiltInKind>& BuiltInKinds() {
  static const std::vector<BuiltInKind> kinds = {
      {"public.plain-text", "Plain text", {"txt", "text"}, {"TEXT"}},
      {"public.utf8-plain-text", "UTF-8 text", {"txt"}, {}},
      {"public.comma-separated-values-text", "Comma-separated values", {"csv"}, {}},
      {"public.tab-separated-values-text", "Tab-separated values", {"tsv"}, {}},
      {"public.xml", "XML document", {"xml"}, {}},
      {"public.json", "JSON document", {"json"}, {}},
      {"public.html", "HTML document", {"html", "htm"}, {}},
      {"public.sql", "SQL script", {"sql"}, {}},
      {"public.png", "PNG picture", {"png"}, {"PNGf"}},
      {"public.jpeg", "JPEG picture", {"jpg", "jpeg"}, {"JPEG"}},
      {"public.svg-image", "SVG picture", {"svg"}, {}},
      {"public.zip-archive", "Zip archive", {"zip"}, {}},
  };
  return kinds;
}

}  // namespace

VFileKind::VFileKind(const VString& identifier, const VString& description, std::vector<VString> extensions,
                     std::vector<VString> osKinds)
    : fIdentifier(identifier), fDescription(description), fExtensions(std::move(extensions)), fOsKinds(std::move(osKinds)) {}

bool VFileKind::GetPreferredExtension(VString& outExtension) const {
  if (fExtensions.empty()) {
    outExtension.Clear();
    return false;
  }
  outExtension = fExtensions.front();
  return true;
}

// A function-local static: constructed on first call and destroyed at program exit, when the
// destructor releases every kind still held.
VFileKindManager* VFileKindManager::Get() {
  static VFileKindManager manager;
  return &manager;
}

// Copies each built-in entry into a new VFileKind; the reference that new gives is the registry's
// own, released in the destructor.
VFileKindManager::VFileKindManager() {
  for (const BuiltInKind& k : BuiltInKinds()) {
    std::vector<VString> extensions, osKinds;
    for (const char* e : k.extensions) extensions.emplace_back(e);
    for (const char* o : k.osKinds) osKinds.emplace_back(o);
    fKinds.push_back(new VFileKind(VString(k.identifier), VString(k.description), std::move(extensions), std::move(osKinds)));
  }
}

VFileKindManager::~VFileKindManager() {
  for (VFileKind* kind : fKinds) kind->Release();
}

// A replaced kind keeps its slot, so lookup order stays the order in which each identifier was
// first registered. Registering the very same object again retains and then releases it, leaving
// its count as it was.
void VFileKindManager::RegisterFileKind(VFileKind* kind) {
  if (!kind) return;
  kind->Retain();
  std::lock_guard lock(fMutex);
  for (VFileKind*& known : fKinds) {
    if (SameIgnoringCase(known->GetIdentifier(), kind->GetIdentifier())) {
      known->Release();
      known = kind;
      return;
    }
  }
  fKinds.push_back(kind);
}

// The result is a new reference that the caller must release; null when no identifier matches
// ignoring case.
VFileKind* VFileKindManager::RetainFileKind(const VString& identifier) const {
  std::lock_guard lock(fMutex);
  for (VFileKind* kind : fKinds) {
    if (SameIgnoringCase(kind->GetIdentifier(), identifier)) {
      kind->Retain();
      return kind;
    }
  }
  return nullptr;
}

// Scans in registration order and stops at the first kind whose list holds the extension ignoring
// case: "HTM" finds public.html.
VFileKind* VFileKindManager::RetainFirstFileKindMatchingWithExtension(const VString& extension) const {
  std::lock_guard lock(fMutex);
  for (VFileKind* kind : fKinds) {
    const auto& list = kind->GetExtensions();
    if (std::any_of(list.begin(), list.end(), [&](const VString& e) { return SameIgnoringCase(e, extension); })) {
      kind->Retain();
      return kind;
    }
  }
  return nullptr;
}

VFileKind* VFileKindManager::RetainFirstFileKindMatchingWithOsKind(const VString& osKind) const {
  std::lock_guard lock(fMutex);
  for (VFileKind* kind : fKinds) {
    const auto& list = kind->GetOsKinds();
    // std::find uses VString equality, so codes compare exactly: "TEXT" finds public.plain-text,
    // "text" finds nothing.
    if (std::find(list.begin(), list.end(), osKind) != list.end()) {
      kind->Retain();
      return kind;
    }
  }
  return nullptr;
}

}  // namespace kelp
