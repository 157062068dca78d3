// The delimited text engine: byte-order marks, titles, the columns and their kinds from the first
// record, one record per line.
#include "tools/importexport/text_ie.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/text/localization_manager.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtext_converters.h"
#include "tools/importexport/ie_field.h"

using kelp::VString;

namespace {

// The toolbox's code of UTF-7.
constexpr kelp::sLONG kCharSetUTF7 = 50;
// Caps the number of columns that BuildCurrentRecord creates, both from a line of titles and from
// the first record; both loops stop there.
constexpr int32_t kMaxColumns = 32767;
// The most characters Read_Stop puts into one value before it stops with kIEStop_Limit. Longer
// values are read again whole through GiveValue on import, or passed over while the first record's
// kinds are found.
constexpr int32_t kChunk = 255;

// An empty field delimiter, so the first-line check in BuildCurrentRecord scans only for the
// record delimiter and sees the whole line as one value.
const IE_Delimiter kNoDelimiter{};

}  // namespace

// ------------------------------------------------------------------------------------------------
// Character sets

void TEXT_IE::ResetTextConverters() {
  // A mark found in the file keeps telling how the file is written, whatever the settings say now.
  if (!fBOMFound) fBOMCharSet = 0;
  // fBOMCharSet is cleared before the base reset only when no mark was found, so a file's own mark
  // survives a change of settings.
  IE::ResetTextConverters();
}

// On import, a mark found by ReadHeader wins over the settings: a file starting with FF FE reads
// as UTF-16LE even with ISO-8859-1 set. Otherwise the base answer is kept in fBOMCharSet, which is
// what GetBOMCharSet then reports.
kelp::sLONG TEXT_IE::GetActualCharSet() {
  if (fSettings->fImporting && fBOMFound) return fBOMCharSet;
  kelp::sLONG charSet = IE::GetActualCharSet();
  fBOMCharSet = charSet;
  return charSet;
}

// ------------------------------------------------------------------------------------------------
// Export

bool TEXT_IE::BlankEndMarkers(uint8_t* bytes, int32_t length) {
  // The field and record delimiters are matched by two independent counters over the same bytes,
  // so one byte can advance both.
  const IE_Delimiter& field = fSettings->fFieldDelimiter;
  int fieldLength = DelimiterLength(field), recordLength = DelimiterLength(fEndRec);
  int fieldMatched = 0, recordMatched = 0;
  bool changed = false;
  for (int32_t k = 0; k < length; ++k) {
    uint8_t byte = bytes[k];
    if (fieldLength) {
      // On a mismatch the counter drops to 0 without testing the byte again as the start of a new
      // match. With the delimiter "ab", "aab" goes a (1), a (0), b (0) and stays as it is, while
      // "xab" becomes "x" and two spaces.
      if (byte == field[size_t(fieldMatched)]) {
        if (++fieldMatched == fieldLength) {
          // The matched bytes end at k, so they start at k + 1 - fieldLength. byte was read before
          // this memset, so the record matcher still sees the value's own byte.
          std::memset(bytes + k + 1 - fieldLength, ' ', size_t(fieldLength));
          fieldMatched = 0;
          changed = true;
        }
      } else {
        fieldMatched = 0;
      }
    }
    if (recordLength) {
      if (byte == fEndRec[size_t(recordMatched)]) {
        if (++recordMatched == recordLength) {
          std::memset(bytes + k + 1 - recordLength, ' ', size_t(recordLength));
          recordMatched = 0;
          changed = true;
        }
      } else {
        recordMatched = 0;
      }
    }
  }
  return changed;
}

bool TEXT_IE::Write_StringFile(const VString& text) {
  std::string bytes;
  EncodeText(text, bytes);
  // A value counts once however many delimiters were blanked in it. The matching runs on the
  // encoded bytes, so it depends on the run's character set.
  if (BlankEndMarkers(reinterpret_cast<uint8_t*>(bytes.data()), int32_t(bytes.size()))) ++fBlankedValues;
  return Write_File(bytes.data(), int32_t(bytes.size()));
}

bool TEXT_IE::DoExport() {
  // Reset before the base run, so the warning counts only this export. fEndRec is the actual
  // record delimiter, which can differ from the settings (for example, a carriage return for the
  // automatic platform).
  fBlankedValues = 0;
  fEndRec = GetActualEndRec();
  bool result = IE::DoExport();
  if (fBlankedValues > 0) {
    // The format has no quoting: the change is made, but not silently.
    VString line("Export to ");
    line += fSettings->fFilePath;
    line.AppendUTF8(": the delimiters inside ").AppendLong(fBlankedValues).AppendUTF8(
        fBlankedValues == 1 ? " value were replaced by spaces" : " values were replaced by spaces");
    // Without a process object nothing is logged, though the values are still changed.
    if (kelp::VProcess* process = kelp::VProcess::Get()) process->GetLogger()->Log(kelp::kMessageWarning, line);
  }
  return result;
}

int32_t TEXT_IE::WriteHeader() {
  fEndRec = GetActualEndRec();
  const IE_Delimiter& field = fSettings->fFieldDelimiter;
  int fieldLength = DelimiterLength(field), recordLength = DelimiterLength(fEndRec);
  if (fSettings->fWithBOM) {
    switch (GetActualCharSet()) {
      // Each mark is written only when the settings ask for one and the actual character set has a
      // mark here; any other set writes none.
      case kelp::VTC_UTF_16_BIGENDIAN: Write_File("\xFE\xFF", 2); break;
      case kelp::VTC_UTF_16_SMALLENDIAN: Write_File("\xFF\xFE", 2); break;
      case kelp::VTC_UTF_8: Write_File("\xEF\xBB\xBF", 3); break;
      // "+/v8-" is the UTF-7 form that ReadHeader recognises as five bytes long.
      case kCharSetUTF7: Write_File("+/v8-", 5); break;
      default: break;
    }
  }
  if (fSettings->fHasTitle) {
    // The title goes through Write_StringFile, so delimiters inside it are blanked and counted
    // like those in any value.
    Write_StringFile(fSettings->fTitle);
    Write_File(fEndRec.data(), recordLength);
  }
  if (fSettings->fWithColumnTitles) {
    bool first = true;
    // With line numbers, the titles line gets an extra first title, so the titles stay aligned
    // with the numbered records.
    if (fSettings->fWithLineNumbers) {
      VString title;
      gs(title, 440, 9);
      Write_StringFile(title);
      first = false;
    }
    for (IE_Field* base : fSettings->GetBaseFields()) {
      // The field delimiter goes before every column except the first one written, whether that
      // first one is the line number or a field.
      if (!first) Write_File(field.data(), fieldLength);
      first = false;
      VString name;
      base->GetName(name, false, false);
      Write_StringFile(name);
    }
    Write_File(fEndRec.data(), recordLength);
  }
  return 0;
}

int32_t TEXT_IE::WriteRecord(int32_t n) {
  const IE_Delimiter& field = fSettings->fFieldDelimiter;
  int fieldLength = DelimiterLength(field);
  bool first = true;
  if (fSettings->fWithLineNumbers) {
    VString number;
    // The numbers are counted from 1 across batches: in a batch starting at record 100, n = 0
    // writes 101.
    number.AppendLong(fBatchStart + n + 1);
    Write_StringFile(number);
    first = false;
  }
  VString value;
  for (IE_Field* base : fSettings->GetBaseFields()) {
    if (!first) Write_File(field.data(), fieldLength);
    first = false;
    value.Clear();
    base->GetFormattedValue(value, n, false, false);
    Write_StringFile(value);
  }
  Write_File(fEndRec.data(), DelimiterLength(fEndRec));
  return 0;
}

int32_t TEXT_IE::WriteEOF() {
  // An empty end-of-file delimiter has length 0 and writes nothing.
  Write_File(fSettings->fEOFDelimiter.data(), DelimiterLength(fSettings->fEOFDelimiter));
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Import

int32_t TEXT_IE::ReadHeader() {
  // Cleared first, so a stream that fails to open leaves the data starting at 0.
  fDataStart = 0;
  if (!OpenInputStream()) return -1;
  SetPos(0);
  // The line ending is guessed only for the automatic platform; the tests show the position back
  // at 0 afterwards, which is why the mark is read from the start below.
  if (fSettings->fPlatform == kIEPlatform_Automatic) GuessLineEnding();
  uint8_t bytes[5] = {0, 0, 0, 0, 0};
  kelp::sLONG8 size = fInputStream->GetSize();
  // Up to five bytes are read; in a shorter file the rest stay 0, which matches no mark.
  for (int32_t k = 0; k < 5 && ReadByte(bytes[k]); ++k) {
  }
  fBOMFound = false;
  fBOMCharSet = 0;
  fBOMLength = 0;
  if (bytes[0] == 0xFE && bytes[1] == 0xFF) {
    fBOMCharSet = kelp::VTC_UTF_16_BIGENDIAN;
    fBOMLength = 2;
  } else if (bytes[0] == 0xFF && bytes[1] == 0xFE) {
    fBOMCharSet = kelp::VTC_UTF_16_SMALLENDIAN;
    fBOMLength = 2;
  } else if (bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    fBOMCharSet = kelp::VTC_UTF_8;
    fBOMLength = 3;
  } else if (bytes[0] == 0x2B && bytes[1] == 0x2F && bytes[2] == 0x76 &&
             (bytes[3] == '8' || bytes[3] == '9' || bytes[3] == '+' || bytes[3] == '/')) {
    fBOMCharSet = kCharSetUTF7;
    fBOMLength = bytes[3] == '8' && bytes[4] == '-' ? 5 : 4;
  }
  fBOMFound = fBOMLength > 0;
  fFileSize = size;
  fDataStart = fBOMLength;
  // Everything that follows reads from after the mark.
  SetPos(fDataStart);
  return 0;
}

int32_t TEXT_IE::BuildCurrentRecord() {
  // Cleared before GetActualCharSet is asked, then set to its answer for the readers of this run.
  fActualCharSet = 0;
  kelp::sLONG charSet = GetActualCharSet();
  fActualCharSet = charSet;
  int32_t first = fSettings->fFirstImportedLine;
  fBatchStart = kIE_NoBatch;
  fRecordCount = 0;
  fTotalRecords = 0;
  fCurrentRecord = 0;
  fEndRec = GetActualEndRec();
  CalcEndLen();
  fSettings->InitStreamFieldList();
  const IE_Delimiter& field = fSettings->fFieldDelimiter;

  // A first line the reader cannot hold is refused before anything is built.
  SetPos(fDataStart);
  kelp::sLONG8 start = 0;
  int32_t length = 0, count = 0;
  uint16_t stop = kIEStop_Field;
  // A scan of the whole first line with no limit; stopping at kIEStop_Limit means the line is
  // longer than the reader can hold, and the run gets an alert and no columns.
  Read_Stop(&start, &length, &count, &stop, kIE_NoLimit, kNoDelimiter, fEndRec);
  if (stop == kIEStop_Limit) {
    IE_Alert(kIEAlert_RecordWithoutEnd, kelp::VE_OK, fSettings->fFilePath);
    return 0;
  }
  SetPos(fDataStart);

  int32_t columns = 0;
  if (fSettings->fWithColumnTitles) {
    for (int32_t k = 0; k < first - 2; ++k) Skip_Line(&fEndRec);
    IE_Field* last = nullptr;
    while (columns < kMaxColumns) {
      VString name;
      stop = kIEStop_Field;
      bool more = Read_Stop(name, &stop, kChunk, field, fEndRec, false);
      // A value that is empty and ends the data adds no column; an empty title in the middle of
      // the line still makes one.
      if (!more && name.IsEmpty()) break;
      // Title columns start with kind 0; their kinds come from the first record below.
      last = fSettings->AddStreamField(0, name, 0, last);
      ++columns;
      if (!more || stop != kIEStop_Field) break;
    }
  } else {
    for (int32_t k = 0; k < first - 1; ++k) Skip_Line(&fEndRec);
  }
  // The record data, and so the base of the size estimates in CountRecord, starts after the
  // skipped lines and the titles.
  fDataStart = GetPos();

  // The kinds from the first record.
  bool ended = false;
  const auto& streamFields = fSettings->GetStreamFields();
  // Braces are kept only without titles and in UTF-8 or an unset character set, so a JSON object
  // with commas inside stays one value.
  bool braces = !fSettings->fWithColumnTitles && (charSet == kelp::VTC_UTF_8 || charSet == 0);
  IE_Field* last = streamFields.empty() ? nullptr : streamFields.back();
  for (int32_t column = 0; column < kMaxColumns; ++column) {
    VString value;
    stop = kIEStop_Field;
    bool more = Read_Stop(value, &stop, kChunk, field, fEndRec, braces);
    if (more && stop == kIEStop_Limit) {
      // The rest of a long value is passed over.
      Read_Stop(&start, &length, &count, &stop, kIE_NoLimit, field, fEndRec);
    }
    if (!more) ended = true;
    if (fSettings->fWithColumnTitles) {
      // With titles, values are matched to the title columns by position; values past the last
      // title are ignored.
      if (size_t(column) < streamFields.size()) streamFields[size_t(column)]->SetKind(GetFieldType(value));
    } else if (!value.IsEmpty()) {
      VString name("Field_");
      name.AppendLong(column + 1);
      last = fSettings->AddStreamField(GetFieldType(value), name, 0, last);
    } else if (more) {
      last = fSettings->AddStreamField(0, VString(), 0, last);
    }
    if (!more || stop == kIEStop_Record) break;
  }
  kelp::sLONG8 afterFirst = GetPos();
  if (fRecordCount <= 0) {
    kelp::sLONG8 line = afterFirst - fDataStart;
    fFileSize = fInputStream ? fInputStream->GetSize() : fFileSize;
    // A negative count is an estimate: the data after fDataStart divided by the first line's
    // length, at least 1. A 10-byte first line in 1000 bytes of data gives -100.
    fRecordCount = line > 0 ? -int32_t(std::max<kelp::sLONG8>(1, (fFileSize - fDataStart) / line)) : 0;
  }
  SetPos(0);
  // kIE_EndOfData tells the caller that the first record already reached the end of the data.
  return ended ? kIE_EndOfData : 0;
}

int32_t TEXT_IE::CountRecord(bool ended) {
  ++fCurrentRecord;
  if (ended) {
    // Once the data ended, the count becomes positive and exact.
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  if (fRecordCount < 0) {
    if (fCurrentRecord >= -fRecordCount) {
      // The estimate is used up but the data goes on: the count follows the records read, still
      // negative.
      fRecordCount = -fCurrentRecord;
    } else {
      // Bytes read per record so far; after 50 records over 5000 bytes the average is 100, and
      // 20000 bytes of data give an estimate of -200.
      kelp::sLONG8 average = (GetPos() - fDataStart) / fCurrentRecord;
      // An estimate only: it tells the progress how far the run is, and keeps the run going.
      if (average > 0) fRecordCount = -int32_t(std::max<kelp::sLONG8>(fCurrentRecord + 1, (fFileSize - fDataStart) / average));
    }
  }
  return 0;
}

bool TEXT_IE::GiveValue(size_t k, const VString& value, uint16_t& stop, kelp::sLONG8 start) {
  // A value past the last stream field has no target: it is still read through, but it is dropped.
  IE_Field* target = k < fSettings->GetStreamFields().size() ? fSettings->GetStreamFields()[k] : nullptr;
  if (stop == kIEStop_Limit) {
    // A long value is read again whole; the scan's stop tells where it ended (still the limit: the
    // data ended inside it).
    ReadMore(start, target, 0, &stop);
    return stop != kIEStop_Limit;
  }
  // The row is the record's place in the current batch.
  if (target) target->SetValue(value, fCurrentRecord - fBatchStart, fPreview);
  return true;
}

int32_t TEXT_IE::SkipStreamRecord() {
  bool found = Skip_Line(&fEndRec);
  // With no line end left and no input error, the data is over: the count is exact, and this pass
  // counts no record. With an input error it goes on to CountRecord(true), which counts this one.
  if (!found && fCurrentRecord >= 0 && GetInputError() == kelp::VE_OK) {
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  return CountRecord(!found);
}

int32_t TEXT_IE::GetStreamRecord() {
  const auto& fields = fSettings->GetStreamFields();
  if (fields.empty()) {
    // A file that gives no column has no record to read: answering success here would hand the run
    // records for ever without moving through the file.
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  const IE_Delimiter& field = fSettings->fFieldDelimiter;
  int32_t row = fCurrentRecord - fBatchStart;
  kelp::sLONG8 lineStart = GetPos();
  VString value;
  uint16_t stop = kIEStop_Field;
  bool more = Read_Stop(value, &stop, kChunk, field, fEndRec, false);
  if (!value.IsEmpty()) {
    bool control = true;
    // Only a first value made wholly of control characters is emptied; a tab at the start of the
    // line reads as an empty first value, while the same text later on the line is kept.
    for (char16_t c : value.View()) control = control && c < 0x20;
    if (control) value.Clear();
  }
  if (value.IsEmpty()) {
    // Nothing was read and the position did not move.
    if (!more && GetPos() == lineStart) {
      // Nothing left: the end of the data (or of what a failing medium gave).
      fRecordCount = fCurrentRecord;
      return kIE_EndOfData;
    }
    if (more && stop == kIEStop_Record) {
      // An empty line: a record of empty values, unless it is the last thing in the file.
      kelp::sLONG8 here = GetPos();
      uint32_t code = 0;
      int width = 0;
      // One character is read ahead only to see whether anything follows this line; the position
      // is then put back.
      if (GetChar(code, &width) != kelp::VE_OK) {
        fRecordCount = fCurrentRecord;
        return kIE_EndOfData;
      }
      SetPos(here);
      for (IE_Field* target : fields) target->SetValue(VString(), row, fPreview);
      return CountRecord(false);
    }
  }
  // When more is false, the data ended inside or right after the value, so it is stored as read
  // and not read again.
  if (more) more = GiveValue(0, value, stop, lineStart);
  else fields[0]->SetValue(value, row, fPreview);
  // Values beyond the last column are read and dropped.
  size_t next = 1;
  while (more && stop != kIEStop_Record) {
    kelp::sLONG8 valueStart = GetPos();
    more = Read_Stop(value, &stop, kChunk, field, fEndRec, false);
    if (more) more = GiveValue(next, value, stop, valueStart);
    else if (next < fields.size()) fields[next]->SetValue(value, row, fPreview);
    ++next;
  }
  // The last line is not counted when reading stopped on an input error, so a medium that fails
  // mid-line does not give a half record.
  if (!more && GetInputError() != kelp::VE_OK) {
    // A line the failing medium cut short is no record.
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  // The columns a short line lacks are empty for this record.
  for (; next < fields.size(); ++next) fields[next]->SetValue(VString(), row, fPreview);
  // A record ended by the data is the last one, which makes the count exact.
  return CountRecord(!more);
}
