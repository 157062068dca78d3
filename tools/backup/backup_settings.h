// The backup settings of the open database (Backup.xml beside its structure), the journal-file
// helpers over the data file's extra properties, and the time of the last restore.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"

namespace kelp {
class VFile;
class VStream;
class VXmlPrefs;
class VPreferences;
}  // namespace kelp
class VQ7Database;

// Frequencies of scheduled backups.
enum EBackupFrequency : int32_t {
  kBackupNever = 0,
  kBackupHourly = 1,
  kBackupDaily = 2,
  kBackupWeekly = 3,
  kBackupMonthly = 4,
};

// "Scheduler/Monthly/Day" 29: the last day of the month.
constexpr int32_t kBackupLastDayOfMonth = 29;

// The ranges numbers read from Backup.xml are clamped into, so that no setting can make the
// scheduler compute an invalid date or the backup run a nonsensical archive.
constexpr int32_t kBackupMaxEvery = 9999;
constexpr int32_t kBackupMaxSegmentSize = 1048575;  // megabytes
constexpr int32_t kBackupMaxRetryCount = 100;
constexpr int32_t kBackupMaxSetCount = 9999;

// The settings record. Times of day (the start times) are held as kelp::TimeOfDay makes them; a
// null day start reads as 00:00:00. Days are indexed Monday (0) to Sunday (6); the operations taking
// a day code use 0 Sunday to 6 Saturday.
struct sBackupPref {
  bool fSetNumbering = false;
  int32_t fSetCount = 0;
  int32_t fSegmentSize = 0;  // megabytes, 0 = one file
  bool fEraseOldBackupFirst = false;
  int32_t fCompression = 0;  // 0 none, 1 fast, 2 compact
  int32_t fRedundancy = 0;   // 0 none, 32 low, 16 medium, 8 high
  int32_t fInterlacing = 0;  // 0 none, 16 low, 32 medium, 64 high
  bool fOnlyIfDataChanged = false;
  bool fTryAtNextScheduledDate = false;
  bool fAbortIfBackupFails = false;
  kelp::VDuration fRetryDelay;
  int32_t fRetryCount = 0;
  kelp::VString fLastBackupPath;
  int64_t fLastBackupSize = 0;  // of the file at fLastBackupPath when read; never stored
  kelp::VString fLastLogBackupPath;
  kelp::VTime fLastBackupTime;
  int32_t fFrequency = kBackupNever;
  kelp::VTime fHourlyStart;
  kelp::VTime fDailyStart;
  kelp::VTime fMonthlyStart;
  int32_t fHourlyEvery = 0;
  int32_t fDailyEvery = 0;
  int32_t fWeeklyEvery = 0;
  int32_t fMonthlyEvery = 0;
  int32_t fMonthlyDay = 0;  // 1-28, or kBackupLastDayOfMonth
  std::array<bool, 7> fDayEnabled{};
  std::array<kelp::VTime, 7> fDayStart{};
  bool fCheckArchiveDuringBackup = false;
  bool fJournalVerboseMode = false;
  int32_t fCurrentBackupSet = 0;
  bool fIncludeStructureFile = false;
  bool fIncludeDataFile = false;
  bool fIncludeAltStructureFile = false;
  std::vector<kelp::VString> fAttachments;
  bool fAutomaticRestore = false;
  bool fAutomaticLogIntegration = false;
  bool fAutomaticRestart = false;
  kelp::VString fDestinationFolder;  // full POSIX path ending with "/"

  void GetLastBackupTime(kelp::VTime& out) const { out = fLastBackupTime; }
  // The date and the time as the system formats them.
  void GetLastBackupTime(kelp::VString& outDate, kelp::VString& outTime) const;
  void GetLastBackupTime(int16_t& outDay, int16_t& outMonth, int16_t& outYear, uint32_t& outSeconds) const;
  void SetLastBackupTime(const kelp::VTime& time) { fLastBackupTime = time; }

  // The start times take the local hour, minute and second of time.
  void SetHourlyStartTime(const kelp::VTime& time);
  void SetDailyStartTime(const kelp::VTime& time);
  void SetMonthlyStartTime(const kelp::VTime& time);
  void SetHourlyStartTimeFromSeconds(uint32_t seconds);
  void SetDailyStartTimeFromSeconds(uint32_t seconds);
  void SetMonthlyStartTimeFromSeconds(uint32_t seconds);
  const kelp::VTime& GetHourlyStartTime() const { return fHourlyStart; }
  const kelp::VTime& GetDailyStartTime() const { return fDailyStart; }
  const kelp::VTime& GetMonthlyStartTime() const { return fMonthlyStart; }

  bool IsBackupEnabledOnDay(int32_t dayCode) const;
  // Only with the weekly frequency; whether the start was set.
  bool SetStartTimeOnDay(int32_t dayCode, const kelp::VTime& time);
  // Days 1-6 (Monday to Saturday); any other code gives Sunday's.
  const kelp::VTime& GetStartTimeOnDay(int32_t dayCode) const;
  // Every week, on that one day (0-6) at that time of day; another code leaves every day off.
  void SetWeeklyBackupSchedule(int32_t dayCode, uint32_t seconds);

  void AddAttachments(const std::vector<kelp::VString>& items);
  // Item n counted from 1; false outside 1..count.
  bool GetAttachment(int32_t n, kelp::VString& outText) const;
  const std::vector<kelp::VString>& GetAttachments() const { return fAttachments; }
  int32_t GetAttachmentCount() const { return int32_t(fAttachments.size()); }

  // Stores the text, read as a path (VBackupPref::ComputeBackupFullyQualifiedPath) when the settings
  // are loaded, when it names a folder (ends with "/"); otherwise keeps the old value. Whether stored.
  bool SetDestinationFolder(const kelp::VString& fullPath);

  // Numbers into their ranges (see the constants above).
  void ClampToRanges();

  // The form exchanged with a server. lastError is the backup last-error word.
  kelp::VError ToStream(kelp::VStream* stream, int16_t lastError = 0) const;
  kelp::VError FromStream(kelp::VStream* stream, int16_t* outLastError = nullptr);
};

// The backup settings of one structure and data file.
class VBackupPref : public kelp::VObject {
 public:
  VBackupPref(const kelp::VFilePath& structureFile, const kelp::VString& dataFilePath);
  ~VBackupPref() override;

  // The settings of the open database (gBackupPref), null when none.
  static VBackupPref* Get();

  sBackupPref& GetPrefs() { return fPrefs; }
  const sBackupPref& GetPrefs() const { return fPrefs; }
  bool GetBackupOnlyIfDataFileChanged() const { return fPrefs.fOnlyIfDataChanged; }

  // Fills the record from the settings file, or with the default policy when there is none (and,
  // with create, writes the file at once).
  kelp::VError Load(bool create);
  // Reads one settings file: 205 when it does not exist; a file that does not parse gives an alert
  // and the defaults (never written over by this call).
  kelp::VError LoadFile(const kelp::VFilePath& file);
  // Writes the record into file, or into the settings file when file is empty; absolute writes the
  // destination as a full path.
  kelp::VError Save(const kelp::VFilePath& file, bool absolute);
  void SetDefaultPreferences();
  void SetDefaultBackupPolicy();
  void AddDataFileCompanionToBackupPref(const kelp::VString& extension);
  void CopyFromXmlPrefs(const kelp::VXmlPrefs& document);
  void CopyToXmlPrefs(kelp::VXmlPrefs& document, bool absolute) const;
  // Makes text the content of the settings file (the caller reloads).
  kelp::VError FromString(const kelp::VString& text);
  // The settings as the text of a settings file.
  kelp::VError ToString(kelp::VString& outText);
  int64_t EvaluateNextBackupSize();

  // A destination text as the settings file holds it into a path: "./..." relative to the structure
  // folder, "/..." a full path, anything else a language ':' path. Empty out when it names nothing.
  void ComputeBackupFullyQualifiedPath(const kelp::VString& text, kelp::VFilePath& outPath) const;
  // The destination as written in the settings file when not absolute.
  void ComputeBackupRelativePath(kelp::VString& outText) const;

  static void MergeDateAndTimeToDateTime(const kelp::VString& date, const kelp::VString& time, kelp::VTime& out);
  static void SplitDateTimeToDateAndTime(const kelp::VTime& time, kelp::VString& outDate, kelp::VString& outTime);

  const kelp::VFilePath& GetStructureFilePath() const { return fStructureFile; }
  const kelp::VFilePath& GetStructureFolder() const { return fStructureFolder; }
  const kelp::VString& GetDataFilePathText() const { return fDataFilePath; }
  // The settings file of this structure.
  kelp::VFilePath GetSettingsFilePath() const;

  static kelp::VCriticalSection sBackupPrefSaveLoadMutex;

 private:
  sBackupPref fPrefs;
  kelp::VFilePath fStructureFile;
  kelp::VFilePath fStructureFolder;
  kelp::VString fDataFilePath;
  int64_t fBaselineDataSize = 0;
  int64_t fLastMeasuredDataSize = 0;
  int64_t fLastEstimate = 0;
};

// The settings of the open database; owned here, made and dropped by the database's opening and
// closing.
extern VBackupPref* gBackupPref;

// The time of the last restore.
class VRestoreInfo : public kelp::VObject {
 public:
  void GetDateAndTime(int16_t& outYear, int16_t& outMonth, int16_t& outDay, uint32_t& outSeconds) const;
  // The UTC date of time, keeping the stored UTC time of day.
  void SetDate(const kelp::VTime& time);
  // The UTC time of day of time, keeping the stored UTC date.
  void SetTime(const kelp::VTime& time);
  const kelp::VTime& GetTime() const { return fTime; }
  void Clear() { fTime.SetNull(true); }
  kelp::VError ReadFromStream(kelp::VStream* stream);

 private:
  kelp::VTime fTime;
};

extern VRestoreInfo gLastRestore;

// --- the journal file of the data (the "journal_file" element of the data file's extra properties)
enum EJournalActivationStatus : int32_t {
  kJournalNone = -1,
  kJournalInUse = 0,
  kJournalPending = 1,
};
bool ReadNextFilePathInJournalFileBag(VQ7Database* database, kelp::VString& outPath);
void SetNextFilePathInJournalFileBag(VQ7Database* database, const kelp::VString& path);
void RemoveNextFilePathInJournalFileBag(VQ7Database* database);
void SetBackupJournalPath(VQ7Database* database, const kelp::VString& path);
kelp::VError DisableDatabaseJournalFile(VQ7Database* database);
void GetCurrentJournalFilePath(VQ7Database* database, kelp::VString& outPath, EJournalActivationStatus& outStatus);
bool ReadJournalSequenceNumberInJournalFileBag(VQ7Database* database, int32_t* outNumber);

// --- the application's preferences that backups read and write
// Installed by the application at start-up; null: none (no history, the default policy on).
void xBackupSetApplicationPreferences(kelp::VPreferences* preferences);
kelp::VPreferences* xBackupGetApplicationPreferences();
// "automatic_backup_strategy" of the new-database preferences; true by default.
bool UseDefaultBackupPolicy();

// Whether the application database is a client's of a server (its settings are the server's).
bool xBackupIsClientOfServer();
