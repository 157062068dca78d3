// IE: the engine of one import or export run. The base class owns the run loops shared by every file
// format (batches, record creation and saving, bulk transfer through arrays, index pausing, table
// creation, progress, interruption); each format overrides the reading and writing operations.
//
// Results of the record operations: 0 success, -39 end of the data or of the selection, 217 a record cut
// short by the end of the data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "tools/importexport/ie_settings.h"

namespace kelp {
class VFile;
class VStream;
class VProgressIndicator;
}  // namespace kelp

class ChampVarHolder;
class IE_Field;
class VDBLanguageContext;
class VDBTableContext;
struct champvar_template;

constexpr int32_t kIE_EndOfData = -39;
constexpr int32_t kIE_RecordCutShort = 217;
constexpr int32_t kIE_NoBatch = 2147483647;
constexpr int32_t kIE_NoLimit = 2147483647;

// Stop codes of the field readers: the field delimiter, the record delimiter, the byte limit.
enum : uint16_t { kIEStop_Field = 0, kIEStop_Record = 1, kIEStop_Limit = 2 };

// IE_Alert's error types.
enum : int16_t {
  kIEAlert_ExportFileNotCreated = 2,
  kIEAlert_ImportFileNotRead = 6,
  kIEAlert_SettingsKind = 11,
  kIEAlert_LegacySettingsVersion = 14,
  kIEAlert_RecordWithoutEnd = 15,
  kIEAlert_CompiledNoTable = 16,
  // This system's own: a field element naming no table or field; a record or batch that could not be
  // written; a subtable field in a batch.
  kIEAlert_UnknownField = 17,
  kIEAlert_WriteFailed = 18,
  kIEAlert_SubtableInBatch = 19,
};

// Raises the language error of an import or export on the current process's block: the number from
// error (file missing -43, disk full -34, write-protected -44, else -1), the message string of group 441
// for the type with text as its detail.
void IE_Alert(int16_t type, kelp::VError error, const kelp::VString& text);
// The language number of a toolbox error as IE_Alert gives it.
int16_t IE_AlertNumber(kelp::VError error);
// The import and export messages: number 1, "no records to export", is the only one. Shown as the
// standard alert over no window (headless: the standard error stream and the process log).
enum : int16_t { kIEMessage_NoRecords = 1 };
void IE_Message(int16_t number);

class IE : public kelp::VObject {
 public:
  IE(VDBLanguageContext* context, IE_Settings* settings);
  ~IE() override;
  IE(const IE&) = delete;
  IE& operator=(const IE&) = delete;

  // --- the virtual operations of every format
  virtual bool DoExport();
  virtual bool DoImport();
  virtual int32_t GetBaseArrayRecords(int32_t first, int32_t count);
  virtual int32_t GetBaseRecord();
  virtual int32_t ReadHeader();
  virtual int32_t ReTypeStreamFields() { return 0; }
  virtual int32_t BuildCurrentRecord();
  virtual int32_t InitBaseRecord();
  virtual uint8_t GetKind() const { return 0; }
  virtual void ResetTextConverters();
  virtual kelp::sLONG GetSettingsCharSet() const;
  virtual kelp::sLONG GetActualCharSet();
  virtual int32_t WriteHeader() { return 0; }
  virtual int32_t WriteRecord(int32_t /*n*/) { return 0; }
  virtual int32_t WriteEOF() { return 0; }
  virtual bool Write_CR();
  virtual bool Write_TAB();
  virtual bool Write_StringFile(const kelp::VString& text);
  virtual bool Write_File(const void* bytes, int32_t count);
  virtual int32_t SkipStreamRecord() { return 0; }
  virtual int32_t GetStreamRecord() { return 0; }
  virtual int32_t PosStreamRecord(int32_t n);
  virtual void SetUseArray();
  // The stream an export writes the file through (a test stands a failing medium in for a full disk).
  virtual kelp::VStream* MakeOutputStream(kelp::VFile* file);

  // --- reading primitives (ie_io.cpp), on the input stream through a read buffer; positions are byte
  // positions of the input.
  // One character of GetActualCharSet(): its code and its width in bytes; answers the stream's error
  // (VE_STREAM_EOF at the end of the data).
  kelp::VError GetChar(uint32_t& code, int* width);
  // After a carriage return: passes a following line feed.
  void SkipNL();
  // Seeks the input (else the output) stream; true when the stream reported an error.
  bool SetPos(kelp::sLONG8 position);
  kelp::sLONG8 GetPos() const;
  // Opens the settings' file for reading when no input stream exists; whether the input is open.
  bool OpenInputStream();
  // Reads one field as text up to a delimiter or the byte limit (stop code kIEStop_*); with braces,
  // delimiters between a "{" and its matching "}" stay in the value. False when the data ended first
  // (the text then holds what was read).
  bool Read_Stop(kelp::VString& out, uint16_t* stop, int32_t limit, const IE_Delimiter& field,
                 const IE_Delimiter& record, bool braces);
  // Scans one field without keeping it: its start, its length without line feeds and its byte count
  // before the delimiter.
  bool Read_Stop(kelp::sLONG8* start, int32_t* length, int32_t* count, uint16_t* stop, int32_t limit,
                 const IE_Delimiter& field, const IE_Delimiter& record);
  // One fixed-length field: as the scan, keeping the bytes; the second alpha padding byte in a row
  // ends it (a padding of 0 is a space). The column's width in bytes, its padding included, in *width.
  bool Read_Fx(kelp::VString& out, uint16_t* stop, int32_t limit, const IE_Delimiter& field,
               const IE_Delimiter& record, int32_t* width = nullptr);
  bool Read_Line(kelp::VString& out);
  bool Skip_Line(const IE_Delimiter* delimiter);
  bool Read_Buff(int32_t count, kelp::VString& out);
  // Finishes a field longer than its first chunk: reads it whole from start into field for the
  // current record.
  bool ReadMore(kelp::sLONG8 start, IE_Field* field, int32_t bytesRead, uint16_t* stop);
  // Sets the line ending from the first line end of the input (carriage return when none in 64 KiB).
  void GuessLineEnding();
  void CalcEndLen();
  // The record delimiter really used: the settings', or the engine's line ending when the settings'
  // begins with a carriage return or a line feed and the platform is automatic.
  IE_Delimiter GetActualEndRec() const;
  // The kind a text value looks like: 0 alpha, 1 real, 4 date, 6 boolean, 11 time, 38 object.
  uint8_t GetFieldType(const kelp::VString& text) const;
  // The first error of the input other than its end (a failing medium), VE_OK without one.
  kelp::VError GetInputError() const { return fInputError; }
  // Bytes of the actual character set into text, and text into its bytes (appended).
  void DecodeText(const uint8_t* bytes, size_t count, kelp::VString& out);
  bool EncodeText(const kelp::VString& text, std::string& out);
  // Text into at most maxBytes bytes of the actual character set (appended): a text that does not fit
  // is cut before the first character that would not fit whole, never inside one. Whether it was cut.
  bool EncodeTextCut(const kelp::VString& text, size_t maxBytes, std::string& out);
  // Writes what the output buffer holds; false (with the stream's error kept) when it could not.
  bool FlushOutput();
  kelp::VError GetOutputError() const { return fOutputError; }

  // --- record targets and sources, through the process's context of the settings' table
  void IE_Q7_InitRec();
  void IE_Q7_WriteCrit(int16_t field, const champvar_template& column, int32_t n);
  void IE_Q7_SetVar(const kelp::VString& name, const champvar_template& column, int32_t n);
  bool IE_Q7_WriteRec();
  void IE_Q7_BeforeWrite();
  void IE_Q7_AfterWrite();
  void IE_Q7_SelectAll();
  int32_t IE_Q7_GetNbSel();
  int32_t IE_Q7_GetNbTot();
  void IE_Q7_GetSelection();
  void IE_Q7_RestoreSelection();
  int32_t DeleteQ7Records();

  // Record n of the input into a new record of the table (or the variables).
  bool NewQ7Record(int32_t n);
  // The batch held into new records at once; false when it could not be written.
  bool NewQ7ArrayRecord();
  int32_t LoadStreamRecords(int32_t first, int32_t count);
  int32_t LoadBaseRecords(int32_t first, int32_t count);
  bool UseForm() const;
  // Creates the settings' table from the stream fields' names and kinds and links each linked stream
  // field to field 1, 2, ... of it; false when the engine refused.
  bool IE_Q7_CreateTableAndFields();

  // --- state
  int32_t ArraySize() const { return fPreview ? 50 : 200; }
  IE_Settings* GetSettings() const { return fSettings; }
  VDBLanguageContext* GetLanguageContext() const { return fContext; }
  // The process's context of the settings' table; null without one.
  VDBTableContext* GetTableContext() const;
  int32_t GetCurrentRecord() const { return fCurrentRecord; }
  int32_t GetBatchStart() const { return fBatchStart; }
  int32_t GetRecordCount() const { return fRecordCount; }
  bool UsesArrays() const { return fUseArrays; }
  // The records the last import wrote (or the variables it set record by record).
  int32_t GetImportedCount() const { return fImportedCount; }
  // The progress of the running session (null outside a run); its stop is the process's interrupt.
  kelp::VProgressIndicator* GetProgress() const { return fProgress; }
  void SetInputStream(kelp::VStream* stream);  // takes ownership
  kelp::VStream* GetInputStream() const { return fInputStream; }
  kelp::VStream* GetOutputStream() const { return fOutputStream; }

  // Members the formats read and write directly.
  kelp::sLONG8 fDataStart = 0;
  kelp::sLONG8 fFileSize = 0;
  int32_t fCurrentRecord = 0;
  int32_t fBatchStart = kIE_NoBatch;
  int32_t fRecordCount = 0;
  uint32_t fTotalRecords = 0;
  uint8_t fFieldDelimiterLength = 0;
  uint8_t fRecordDelimiterLength = 0;
  uint8_t fEOFDelimiterLength = 0;
  uint8_t fLinePlatform = 0;
  IE_Delimiter fLineEnding{};
  bool fPreview = true;
  bool fUseArrays = false;
  kelp::sLONG fActualCharSet = 0;

 protected:
  void LoadActualCharSet() { fActualCharSet = GetActualCharSet(); }
  // Whether the run goes on: no interrupt, no progress stop, the task not dying, no record left unwritten
  // and, for an import (whose writes can raise them), no language error.
  bool GoOn(int64_t progressValue);
  void ClearColumns(const std::vector<IE_Field*>& fields);
  // The progress message of a run: string 5 of group 440, the format's name, the counter.
  kelp::VString ProgressMessage() const;
  // Stops the run after a record or batch that could not be written.
  void WriteFailed(const kelp::VString& what);

  kelp::VStream* fInputStream = nullptr;   // owned
  kelp::VStream* fOutputStream = nullptr;  // owned during DoExport
  IE_Settings* fSettings;                  // the settings own this engine
  VDBLanguageContext* fContext;            // the process's
  kelp::VProgressIndicator* fProgress = nullptr;
  int32_t fImportedCount = 0;
  std::vector<int32_t> fImportedRecords;  // the bulk path's records, for the selection
  bool fWriteFailed = false;
  kelp::VError fOutputError = kelp::VE_OK;  // the first write error of an export
  kelp::VError fInputError = kelp::VE_OK;   // the first read error of an import

  // One character of charSet (see GetChar).
  kelp::VError ReadUnit(kelp::sLONG charSet, uint32_t& code, int* width);
  // Refills the read buffer at the current position; false at the end of the data or on an error.
  bool FillReadBuffer();
  bool ReadByte(uint8_t& byte) {
    if (fReadIndex < fReadCount) {
      byte = fReadBuffer[fReadIndex++];
      return true;
    }
    if (!FillReadBuffer()) return false;
    byte = fReadBuffer[fReadIndex++];
    return true;
  }

 private:
  std::vector<uint8_t> fReadBuffer;
  kelp::sLONG8 fReadBufferStart = 0;  // the input position of the buffer's first byte
  size_t fReadIndex = 0;
  size_t fReadCount = 0;
  std::string fWriteBuffer;  // bytes not yet written to the output stream
  std::string fValueBytes;   // the bytes of the value Read_Stop is reading
};
