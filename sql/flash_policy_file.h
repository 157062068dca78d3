// The SQL server's socket policy file: where it lies and whether it is the active one. The socket
// policy service itself (an old browser plug-in protocol) is not offered: requests are refused
// whatever the file and the settings say.
#pragma once

#include "platform/basalt/vfile.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VQ7Database;

class VFlashPolicyFile : public kelp::VObject {
 public:
  // Chooses the file in "Preferences/SQL/Flash" of the folder of database's structure file (null:
  // the application database): "disabled_socketpolicy.xml" when it exists (inactive), else
  // "socketpolicy.xml" (active, whether or not it exists).
  explicit VFlashPolicyFile(VQ7Database* database = nullptr);
  ~VFlashPolicyFile() override = default;

  // The chosen file; null when the database has no structure file.
  kelp::VFile* GetFile() const { return fFile.Get(); }
  bool IsActive() const { return fActive; }
  const kelp::VString& GetDefaultDomain() const { return fDefaultDomain; }
  // Whether the SQL server may answer socket policy requests: never (see above).
  bool AllowsRequests(bool settingAllows) const;

 private:
  kelp::VRefPtr<kelp::VFile> fFile;
  kelp::VString fDefaultDomain{"*"};
  bool fActive = true;
};
