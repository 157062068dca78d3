// DBF_IE: the engine of dBASE III table files (format 4, files ".dbf"), without memo. A file is a
// 32-byte header, one 32-byte descriptor per field, the terminator 0x0D, fixed-length records each
// preceded by its deletion flag (a space when live), and the end-of-file byte 0x1A. Counts are
// little-endian; texts are in IBM437 unless the settings name another set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/importexport/ie.h"

class DBF_IE : public IE {
 public:
  DBF_IE(VDBLanguageContext* context, IE_Settings* settings) : IE(context, settings) {}

  // The check of the header (version, month and day plausible; -1 otherwise) and the walk to the
  // descriptors' terminator (-39 when the file ends first); also -1 for descriptors the header's
  // lengths cannot hold.
  int32_t ReadHeader() override;
  int32_t BuildCurrentRecord() override;
  uint8_t GetKind() const override { return kIEFormat_DBF; }
  kelp::sLONG GetSettingsCharSet() const override;
  bool DoExport() override;
  int32_t WriteHeader() override;
  int32_t WriteRecord(int32_t n) override;
  int32_t WriteEOF() override;
  int32_t SkipStreamRecord() override;
  int32_t GetStreamRecord() override;

  // Writes text in exactly width bytes: cut before the first character that does not fit whole, then
  // padded with padding.
  bool Write_DBF_StringFile(const kelp::VString& text, int32_t width, uint8_t padding);
  // width bytes of a record as text: the trailing spaces and zero bytes dropped, the rest converted.
  void Read_DBF_StringFile(const uint8_t* bytes, size_t width, kelp::VString& text);

  // The width of an export field in the file: the settings' fixed size, else the declared length of an
  // alpha field, else its default length; a boolean is 1 byte wide.
  static int32_t FieldWidth(const IE_Field& field);
  // The type letter of a field kind: C, F, D, L or N.
  static char TypeLetter(uint8_t kind);

  int32_t GetFieldCount() const { return fFieldCount; }
  uint16_t GetRecordLength() const { return fRecordLength; }
  // The numbers of the last export that did not fit their width and were written as 0.
  int32_t GetNumbersReplaced() const { return fNumbersReplaced; }

 private:
  struct Descriptor {
    std::string rawName;  // the name's bytes, up to its first zero byte
    char type = 'C';
    uint8_t width = 0;
    uint8_t decimals = 0;
    uint32_t offset = 0;  // of the value in a record, after the deletion flag
  };
  // The next live record's bytes (its deletion flag excluded). 0, or -39 when the header's count of
  // records has been read; a file that ends before that count is cut short (the run says so).
  int32_t NextLiveRecord(std::string& record);
  // A number right-aligned in width characters; "0" right-aligned (counted) when it does not fit.
  bool WriteNumber(const std::string& digits, size_t integerDigits, int32_t width);

  int32_t fFieldCount = 0;
  uint16_t fRecordLength = 0;
  uint32_t fHeaderCount = 0;  // records the header announces, deleted ones included
  std::vector<Descriptor> fDescriptors;
  int32_t fNumbersReplaced = 0;
};
