// VLocalizationManager: the localized strings of one dialect, read from the XLIFF files of its
// localization folders, looked up by key, by numbered group and index, and by group name.
//
// How strings are written in the files (see resources/README.md):
// - a numbered string (group G, index I) is a trans-unit whose resname is I inside a group whose
//   restype is "x-STR#" and whose id is G;
// - a keyed string is a trans-unit whose resname is the key, outside any resource group (a group whose
//   restype is "x-" ... "#", such as "x-STR#" or "x-Q7K#");
// - a named group is a group whose resname is its name; its strings are its own trans-units in order.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vlanguage_codes.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VFile;
class VFolder;
struct VXLIFFResourceGroup;

// Files are consulted in the order they were loaded and the first that has a string answers: a
// dialect's own folders come before the development language's, and files loaded one by one come
// after both, so they add strings without hiding any.
//
// Lookups may run on any task while the owner loads or reloads: loading builds a new table of strings
// and swaps it in, and a lookup works on the table it started with.
class VLocalizationManager : public IRefCountable {
 public:
  explicit VLocalizationManager(DialectCode dialect);

  DialectCode GetDialect() const { return fDialect; }

  // Loads the ".xlf" files of the dialect's localization folders inside folder (most specific first,
  // each folder's files by name), then those of the development language (1033) unless the dialect is
  // 1033 itself. A file that cannot be read is skipped (and read again by ReloadIfNeeded once it
  // changes). True when the dialect itself has at least one localization folder there.
  bool LoadDefaultLocalizationFolders(const VFolder& folder);

  // Loads one more XLIFF file after those already loaded. True when it was read.
  bool LoadFile(const VFile& file);

  // Looks again at every source loaded so far: files whose size, modification time or identity changed
  // are read again, files that appeared in the localization folders are added and files that left
  // them are dropped. A changed file that no longer reads (a file loaded by LoadFile that was
  // removed, a half-edited one) keeps the strings it had. True when every file that needed reading
  // read fine, so also when nothing changed.
  bool ReloadIfNeeded();

  // The string of a key, of a numbered string, of every numbered string of a group (by index), or of
  // a named group (in file order). False, out untouched, when there is none.
  bool LocalizeStringWithKey(const VString& key, VString& outText) const;
  bool LocalizeStringWithSTRSharpCodes(sLONG group, sLONG index, VString& outText) const;
  bool GetStringsOfSTRSharpGroup(sLONG group, std::vector<VString>& outStrings) const;
  bool GetStringsOfGroup(const VString& name, std::vector<VString>& outStrings) const;
  // The groups whose restype is resType (such as "x-Q7K#"), with their units, files in lookup order
  // and each file in document order. A group whose id an earlier file already gave is left out: a
  // translation replaces the whole group. False, outGroups empty, when there is none.
  bool GetResourceGroups(const VString& resType, std::vector<VXLIFFResourceGroup>& outGroups) const;

 protected:
  ~VLocalizationManager() override;

 private:
  struct Catalog;
  struct LoadedFile;
  struct Source;

  std::shared_ptr<const Catalog> GetCatalog() const;
  // The files that fSources designate now, in lookup order.
  std::vector<VFilePath> ListFiles() const;
  // Brings fFiles in line with ListFiles, reading what is new or changed, and rebuilds the catalog.
  // Called with fLoadMutex held. True when every file that was read read fine.
  bool Refresh();

  const DialectCode fDialect;
  std::mutex fLoadMutex;                   // serializes loading and reloading
  std::vector<Source> fSources;            // what was asked for, in order; under fLoadMutex
  std::vector<LoadedFile> fFiles;          // what was read, in lookup order; under fLoadMutex
  mutable std::mutex fCatalogMutex;        // guards the pointer fCatalog only
  std::shared_ptr<const Catalog> fCatalog;  // never null; immutable once published
};

}  // namespace kelp
