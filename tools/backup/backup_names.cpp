// Backup file names, the removal of old sets, the last backup's path and the completion history.
#include "tools/backup/backup_names.h"

#include <cstdio>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vpreferences.h"
#include "platform/marlo/vxml_prefs.h"
#include "structure/q7_database.h"
#include "tools/backup/backup_settings.h"

using kelp::VError;
using kelp::VFilePath;
using kelp::VString;

namespace {

// Files and folders are reference-counted: these make one for a path.
inline kelp::VRefPtr<kelp::VFile> FileAt(const kelp::VFilePath& path) {
  // Used only by xBackupGetLastBackupPath, to check that the settings file exists before it is
  // parsed.
  return kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
}
inline kelp::VRefPtr<kelp::VFolder> FolderAt(const kelp::VFilePath& path) {
  return kelp::VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(path));
}

// The one error code this file returns. Both forms of xBackupGetLastBackupPath return it when the
// settings file is invalid, absent, unreadable or holds unequal lists.
constexpr VError kBackupErrFileMissing = kelp::MakeVError(kelp::kCOMPONENT_KELP, 205);

// Written by xBackupSetSettingsFilePathOfData and read by the one-argument
// xBackupGetLastBackupPath. It stays a default path, which fails that lookup, until something sets
// it.
VFilePath sSettingsFileOfData;

// The format gets both numbers, and a format with one conversion ignores b. Example: stem "Sales",
// "[%04d]", 12 gives "Sales[0012]" plus the extension. %04d pads to four digits and never cuts, so
// 10000 gives "[10000]".
VString Numbered(const VString& stem, const char* format, int32_t a, int32_t b, const char* extension) {
  char number[48];
  std::snprintf(number, sizeof number, format, a, b);
  return stem + VString(number) + VString(extension);
}

VString PathIn(const VFilePath& destination, const VString& name) {
  // The destination is copied because ToSubFile changes the path it is called on.
  VFilePath path = destination;
  // When the name cannot be added to the destination the result is an empty string, not a partial
  // path.
  return path.ToSubFile(name) ? path.GetPath() : VString();
}

// The stem of the data file's name: the open settings' data file, else the application database's.
VString DataFileStem() {
  // With neither open settings nor an application database, the path stays default-constructed.
  VFilePath data;
  if (gBackupPref) {
    data.FromFullPath(gBackupPref->GetDataFilePathText());
  } else if (VQ7Database* database = VQ7Database::GetApplicationDatabase()) {
    data = database->GetDataFilePath();
  }
  VString stem;
  // The false argument drops the extension: a data file "Sales.Q7D" gives the stem "Sales", as the
  // naming test shows.
  data.GetFileName(stem, false);
  return stem;
}

// The history's layout in the preferences: internal_prefs_q7, then backup, then one completion
// element per backup, holding the three path attributes below.
const VString kInternal("internal_prefs_q7");
const VString kBackup("backup");
const VString kCompletion("completion");
const VString kBackupPath("backup_path");
const VString kStructurePath("structure_path");
const VString kDataPath("data_path");

// The "backup" bag of the application's preferences; null without preferences (or, unless create,
// without history).
kelp::VValueBag* HistoryBag(bool create) {
  kelp::VPreferences* preferences = xBackupGetApplicationPreferences();
  if (!preferences || !preferences->GetBag()) return nullptr;
  kelp::VValueBag* internal = preferences->GetBag()->GetUniqueElement(kInternal);
  if (!internal) {
    if (!create) return nullptr;
    // The retained bag goes into a temporary so its extra reference ends with the statement. The
    // parent keeps the element, which is then looked up again as a plain pointer.
    kelp::VRefPtr<kelp::VValueBag>::Adopt(preferences->GetBag()->RetainUniqueElement(kInternal, true));
    internal = preferences->GetBag()->GetUniqueElement(kInternal);
  }
  // With create false and no backup element, the null comes back here, so readers never add nodes
  // to the preferences.
  kelp::VValueBag* backup = internal->GetUniqueElement(kBackup);
  if (!backup && create) {
    kelp::VRefPtr<kelp::VValueBag>::Adopt(internal->RetainUniqueElement(kBackup, true));
    backup = internal->GetUniqueElement(kBackup);
  }
  return backup;
}

VString TextOf(const kelp::VValueBag& bag, const VString& key) {
  VString text;
  bag.GetString(key, text);
  return text;
}

// Paths compare as the files they name (so "/a/./b" and "/a/b" are one), and as texts when they
// are not paths.
VString PathKey(const VString& text) {
  VFilePath path(text);
  return path.IsValid() ? path.GetPath() : text;
}

}  // namespace

// Example: number 12 gives "<destination>/Sales[0012].Q7BK". The second number given to Numbered
// is unused by this format.
void xBackupMakeBackupFileName(const VFilePath& destination, const VString& stem, int32_t number, VString& outPath) {
  outPath = PathIn(destination, Numbered(stem, "[%04d]", number, 0, ".Q7BK"));
}

void xBackupMakeLogFileName(const VFilePath& destination, const VString& stem, int32_t number, int32_t sequence,
                            VString& outPath) {
  // Sequence numbers 0 and 1 both give the plain name; only 2 and above add the "-NNNN" part.
  // Example: 11 and 2 give "Sales[0011-0002].Q7BL".
  outPath = sequence > 1 ? PathIn(destination, Numbered(stem, "[%04d-%04d]", number, sequence, ".Q7BL"))
                         : PathIn(destination, Numbered(stem, "[%04d]", number, 0, ".Q7BL"));
}

void xBackupComputeBackupFileName(const VFilePath& destination, VString& outPath) {
  // Without open settings the current set counts as 0, so the first archive is numbered 1. A
  // current set of 9999 gives "[10000]".
  int32_t current = gBackupPref ? gBackupPref->GetPrefs().fCurrentBackupSet : 0;
  xBackupMakeBackupFileName(destination, DataFileStem(), current + 1, outPath);
}

void xBackupComputeLogFileName(const VFilePath& destination, VQ7Database* database, VString& outPath) {
  // The log archive takes the current set number, one below the archive made by the same run.
  // Removing set n therefore looks for log n - 1.
  int32_t current = gBackupPref ? gBackupPref->GetPrefs().fCurrentBackupSet : 0;
  int32_t sequence = 0;
  // sequence keeps 0 unless the read stores a value, which yields the plain log name.
  ReadJournalSequenceNumberInJournalFileBag(database, &sequence);
  VString stem;
  if (database) database->GetDataFilePath().GetFileName(stem, false);
  // The stem falls back to the settings' or application database's data file when no database is
  // given or its name gives nothing.
  if (stem.IsEmpty()) stem = DataFileStem();
  xBackupMakeLogFileName(destination, stem, current, sequence, outPath);
}

bool HasNoneOrDotNumericalSuffix(const VString& name, kelp::VIndex prefixLength) {
  if (name.GetLength() == prefixLength) return true;
  // The minimum length of prefixLength + 2 requires at least one digit after the dot. So "abc."
  // fails, while "abc.12" passes.
  if (name.GetLength() < prefixLength + 2 || name[prefixLength] != u'.') return false;
  for (kelp::VIndex i = prefixLength + 1; i < name.GetLength(); ++i)
    if (name[i] < u'0' || name[i] > u'9') return false;
  return true;
}

void xBackupRemoveArchives(const VFilePath& destination, const VString& stem, int32_t n,
                           std::vector<VString>* outArchives, std::vector<VString>* outLogs) {
  if (outArchives) outArchives->clear();
  if (outLogs) outLogs->clear();
  // Both prefixes and each file name are lowercased, so "sales[0003].q7bk.1" matches set 3 of
  // "Sales". A sequenced log such as "[0002-0004].Q7BL" never matches the "[0002].q7bl" prefix.
  VString archivePrefix = Numbered(stem, "[%04d]", n, 0, ".q7bk").ToLowerCase();
  VString logPrefix = Numbered(stem, "[%04d]", n - 1, 0, ".q7bl").ToLowerCase();
  std::vector<kelp::VRefPtr<kelp::VFile>> files;
  kelp::StErrorContextInstaller errors(false);
  // If the folder cannot be listed, nothing is removed, and the lists stay empty because they were
  // cleared above.
  if (FolderAt(destination)->GetContents(&files, nullptr) != kelp::VE_OK) return;
  for (const auto& file : files) {
    VString name;
    file->GetName(name);
    name = name.ToLowerCase();
    // The prefix check plus the suffix check take the archive and its ".1", ".2" segments, but not
    // "….Q7BK.tmp" or "….Q7BK.1.tmp".
    if (outArchives && name.BeginsWith(archivePrefix) && HasNoneOrDotNumericalSuffix(name, archivePrefix.GetLength())) {
      // Only files whose Delete succeeded are reported. The else-if means a name is tried as a log
      // only when it is not taken as an archive.
      if (file->Delete() == kelp::VE_OK) outArchives->push_back(file->GetPath().GetPath());
    } else if (outLogs && name.BeginsWith(logPrefix) && HasNoneOrDotNumericalSuffix(name, logPrefix.GetLength())) {
      if (file->Delete() == kelp::VE_OK) outLogs->push_back(file->GetPath().GetPath());
    }
  }
}

void xBackupRemoveArchives(const VFilePath& destination, int32_t n, std::vector<VString>* outArchives,
                           std::vector<VString>* outLogs) {
  // Uses the stem of the open settings' data file, else the application database's.
  xBackupRemoveArchives(destination, DataFileStem(), n, outArchives, outLogs);
}

void xBackupGetXMLPrefFilePath(const VFilePath& structurePath, VFilePath& outPath) {
  outPath = structurePath;
  // Example: "/srv/db/Base.Q7S" gives "/srv/db/Preferences/Backup/Backup.xml". If any step fails,
  // the result is an empty path that is not valid.
  if (!outPath.ToParent() || !outPath.ToSubFolder(VString("Preferences")) || !outPath.ToSubFolder(VString("Backup")) ||
      !outPath.ToSubFile(VString("Backup.xml"))) {
    outPath = VFilePath();
  }
}

void xBackupSetSettingsFilePathOfData(const VFilePath& path) { sSettingsFileOfData = path; }

VFilePath xBackupGetSettingsFilePathOfData() { return sSettingsFileOfData; }

VError xBackupGetLastBackupPath(VString& outPath) {
  // The data file is named by the open settings first, then by the application database; with
  // neither, the lookup compares against an empty text.
  VString data;
  if (gBackupPref) {
    data = gBackupPref->GetDataFilePathText();
  } else if (VQ7Database* database = VQ7Database::GetApplicationDatabase()) {
    data = database->GetDataFilePath().GetPath();
  }
  return xBackupGetLastBackupPath(sSettingsFileOfData, data, outPath);
}

VError xBackupGetLastBackupPath(const VFilePath& settingsFile, const VString& dataFilePath, VString& outPath) {
  outPath.Clear();
  if (!settingsFile.IsValid()) return kelp::_ThrowError(kBackupErrFileMissing);
  kelp::VXmlPrefsFile document(settingsFile, VString());
  std::vector<VString> names, paths;
  // The two node lists are parallel, with names[i] owning paths[i]. Lists of different lengths
  // cannot be paired and are rejected like a missing file.
  if (!FileAt(settingsFile)->Exists() || !document.InitFromXmlFile() ||
      !document.GetNodeArrayText(VString("/PreferencesQ7/Backup/DataBase/DatabaseName"), names) ||
      !document.GetNodeArrayText(VString("/PreferencesQ7/Backup/DataBase/LastBackupPath"), paths) ||
      names.size() != paths.size()) {
    return kelp::_ThrowError(kBackupErrFileMissing);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    // The comparison is exact text with no path normalisation, and the first match wins. With no
    // match the result is VE_OK and an empty path.
    if (names[i] == dataFilePath) {
      outPath = paths[i];
      break;
    }
  }
  return kelp::VE_OK;
}

VError xBackupAddBackupFileToPref(const VString& archive, const VString& structure, const VString& data) {
  int32_t setCount = 0;
  // The history is trimmed only when the settings number their sets; otherwise setCount stays 0
  // and every completion is kept.
  if (gBackupPref && gBackupPref->GetPrefs().fSetNumbering) setCount = gBackupPref->GetPrefs().fSetCount;
  return xBackupAddBackupFileToPref(archive, structure, data, setCount);
}

VError xBackupAddBackupFileToPref(const VString& archive, const VString& structure, const VString& data,
                                  int32_t setCount) {
  // The history nodes are created when missing, so only the lack of application preferences skips
  // recording, and that still answers VE_OK.
  kelp::VValueBag* history = HistoryBag(true);
  if (!history) return kelp::VE_OK;
  auto completion = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  completion->SetAttribute(kBackupPath, archive);
  completion->SetAttribute(kStructurePath, structure);
  completion->SetAttribute(kDataPath, data);
  history->AddElement(kCompletion, completion.Get());
  // The count tested here covers the completions of every database, while only this database's own
  // completions are trimmed below.
  if (setCount <= 0 || history->GetElementsCount(kCompletion) <= setCount) return kelp::VE_OK;
  // The oldest completions of this structure and data go; other databases' stay.
  VString structureKey = PathKey(structure), dataKey = PathKey(data);
  std::vector<const kelp::VValueBag*> mine;
  for (const auto& element : *history->GetElements(kCompletion)) {
    if (PathKey(TextOf(*element, kStructurePath)) == structureKey && PathKey(TextOf(*element, kDataPath)) == dataKey)
      mine.push_back(element.Get());
  }
  // mine is in history order, oldest first, so its leading entries go. Example from the test:
  // A1–A6 share keys ("/x/../a.Q7D" equals "/a.Q7D") and setCount is 3, so A1, A2 and A3 are
  // removed and B1 and B2 stay.
  for (size_t i = 0; i + size_t(setCount) < mine.size(); ++i) history->RemoveElement(kCompletion, mine[i]);
  // The preferences are marked changed only on this trimming path.
  if (kelp::VPreferences* preferences = xBackupGetApplicationPreferences()) preferences->Changed();
  return kelp::VE_OK;
}

void xBackupGetBackupPrefData(std::vector<VString>& outArchives, std::vector<VString>& outStructures,
                              std::vector<VString>& outDatas) {
  // The lists are emptied first, so with no preferences or no history the caller gets three empty
  // lists. HistoryBag(false) never creates nodes.
  outArchives.clear();
  outStructures.clear();
  outDatas.clear();
  const kelp::VValueBag* history = HistoryBag(false);
  const kelp::VBagArray* completions = history ? history->GetElements(kCompletion) : nullptr;
  if (!completions) return;
  for (const auto& element : *completions) {
    outArchives.push_back(TextOf(*element, kBackupPath));
    outStructures.push_back(TextOf(*element, kStructurePath));
    outDatas.push_back(TextOf(*element, kDataPath));
  }
}
