// The maintenance log files: names, the file of a new log, the newest readable log of a kind, and
// the reading of a log's closing record.
#include "structure/q7_log_files.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_untrusted.h"
#include "structure/q7_database.h"
#include "structure/q7_folders.h"

using kelp::VFile;
using kelp::VFilePath;
using kelp::VFolder;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VTime;

namespace {

// Logs are our own files, but a large verification may write many megabytes.
constexpr size_t kMaxLogBytes = size_t(1) << 30;

// Milliseconds are read but not printed, so two stamps made within the same second are equal; for
// example, 1 June 2023 at 09:00:00 local time becomes "_2023-06-01 09-00-00".
VString Stamp(const VTime& time) {
  kelp::sLONG year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  time.GetLocalTime(year, month, day, hour, minute, second, millisecond);
  char text[64];
  std::snprintf(text, sizeof text, LOG_TIMESTAMP_FORMAT, int(year), int(month), int(day), int(hour), int(minute),
                int(second));
  return VString(text);
}

// Reads rest as a whole time stamp; the local time it names.
bool ReadStamp(const std::string& rest, VTime& outTime) {
  // %n stores how many characters were consumed and is not counted in sscanf's result, so 6 means
  // all six fields were read; "_2023-06-01 09-00-00" gives used 20, equal to its length.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(rest.c_str(), LOG_TIMESTAMP_FORMAT "%n", &year, &month, &day, &hour, &minute, &second, &used) != 6)
    return false;
  // Text after the stamp ("... copy") is not a log of ours.
  if (size_t(used) != rest.size()) return false;
  return outTime.FromLocalTime(year, month, day, hour, minute, second, 0);
}

// Works on a copy of the folder's path; the caller owns the returned new VFile, and null means the
// name could not be appended as a sub-file.
VFile* FileIn(const VFolder* folder, const VString& name) {
  VFilePath path = folder->GetPath();
  if (!path.ToSubFile(name)) return nullptr;
  return new VFile(path);
}

// Passes the parser's events to a log handler, skipping what it declines.
class LogSaxAdapter final : public kelp::IXMLSaxHandler {
 public:
  explicit LogSaxAdapter(VLogFileXMLHandler& handler) : fHandler(handler) {}

  // Depth is counted for every element, skipped or not, so the matching EndElement can tell when
  // the skipped element closes; attributes reach the handler only after it accepts the element, so
  // they always belong to the element just started.
  void StartElement(std::u16string_view, std::u16string_view, std::u16string_view qname,
                    const std::vector<kelp::VXMLSaxAttribute>& attributes) override {
    ++fDepth;
    if (fSkipFrom != 0) return;
    if (!fHandler.StartElement(VString(std::u16string(qname)))) {
      fSkipFrom = fDepth;
      return;
    }
    for (const auto& attribute : attributes)
      fHandler.SetAttribute(VString(std::u16string(attribute.fQName)), VString(std::u16string(attribute.fValue)));
  }
  void EndElement(std::u16string_view, std::u16string_view, std::u16string_view) override {
    // For example, verifylog at depth 1 is accepted and a declined "step" at depth 2 sets
    // fSkipFrom to 2; a stop_timer inside it at depth 3 is never passed on, and forwarding resumes
    // when step ends at depth 2.
    if (fSkipFrom == fDepth) fSkipFrom = 0;
    --fDepth;
  }
  // Text content and parser errors are dropped; a failed parse shows only in ParseUntrustedXML's
  // result.
  void Characters(std::u16string_view) override {}
  void FatalError(kelp::sLONG8, kelp::sLONG8, const VString&) override {}

 private:
  VLogFileXMLHandler& fHandler;
  int fDepth = 0;
  int fSkipFrom = 0;  // depth of the element being skipped, 0 when none
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names

void GetQ7LogFileName(EQ7LogKind kind, const VString& baseName, bool timestamped, VString& outName,
                      VString& outExtension) {
  // A kind outside the switch leaves the name empty and the extension ".xml"; the stamp is still
  // appended when timestamped.
  outExtension = VString(".xml");
  outName.Clear();
  switch (kind) {
    case kQ7LogKind_Verify: outName = baseName + VString("_Verify_Log"); break;
    case kQ7LogKind_Compact: outName = baseName + VString("_Compact_Log"); break;
    case kQ7LogKind_Repair: outName = baseName + VString("_Repair_Log"); break;
    case kQ7LogKind_DataConversion:
      outName = VString("DataConversion_Log");
      outExtension = VString(".log");
      break;
    default: break;
  }
  if (timestamped) outName += Stamp(VTime::Now());
}

// A null database gives an empty base name, and the structure file's name takes precedence over
// the database's name.
VString GetQ7LogBaseName(const VQ7Database* database) {
  VString name;
  if (!database) return name;
  if (!database->GetStructureFilePath().IsEmpty())
    database->GetStructureFilePath().GetFileName(name, false);
  else
    database->GetName(name, true);
  return name;
}

// ---------------------------------------------------------------------------------------------
// The file of a new log

VFile* RetainNextQ7LogFileForWrite(const VFolder* folder, EQ7LogKind kind, const VString& baseName, bool timestamped) {
  if (!folder) return nullptr;
  VString name, extension;
  GetQ7LogFileName(kind, baseName, timestamped, name, extension);
  // Only the path is built: the file is neither created nor checked, and it may already exist.
  return FileIn(folder, name + extension);
}

VFile* RetainNextQ7LogFileForWrite(EQ7LogKind kind, const VQ7Database* database, bool timestamped) {
  if (!database) return nullptr;
  // The Logs folder is made when missing; when no folder is returned, the folder overload returns
  // null.
  auto folder = VRefPtr<VFolder>::Adopt(RetainQ7Folder(kQ7Folder_Logs, true, database));
  return RetainNextQ7LogFileForWrite(folder.Get(), kind, GetQ7LogBaseName(database), timestamped);
}

VFile* RetainNextQ7LogFileForWrite(EQ7LogKind kind, const VFile* file, bool timestamped) {
  if (!file) return nullptr;
  auto folder = VRefPtr<VFolder>::Adopt(RetainQ7LogFolder(file, true));
  VString baseName;
  file->GetPath().GetFileName(baseName, false);
  return RetainNextQ7LogFileForWrite(folder.Get(), kind, baseName, timestamped);
}

// ---------------------------------------------------------------------------------------------
// The newest readable log

VFile* RetainLatestReadableQ7LogFile(const VFolder* folder, EQ7LogKind kind, const VString& baseName) {
  if (!folder) return nullptr;
  // 1.
  VString prefix, extension;
  GetQ7LogFileName(kind, baseName, false, prefix, extension);
  // The unstamped name is lowercased so that file names, also lowercased, match it regardless of
  // letter case.
  const std::string prefixText = prefix.ToLowerCase().ToUTF8();
  // 2.
  std::vector<VRefPtr<VFile>> files;
  // A folder that cannot be listed is treated as empty and its error is cleared from the context,
  // so only the unstamped log is then considered.
  if (folder->GetContents(&files, nullptr) != kelp::VE_OK) {
    kelp::GetCurrentErrorContext().Clear();
    files.clear();
  }
  VRefPtr<VFile> kept;
  VTime keptStamp;
  for (const auto& file : files) {
    VString name;
    // The name is taken without its extension, so what follows the prefix must be exactly a stamp;
    // the unstamped log's name equals the prefix and is excluded by the length test.
    file->GetPath().GetFileName(name, false);
    std::string lower = name.ToLowerCase().ToUTF8();
    if (lower.size() <= prefixText.size() || lower.compare(0, prefixText.size(), prefixText) != 0) continue;
    VTime stamp;
    if (!ReadStamp(lower.substr(prefixText.size()), stamp)) continue;
    // Stamps are compared, not modification times; the strict comparison keeps the first of equal
    // stamps in listing order.
    if (!kept || stamp.CompareTo(keptStamp) > 0) {
      kept = file;
      keptStamp = stamp;
    }
  }
  auto plain = VRefPtr<VFile>::Adopt(FileIn(folder, prefix + extension));
  // 3.
  if (kept) {
    VTime keptModified, plainModified;
    // Errors from reading the time attributes are kept out of the caller's context; if either time
    // cannot be read, the stamped log is chosen.
    kelp::StErrorContextInstaller silent(false);
    // The plain log wins only when it is strictly newer on disk: with the stamped log modified at
    // 50, a plain log at 10 loses and one at 60 wins.
    if (plain && plain->Exists() && kept->GetTimeAttributes(keptModified) == kelp::VE_OK &&
        plain->GetTimeAttributes(plainModified) == kelp::VE_OK && plainModified.CompareTo(keptModified) > 0)
      return plain.Forget();
    return kept.Forget();
  }
  // 4., 5.
  if (plain && plain->Exists()) return plain.Forget();
  return nullptr;
}

VFile* RetainLatestReadableQ7LogFile(EQ7LogKind kind, const VQ7Database* database) {
  if (!database) return nullptr;
  // The Logs folder is made even when only looking for a log to read.
  auto folder = VRefPtr<VFolder>::Adopt(RetainQ7Folder(kQ7Folder_Logs, true, database));
  return RetainLatestReadableQ7LogFile(folder.Get(), kind, GetQ7LogBaseName(database));
}

// ---------------------------------------------------------------------------------------------
// The closing record of a log

bool VLogFileXMLHandler::StartElement(const VString& name) {
  // The in-stop_timer flag is reset at every element start, so attributes of a later element are
  // never taken as stop_timer's; a stop_timer is accepted only after the root has been seen, and
  // any other element is declined together with its contents.
  fInStopTimer = false;
  if (name.EqualTo(VString("verifylog"), kelp::CompareOptions::Strict)) {
    fRootSeen = true;
    return true;
  }
  if (fRootSeen && name.EqualTo(VString("stop_timer"), kelp::CompareOptions::Strict)) {
    fInStopTimer = true;
    return true;
  }
  return false;
}

void VLogFileXMLHandler::SetAttribute(const VString& name, const VString& value) {
  // Attributes are ignored outside stop_timer or without a bag; with several accepted stop_timers,
  // each later one overwrites the bag's values.
  if (!fInStopTimer || !fBag) return;
  if (name.EqualTo(VString("time"), kelp::CompareOptions::Strict)) {
    VTime time;
    time.FromXMLString(value);
    fBag->SetAttribute(VString("time"), time);
    fTimeSeen = true;
  } else if (name.EqualTo(VString("success"), kelp::CompareOptions::Strict)) {
    // Only the exact text "true" reads as true; any other value stores false.
    fBag->SetAttribute(VString("success"), value.EqualTo(VString("true"), kelp::CompareOptions::Strict));
    fSuccessSeen = true;
  } else if (name.EqualTo(VString("user_canceled"), kelp::CompareOptions::Strict)) {
    // No seen flag is kept here, so a missing user_canceled reads as not canceled.
    fBag->SetAttribute(VString("user_canceled"), value.EqualTo(VString("true"), kelp::CompareOptions::Strict));
  }
}

bool VLogFileXMLHandler::ReadLog(const std::string& text, VLogFileXMLHandler& handler) {
  LogSaxAdapter adapter(handler);
  kelp::VXMLUntrustedLimits limits;
  limits.fMaxBytes = kMaxLogBytes;
  if (kelp::ParseUntrustedXML(text, adapter, limits)) return true;
  // The tools write a log item by item: a log still being written stops after a whole tag. One cut
  // anywhere else is damaged.
  size_t end = text.find_last_not_of(" \t\r\n");
  // After a failed parse, the text is still accepted when the root was opened and the last
  // non-blank character ends a tag: "...<start_timer/>\n" passes, while
  // "...time=\"2024-03-05T09:0" and an empty text fail. Flags set before the failure stay in the
  // handler.
  return handler.SawRoot() && end != std::string::npos && text[end] == '>';
}

int32_t ReadQ7MaintenanceLogStatus(const std::string& text, kelp::VValueBag& bag, VTime* outTime) {
  // The time stays null unless a closing time is read below.
  if (outTime) outTime->SetNull(true);
  // What an earlier log said never passes for what this one says.
  for (const char* key : {"time", "success", "user_canceled"}) bag.RemoveAttribute(VString(key));
  VLogFileXMLHandler handler(&bag);
  if (!VLogFileXMLHandler::ReadLog(text, handler)) return 5;
  if (!handler.SawTime()) return 1;
  if (outTime) {
    if (const kelp::VValueSingle* time = bag.GetAttribute(VString("time"))) outTime->FromValue(*time);
  }
  bool success = false, canceled = false;
  bag.GetBool(VString("success"), success);
  bag.GetBool(VString("user_canceled"), canceled);
  // For example, success "false" with user_canceled "true" gives 4 | (1 << 24) = 16777220; the
  // cancel bit can only join 2, 3 or 4 because 1 and 5 return earlier.
  int32_t status = !handler.SawSuccess() ? 2 : success ? 3 : 4;
  return status | (canceled ? (int32_t(1) << 24) : 0);
}
