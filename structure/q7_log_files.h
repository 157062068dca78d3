// The maintenance log files of a database: how the logs of verification, compaction, repair and
// data conversion are named in the "Logs" folder beside the structure, the file a new log is
// written to, the newest readable log of a kind, and the reading of a log's closing record.
#pragma once

#include <cstdint>
#include <string>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"

namespace kelp {
class VFile;
class VFolder;
class VValueBag;
}  // namespace kelp
class VQ7Database;

enum EQ7LogKind : int32_t {
  kQ7LogKind_Verify = 1,
  kQ7LogKind_Compact = 2,
  kQ7LogKind_Repair = 3,
  kQ7LogKind_DataConversion = 4,
};

// The time stamp put after a log's name (year, month, day, hour, minute, second of the local time).
#define LOG_TIMESTAMP_FORMAT "_%04d-%02d-%02d %02d-%02d-%02d"

// The name of a log of kind for baseName (base name + "_Verify_Log", "_Compact_Log", "_Repair_Log";
// "DataConversion_Log" whatever the base name; empty for another kind), with the time stamp of now
// when timestamped, and its extension (".log" for a data conversion, else ".xml").
void GetQ7LogFileName(EQ7LogKind kind, const kelp::VString& baseName, bool timestamped, kelp::VString& outName,
                      kelp::VString& outExtension);

// The base name of a database's logs: its structure file's name without extension, else the
// database's name without the structure extension.
kelp::VString GetQ7LogBaseName(const VQ7Database* database);

// The file a new log is written to (a new reference; the file is not created and may exist): in the
// database's log folder (made when missing; null without a database or folder), in folder for
// baseName, or in the "Logs" folder beside file with that file's name as base name.
kelp::VFile* RetainNextQ7LogFileForWrite(EQ7LogKind kind, const VQ7Database* database, bool timestamped);
kelp::VFile* RetainNextQ7LogFileForWrite(const kelp::VFolder* folder, EQ7LogKind kind, const kelp::VString& baseName,
                                         bool timestamped);
kelp::VFile* RetainNextQ7LogFileForWrite(EQ7LogKind kind, const kelp::VFile* file, bool timestamped);

// The newest existing log of kind (a new reference), or null: among the files whose name begins with
// the log's name (letter case ignored) followed by a time stamp, the one of the latest stamp (the
// first of equal stamps); the log without a stamp instead when it was changed after that one, or
// when no stamped log exists. The extensions of stamped files are not looked at.
kelp::VFile* RetainLatestReadableQ7LogFile(EQ7LogKind kind, const VQ7Database* database);
kelp::VFile* RetainLatestReadableQ7LogFile(const kelp::VFolder* folder, EQ7LogKind kind, const kelp::VString& baseName);

// The reader of a maintenance log's closing record: in the root "verifylog", the attributes of
// "stop_timer" go into the bag: "time" (a time, read from its XML text form), "success" and
// "user_canceled" (booleans, true for the text "true"). Other elements and their contents are
// skipped.
class VLogFileXMLHandler : public kelp::VObject {
 public:
  explicit VLogFileXMLHandler(kelp::VValueBag* bag) : fBag(bag) {}

  // What to do with an element: true to read its attributes and children (the root "verifylog" and
  // "stop_timer"), false to skip it and what it holds.
  bool StartElement(const kelp::VString& name);
  // An attribute of the element last started; read only inside "stop_timer".
  void SetAttribute(const kelp::VString& name, const kelp::VString& value);

  bool SawTime() const { return fTimeSeen; }
  bool SawSuccess() const { return fSuccessSeen; }
  bool SawRoot() const { return fRootSeen; }

  // Reads text (a whole log) through handler. True when the document is well-formed, or when it is a
  // log still being written: it opened with "verifylog" and stops at the end of a tag.
  static bool ReadLog(const std::string& text, VLogFileXMLHandler& handler);

 private:
  kelp::VValueBag* fBag;  // borrowed; receives the attributes
  bool fTimeSeen = false;
  bool fSuccessSeen = false;
  bool fInStopTimer = false;
  bool fRootSeen = false;
};

// The status of a maintenance log as the last maintenance status reports it: 1 no closing "time", 2
// a time but no "success", 3 success, 4 failure, 5 not well-formed; plus 1 << 24 when the user
// stopped the run (with 2, 3 and 4). bag receives what the log says; outTime its closing time (null
// without one).
int32_t ReadQ7MaintenanceLogStatus(const std::string& text, kelp::VValueBag& bag, kelp::VTime* outTime);
