// VFileKind and VFileKindManager: the kinds of documents by type identifier, with their extensions
// (the first one preferred), their four-character codes of older systems and a description.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VFileKind : public IRefCountable {
 public:
  // extensions are given without their leading point; the first is the preferred one.
  VFileKind(const VString& identifier, const VString& description, std::vector<VString> extensions,
            std::vector<VString> osKinds);

  const VString& GetIdentifier() const { return fIdentifier; }
  const VString& GetDescription() const { return fDescription; }
  const std::vector<VString>& GetExtensions() const { return fExtensions; }
  const std::vector<VString>& GetOsKinds() const { return fOsKinds; }
  // The first extension; false, out emptied, when the kind has none.
  bool GetPreferredExtension(VString& outExtension) const;

 protected:
  ~VFileKind() override = default;

 private:
  VString fIdentifier;
  VString fDescription;
  std::vector<VString> fExtensions;  // without the point; the first is preferred
  std::vector<VString> fOsKinds;     // four-character codes
};

// The registry of file kinds: a few common kinds of the system are known from the start, the program
// registers its own. Identifiers and extensions compare without letter case; OS kinds exactly. Safe
// from any thread.
class VFileKindManager {
 public:
  static VFileKindManager* Get();

  // Adds kind (retained); a kind with the same identifier is replaced.
  void RegisterFileKind(VFileKind* kind);
  // The kind of that identifier (a new reference), or null.
  VFileKind* RetainFileKind(const VString& identifier) const;
  // The first kind that lists the extension (without its point), or null.
  VFileKind* RetainFirstFileKindMatchingWithExtension(const VString& extension) const;
  // The first kind that lists the four-character code, or null.
  VFileKind* RetainFirstFileKindMatchingWithOsKind(const VString& osKind) const;

 private:
  VFileKindManager();
  ~VFileKindManager();

  mutable std::mutex fMutex;       // guards fKinds
  std::vector<VFileKind*> fKinds;  // retained, in registration order
};

}  // namespace kelp
