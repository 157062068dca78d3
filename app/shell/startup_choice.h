// The choice of the database at start-up: start-up parameters made from the command line, a file or
// package folder path, a shortcut file or a URL; what a closed structure file says of its data file;
// the client's local folder.
#pragma once

#include <cstdint>

#include "app/shell/startup_parameters.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VFile;
class VFilePath;
class VFolder;
class VJSONObject;
}  // namespace kelp
class VQ7Database_application;

// The type of a structure: 0 source only, 1 compiled code only, 2 source with compiled code, 3 unknown.
using SDBType = int32_t;
// The last opening mode recorded in a structure: 0 interpreted.
using ECompilerLastOpeningMode = int32_t;

// From the command-line options ("structure", "data", and without a structure the URL of
// "open-request"; may be null): true when the parameters then name
// a server or a structure file. outFailure (may be null) receives why a named structure cannot be used
// (empty when none was named or it can be).
bool GetSystemStartupDatabase(const kelp::VJSONObject* options, VDatabaseStartupParameters* parameters,
                              kelp::VString* outFailure = nullptr);
// Fills the parameters from a structure file, a package folder or a shortcut file.
bool GetStartupParametersForFilePath(const kelp::VFilePath& path, VDatabaseStartupParameters* parameters,
                                     kelp::VString* outFailure = nullptr);
// The structure file of a package folder (retained), or null.
kelp::VFile* RetainStructureFileFromPackageFolder(const kelp::VFolder* folder);
// "file" URLs as their path; "q7" URLs as the server named by their host (no user or password kept).
bool GetStartupParametersForURL(const kelp::VString& url, VDatabaseStartupParameters* parameters);
bool GetStartupParametersForStructureFileWithDefaultDataFileInDefaultMode(kelp::VFile* file,
                                                                          VDatabaseStartupParameters* parameters,
                                                                          kelp::VString* outFailure = nullptr);
// What a closed structure file says of its data file: the stored link, the path it resolves to
// (empty when it names no file), a cleared text, the type, the last opening mode and the format version
// (both optional). The error of the read (VE_OK).
kelp::VError GetDatabaseInfos(const kelp::VFile* file, kelp::VString& storedPath, kelp::VString& resolvedPath,
                              kelp::VString& cleared, SDBType& type, ECompilerLastOpeningMode* mode,
                              uint64_t* version);
// The data link stored in a closed structure file ('kelp' 401 when there is none).
kelp::VError GetStructPathToData(const kelp::VFile* structureFile, kelp::VString& link, SDBType* type,
                                 ECompilerLastOpeningMode* lastMode, uint64_t* version);
// Stores link as the data file link of database's structure; 0.
int SetStructPathToData(VQ7Database_application* database, const kelp::VString& link);
// The data file link of the open application database: 0 with the link unchanged when there is no
// structure base, 'kelp' 401 with an empty link when none is stored, else the engine's error.
kelp::VError GetStructPathToData(kelp::VString& link);
// The file a stored link names: ":" (or "\") starts a path below base's folder, anything else is a full
// path. Null for an empty or unusable link.
kelp::VFile* ResolveStoredRelativPath(const kelp::VFilePath& base, const kelp::VString& link);
// The link the structure stores for dataFile: ":" and its path below applicationParent, else its full
// path (the inverse of ResolveStoredRelativPath).
kelp::VString MakeStoredDataFileLink(const kelp::VFilePath& applicationParent, const kelp::VFilePath& dataFile);
// The data file a structure's stored link names. A relative link is taken below the structure's own
// folder (one written below the program's folder by an older open is still found there). A full path
// is taken as it stands, except that one into another database package's folder, or to a file that
// is gone, gives way to the file of the same name in the structure's folder when there is one: a
// copied or moved package keeps using its own data file. Null for an empty or unusable link.
kelp::VFile* ResolveDataFileLink(const kelp::VFile* structureFile, const kelp::VString& link);
// The link to store for a structure's data file: ":" and its path below the structure's folder when
// the data file lies in the package, else as MakeStoredDataFileLink with applicationParent.
kelp::VString MakeDataFileLink(const kelp::VFile* structureFile, const kelp::VFilePath& applicationParent,
                               const kelp::VFilePath& dataFile);
// Whether path lies in the folder of the structure file (at any depth).
bool IsInStructureFolder(const kelp::VFile* structureFile, const kelp::VFilePath& path);
// "Default Data/Default.Q7D" beside the structure file.
void GetDefaultReadOnlyDataFilePath(const kelp::VFile* structureFile, kelp::VFilePath& path);

// The local folder of a client for that database and server (not made here), or null: "ClientLocal"
// beside the application first, else the named cache folder in the client caches.
kelp::VFolder* CreateClientVFolder(const kelp::VString& databaseName, const VDatabaseStartupParameters* parameters);

// No server connection dialog headless.
bool SelectDatabase_remote(VDatabaseStartupParameters* parameters, bool flag);
// Design resources are never exported at open.
inline bool ExportPseudoRessourcesEnabled() { return false; }
