// The journal's file format (strata_journal.h), its writer and its parser. Private to engine/.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/strata_journal.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vuuid.h"

namespace strata_sqlite {

constexpr size_t kJournalHeaderSize = 64;
constexpr size_t kJournalFrameHead = 8;  // payload length and CRC

// Item bits of an operation's payload.
enum : kelp::uBYTE {
  kJournalHasTable = 1,
  kJournalHasRecord = 2,
  kJournalHasExtra = 4,
  kJournalHasCounters = 8,
  kJournalHasValues = 16,
};

// One field of a record's after-image.
struct JournalField {
  kelp::VUUID fField;
  kelp::sLONG fType = 0;
  kelp::uBYTE fFlags = 0;  // 1 stored as a UUID, 2 never null
  Cell fCell;
};

// One operation, as written and read.
struct JournalOperation {
  kelp::sLONG8 fNumber = 0;
  kelp::sLONG fAction = 0;
  kelp::sLONG8 fTime = 0;
  kelp::uBYTE fItems = 0;
  kelp::VUUID fTable;
  kelp::sLONG8 fRecord = -1;
  kelp::sLONG8 fInfoA = 0;
  kelp::sLONG fInfoB = 0;
  std::vector<std::pair<std::string, std::string>> fExtra;  // name, text (UTF-8)
  kelp::sLONG8 fNextRecord = 0, fNextSequence = 0;
  std::vector<JournalField> fFields;
};

kelp::uLONG Crc32(const void* data, size_t size, kelp::uLONG crc = 0);
std::string EncodeJournalHeader(const kelp::VUUID& link, kelp::sLONG8 first, kelp::sLONG8 time);
// Appends op's frame (length, CRC, payload) to out.
void AppendJournalFrame(const JournalOperation& op, std::string& out);
// False for a payload that does not read whole.
bool DecodeJournalPayload(std::string_view payload, JournalOperation& out);

// What a look over a whole journal found: its header and where its frames start.
struct JournalScan {
  kelp::VUUID fLink;
  kelp::sLONG8 fFirst = 1;
  std::vector<kelp::sLONG8> fOffsets;  // one per complete frame, in order
  kelp::sLONG8 fValidEnd = 0;          // the end of the last complete frame
  kelp::sLONG8 fSize = 0;              // the file's size (past fValidEnd: an incomplete last frame)
  kelp::sLONG8 Last() const { return fFirst + kelp::sLONG8(fOffsets.size()) - 1; }
};
// Reads size bytes at offset into buffer; false on a read error.
using JournalReader = std::function<bool(kelp::sLONG8 offset, void* buffer, size_t size)>;
// Checks a journal of size bytes: false when it is damaged (see strata_journal.h) or unreadable.
bool ScanJournal(const JournalReader& read, kelp::sLONG8 size, JournalScan& out);
// The same over a file, pushing kelp::VE_FILE_NOT_FOUND or VE_DB_FILE_DAMAGED ("path").
kelp::VError ScanJournalFile(const kelp::VFilePath& path, JournalScan& out);

// The journal a data file writes into: appends frames at its end and syncs them. Holds an exclusive
// flock on the file, so that two engines never write one journal.
class JournalWriter {
 public:
  ~JournalWriter();
  // A new journal at path (an existing file is refused unless it is empty).
  static kelp::VError Create(const kelp::VFilePath& path, const kelp::VUUID& link, kelp::sLONG8 first,
                             std::unique_ptr<JournalWriter>& out);
  // An existing journal taken up again after scan found it whole: an incomplete last frame is cut.
  static kelp::VError Reopen(const kelp::VFilePath& path, const JournalScan& scan, std::unique_ptr<JournalWriter>& out);

  // Numbers ops from NextNumber() on, writes them in one piece and syncs the file. On failure the
  // file is cut back to what it held and the numbers are not taken.
  kelp::VError Append(std::vector<JournalOperation>& ops);
  kelp::sLONG8 NextNumber() const { return fNext; }
  const kelp::VFilePath& Path() const { return fPath; }
  const kelp::VUUID& Link() const { return fLink; }

 private:
  JournalWriter() = default;
  kelp::VError Open(bool create);

  kelp::VFilePath fPath;
  kelp::VUUID fLink;
  int fFD = -1;
  kelp::sLONG8 fEnd = 0;   // the file's size: where the next frame goes
  kelp::sLONG8 fNext = 1;  // the next operation's number
};

// A decoded operation as the program reads it.
class JournalDataImpl final : public CStrataJournalData {
 public:
  explicit JournalDataImpl(JournalOperation op);
  kelp::sLONG8 GetOperationNumber() const override { return fOp.fNumber; }
  kelp::sLONG GetActionType() const override { return fOp.fAction; }
  kelp::sLONG8 GetTimeStamp() const override { return fOp.fTime; }
  bool GetTableID(kelp::VUUID& outTable) const override;
  bool GetRecordNumber(kelp::sLONG8& outRecord) const override;
  bool GetNumericInfoA(kelp::sLONG8& outValue) const override;
  bool GetNumericInfoB(kelp::sLONG& outValue) const override;
  const kelp::VValueBag* GetExtraData() const override { return fExtra.Get(); }
  bool GetKeyAsInt64(kelp::sLONG8& outKey) const override { return GetRecordNumber(outKey); }
  kelp::sLONG CountKeyValues() const override { return 0; }
  kelp::VValueSingle* GetNthKeyValue(kelp::sLONG) const override { return nullptr; }
  bool GetFieldValues(std::vector<std::unique_ptr<kelp::VValueSingle>>& outValues) const override;
  void GetFieldIDs(std::vector<kelp::VUUID>& outFields) const override;

  const JournalOperation& Operation() const { return fOp; }

 private:
  ~JournalDataImpl() override = default;
  JournalOperation fOp;
  kelp::VRefPtr<kelp::VValueBag> fExtra;
};

// The value a journal cell stands for, decoded as the field's column would decode it.
kelp::VValueSingle* DecodeJournalField(const JournalField& field);

class JournalParserImpl final : public CStrataJournalParser {
 public:
  kelp::VError Open(const kelp::VFile* journal, kelp::sLONG8& outCount, kelp::VProgressIndicator* progress = nullptr,
                    kelp::sLONG unused = 0) override;
  bool IsValidForData(const kelp::VUUID& dataLink) const override;
  kelp::VError RetainNthOperation(kelp::sLONG8 n, CStrataJournalData** outData) override;
  kelp::sLONG8 GetFirstOperationNumber() const override { return fScan.fFirst; }
  kelp::sLONG8 GetLastOperationNumber() const override { return fScan.Last(); }
  void CloseJournal() override;
  kelp::VError Close(kelp::sLONG8 to) override;

  bool IsOpen() const { return fFD >= 0; }
  const kelp::VFilePath& Path() const { return fPath; }
  const kelp::VUUID& Link() const { return fScan.fLink; }
  // Operation n of the file (from 1), decoded.
  kelp::VError ReadOperation(kelp::sLONG8 n, JournalOperation& out);

 private:
  ~JournalParserImpl() override { CloseJournal(); }
  kelp::VFilePath fPath;
  int fFD = -1;
  JournalScan fScan;
};

}  // namespace strata_sqlite
