// Where a database's settings are stored: the settings resource of the structure ('DBSt' 0, the bag's
// stream form), the settings files ("settings.Q7Settings": XML under the root "preferences"), the
// layering of stored values over the defaults, and VQ7SettingsWriter, the scoped writer through which
// commands change one setting of a database and store it.
#pragma once

#include <cstdint>

namespace kelp {
class VFilePath;
class VString;
class VValueBag;
}  // namespace kelp
class CPseudoResContainer;
class VQ7Database;
class VQ7UserLock;

// The settings resource of a structure's container.
inline constexpr uint32_t kDBSettingsResType = 0x44425374;  // 'DBSt'
inline constexpr int32_t kDBSettingsResID = 0;

class VDBSettingsDelegate {
 public:
  // Stores bag as the settings resource of container; true when written (false without a container).
  static bool WritePreferences(CPseudoResContainer* container, const kelp::VValueBag& bag);
  // Fills bag from the settings resource; no resource (or an empty one) empties bag and is a success.
  // False without a container or for a resource that does not read as a bag (bag left empty).
  static bool ReadPreferences(CPseudoResContainer* container, kelp::VValueBag& bag);
};

// The settings file "settings." + the settings extension.
kelp::VString GetSettingsFileName();
// Reads a settings file into bag (emptied first): false when it is missing or is not a settings
// document (bag left empty).
bool ReadSettingsFile(const kelp::VFilePath& path, kelp::VValueBag& bag);
// Writes bag as a settings file, replacing the old one in one step (a failure leaves it whole).
bool WriteSettingsFile(const kelp::VFilePath& path, const kelp::VValueBag& bag);
// Lays stored over into: its attributes replace those of the same name, its unique elements are laid
// over into's element of the same name, and lists of several elements replace into's list.
void OverlaySettings(kelp::VValueBag& into, const kelp::VValueBag& stored);

// The element at path ("database/misc": names between "/") of settings, made when create is true;
// null when missing. Borrowed.
kelp::VValueBag* SettingsElement(kelp::VValueBag* settings, const char* path, bool create);
const kelp::VValueBag* SettingsElement(const kelp::VValueBag* settings, const char* path);

// Changes the settings of a database for the life of the writer. On the application database the
// database-settings design lock is held (waiting while another holder has it) and the settings
// chosen by the database (VQ7Database::GetSettingsForWriting: the innermost layer) are changed and
// stored when the writer ends; on any other database the writer changes a bag stored nowhere.
class VQ7SettingsWriter {
 public:
  // With structure, the structure's own settings are changed whatever user settings lie over them.
  VQ7SettingsWriter(VQ7Database* database, VQ7UserLock* parentLock, bool structure = false);
  ~VQ7SettingsWriter();
  VQ7SettingsWriter(const VQ7SettingsWriter&) = delete;
  VQ7SettingsWriter& operator=(const VQ7SettingsWriter&) = delete;

  // The bag being changed (never null).
  kelp::VValueBag* GetSettings() const { return fSettings; }
  // Whether the settings could be had (the lock acquired); a writer without them writes nothing.
  bool IsValid() const { return fValid; }
  // The element at path of the settings, made when missing.
  kelp::VValueBag* Element(const char* path) const { return SettingsElement(fSettings, path, true); }

 private:
  VQ7Database* fDatabase;          // null when the changes go nowhere
  VQ7UserLock* fLock = nullptr;    // owned reference or null
  kelp::VValueBag* fSettings;      // owned reference, never null
  bool fValid = true;
};
