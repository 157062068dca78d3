/*
 * Tests the backup settings by writing settings files into a fresh temporary folder, reading them
 * through VBackupPref, checking the record, saving it again and reading that back. The Settings
 * fixture gives each test its own structure folder (Base.Q7S beside Base.Q7D) and sends alerts
 * into fAlerts, so a test can check what was reported. Make and Read act like opening a database:
 * first the defaults, then the file. The tests also cover the string and stream forms, the
 * record's day and attachment operations, the estimate of the next backup size and the restore
 * time's separate date and time.
 */
#include "testing/support/core/file_test_support.h"
#include "tools/backup/backup_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/basalt/vstream.h"
#include "platform/marlo/vxml_prefs.h"
#include "structure/headless_dialogs.h"
#include "tools/backup/backup_names.h"

using namespace kelp;
namespace fs = std::filesystem;

namespace {

using test_files::ReadFile;

using test_files::WriteFile;

// True only when xmllint exits with status zero. Every save below is checked with it, so written
// text must stay well-formed XML, including escaped '&' and '<' in attachment paths.
bool XmllintAccepts(const std::string& path) { return system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0; }

// A settings document with the given elements under Settings and the DataBase arrays given whole.
std::string Document(const std::string& settings, const std::string& database = "") {
  // Both fragments are inserted verbatim as raw XML. With both empty the document still has its
  // DataBase and Settings elements, which the "absent elements" case reads.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PreferencesQ7><Backup><DataBase>" + database +
         "</DataBase><Settings>" + settings + "</Settings></Backup></PreferencesQ7>\n";
}

// Builds the indexed-array form of the settings file: ItemsCount, then Item1..ItemN numbered from
// 1. For example, Array("X", {"a", "b"}) gives
// <X><ItemsCount>2</ItemsCount><Item1>a</Item1><Item2>b</Item2></X>. Items are not escaped.
std::string Array(const std::string& name, std::initializer_list<std::string> items) {
  std::string xml = "<" + name + "><ItemsCount>" + std::to_string(items.size()) + "</ItemsCount>";
  int n = 0;
  for (const std::string& item : items) {
    ++n;
    xml += "<Item" + std::to_string(n) + ">" + item + "</Item" + std::to_string(n) + ">";
  }
  return xml + "</" + name + ">";
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so pattern then holds the new folder's name.
    char pattern[] = "/tmp/q7-backup-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fRoot = pattern;
    // db stands for the structure folder. The settings file (Preferences/Backup/Backup.xml) and a
    // "./" destination are resolved against it.
    fs::create_directories(fRoot + "/db");
    // Alerts are collected as text instead of shown, so tests can require that there are none or
    // that a parse error was named.
    SetHeadlessDialogsOutput(&fAlerts);
  }
  void TearDown() override {
    // Detaches the output before fAlerts is destroyed with the fixture.
    SetHeadlessDialogsOutput(nullptr);
    fs::remove_all(fRoot);
  }

  std::string Folder() const { return fRoot + "/db/"; }
  std::string SettingsFile() const { return fRoot + "/db/Preferences/Backup/Backup.xml"; }
  std::string DataFile() const { return fRoot + "/db/Base.Q7D"; }
  // Neither file has to exist; only their paths are used.
  std::unique_ptr<VBackupPref> Make() const {
    return std::make_unique<VBackupPref>(VFilePath(VString(fRoot + "/db/Base.Q7S")), VString(DataFile()));
  }
  // Reads the document into fresh settings (after their defaults).
  std::unique_ptr<VBackupPref> Read(const std::string& xml) {
    WriteFile(SettingsFile(), xml);
    auto prefs = Make();
    // The defaults come first, so each case sees what LoadFile makes of its document over them.
    prefs->SetDefaultPreferences();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_EQ(prefs->LoadFile(VFilePath(VString(SettingsFile()))), VE_OK);
    return prefs;
  }

  std::string fRoot;
  VString fAlerts;
};

TEST_F(Settings, MissingFileGivesTheDefaultPolicy) {
  auto prefs = Make();
  // With no settings file, Load gives the default policy: three numbered sets, fast compression,
  // five retries a minute apart, a backup every 12 hours, Sunday (index 6) on and Monday off. The
  // destination is the structure folder, and the three companion files are attachments.
  ASSERT_EQ(prefs->Load(false), VE_OK);
  const sBackupPref& p = prefs->GetPrefs();
  EXPECT_TRUE(p.fSetNumbering);
  EXPECT_EQ(p.fSetCount, 3);
  EXPECT_EQ(p.fCompression, 1);
  EXPECT_EQ(p.fRetryDelay.ConvertToSeconds(), 60);
  EXPECT_EQ(p.fRetryCount, 5);
  EXPECT_EQ(p.fHourlyEvery, 12);
  EXPECT_TRUE(p.fDayEnabled[6]);
  EXPECT_FALSE(p.fDayEnabled[0]);
  EXPECT_EQ(p.fDestinationFolder.ToUTF8(), Folder());
  EXPECT_EQ(p.GetAttachmentCount(), 3);
  VString first;
  EXPECT_TRUE(p.GetAttachment(1, first));
  EXPECT_EQ(first.ToUTF8(), "./Base.Q7Indx");
  EXPECT_FALSE(fs::exists(SettingsFile())) << "made only when asked";

  // Load(true) on the same missing file writes the defaults out, and
  // xBackupGetSettingsFilePathOfData then gives that same file.
  ASSERT_EQ(prefs->Load(true), VE_OK);
  ASSERT_TRUE(fs::exists(SettingsFile()));
  EXPECT_TRUE(XmllintAccepts(SettingsFile()));
  EXPECT_EQ(xBackupGetSettingsFilePathOfData().GetPath().ToUTF8(), SettingsFile());
}

TEST_F(Settings, SaveReadsBackToTheSameRecord) {
  auto prefs = Make();
  prefs->SetDefaultBackupPolicy();
  sBackupPref& p = prefs->GetPrefs();
  p.fSetCount = 7;
  p.fSegmentSize = 650;
  p.fCompression = 2;
  p.fRedundancy = 16;
  p.fInterlacing = 64;
  p.fOnlyIfDataChanged = p.fTryAtNextScheduledDate = p.fAbortIfBackupFails = p.fEraseOldBackupFirst = true;
  p.fRetryDelay.FromNbSeconds(3725);
  p.fRetryCount = 9;
  p.fFrequency = kBackupWeekly;
  // Day code 3 is Wednesday (0 is Sunday), at 21:15 = 76500 seconds. Index 4 of fDayEnabled counts
  // from Monday, so the next line also turns Friday on.
  p.SetWeeklyBackupSchedule(3, 3600 * 21 + 15 * 60);
  p.fDayEnabled[4] = true;
  // 3661 s is 01:01:01, 7200 s is 02:00:00 and 80000 s is 22:13:20.
  p.SetHourlyStartTimeFromSeconds(3661);
  p.SetDailyStartTimeFromSeconds(7200);
  p.SetMonthlyStartTimeFromSeconds(80000);
  p.fMonthlyDay = kBackupLastDayOfMonth;
  p.fHourlyEvery = 5;
  p.fDailyEvery = 3;
  p.fMonthlyEvery = 2;
  p.fCheckArchiveDuringBackup = p.fJournalVerboseMode = false;
  p.fIncludeAltStructureFile = true;
  // The '&' and '<' must be escaped on writing, or XmllintAccepts below fails.
  p.fAttachments.push_back(VString("/srv/extra & <more>/"));
  p.fAutomaticRestart = false;
  p.fCurrentBackupSet = 12;
  p.fLastBackupPath = VString(fRoot + "/db/Base[0012].Q7BK");
  p.fLastLogBackupPath = VString(fRoot + "/db/Base[0011].Q7BL");
  p.fLastBackupTime.FromLocalTime(2026, 12, 15, 16, 5, 19);
  // Accepted because the text ends with "/". A relative save writes it as "./Backups/", as checked
  // below.
  ASSERT_TRUE(p.SetDestinationFolder(VString(fRoot + "/db/Backups/")));
  // An empty path means this structure's settings file; false writes the destination relative to
  // the structure folder.
  ASSERT_EQ(prefs->Save(VFilePath(), false), VE_OK);
  EXPECT_TRUE(XmllintAccepts(SettingsFile()));
  std::string written = ReadFile(SettingsFile());
  EXPECT_NE(written.find("<DestinationFolder>./Backups/</DestinationFolder>"), std::string::npos) << written;
  // Day 29 is written as a phrase, not as a number.
  EXPECT_NE(written.find("<Day>Last day of month</Day>"), std::string::npos);

  auto again = Make();
  ASSERT_EQ(again->Load(false), VE_OK);
  VXmlPrefs a, b;
  // With absolute true, both records serialize the destination as the same full path, so the
  // comparison does not depend on how each would write it relatively.
  prefs->CopyToXmlPrefs(a, true);
  again->CopyToXmlPrefs(b, true);
  EXPECT_EQ(b.Serialize(), a.Serialize());
  EXPECT_EQ(again->GetPrefs().fLastBackupTime, p.fLastBackupTime);
  EXPECT_EQ(again->GetPrefs().fCurrentBackupSet, 12);
  EXPECT_EQ(again->GetPrefs().fDestinationFolder.ToUTF8(), fRoot + "/db/Backups/");

  // Saving again writes the same bytes (the file is left alone).
  auto before = fs::last_write_time(SettingsFile());
  ASSERT_EQ(again->Save(VFilePath(), false), VE_OK);
  EXPECT_EQ(ReadFile(SettingsFile()), written);
  EXPECT_EQ(fs::last_write_time(SettingsFile()), before);
}

// One reading rule: a document, checks on the record it loads into, and texts the next save must
// hold or lack (null skips that check).
struct ReadCase {
  const char* name;
  std::string xml;
  std::function<void(const sBackupPref&)> check;
  const char* writtenHas = nullptr;     // the next save writes this
  const char* writtenLacks = nullptr;   // and not this
};

TEST_F(Settings, ReadingRulesAndWhatTheNextSaveWrites) {
  std::string data = DataFile();
  // data is the key that the DataBase arrays' DatabaseName items are matched against. When those
  // arrays differ in length nothing is taken, and the save writes a one-item array without
  // /other.Q7D. An empty Redundancy falls back to the older Redondancy element, which is never
  // written back.
  const ReadCase cases[] = {
      {"no entry for this data file",
       Document("", Array("DatabaseName", {"/other.Q7D"}) + Array("LastBackupPath", {"/x.Q7BK"}) +
                        Array("LastBackupLogPath", {""}) + Array("CurrentBackupSet", {"4"}) +
                        Array("LastBackupDate", {"2026-01-02T00:00:00"}) +
                        Array("LastBackupTime", {"0000-00-00T03:04:05"})),
       [](const sBackupPref& p) {
         // No DatabaseName item equals this data file, so the last-backup fields stay unset. The
         // save still keeps the other file's entry.
         EXPECT_EQ(p.fCurrentBackupSet, 0);
         EXPECT_TRUE(p.fLastBackupTime.IsNull());
         EXPECT_TRUE(p.fLastBackupPath.IsEmpty());
         EXPECT_EQ(p.fLastBackupSize, 0);
       },
       "<Item1>/other.Q7D</Item1>"},
      {"this data file's entry",
       Document("", Array("DatabaseName", {"/other.Q7D", data}) + Array("LastBackupPath", {"/x.Q7BK", "/y.Q7BK"}) +
                        Array("LastBackupLogPath", {"", "/y.Q7BL"}) + Array("CurrentBackupSet", {"4", "9"}) +
                        Array("LastBackupDate", {"", "2026-01-02T00:00:00"}) +
                        Array("LastBackupTime", {"", "0000-00-00T03:04:05"})),
       [](const sBackupPref& p) {
         // Item 2 matches the data file, so item 2 of every array is taken. The date part of
         // LastBackupDate and the time part of LastBackupTime merge into the local time 2026-01-02
         // 03:04:05.
         EXPECT_EQ(p.fCurrentBackupSet, 9);
         VTime expected;
         expected.FromLocalTime(2026, 1, 2, 3, 4, 5);
         EXPECT_EQ(p.fLastBackupTime, expected);
         EXPECT_EQ(p.fLastBackupPath.ToUTF8(), "/y.Q7BK");
         EXPECT_EQ(p.fLastLogBackupPath.ToUTF8(), "/y.Q7BL");
       },
       "<Item2>/y.Q7BK</Item2>"},
      {"arrays of different lengths",
       Document("", Array("DatabaseName", {"/other.Q7D", data}) + Array("LastBackupPath", {"/x.Q7BK"}) +
                        Array("LastBackupLogPath", {"", ""}) + Array("CurrentBackupSet", {"4", "9"}) +
                        Array("LastBackupDate", {"", ""}) + Array("LastBackupTime", {"", ""})),
       [](const sBackupPref& p) { EXPECT_EQ(p.fCurrentBackupSet, 0); }, "<ItemsCount>1</ItemsCount>",
       "/other.Q7D"},
      {"the older spelling of redundancy",
       Document("<Advanced><Redundancy></Redundancy><Redondancy>high</Redondancy></Advanced>"),
       [](const sBackupPref& p) { EXPECT_EQ(p.fRedundancy, 8); }, "<Redundancy>High</Redundancy>", "Redondancy"},
      {"keywords in any case, unknown ones",
       Document("<Advanced><CompressionRate>COMPACT</CompressionRate><Interlacing>Turbo</Interlacing>"
                "<Redundancy>mEdIuM</Redundancy></Advanced><Scheduler><Frequency>hOURLY</Frequency></Scheduler>"),
       [](const sBackupPref& p) {
         // Keywords match in any case. The unknown "Turbo" reads as 0 and is written back as None,
         // and "mEdIuM" reads as 16.
         EXPECT_EQ(p.fCompression, 2);
         EXPECT_EQ(p.fInterlacing, 0);
         EXPECT_EQ(p.fRedundancy, 16);
         EXPECT_EQ(p.fFrequency, kBackupHourly);
       },
       "<Interlacing>None</Interlacing>"},
      {"last day of month in capitals",
       Document("<Scheduler><Monthly><Day>LAST DAY OF MONTH</Day></Monthly></Scheduler>"),
       [](const sBackupPref& p) { EXPECT_EQ(p.fMonthlyDay, 29); }, "<Day>Last day of month</Day>"},
      {"a monthly day as a number", Document("<Scheduler><Monthly><Day>15</Day></Monthly></Scheduler>"),
       [](const sBackupPref& p) { EXPECT_EQ(p.fMonthlyDay, 15); }, "<Day>15</Day>"},
      {"numbers out of range are clamped",
       Document("<Scheduler><Monthly><Day>40</Day><Every>0</Every></Monthly><Hourly><Every>-3</Every></Hourly>"
                "</Scheduler><Advanced><BackupFailure><RetryCountBeforeAbort>-2</RetryCountBeforeAbort>"
                "</BackupFailure><FileSegmentation><DefaultSize>99999999999</DefaultSize></FileSegmentation>"
                "<SetNumber><Value>20000</Value></SetNumber></Advanced>"),
       [](const sBackupPref& p) {
         // Day 40 becomes 29 (the last day), and Every values of 0 and -3 become 1. A negative
         // retry count becomes 0, and oversized segment and set numbers become
         // kBackupMaxSegmentSize and kBackupMaxSetCount, even 99999999999, which is beyond
         // int32_t.
         EXPECT_EQ(p.fMonthlyDay, 29);
         EXPECT_EQ(p.fMonthlyEvery, 1);
         EXPECT_EQ(p.fHourlyEvery, 1);
         EXPECT_EQ(p.fRetryCount, 0);
         EXPECT_EQ(p.fSegmentSize, 1048575);
         EXPECT_EQ(p.fSetCount, 9999);
       },
       "<DefaultSize>1048575</DefaultSize>"},
      {"absent elements",
       Document(""),
       [](const sBackupPref& p) {
         // Elements missing from the file leave these values; note compression 0 here, against
         // fast compression in the default policy.
         EXPECT_EQ(p.fRetryCount, 5);
         EXPECT_TRUE(p.fCheckArchiveDuringBackup);
         EXPECT_TRUE(p.fJournalVerboseMode);
         EXPECT_EQ(p.fCompression, 0);
         EXPECT_FALSE(p.fIncludeDataFile);
         EXPECT_EQ(p.fFrequency, kBackupNever);
       },
       "<Frequency>Never</Frequency>"},
      {"booleans in any case; other texts are false",
       Document("<General><IncludeDataFile>TRUE</IncludeDataFile><IncludeStructureFile>yes</IncludeStructureFile>"
                "</General><Advanced><CheckArchiveFileDuringBackup>maybe</CheckArchiveFileDuringBackup></Advanced>"),
       [](const sBackupPref& p) {
         // Only "true" in any case reads as true; "yes" and "maybe" read as false. No text is
         // required here, so only the round trip is checked.
         EXPECT_TRUE(p.fIncludeDataFile);
         EXPECT_FALSE(p.fIncludeStructureFile);
         EXPECT_FALSE(p.fCheckArchiveDuringBackup);
       }},
      {"day start times only with the weekly frequency",
       Document("<Scheduler><Frequency>Daily</Frequency><Weekly><Monday><Save>True</Save><Hour>09:30:00</Hour>"
                "</Monday></Weekly></Scheduler>"),
       [](const sBackupPref& p) {
         // Monday's Save flag is read under any frequency, but its Hour only under Weekly, so the
         // start stays at 0 seconds.
         EXPECT_TRUE(p.fDayEnabled[0]);
         EXPECT_EQ(SecondsOfTimeOfDay(p.fDayStart[0]), 0);
       }},
      {"weekly day start times",
       Document("<Scheduler><Frequency>Weekly</Frequency><Weekly><Monday><Save>True</Save><Hour>09:30:00</Hour>"
                "</Monday></Weekly></Scheduler>"),
       [](const sBackupPref& p) { EXPECT_EQ(SecondsOfTimeOfDay(p.fDayStart[0]), 9 * 3600 + 30 * 60); },
       "<Hour>09:30:00</Hour>"},
      {"a destination relative to the structure folder",
       Document("<General><DestinationFolder>./Backups/</DestinationFolder></General>"),
       [&](const sBackupPref& p) { EXPECT_EQ(p.fDestinationFolder.ToUTF8(), Folder() + "Backups/"); },
       "<DestinationFolder>./Backups/</DestinationFolder>"},
      {"a full POSIX destination",
       Document("<General><DestinationFolder>/var/backups/q7/</DestinationFolder></General>"),
       [](const sBackupPref& p) { EXPECT_EQ(p.fDestinationFolder.ToUTF8(), "/var/backups/q7/"); }},
      {"a language path destination",
       Document("<General><DestinationFolder>var:backups:</DestinationFolder></General>"),
       [](const sBackupPref& p) { EXPECT_EQ(p.fDestinationFolder.ToUTF8(), "/var/backups/"); }},
      {"a destination that is not a folder is not taken",
       Document("<General><DestinationFolder>/var/backups</DestinationFolder></General>"),
       [&](const sBackupPref& p) { EXPECT_EQ(p.fDestinationFolder.ToUTF8(), Folder()); },
       "<DestinationFolder>./</DestinationFolder>"},
      {"an outside entity is never loaded",
       "<?xml version=\"1.0\"?><!DOCTYPE PreferencesQ7 [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
       "<PreferencesQ7><Backup><Settings><General><DestinationFolder>/a&x;/</DestinationFolder></General>"
       "</Settings></Backup></PreferencesQ7>",
       [](const sBackupPref& p) { EXPECT_EQ(p.fDestinationFolder.ToUTF8(), "/a/"); }},
  };
  for (const ReadCase& c : cases) {
    // All cases share one test, so each failure is labelled with its case name.
    SCOPED_TRACE(c.name);
    // Read writes the settings file again, so each case starts from its own document.
    auto prefs = Read(c.xml);
    c.check(prefs->GetPrefs());
    // The save shows what each reading rule becomes on output, and the reload below shows that the
    // written form reads back to an equal record.
    ASSERT_EQ(prefs->Save(VFilePath(), false), VE_OK);
    std::string written = ReadFile(SettingsFile());
    EXPECT_TRUE(XmllintAccepts(SettingsFile()));
    if (c.writtenHas) {
      EXPECT_NE(written.find(c.writtenHas), std::string::npos) << written;
    }
    if (c.writtenLacks) {
      EXPECT_EQ(written.find(c.writtenLacks), std::string::npos) << written;
    }
    // What was written reads back to the same record.
    auto again = Make();
    ASSERT_EQ(again->LoadFile(VFilePath(VString(SettingsFile()))), VE_OK);
    VXmlPrefs a, b;
    prefs->CopyToXmlPrefs(a, true);
    again->CopyToXmlPrefs(b, true);
    EXPECT_EQ(b.Serialize(), a.Serialize());
  }
  // No case may raise an alert, not even the one with an outside entity, which reads as empty text
  // and leaves "/a/".
  EXPECT_TRUE(fAlerts.IsEmpty()) << fAlerts.ToUTF8();
}

TEST_F(Settings, AFileThatDoesNotParseIsReportedAndNeverWrittenOver) {
  // Settings is never closed, so the document does not parse.
  std::string broken = "<PreferencesQ7><Backup><Settings></Backup>";
  WriteFile(SettingsFile(), broken);
  auto prefs = Make();
  // Load still succeeds. The alert holds the file's path, then CRLF, then the parser's message.
  ASSERT_EQ(prefs->Load(true), VE_OK);
  EXPECT_NE(fAlerts.ToUTF8().find(SettingsFile() + "\r\n"), std::string::npos) << fAlerts.ToUTF8();
  EXPECT_GT(fAlerts.GetLength(), VIndex(SettingsFile().size() + 2)) << "with the parser's text";
  EXPECT_EQ(prefs->GetPrefs().fSetCount, 3) << "defaults";
  // The defaults are kept, but without the companion attachments that the missing-file case adds.
  EXPECT_EQ(prefs->GetPrefs().GetAttachmentCount(), 0) << "without the companions";
  // Save succeeds yet leaves the unparsable file byte for byte as it was.
  EXPECT_EQ(prefs->Save(VFilePath(), false), VE_OK);
  EXPECT_EQ(ReadFile(SettingsFile()), broken);
  // A file that does not exist gives error 205 of the kelp component.
  EXPECT_EQ(prefs->LoadFile(VFilePath(VString(fRoot + "/none.xml"))), MakeVError(kCOMPONENT_KELP, 205));
}

TEST_F(Settings, DestinationWrittenRelativeToTheStructureFolder) {
  auto prefs = Make();
  prefs->SetDefaultPreferences();
  VString text;
  prefs->ComputeBackupRelativePath(text);
  // The default destination is the structure folder itself, written as "./".
  EXPECT_EQ(text.ToUTF8(), "./");
  ASSERT_TRUE(prefs->GetPrefs().SetDestinationFolder(VString(fRoot + "/Backups/")));
  prefs->ComputeBackupRelativePath(text);
  // From fRoot/db/ to fRoot/Backups/ is "./../Backups/", and ComputeBackupFullyQualifiedPath turns
  // it back into the full path.
  EXPECT_EQ(text.ToUTF8(), "./../Backups/");
  VFilePath back;
  prefs->ComputeBackupFullyQualifiedPath(text, back);
  EXPECT_EQ(back.GetPath().ToUTF8(), fRoot + "/Backups/");
  // A text that is not a full path is refused, and the old value is kept.
  EXPECT_FALSE(prefs->GetPrefs().SetDestinationFolder(VString("relative/")));
  EXPECT_EQ(prefs->GetPrefs().fDestinationFolder.ToUTF8(), fRoot + "/Backups/");
}

TEST_F(Settings, StringFormsReplaceAndShowTheFile) {
  auto prefs = Make();
  prefs->SetDefaultPreferences();
  prefs->GetPrefs().fSetCount = 42;
  VString text;
  ASSERT_EQ(prefs->ToString(text), VE_OK);
  EXPECT_NE(text.ToUTF8().find("<Value>42</Value>"), std::string::npos);
  std::string replaced = text.ToUTF8();
  // 17 is the length of "<Value>42</Value>", so the text now sets the count to 6.
  replaced.replace(replaced.find("<Value>42</Value>"), 17, "<Value>6</Value>");
  ASSERT_EQ(prefs->FromString(VString(replaced)), VE_OK);
  // FromString only replaces the file; the record changes on the next Load.
  EXPECT_EQ(prefs->GetPrefs().fSetCount, 42) << "the caller reloads";
  ASSERT_EQ(prefs->Load(false), VE_OK);
  EXPECT_EQ(prefs->GetPrefs().fSetCount, 6);
}

TEST_F(Settings, StreamFormRoundTrip) {
  auto prefs = Make();
  prefs->SetDefaultBackupPolicy();
  sBackupPref& p = prefs->GetPrefs();
  p.fFrequency = kBackupMonthly;
  p.fMonthlyDay = 17;
  p.fRedundancy = 32;
  p.fLastBackupTime = VTime::Now();
  VMemoryStream stream;
  ASSERT_EQ(stream.OpenWriting(), VE_OK);
  // -7 travels beside the record as the last-error word.
  ASSERT_EQ(p.ToStream(&stream, -7), VE_OK);
  stream.CloseWriting();
  sBackupPref read;
  int16_t lastError = 0;
  ASSERT_EQ(stream.OpenReading(), VE_OK);
  ASSERT_EQ(read.FromStream(&stream, &lastError), VE_OK);
  EXPECT_EQ(lastError, -7);
  EXPECT_EQ(read.fMonthlyDay, 17);
  EXPECT_EQ(read.fRedundancy, 32);
  EXPECT_EQ(read.fAttachments, p.fAttachments);
  EXPECT_EQ(read.fLastBackupTime, p.fLastBackupTime);
  EXPECT_EQ(read.fDayEnabled, p.fDayEnabled);

  // Cut short: an error, and the record stays as it was.
  VMemoryStream cut;
  ASSERT_EQ(cut.OpenWriting(), VE_OK);
  cut.PutString(VString("/a"));
  cut.CloseWriting();
  ASSERT_EQ(cut.OpenReading(), VE_OK);
  sBackupPref untouched;
  untouched.fSetCount = 5;
  EXPECT_NE(untouched.FromStream(&cut), VE_OK);
  EXPECT_EQ(untouched.fSetCount, 5);
  EXPECT_TRUE(untouched.fLastBackupPath.IsEmpty());
}

TEST_F(Settings, RecordOperations) {
  sBackupPref p;
  p.SetHourlyStartTimeFromSeconds(3661);
  EXPECT_EQ(SecondsOfTimeOfDay(p.GetHourlyStartTime()), 3661);
  p.fFrequency = kBackupDaily;
  VTime noon;
  noon.FromLocalTime(2026, 1, 1, 12, 0, 0);
  // Refused while the frequency is daily.
  EXPECT_FALSE(p.SetStartTimeOnDay(1, noon)) << "weekly only";
  p.fFrequency = kBackupWeekly;
  EXPECT_TRUE(p.SetStartTimeOnDay(1, noon));
  // Day code 1 is Monday, and 12:00 is 43200 seconds.
  EXPECT_EQ(SecondsOfTimeOfDay(p.GetStartTimeOnDay(1)), 12 * 3600);
  p.fWeeklyEvery = 4;
  // Code 7 is outside 0..6: every day goes off and the interval drops to 1.
  p.SetWeeklyBackupSchedule(7, 100);
  EXPECT_EQ(p.fWeeklyEvery, 1);
  for (int day = 0; day < 7; ++day) EXPECT_FALSE(p.IsBackupEnabledOnDay(day));
  // Code 0 is Sunday, at 01:00.
  p.SetWeeklyBackupSchedule(0, 3600);
  EXPECT_TRUE(p.IsBackupEnabledOnDay(0));
  EXPECT_EQ(SecondsOfTimeOfDay(p.GetStartTimeOnDay(0)), 3600);
  p.AddAttachments({VString("a"), VString("b")});
  VString item;
  // Attachments count from 1, so with two items both 0 and 3 are out of range.
  EXPECT_FALSE(p.GetAttachment(0, item));
  EXPECT_FALSE(p.GetAttachment(3, item));
  EXPECT_TRUE(p.GetAttachment(2, item));
  EXPECT_EQ(item.ToUTF8(), "b");
}

TEST_F(Settings, NextBackupSizeEstimate) {
  auto prefs = Make();
  prefs->SetDefaultPreferences();
  // With no last backup size the estimate is 0.
  EXPECT_EQ(prefs->EvaluateNextBackupSize(), 0) << "no last backup";
  WriteFile(DataFile(), std::string(1000, 'd'));
  auto estimate = Make();
  estimate->SetDefaultPreferences();
  estimate->GetPrefs().fLastBackupSize = 500;
  // 550 is the last backup's 500 bytes times 1.1.
  EXPECT_EQ(estimate->EvaluateNextBackupSize(), 550);
  EXPECT_EQ(estimate->EvaluateNextBackupSize(), 550) << "same size, same estimate";
  WriteFile(fRoot + "/db/Base.Q7Indx", std::string(3000, 'i'));
  EXPECT_EQ(estimate->EvaluateNextBackupSize(), 550) << "grew: factor 1.1";
}

// The UTC date and the UTC time of day are stored separately into one time, each setter keeping
// the other part.
TEST_F(Settings, RestoreInfoTakesDateAndTimeSeparately) {
  VRestoreInfo info;
  VTime when;
  when.FromUTCTime(2026, 5, 6, 7, 8, 9, 10);
  info.SetTime(when);
  // SetTime and then SetDate on the same moment give that moment back.
  info.SetDate(when);
  EXPECT_EQ(info.GetTime(), when);
  VTime other;
  other.FromUTCTime(2027, 1, 2, 23, 0, 0);
  // The stored time of day, 07:08:09.010, is kept; only 2027-01-02 is taken from other, and its
  // 23:00 is dropped.
  info.SetDate(other);
  sLONG y, mo, d, h, mi, s, ms;
  info.GetTime().GetUTCTime(y, mo, d, h, mi, s, ms);
  EXPECT_EQ((std::vector<sLONG>{y, mo, d, h, mi, s, ms}), (std::vector<sLONG>{2027, 1, 2, 7, 8, 9, 10}));
}

}  // namespace
