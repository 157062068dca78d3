// The backup settings: the record, its Backup.xml document and stream forms, the destination folder,
// and the journal-file helpers.
#include "tools/backup/backup_settings.h"

#include <algorithm>
#include <cstdio>

#include "core/text/file_kinds.h"
#include "engine/strata_base.h"
#include "language/runtime/path_parameters.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vpreferences.h"
#include "platform/marlo/vxml_prefs.h"
#include "structure/headless_dialogs.h"
#include "structure/q7_database.h"
#include "tools/backup/backup_names.h"
#include "tools/backup/backup_scheduler.h"

using kelp::VError;
using kelp::VFilePath;
using kelp::VString;
using kelp::VTime;

// The settings of the open database; VBackupPref::Get returns this pointer, null while none is
// set.
VBackupPref* gBackupPref = nullptr;
VRestoreInfo gLastRestore;
// Load, Save, FromString and ToString all take this lock; Load and ToString reach Save while
// already holding it.
kelp::VCriticalSection VBackupPref::sBackupPrefSaveLoadMutex;

namespace {

// Files and folders are reference-counted: these make one for a path.
inline kelp::VRefPtr<kelp::VFile> FileAt(const kelp::VFilePath& path) {
  // Adopt takes over the reference that new gives, so the object is freed when the last VRefPtr
  // goes.
  return kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
}
inline kelp::VRefPtr<kelp::VFolder> FolderAt(const kelp::VFilePath& path) {
  return kelp::VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(path));
}

// Returned whenever the application database is remote, since a client reads and writes no
// settings file of its own.
constexpr VError kBackupErrNoStream = kelp::MakeVError(kelp::kCOMPONENT_KELP, 201);
constexpr VError kBackupErrFileMissing = kelp::MakeVError(kelp::kCOMPONENT_KELP, 205);
constexpr VError kBackupErrNoTemporaryFile = kelp::MakeVError(kelp::kCOMPONENT_KELP, 600);

// The namespace of the elements of Backup.xml.
const char* const kBackupNamespace = "http://www.q7.dev/namespace/reserved/2004/backup";

// Under DataBase sit six parallel arrays, one entry per data file, with its last backup; under
// Settings sit the settings shared by all of them.
const char* const kDataBase = "/PreferencesQ7/Backup/DataBase/";
const char* const kSettings = "/PreferencesQ7/Backup/Settings/";

VString DataBaseKey(const char* name) { return VString(kDataBase) + VString(name); }
VString Key(const char* name) { return VString(kSettings) + VString(name); }

// Indexed Monday 0 to Sunday 6, the order DayIndex returns and fDayEnabled and fDayStart use; the
// names form the weekly elements of Backup.xml.
const char* const kDayNames[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Index (Monday 0 .. Sunday 6) of a day code (0 Sunday .. 6 Saturday); -1 outside.
int DayIndex(int32_t dayCode) {
  // Example: code 0 (Sunday) gives 6, code 1 (Monday) gives 0, code 6 (Saturday) gives 5; 7 or -1
  // give -1.
  if (dayCode < 0 || dayCode > 6) return -1;
  return dayCode == 0 ? 6 : dayCode - 1;
}

// Hours wrap at 24: 90061 seconds is 25 h 1 min 1 s and gives 01:01:01.
VTime TimeOfDayFromSeconds(uint32_t seconds) {
  return kelp::TimeOfDay(kelp::sLONG((seconds / 3600) % 24), kelp::sLONG((seconds % 3600) / 60),
                         kelp::sLONG(seconds % 60));
}

// Keeps the local hour, minute, second and milliseconds of the time and drops its date.
VTime LocalTimeOfDay(const VTime& time) {
  kelp::sLONG y, mo, d, h, mi, s, ms;
  time.GetLocalTime(y, mo, d, h, mi, s, ms);
  VTime result = kelp::TimeOfDay(h, mi, s);
  result.AddMilliseconds(ms);
  return result;
}

// Both sides are lowercased before comparing, so "Weekly" matches "weekly".
bool SameTextNoCase(const VString& a, const VString& b) { return a.ToLowerCase() == b.ToLowerCase(); }

bool IsKeyword(const VString& text, const char* keyword) { return SameTextNoCase(text, VString(keyword)); }

// The path text with "/" at its end removed, for comparisons of folders.
VString FolderText(const VFilePath& folder) { return folder.GetPath(); }

// Appends one entry to each of the six arrays, so they stay the same length; the last backup time
// is split into its date and time strings.
void PushRecord(std::vector<VString>& names, std::vector<VString>& paths, std::vector<VString>& logPaths,
                std::vector<kelp::sLONG>& sets, std::vector<VString>& dates, std::vector<VString>& times,
                const VString& name, const sBackupPref& prefs) {
  VString date, time;
  VBackupPref::SplitDateTimeToDateAndTime(prefs.fLastBackupTime, date, time);
  names.push_back(name);
  paths.push_back(prefs.fLastBackupPath);
  logPaths.push_back(prefs.fLastLogBackupPath);
  sets.push_back(prefs.fCurrentBackupSet);
  dates.push_back(date);
  times.push_back(time);
}

// The six parallel arrays of the last backups; whole when all exist and agree in length.
struct LastBackups {
  std::vector<VString> names, paths, logPaths, dates, times;
  std::vector<kelp::sLONG> sets;
  bool whole = false;

  // all is on the right of each &&, so every array is read even after one read fails; reversing
  // the operands would make the reads after a failure be skipped.
  void Read(const kelp::VXmlPrefs& document) {
    bool all = document.GetNodeArrayText(DataBaseKey("DatabaseName"), names);
    all = document.GetNodeArrayText(DataBaseKey("LastBackupPath"), paths) && all;
    all = document.GetNodeArrayText(DataBaseKey("LastBackupLogPath"), logPaths) && all;
    all = document.GetNodeArrayLong(DataBaseKey("CurrentBackupSet"), sets) && all;
    all = document.GetNodeArrayText(DataBaseKey("LastBackupDate"), dates) && all;
    all = document.GetNodeArrayText(DataBaseKey("LastBackupTime"), times) && all;
    // Every array must be as long as sets; one array of another length makes the whole set
    // unusable.
    size_t n = sets.size();
    whole = all && names.size() == n && paths.size() == n && logPaths.size() == n && dates.size() == n &&
            times.size() == n;
  }
  // The index of the data file among the names, or -1.
  int Find(const VString& dataFile) const {
    // Arrays that are not whole never match, so their entries count as absent for this data file.
    // The name match is exact and case-sensitive.
    if (!whole) return -1;
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == dataFile) return int(i);
    return -1;
  }
};

void ShowParseAlert(const VFilePath& file, const VString& errorText) {
  // A failed parse with no error text shows nothing.
  if (errorText.IsEmpty()) return;
  attention(file.GetPath() + VString("\r\n") + errorText);
}

kelp::VPreferences* sApplicationPreferences = nullptr;

}  // namespace

// ------------------------------------------------------------------------------------------------
// sBackupPref

void sBackupPref::GetLastBackupTime(VString& outDate, VString& outTime) const {
  // Both strings are cleared first, so a null last backup time gives two empty strings.
  outDate.Clear();
  outTime.Clear();
  if (fLastBackupTime.IsNull()) return;
  kelp::sLONG y, mo, d, h, mi, s, ms;
  fLastBackupTime.GetLocalTime(y, mo, d, h, mi, s, ms);
  kelp::VIntlMgr* intl = kelp::VIntlMgr::GetCurrent();
  intl->FormatDate(y, mo, d, kelp::eDS_Short, outDate);
  intl->FormatTime(h, mi, s, kelp::eTS_Short, outTime);
}

// The seconds are counted from local midnight: 14:30:15 gives 14 × 3600 + 30 × 60 + 15 = 52215.
void sBackupPref::GetLastBackupTime(int16_t& outDay, int16_t& outMonth, int16_t& outYear, uint32_t& outSeconds) const {
  kelp::sLONG y, mo, d, h, mi, s, ms;
  fLastBackupTime.GetLocalTime(y, mo, d, h, mi, s, ms);
  outDay = int16_t(d);
  outMonth = int16_t(mo);
  outYear = int16_t(y);
  outSeconds = uint32_t(h * 3600 + mi * 60 + s);
}

// Only the local time of day is kept; the date of the given time is dropped.
void sBackupPref::SetHourlyStartTime(const VTime& time) { fHourlyStart = LocalTimeOfDay(time); }
void sBackupPref::SetDailyStartTime(const VTime& time) { fDailyStart = LocalTimeOfDay(time); }
void sBackupPref::SetMonthlyStartTime(const VTime& time) { fMonthlyStart = LocalTimeOfDay(time); }
void sBackupPref::SetHourlyStartTimeFromSeconds(uint32_t s) { fHourlyStart = TimeOfDayFromSeconds(s); }
void sBackupPref::SetDailyStartTimeFromSeconds(uint32_t s) { fDailyStart = TimeOfDayFromSeconds(s); }
void sBackupPref::SetMonthlyStartTimeFromSeconds(uint32_t s) { fMonthlyStart = TimeOfDayFromSeconds(s); }

bool sBackupPref::IsBackupEnabledOnDay(int32_t dayCode) const {
  int index = DayIndex(dayCode);
  // A code outside 0 to 6 reads as not enabled.
  return index >= 0 && fDayEnabled[size_t(index)];
}

bool sBackupPref::SetStartTimeOnDay(int32_t dayCode, const VTime& time) {
  int index = DayIndex(dayCode);
  // Only a weekly schedule with a day code from 0 to 6 takes a start time; otherwise nothing
  // changes and false is returned.
  if (fFrequency != kBackupWeekly || index < 0) return false;
  kelp::sLONG y, mo, d, h, mi, s, ms;
  time.GetLocalTime(y, mo, d, h, mi, s, ms);
  fDayStart[size_t(index)] = kelp::TimeOfDay(h, mi, s);
  return true;
}

const VTime& sBackupPref::GetStartTimeOnDay(int32_t dayCode) const {
  // Codes 1 to 6 map to Monday to Saturday; 0 and any code outside 1 to 6 read Sunday's entry.
  int index = dayCode >= 1 && dayCode <= 6 ? dayCode - 1 : 6;
  return fDayStart[size_t(index)];
}

void sBackupPref::SetWeeklyBackupSchedule(int32_t dayCode, uint32_t seconds) {
  // Sets one week as the step and clears all seven days before enabling one; a code outside 0 to 6
  // leaves no day enabled.
  fWeeklyEvery = 1;
  for (size_t i = 0; i < 7; ++i) {
    fDayStart[i] = VTime();
    fDayEnabled[i] = false;
  }
  int index = DayIndex(dayCode);
  if (index < 0) return;
  fDayEnabled[size_t(index)] = true;
  fDayStart[size_t(index)] = TimeOfDayFromSeconds(seconds);
}

void sBackupPref::AddAttachments(const std::vector<VString>& items) {
  // Appends in order without checking for items already listed.
  fAttachments.insert(fAttachments.end(), items.begin(), items.end());
}

bool sBackupPref::GetAttachment(int32_t n, VString& outText) const {
  // n counts from 1; outside 1 to the count, false is returned and outText is left as it was.
  if (n < 1 || n > GetAttachmentCount()) return false;
  outText = fAttachments[size_t(n - 1)];
  return true;
}

bool sBackupPref::SetDestinationFolder(const VString& fullPath) {
  VFilePath path(fullPath);
  // A path that is invalid or not a folder is refused and the current destination stays.
  if (!path.IsValid() || !path.IsFolder()) return false;
  fDestinationFolder = path.GetPath();
  return true;
}

// Brings every number into its range; the step counts become at least 1, so a 0 read from a file
// or stream becomes 1.
void sBackupPref::ClampToRanges() {
  fSetCount = std::clamp(fSetCount, 0, kBackupMaxSetCount);
  fSegmentSize = std::clamp(fSegmentSize, 0, kBackupMaxSegmentSize);
  fRetryCount = std::clamp(fRetryCount, 0, kBackupMaxRetryCount);
  fHourlyEvery = std::clamp(fHourlyEvery, 1, kBackupMaxEvery);
  fDailyEvery = std::clamp(fDailyEvery, 1, kBackupMaxEvery);
  fWeeklyEvery = std::clamp(fWeeklyEvery, 1, kBackupMaxEvery);
  fMonthlyEvery = std::clamp(fMonthlyEvery, 1, kBackupMaxEvery);
  fMonthlyDay = std::clamp(fMonthlyDay, 1, kBackupLastDayOfMonth);
  // A retry delay is a time of day in the file: under a day and never negative.
  fRetryDelay.FromNbMilliseconds(std::clamp<int64_t>(fRetryDelay.ConvertToMilliseconds(), 0, 86399999));
}

// The order of the writes is the stream format: FromStream reads the same fields in the same
// order, so a change to one needs the same change to the other. The last error sits between the
// monthly day and the abort flag; the result returned is that of the last write.
VError sBackupPref::ToStream(kelp::VStream* stream, int16_t lastError) const {
  stream->PutString(fLastBackupPath);
  stream->PutString(fLastLogBackupPath);
  fLastBackupTime.WriteToStream(stream);
  stream->PutLong(fCurrentBackupSet);
  stream->PutByte(fIncludeStructureFile);
  stream->PutByte(fIncludeDataFile);
  stream->PutByte(fIncludeAltStructureFile);
  stream->PutLong(kelp::sLONG(fAttachments.size()));
  for (const VString& item : fAttachments) stream->PutString(item);
  stream->PutString(fDestinationFolder);
  stream->PutByte(fSetNumbering);
  stream->PutLong(fSetCount);
  // This flag goes out as a long, not a byte, and FromStream reads it back with GetLong.
  stream->PutLong(fOnlyIfDataChanged ? 1 : 0);
  stream->PutByte(fEraseOldBackupFirst);
  stream->PutLong(fSegmentSize);
  stream->PutByte(fTryAtNextScheduledDate);
  fRetryDelay.WriteToStream(stream);
  stream->PutLong(fFrequency);
  stream->PutLong(fHourlyEvery);
  fHourlyStart.WriteToStream(stream);
  stream->PutLong(fDailyEvery);
  fDailyStart.WriteToStream(stream);
  stream->PutLong(fWeeklyEvery);
  for (const VTime& start : fDayStart) start.WriteToStream(stream);
  for (bool enabled : fDayEnabled) stream->PutByte(enabled);
  stream->PutLong(fMonthlyEvery);
  fMonthlyStart.WriteToStream(stream);
  stream->PutLong(fMonthlyDay);
  stream->PutWord(lastError);
  stream->PutByte(fAbortIfBackupFails);
  stream->PutLong(fRetryCount);
  stream->PutLong(fCompression);
  stream->PutLong(fRedundancy);
  stream->PutLong(fInterlacing);
  stream->PutByte(fAutomaticRestore);
  stream->PutByte(fAutomaticLogIntegration);
  return stream->PutByte(fAutomaticRestart);
}

VError sBackupPref::FromStream(kelp::VStream* stream, int16_t* outLastError) {
  // Read into a copy: a stream cut short leaves the record as it was.
  sBackupPref read = *this;
  // Any nonzero byte reads as true.
  auto flag = [&](bool& out) { out = stream->GetByte() != 0; };
  stream->GetString(read.fLastBackupPath);
  stream->GetString(read.fLastLogBackupPath);
  read.fLastBackupTime.ReadFromStream(stream);
  read.fCurrentBackupSet = stream->GetLong();
  flag(read.fIncludeStructureFile);
  flag(read.fIncludeDataFile);
  flag(read.fIncludeAltStructureFile);
  kelp::sLONG count = stream->GetLong();
  read.fAttachments.clear();
  // The loop stops at the first stream error, and a count of zero or below reads no items.
  for (kelp::sLONG i = 0; i < count && stream->GetLastError() == kelp::VE_OK; ++i) {
    VString item;
    stream->GetString(item);
    read.fAttachments.push_back(item);
  }
  stream->GetString(read.fDestinationFolder);
  flag(read.fSetNumbering);
  read.fSetCount = stream->GetLong();
  read.fOnlyIfDataChanged = stream->GetLong() != 0;
  flag(read.fEraseOldBackupFirst);
  read.fSegmentSize = stream->GetLong();
  flag(read.fTryAtNextScheduledDate);
  read.fRetryDelay.ReadFromStream(stream);
  read.fFrequency = stream->GetLong();
  read.fHourlyEvery = stream->GetLong();
  read.fHourlyStart.ReadFromStream(stream);
  read.fDailyEvery = stream->GetLong();
  read.fDailyStart.ReadFromStream(stream);
  read.fWeeklyEvery = stream->GetLong();
  for (VTime& start : read.fDayStart) start.ReadFromStream(stream);
  for (bool& enabled : read.fDayEnabled) flag(enabled);
  read.fMonthlyEvery = stream->GetLong();
  read.fMonthlyStart.ReadFromStream(stream);
  read.fMonthlyDay = stream->GetLong();
  // Kept apart from the record and handed out only when the whole read succeeded.
  int16_t lastError = stream->GetWord();
  flag(read.fAbortIfBackupFails);
  read.fRetryCount = stream->GetLong();
  read.fCompression = stream->GetLong();
  read.fRedundancy = stream->GetLong();
  read.fInterlacing = stream->GetLong();
  flag(read.fAutomaticRestore);
  flag(read.fAutomaticLogIntegration);
  flag(read.fAutomaticRestart);
  // One check after all the reads: on an error neither the record nor outLastError changes.
  VError err = stream->GetLastError();
  if (err != kelp::VE_OK) return err;
  // Values from the stream are brought into range before they replace the record.
  read.ClampToRanges();
  *this = read;
  if (outLastError) *outLastError = lastError;
  return kelp::VE_OK;
}

// ------------------------------------------------------------------------------------------------
// VBackupPref

VBackupPref::VBackupPref(const VFilePath& structureFile, const VString& dataFilePath)
    : fStructureFile(structureFile), fStructureFolder(structureFile), fDataFilePath(dataFilePath) {
  // The structure folder is the parent of the structure file; without a parent it is an empty
  // path, and relative paths built from it later come out empty.
  if (!fStructureFolder.ToParent()) fStructureFolder = VFilePath();
}

VBackupPref::~VBackupPref() = default;

VBackupPref* VBackupPref::Get() { return gBackupPref; }

VFilePath VBackupPref::GetSettingsFilePath() const {
  VFilePath path;
  xBackupGetXMLPrefFilePath(fStructureFile, path);
  return path;
}

VError VBackupPref::Load(bool create) {
  // A client has no connection to ask the server for its settings.
  if (xBackupIsClientOfServer()) return kelp::_ThrowError(kBackupErrNoStream);
  kelp::StLocker<kelp::VCriticalSection> lock(sBackupPrefSaveLoadMutex);
  // The settings file's place is derived from the structure file by xBackupGetXMLPrefFilePath.
  VFilePath file = GetSettingsFilePath();
  VError err = kelp::VE_OK;
  if (file.IsValid() && FileAt(file)->Exists()) {
    // The path is recorded for the data before the file is read, whatever the read gives.
    xBackupSetSettingsFilePathOfData(file);
    err = LoadFile(file);
  } else {
    // No file: defaults plus the data file's companion files; with create they are written at once
    // to the default place, with a relative destination.
    SetDefaultBackupPolicy();
    if (create) err = Save(VFilePath(), false);
  }
  return err;
}

VError VBackupPref::LoadFile(const VFilePath& file) {
  // A missing file is an error; a file that does not parse is not: after the alert the settings
  // fall back to defaults and VE_OK is returned.
  if (!file.IsValid() || !FileAt(file)->Exists()) return kelp::_ThrowError(kBackupErrFileMissing);
  kelp::VXmlPrefsFile document(file, VString(kBackupNamespace));
  if (document.InitFromXmlFile()) {
    CopyFromXmlPrefs(document);
  } else {
    ShowParseAlert(file, document.GetErrorText());
    SetDefaultPreferences();
  }
  return kelp::VE_OK;
}

VError VBackupPref::Save(const VFilePath& file, bool absolute) {
  if (xBackupIsClientOfServer()) return kelp::_ThrowError(kBackupErrNoStream);
  kelp::StLocker<kelp::VCriticalSection> lock(sBackupPrefSaveLoadMutex);
  VFilePath target = file;
  // An empty path means the default settings file, whose folder is created when missing; an
  // explicit path, as ToString gives, is used as it is.
  if (!target.IsValid()) {
    target = GetSettingsFilePath();
    VFilePath folder = target;
    if (!target.IsValid() || !folder.ToParent()) return kelp::_ThrowError(kBackupErrFileMissing);
    auto settingsFolder = FolderAt(folder);
    if (!settingsFolder->Exists()) {
      VError err = settingsFolder->CreateRecursive();
      if (err != kelp::VE_OK) return err;
    }
  }
  kelp::VXmlPrefsFile document(target, VString(kBackupNamespace));
  if (document.InitFromXmlFile()) {
    // The document is read before being written, so CopyToXmlPrefs can keep the last-backup
    // entries of other data files of this structure.
    CopyToXmlPrefs(document, absolute);
    VError err = document.SaveOnDisk();
    if (err != kelp::VE_OK) return err;
  } else {
    // A file we cannot read is somebody's data: it is never written over.
    ShowParseAlert(target, document.GetErrorText());
  }
  // Only saves to the default place record the path and restart the scheduler's failure count; a
  // save to a temporary copy touches neither.
  if (!file.IsValid()) {
    xBackupSetSettingsFilePathOfData(target);
    if (VBackupScheduler* scheduler = VBackupScheduler::Get()) scheduler->ResetFailureCounter();
  }
  return kelp::VE_OK;
}

void VBackupPref::SetDefaultPreferences() {
  // The record is built from scratch, so fLastBackupTime and fCurrentBackupSet go back to their
  // defaults too; only the last paths and size below carry over.
  sBackupPref defaults;
  defaults.fSetNumbering = true;
  defaults.fSetCount = 3;
  defaults.fCompression = 1;
  defaults.fRetryDelay.FromNbSeconds(60);
  defaults.fRetryCount = 5;
  defaults.fHourlyStart = kelp::TimeOfDay(0, 0, 0);
  defaults.fDailyStart = kelp::TimeOfDay(0, 0, 0);
  defaults.fMonthlyStart = kelp::TimeOfDay(0, 0, 0);
  defaults.fHourlyEvery = 12;
  defaults.fDailyEvery = 1;
  defaults.fWeeklyEvery = 1;
  defaults.fMonthlyEvery = 1;
  defaults.fMonthlyDay = 1;
  // Index 6 is Sunday in kDayNames' order: the default weekly schedule is Sunday at midnight.
  defaults.fDayEnabled[6] = true;
  defaults.fDayStart[6] = kelp::TimeOfDay(0, 0, 0);
  defaults.fCheckArchiveDuringBackup = true;
  defaults.fJournalVerboseMode = true;
  defaults.fIncludeStructureFile = true;
  defaults.fIncludeDataFile = true;
  defaults.fAutomaticRestore = true;
  defaults.fAutomaticLogIntegration = true;
  defaults.fAutomaticRestart = true;
  // The default destination is the structure folder.
  defaults.fDestinationFolder = FolderText(fStructureFolder);
  // What the last backup was stays.
  defaults.fLastBackupPath = fPrefs.fLastBackupPath;
  defaults.fLastBackupSize = fPrefs.fLastBackupSize;
  defaults.fLastLogBackupPath = fPrefs.fLastLogBackupPath;
  fPrefs = defaults;
}

void VBackupPref::SetDefaultBackupPolicy() {
  SetDefaultPreferences();
  // The data file's companions, named by swapping its extension for each of these three, are added
  // to the files backed up.
  AddDataFileCompanionToBackupPref(VString(kQ7DataIndexFileExtension));
  AddDataFileCompanionToBackupPref(VString(kQ7SyncDataExtension));
  AddDataFileCompanionToBackupPref(VString(kQ7SyncHeaderExtension));
}

void VBackupPref::AddDataFileCompanionToBackupPref(const VString& extension) {
  VFilePath companion(fDataFilePath);
  // Nothing is added when the data path is not a file or its extension cannot be changed.
  if (!companion.IsFile() || !companion.SetExtension(extension)) return;
  VString text = companion.GetPath();
  VString folder = FolderText(fStructureFolder);
  // Inside the structure folder the companion is written relative to it, so that the settings
  // follow the database when it moves.
  if (!folder.IsEmpty() && text.ToLowerCase().BeginsWith(folder.ToLowerCase()))
    text.Replace(VString("./"), 0, folder.GetLength());
  fPrefs.fAttachments.push_back(text);
}

void VBackupPref::CopyFromXmlPrefs(const kelp::VXmlPrefs& document) {
  sBackupPref& p = fPrefs;
  // The last-backup fields come from the entry whose name equals this data file's path; with no
  // such entry they are cleared.
  LastBackups last;
  last.Read(document);
  int index = last.Find(fDataFilePath);
  if (index >= 0) {
    size_t i = size_t(index);
    p.fCurrentBackupSet = last.sets[i];
    MergeDateAndTimeToDateTime(last.dates[i], last.times[i], p.fLastBackupTime);
    p.fLastBackupPath = last.paths[i];
    // The size is measured again from the archive on disk and is 0 when the archive is gone or
    // unreadable.
    p.fLastBackupSize = 0;
    VFilePath archive(p.fLastBackupPath);
    kelp::sLONG8 size = 0;
    if (archive.IsFile() && FileAt(archive)->Exists() && FileAt(archive)->GetSize(size) == kelp::VE_OK)
      p.fLastBackupSize = size;
    p.fLastLogBackupPath = last.logPaths[i];
  } else {
    p.fLastBackupPath.Clear();
    p.fLastLogBackupPath.Clear();
    p.fLastBackupSize = 0;
    p.fLastBackupTime.SetNull(true);
    p.fCurrentBackupSet = 0;
  }

  // A key that is absent gives the default; a key present but not readable as a boolean gives
  // false, because value is reset before GetNodeBool.
  auto flag = [&](const char* key, bool absent) {
    bool value = absent;
    VString text;
    if (document.GetNodeText(Key(key), text)) {
      value = false;
      document.GetNodeBool(Key(key), value);
    }
    return value;
  };
  // As with flags: absent gives the default, present but unreadable gives 0, which ClampToRanges
  // later raises to 1 for the step counts.
  auto number = [&](const char* key, kelp::sLONG absent) {
    kelp::sLONG value = absent;
    VString text;
    if (document.GetNodeText(Key(key), text)) {
      value = 0;
      document.GetNodeLong(Key(key), value);
    }
    return value;
  };
  auto hour = [&](const char* key) {
    // An absent or unreadable hour is midnight.
    VTime value = kelp::TimeOfDay(0, 0, 0);
    document.GetNodeHour(Key(key), value);
    return value;
  };
  auto text = [&](const char* key) {
    VString value;
    document.GetNodeText(Key(key), value);
    return value;
  };

  p.fTryAtNextScheduledDate = flag("Advanced/BackupFailure/TryBackupAtTheNextScheduledDate", false);
  // The retry delay is stored as a time of day and kept as its number of seconds: 00:01:00 is a
  // delay of 60 seconds.
  p.fRetryDelay.FromNbSeconds(SecondsOfTimeOfDay(hour("Advanced/BackupFailure/TryToBackupAfter")));
  p.fAutomaticRestore = flag("Advanced/AutomaticRestore", false);
  p.fAutomaticLogIntegration = flag("Advanced/AutomaticLogIntegration", false);
  p.fAutomaticRestart = flag("Advanced/AutomaticRestart", false);
  p.fIncludeStructureFile = flag("General/IncludeStructureFile", false);
  p.fIncludeDataFile = flag("General/IncludeDataFile", false);
  p.fIncludeAltStructureFile = flag("General/IncludeAltStructFile", false);
  p.fOnlyIfDataChanged = flag("Advanced/BackupIfDataChange", false);
  p.fSetNumbering = flag("Advanced/SetNumber/Enable", false);
  p.fSetCount = number("Advanced/SetNumber/Value", 0);

  VString destination = text("General/DestinationFolder");
  // An empty destination means the structure folder. A path that does not resolve to a folder is
  // refused by SetDestinationFolder, leaving the destination already in the record.
  if (destination.IsEmpty()) destination = FolderText(fStructureFolder);
  VFilePath destinationPath;
  ComputeBackupFullyQualifiedPath(destination, destinationPath);
  p.SetDestinationFolder(destinationPath.GetPath());

  std::vector<VString> attachments;
  document.GetNodeArrayText(Key("General/IncludesFiles"), attachments);
  p.fAttachments = attachments;

  VString compression = text("Advanced/CompressionRate");
  // Case is ignored; "fast" gives 1, "compact" 2 and any other text 0.
  p.fCompression = IsKeyword(compression, "fast") ? 1 : IsKeyword(compression, "compact") ? 2 : 0;
  VString redundancy = text("Advanced/Redundancy");
  // When the first key is empty, the second spelling is read.
  if (redundancy.IsEmpty()) redundancy = text("Advanced/Redondancy");
  // The numbers run against the words: low redundancy is 32 and high is 8, while low interlacing
  // is 16 and high is 64; CopyToXmlPrefs maps them back the same way.
  p.fRedundancy = IsKeyword(redundancy, "low") ? 32 : IsKeyword(redundancy, "medium") ? 16
                  : IsKeyword(redundancy, "high")  ? 8
                                                   : 0;
  VString interlacing = text("Advanced/Interlacing");
  p.fInterlacing = IsKeyword(interlacing, "low") ? 16 : IsKeyword(interlacing, "medium") ? 32
                   : IsKeyword(interlacing, "high")  ? 64
                                                     : 0;
  p.fSegmentSize = number("Advanced/FileSegmentation/DefaultSize", 0);
  p.fEraseOldBackupFirst = flag("Advanced/EraseOldBackupBefore", false);

  VString frequency = text("Scheduler/Frequency");
  // Unknown or absent frequency text gives Never.
  p.fFrequency = IsKeyword(frequency, "hourly")    ? kBackupHourly
                 : IsKeyword(frequency, "daily")   ? kBackupDaily
                 : IsKeyword(frequency, "weekly")  ? kBackupWeekly
                 : IsKeyword(frequency, "monthly") ? kBackupMonthly
                                                   : kBackupNever;
  p.fHourlyEvery = number("Scheduler/Hourly/Every", 0);
  p.fHourlyStart = hour("Scheduler/Hourly/StartingAt");
  p.fDailyEvery = number("Scheduler/Daily/Every", 0);
  p.fDailyStart = hour("Scheduler/Daily/Hour");
  p.fWeeklyEvery = number("Scheduler/Weekly/Every", 0);
  for (size_t i = 0; i < 7; ++i) {
    VString day = VString("Scheduler/Weekly/") + VString(kDayNames[i]);
    p.fDayEnabled[i] = flag((day + VString("/Save")).ToUTF8().c_str(), false);
    // The day start times belong to the weekly schedule only.
    if (p.fFrequency == kBackupWeekly) p.fDayStart[i] = hour((day + VString("/Hour")).ToUTF8().c_str());
  }
  p.fMonthlyEvery = number("Scheduler/Monthly/Every", 0);
  p.fMonthlyStart = hour("Scheduler/Monthly/Hour");
  VString monthlyDay = text("Scheduler/Monthly/Day");
  // The keyword gives the last-day value. Other text is parsed as a number through a scratch
  // document, so it is read the way the document reads numbers; text that is not a number leaves
  // 0, raised to 1 by the clamp.
  if (IsKeyword(monthlyDay, "Last day of month")) {
    p.fMonthlyDay = kBackupLastDayOfMonth;
  } else {
    kelp::VXmlPrefs scratch;
    kelp::sLONG day = 0;
    scratch.SetNodeText(VString("/d"), monthlyDay);
    scratch.GetNodeLong(VString("/d"), day);
    p.fMonthlyDay = day;
  }
  p.fAbortIfBackupFails = flag("Advanced/BackupFailure/AbortIfBackupFail", false);
  // Absent keys give a retry count of 5, and archive checking and the verbose journal on.
  p.fRetryCount = number("Advanced/BackupFailure/RetryCountBeforeAbort", 5);
  p.fCheckArchiveDuringBackup = flag("Advanced/CheckArchiveFileDuringBackup", true);
  p.fJournalVerboseMode = flag("Advanced/BackupJournalVerboseMode", true);
  // Out-of-range values in the file are bounded here before any use.
  p.ClampToRanges();
}

void VBackupPref::CopyToXmlPrefs(kelp::VXmlPrefs& document, bool absolute) const {
  const sBackupPref& p = fPrefs;
  LastBackups last;
  // The arrays already in the file are read first, so other data files' entries can be kept.
  last.Read(document);
  int index = last.Find(fDataFilePath);
  if (index >= 0) {
    size_t i = size_t(index);
    // The matching entry is overwritten in place with this record's last backup.
    SplitDateTimeToDateAndTime(p.fLastBackupTime, last.dates[i], last.times[i]);
    last.sets[i] = p.fCurrentBackupSet;
    last.paths[i] = p.fLastBackupPath;
    last.logPaths[i] = p.fLastLogBackupPath;
  } else if (last.whole) {
    // A data file new to this structure joins the others' entries, which stay.
    PushRecord(last.names, last.paths, last.logPaths, last.sets, last.dates, last.times, fDataFilePath, p);
  } else {
    // Arrays that disagree cannot be matched up: only this database's entry is kept.
    last = LastBackups();
    PushRecord(last.names, last.paths, last.logPaths, last.sets, last.dates, last.times, fDataFilePath, p);
  }
  // The document is cleared before writing: only the arrays and settings written below stay, and
  // any other element in the file is lost.
  document.Clear();
  document.SetNodeArrayText(DataBaseKey("DatabaseName"), last.names);
  document.SetNodeArrayText(DataBaseKey("LastBackupPath"), last.paths);
  document.SetNodeArrayText(DataBaseKey("LastBackupLogPath"), last.logPaths);
  document.SetNodeArrayLong(DataBaseKey("CurrentBackupSet"), last.sets);
  document.SetNodeArrayText(DataBaseKey("LastBackupDate"), last.dates);
  document.SetNodeArrayText(DataBaseKey("LastBackupTime"), last.times);

  // Numbers go out clamped, as they were read.
  sBackupPref c = p;
  c.ClampToRanges();
  auto flag = [&](const char* key, bool value) { document.SetNodeBool(Key(key), value); };
  auto number = [&](const char* key, kelp::sLONG value) { document.SetNodeLong(Key(key), value); };
  auto hour = [&](const char* key, const VTime& value) { document.SetNodeHour(Key(key), value); };
  auto text = [&](const char* key, const char* value) { document.SetNodeText(Key(key), VString(value)); };

  flag("Advanced/BackupFailure/TryBackupAtTheNextScheduledDate", c.fTryAtNextScheduledDate);
  hour("Advanced/BackupFailure/TryToBackupAfter",
       TimeOfDayFromSeconds(uint32_t(c.fRetryDelay.ConvertToSeconds())));
  flag("Advanced/AutomaticRestore", c.fAutomaticRestore);
  flag("Advanced/AutomaticLogIntegration", c.fAutomaticLogIntegration);
  flag("Advanced/AutomaticRestart", c.fAutomaticRestart);
  flag("General/IncludeStructureFile", c.fIncludeStructureFile);
  flag("General/IncludeDataFile", c.fIncludeDataFile);
  flag("General/IncludeAltStructFile", c.fIncludeAltStructureFile);
  flag("Advanced/BackupIfDataChange", c.fOnlyIfDataChanged);
  flag("Advanced/SetNumber/Enable", c.fSetNumbering);
  number("Advanced/SetNumber/Value", c.fSetCount);
  VString destination = c.fDestinationFolder;
  // Relative unless absolute, so the file still points at the right folder when the database
  // moves; ToString passes absolute.
  if (!absolute) ComputeBackupRelativePath(destination);
  document.SetNodeText(Key("General/DestinationFolder"), destination);
  document.SetNodeArrayText(Key("General/IncludesFiles"), c.fAttachments);
  // Compression 2 is written as "Compact", 0 as "None", and any other value as "Fast".
  text("Advanced/CompressionRate", c.fCompression == 2 ? "Compact" : c.fCompression == 0 ? "None" : "Fast");
  text("Advanced/Redundancy", c.fRedundancy == 8 ? "High" : c.fRedundancy == 16 ? "Medium"
                              : c.fRedundancy == 32 ? "Low"
                                                    : "None");
  text("Advanced/Interlacing", c.fInterlacing == 64 ? "High" : c.fInterlacing == 32 ? "Medium"
                               : c.fInterlacing == 16 ? "Low"
                                                      : "None");
  number("Advanced/FileSegmentation/DefaultSize", c.fSegmentSize);
  flag("Advanced/EraseOldBackupBefore", c.fEraseOldBackupFirst);
  static const char* const kFrequencies[] = {"Never", "Hourly", "Daily", "Weekly", "Monthly"};
  // A frequency outside 1 to 4 is written as "Never".
  text("Scheduler/Frequency", kFrequencies[c.fFrequency >= 1 && c.fFrequency <= 4 ? c.fFrequency : 0]);
  number("Scheduler/Hourly/Every", c.fHourlyEvery);
  hour("Scheduler/Hourly/StartingAt", c.fHourlyStart);
  number("Scheduler/Daily/Every", c.fDailyEvery);
  hour("Scheduler/Daily/Hour", c.fDailyStart);
  number("Scheduler/Weekly/Every", c.fWeeklyEvery);
  for (size_t i = 0; i < 7; ++i) {
    VString day = VString("Scheduler/Weekly/") + VString(kDayNames[i]);
    flag((day + VString("/Save")).ToUTF8().c_str(), c.fDayEnabled[i]);
    // Unlike the read, all seven day hours are written whatever the frequency.
    hour((day + VString("/Hour")).ToUTF8().c_str(), c.fDayStart[i]);
  }
  number("Scheduler/Monthly/Every", c.fMonthlyEvery);
  hour("Scheduler/Monthly/Hour", c.fMonthlyStart);
  if (c.fMonthlyDay == kBackupLastDayOfMonth) {
    // The last-day value goes out as the keyword that CopyFromXmlPrefs looks for.
    text("Scheduler/Monthly/Day", "Last day of month");
  } else {
    number("Scheduler/Monthly/Day", c.fMonthlyDay);
  }
  flag("Advanced/BackupFailure/AbortIfBackupFail", c.fAbortIfBackupFails);
  number("Advanced/BackupFailure/RetryCountBeforeAbort", c.fRetryCount);
  flag("Advanced/CheckArchiveFileDuringBackup", c.fCheckArchiveDuringBackup);
  flag("Advanced/BackupJournalVerboseMode", c.fJournalVerboseMode);
}

VError VBackupPref::FromString(const VString& text) {
  // Empty text changes nothing and succeeds.
  if (text.IsEmpty()) return kelp::VE_OK;
  if (xBackupIsClientOfServer()) return kelp::_ThrowError(kBackupErrNoStream);
  kelp::StLocker<kelp::VCriticalSection> lock(sBackupPrefSaveLoadMutex);
  VFilePath file = GetSettingsFilePath();
  VFilePath folder = file;
  if (!file.IsValid() || !folder.ToParent()) return kelp::_ThrowError(kBackupErrFileMissing);
  auto settingsFolder = FolderAt(folder);
  if (!settingsFolder->Exists()) {
    VError err = settingsFolder->CreateRecursive();
    if (err != kelp::VE_OK) return err;
  }
  // The text goes to the settings file as UTF-8 bytes without being parsed, and the record in
  // memory is not reloaded from it.
  return FileAt(file)->SetContent(text.ToUTF8());
}

VError VBackupPref::ToString(VString& outText) {
  outText.Clear();
  if (xBackupIsClientOfServer()) return kelp::_ThrowError(kBackupErrNoStream);
  kelp::StLocker<kelp::VCriticalSection> lock(sBackupPrefSaveLoadMutex);
  // The settings are produced by a save with absolute paths to a temporary file, which is read
  // back and then deleted.
  kelp::VRefPtr<kelp::VFolder> temporary = kelp::VRefPtr<kelp::VFolder>::Adopt(kelp::VFolder::RetainTemporaryFolder());
  if (!temporary) return kelp::_ThrowError(kBackupErrNoTemporaryFile);
  VFilePath file = temporary->GetPath();
  VString name("q7-backup-settings-");
  // The low 24 bits of this object's address and the current milliseconds make the name differ
  // between instances and calls.
  name.AppendLong(kelp::sLONG8(reinterpret_cast<uintptr_t>(this) & 0xFFFFFF));
  name.AppendLong(VTime::Now().GetMilliseconds());
  name += VString(".xml");
  if (!file.ToSubFile(name)) return kelp::_ThrowError(kBackupErrNoTemporaryFile);
  VError err = Save(file, true);
  std::string bytes;
  auto temporaryFile = FileAt(file);
  if (err == kelp::VE_OK) {
    // When the save reports success but no file exists, nothing is read and outText stays empty.
    if (!temporaryFile->Exists()) return kelp::_ThrowError(kBackupErrNoTemporaryFile);
    err = temporaryFile->GetContent(bytes);
  }
  // The temporary file is deleted whether or not reading it succeeded.
  if (temporaryFile->Exists()) temporaryFile->Delete();
  if (err == kelp::VE_OK) outText.FromUTF8(bytes);
  return err;
}

int64_t VBackupPref::EvaluateNextBackupSize() {
  int64_t size = 0;
  // The data size counts the data file and its index file, and only when a last backup size is
  // known and the data file is backed up; otherwise it is 0.
  if (fPrefs.fLastBackupSize > 0 && fPrefs.fIncludeDataFile) {
    VFilePath data(fDataFilePath);
    kelp::sLONG8 part = 0;
    if (data.IsFile() && FileAt(data)->Exists() && FileAt(data)->GetSize(part) == kelp::VE_OK) size += part;
    VFilePath index = data;
    if (index.IsFile() && index.SetExtension(VString(kQ7DataIndexFileExtension)) && FileAt(index)->Exists() &&
        FileAt(index)->GetSize(part) == kelp::VE_OK)
      size += part;
  }
  // The first nonzero size measured becomes the baseline that later sizes are compared with.
  if (fBaselineDataSize == 0) fBaselineDataSize = size;
  // An unchanged size returns the cached estimate without recomputing it.
  if (size == fLastMeasuredDataSize && fLastEstimate != 0) return fLastEstimate;
  double factor = 1.1;
  if (size != fBaselineDataSize && fLastEstimate != 0 && fBaselineDataSize != 0) {
    int64_t q = size / fBaselineDataSize;
    // q is the whole-number ratio to the baseline: q 0 (data shrank below the baseline) gives 1 +
    // 1/5 = 1.2; q 1 gives 1.0 and q 2 or more gives less, both raised to 1.1.
    factor = std::max(1.1, 1.0 + double(1 - q) / 5.0);
  }
  // Example: a last backup of 1000 bytes with factor 1.1 estimates 1100 bytes.
  fLastEstimate = int64_t(double(fPrefs.fLastBackupSize) * factor);
  fLastMeasuredDataSize = size;
  return fLastEstimate;
}

// Text starting with "." is joined to the structure folder text, text starting with "/" is taken
// as a full path, and anything else is resolved as a language path of the application database;
// empty text gives an empty path.
void VBackupPref::ComputeBackupFullyQualifiedPath(const VString& text, VFilePath& outPath) const {
  outPath = VFilePath();
  if (text.IsEmpty()) return;
  if (text[0] == u'.') {
    if (fStructureFolder.IsValid()) outPath.FromFullPath(FolderText(fStructureFolder) + text);
  } else if (text[0] == u'/') {
    outPath.FromFullPath(text);
  } else {
    GetVFilePathFromLanguagePath(VQ7Database::GetApplicationDatabase(), text, outPath, false);
  }
}

void VBackupPref::ComputeBackupRelativePath(VString& outText) const {
  const VString& destination = fPrefs.fDestinationFolder;
  VString folder = FolderText(fStructureFolder);
  outText = destination;
  if (folder.IsEmpty() || destination.IsEmpty()) return;
  // A destination equal to the structure folder, ignoring case, becomes "./".
  if (SameTextNoCase(destination, folder)) {
    outText = VString("./");
    return;
  }
  // The relative path: up from the structure folder to the deepest common folder, then down.
  std::u16string_view from = folder.View(), to = destination.View();
  size_t common = 0;
  // Unlike the equality test above, this prefix scan is case-sensitive; common ends just after the
  // last "/" both paths share.
  for (size_t i = 0; i < std::min(from.size(), to.size()) && from[i] == to[i]; ++i)
    if (from[i] == u'/') common = i + 1;
  VString relative("./");
  for (size_t i = common; i < from.size(); ++i)
    if (from[i] == u'/') relative += VString("../");
  // Example: folder "/a/b/c/" and destination "/a/x/" share "/a/"; the folder's remainder "b/c/"
  // holds two "/", so the result is "./../../x/".
  relative += VString(to.substr(common));
  outText = relative;
}

void VBackupPref::MergeDateAndTimeToDateTime(const VString& date, const VString& time, VTime& out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int ignored[3] = {0, 0, 0};
  std::string dateText = date.ToUTF8().substr(0, 255), timeText = time.ToUTF8().substr(0, 255);
  // The date comes from the first string and the time from the second, both in the same layout
  // with the other half ignored: "2026-12-14T00:00:00" with "0000-00-00T08:05:00" gives 14
  // December 2026 08:05:00 local.
  std::sscanf(dateText.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &ignored[0], &ignored[1], &ignored[2]);
  std::sscanf(timeText.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &ignored[0], &ignored[1], &ignored[2], &h, &mi, &s);
  out.SetNull(true);
  out.FromLocalTime(y, mo, d, h, mi, s);
}

void VBackupPref::SplitDateTimeToDateAndTime(const VTime& time, VString& outDate, VString& outTime) {
  kelp::sLONG y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  // The reverse of MergeDateAndTimeToDateTime: 14 December 2026 08:05:00 local gives
  // "2026-12-14T00:00:00" and "0000-00-00T08:05:00".
  if (!time.IsNull()) time.GetLocalTime(y, mo, d, h, mi, s, ms);
  char text[64];
  std::snprintf(text, sizeof text, "%4d-%02d-%02dT00:00:00", y, mo, d);
  outDate = VString(text);
  std::snprintf(text, sizeof text, "0000-00-00T%02d:%02d:%02d", h, mi, s);
  outTime = VString(text);
}

// ------------------------------------------------------------------------------------------------
// VRestoreInfo

void VRestoreInfo::GetDateAndTime(int16_t& outYear, int16_t& outMonth, int16_t& outDay, uint32_t& outSeconds) const {
  kelp::sLONG y, mo, d, h, mi, s, ms;
  fTime.GetLocalTime(y, mo, d, h, mi, s, ms);
  outYear = int16_t(y);
  outMonth = int16_t(mo);
  outDay = int16_t(d);
  // Seconds from local midnight, as in sBackupPref::GetLastBackupTime.
  outSeconds = uint32_t(h * 3600 + mi * 60 + s);
}

void VRestoreInfo::SetDate(const VTime& time) {
  kelp::sLONG y, mo, d, h, mi, s, ms, oy, omo, od, oh, omi, os, oms;
  // Takes the UTC date of the given time and keeps the stored UTC time of day.
  time.GetUTCTime(y, mo, d, h, mi, s, ms);
  fTime.GetUTCTime(oy, omo, od, oh, omi, os, oms);
  fTime.FromUTCTime(y, mo, d, oh, omi, os, oms);
}

void VRestoreInfo::SetTime(const VTime& time) {
  kelp::sLONG y, mo, d, h, mi, s, ms, oy, omo, od, oh, omi, os, oms;
  // Takes the UTC time of day, milliseconds included, of the given time and keeps the stored UTC
  // date.
  time.GetUTCTime(y, mo, d, h, mi, s, ms);
  fTime.GetUTCTime(oy, omo, od, oh, omi, os, oms);
  fTime.FromUTCTime(oy, omo, od, h, mi, s, ms);
}

VError VRestoreInfo::ReadFromStream(kelp::VStream* stream) { return fTime.ReadFromStream(stream); }

// ------------------------------------------------------------------------------------------------
// The journal file of the data

namespace {

// Names in the data's extra properties: the journal element and two of its values.
const VString kJournalFileKey("journal_file");
const VString kNextFilePathKey("next_filepath");
const VString kSequenceNumberKey("sequence_number");

CStrataBase* BaseOf(VQ7Database* database) { return database ? database->GetStrataBase() : nullptr; }

kelp::VRefPtr<kelp::VValueBag> RetainDataProperties(VQ7Database* database) {
  CStrataBase* base = BaseOf(database);
  if (!base) return {};
  kelp::StErrorContextInstaller errors(false);
  return kelp::VRefPtr<kelp::VValueBag>::Adopt(base->RetainDataExtraProperties());
}

}  // namespace

bool ReadNextFilePathInJournalFileBag(VQ7Database* database, VString& outPath) {
  outPath.Clear();
  kelp::VRefPtr<kelp::VValueBag> properties = RetainDataProperties(database);
  // True only when both the journal element and its next path exist.
  const kelp::VValueBag* journal = properties ? properties->GetUniqueElement(kJournalFileKey) : nullptr;
  return journal && journal->GetString(kNextFilePathKey, outPath);
}

void SetNextFilePathInJournalFileBag(VQ7Database* database, const VString& path) {
  CStrataBase* base = BaseOf(database);
  if (!base) return;
  kelp::VRefPtr<kelp::VValueBag> properties = RetainDataProperties(database);
  // The properties are changed in a copy, Clone or a new empty bag, that then replaces the whole
  // set through SetDataExtraProperties.
  kelp::VRefPtr<kelp::VValueBag> copy =
      kelp::VRefPtr<kelp::VValueBag>::Adopt(properties ? properties->Clone() : new kelp::VValueBag);
  kelp::VRefPtr<kelp::VValueBag> journal =
      kelp::VRefPtr<kelp::VValueBag>::Adopt(copy->RetainUniqueElement(kJournalFileKey, true));
  journal->SetAttribute(kNextFilePathKey, path);
  base->SetDataExtraProperties(copy.Get());
}

void RemoveNextFilePathInJournalFileBag(VQ7Database* database) {
  CStrataBase* base = BaseOf(database);
  kelp::VRefPtr<kelp::VValueBag> properties = RetainDataProperties(database);
  // Nothing changes when there is no base, no properties or no journal element.
  if (!base || !properties || !properties->GetUniqueElement(kJournalFileKey)) return;
  kelp::VRefPtr<kelp::VValueBag> copy = kelp::VRefPtr<kelp::VValueBag>::Adopt(properties->Clone());
  copy->GetUniqueElement(kJournalFileKey)->RemoveAttribute(kNextFilePathKey);
  base->SetDataExtraProperties(copy.Get());
}

void SetBackupJournalPath(VQ7Database* database, const VString& path) {
  if (!database) return;
  // An empty path cancels any pending journal path.
  if (path.IsEmpty()) {
    RemoveNextFilePathInJournalFileBag(database);
    return;
  }
  VString pending;
  bool hasPending = ReadNextFilePathInJournalFileBag(database, pending);
  VString current;
  if (CStrataBase* base = BaseOf(database)) {
    kelp::VRefPtr<kelp::VFile> journal = kelp::VRefPtr<kelp::VFile>::Adopt(base->RetainJournalFile());
    if (journal) current = journal->GetPath().GetPath();
  }
  // A path is recorded as pending when one is already pending or when it differs, ignoring case,
  // from the journal in use; asking for the journal already in use with nothing pending stores
  // nothing.
  if (hasPending || !SameTextNoCase(path, current)) SetNextFilePathInJournalFileBag(database, path);
}

VError DisableDatabaseJournalFile(VQ7Database* database) {
  CStrataBase* base = BaseOf(database);
  if (!base) return kelp::VE_OK;
  // The journal is detached first; the structure's flag is cleared even when that fails, and the
  // detach error is what is returned.
  VError err = base->SetJournalFile(nullptr);
  // The structure remembers that its data is no longer journaled.
  kelp::StErrorContextInstaller errors(false);
  database->SetStructJournalFlagEnabled(false);
  return err;
}

void GetCurrentJournalFilePath(VQ7Database* database, VString& outPath, EJournalActivationStatus& outStatus) {
  outPath.Clear();
  outStatus = kJournalNone;
  if (!database) return;
  // A pending non-empty path wins over the journal in use; with neither the status stays
  // kJournalNone and the path empty.
  if (ReadNextFilePathInJournalFileBag(database, outPath) && !outPath.IsEmpty()) {
    outStatus = kJournalPending;
    return;
  }
  outPath.Clear();
  // A client has no connection to ask the server for its journal: none is known.
  if (xBackupIsClientOfServer()) return;
  if (CStrataBase* base = BaseOf(database)) {
    kelp::VRefPtr<kelp::VFile> journal = kelp::VRefPtr<kelp::VFile>::Adopt(base->RetainJournalFile());
    if (journal) {
      outPath = journal->GetPath().GetPath();
      outStatus = kJournalInUse;
    }
  }
}

bool ReadJournalSequenceNumberInJournalFileBag(VQ7Database* database, int32_t* outNumber) {
  // outNumber may be null; when given it is 0 on every path that returns false.
  if (outNumber) *outNumber = 0;
  kelp::VRefPtr<kelp::VValueBag> properties = RetainDataProperties(database);
  const kelp::VValueBag* journal = properties ? properties->GetUniqueElement(kJournalFileKey) : nullptr;
  kelp::sLONG number = 0;
  if (!journal || !journal->GetLong(kSequenceNumberKey, number)) return false;
  if (outNumber) *outNumber = number;
  return true;
}

// ------------------------------------------------------------------------------------------------
// Application preferences

void xBackupSetApplicationPreferences(kelp::VPreferences* preferences) { sApplicationPreferences = preferences; }

kelp::VPreferences* xBackupGetApplicationPreferences() { return sApplicationPreferences; }

bool UseDefaultBackupPolicy() {
  // True unless the preferences hold the new-databases group and its flag reads false; no
  // preferences at all also gives true.
  bool value = true;
  if (!sApplicationPreferences || !sApplicationPreferences->GetBag()) return value;
  const kelp::VValueBag* group = sApplicationPreferences->GetBag()->GetUniqueElement(
      VString("q7.dev/general/new_databases"));
  if (group) group->GetBool(VString("automatic_backup_strategy"), value);
  return value;
}

bool xBackupIsClientOfServer() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // Client of a server means the application database exists and is remote.
  return database && database->IsRemote();
}
