// A built application: the copy of the program that carries one database in its application folder
// ("Contents/Database/<program name>.Q7C") and opens it without asking. How it finds that structure
// and a data file for it (the data file the structure links, the one the last-data-file mapping
// remembers per application name or path, the provisioned and default ones), the data-file
// conversion mode of its build settings, and the database kept outside the package behind a
// start-up link ("startup.q7link") in a per-user folder.
#pragma once

#include <cstdint>

#include "app/shell/startup_parameters.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_bag.h"

namespace kelp {
class VFile;
class VJSONObject;
}  // namespace kelp

// The mapping file of the last data files and its keys.
inline constexpr char kLastDataPathMatrixFile[] = "lastDataPath.xml";
inline constexpr char kDataPathMappingRootElementKind[] = "DataPathMapping";
// A mapping file larger than this is not read: it cannot have been written by the program.
inline constexpr int64_t kDataPathMappingMaxSize = 4 * 1024 * 1024;
namespace DataPathMapping {
extern const kelp::VString DataPathEntry;
extern const kelp::StBagKeyNoDefault<kelp::VString> executablePath;
extern const kelp::StBagKeyNoDefault<kelp::VString> dataFilePath;
extern const kelp::StBagKeyNoDefault<kelp::VString> lastOpened;
}  // namespace DataPathMapping

// The start-up link file of a database kept outside the package.
inline constexpr char kStartupLinkFileName[] = "startup.q7link";

// What the lookups know of the running built application. The application object makes one from
// its settings (VQ7Application::GetBuiltApplicationContext); tests make their own.
struct VBuiltApplicationContext {
  kelp::VFilePath fExecutable;              // the running program's file
  int32_t fLookupMode = 0;                  // 0 through the structure's link, 1 by name, 2 by path
  bool fBuildHardLink = false;              // a client bound to a server
  bool fDatabaseOutsidePackage = false;
  kelp::VFilePath fOutsideStructurePath;    // from the start-up link; empty when none
  kelp::VFilePath fOutsideDataPath;
  const kelp::VJSONObject* fStartOptions = nullptr;  // borrowed; the command line's
  kelp::VString fFailure;                   // out: why nothing was found, when it is worth telling
};

// The full path of the running program's file (empty when the system does not tell).
kelp::VFilePath GetRunningExecutablePath();
// The information file of the application whose program is executable: two folders up, then
// "Info.plist".
kelp::VFilePath GetInfoPlistPathOfExecutable(const kelp::VFilePath& executable);
// "Database/<executable's file name>.Q7C" in the folder above the executable's.
kelp::VFilePath GetBuiltStructurePath(const kelp::VFilePath& executable);

// The data conversion mode of the build settings ("DataFileConversionMode"): 1 or 2, else 0.
int32_t GetApplicationDataFileConversionMode(const kelp::VFilePath& executable);

// Whether the default data file (the structure's path with the data extension) or the provisioned
// one ("Default Data/Default.Q7D" beside the structure) exists; when it does and parameters are
// given, it becomes their data file, not to be created.
bool GetDefaultDataFileForStructure(const kelp::VFile* structure, VDatabaseStartupParameters* parameters);
bool GetProvisionedDefaultDataFileForStructure(const kelp::VFile* structure, VDatabaseStartupParameters* parameters);

// The database of a built application: true when parameters then name what it opens (the data file
// may be unset: the open sequence asks). False when it carries no structure, and for a built client
// (no server connection exists headless; context.fFailure says so).
bool GetEngineDataBase(VBuiltApplicationContext& context, VDatabaseStartupParameters* parameters);

// Whether the mapping of last data files is in use: a built application, not a client, mode 1 or 2.
bool UsesDataPathMapping(const VBuiltApplicationContext& context);
// The mapping file in the user's preferences folder (need not exist; a new reference), or null.
kelp::VFile* RetainDataPathMappingFile(const VBuiltApplicationContext& context);
// The mapping (a new bag), or null when not in use, missing, too large or unreadable.
kelp::VValueBag* LoadDataPathMapping(const VBuiltApplicationContext& context);
// Records dataFile as the last one executable opened (one entry per executable, the latest time);
// the file is replaced in one rename. True when written.
bool SaveDataFilePathMapping(const VBuiltApplicationContext& context, const kelp::VFilePath& executable,
                             const kelp::VFilePath& dataFile);
// The data file the mapping names for structure: mode 1 the latest entry, mode 2 the entry of the
// running executable. An entry whose file is missing, or that is not a data file of structure, is
// passed over. A new reference, or null.
kelp::VFile* RetainMappedDataFile(const VBuiltApplicationContext& context, const kelp::VFile* structure);

// The database kept outside the package.
// The outside-package state of the application (members of the application object).
struct VOutsidePackageState {
  bool fEnabled = false;
  kelp::VString fBundleVersion;
  kelp::VFilePath fStartupLinkPath;
  kelp::VFilePath fOutsideStructurePath;
  kelp::VFilePath fOutsideDataPath;
};
// Reads "DatabaseOutsidePackage" and, when true, "CFBundleShortVersionString" of the information file.
void InitDatabaseOutsidePackage(const kelp::VFilePath& infoPlist, VOutsidePackageState& state);
// The per-user copy: on the first run of a version, the package's "Database" (into the version
// folder) and "UserData" folders are copied and recorded in the start-up link; on later runs the
// link gives the outside paths. base is the per-user folder the application's folder is made in.
// Copy failures are told on the standard error stream.
void PrepareDatabaseOutsidePackage(const kelp::VFilePath& infoPlist, const kelp::VFilePath& base,
                                   VOutsidePackageState& state);
// Records path as the structure file (isStructure) or the data file in the start-up link.
void UpdateDatabaseOutsidePackageq7Link(VOutsidePackageState& state, const kelp::VFilePath& path, bool isStructure);
// Writes bag as the document element elementName to file, replacing it in one rename.
kelp::VError WriteBagToFileInXML(const kelp::VValueBag& bag, const kelp::VString& elementName,
                                 const kelp::VFile& file);

// What a built client tells a server of itself at the handshake.
struct EnginedServerSignature {
  int32_t fCurrentVers = 0;
  int32_t fRangeVersMin = 0;
  int32_t fRangeVersMax = 0;
  kelp::VString fBuildHardLink;
  kelp::VString fBuildName;
  kelp::VString fPublishName;
  uint8_t fNoQueryForUpgrade = 0;
};

// Deletes the temporary folder a client's self-upgrade leaves beside the program ("UpgradeQ7Client"
// in the folder above the executable's); nothing when there is none.
void DeleteTemporaryUpdateFolder(const kelp::VFilePath& executable);
