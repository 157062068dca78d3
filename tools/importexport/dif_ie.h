// DIF_IE: the engine of the Data Interchange Format (format 2, files ".dif"). A header of four-line
// chunks (topic; "0," and a count; a string), then one tuple per record, then "-1,0" and "EOD". The
// count under VECTORS is the number of records and the one under TUPLES the number of fields, on
// writing and on reading. Files are in IBM437 unless the settings name another set.
#pragma once

#include <cstdint>

#include "tools/importexport/ie.h"

class DIF_IE : public IE {
 public:
  DIF_IE(VDBLanguageContext* context, IE_Settings* settings) : IE(context, settings) {}

  int32_t ReadHeader() override;
  int32_t BuildCurrentRecord() override;
  uint8_t GetKind() const override { return kIEFormat_DIF; }
  kelp::sLONG GetSettingsCharSet() const override;
  int32_t WriteHeader() override;
  int32_t WriteRecord(int32_t n) override;
  int32_t WriteEOF() override;
  int32_t SkipStreamRecord() override;
  int32_t GetStreamRecord() override;

  // A text as a DIF string: line breaks as spaces, quotation marks doubled, between quotation marks.
  bool Write_DIF_StringFile(const kelp::VString& text);
  // One line read as a DIF string; false when the line hit the end of the file.
  bool Read_DIF_StringFile(kelp::VString& text);

  int32_t GetFieldCount() const { return fFieldCount; }

 private:
  bool WriteLine(const char* text);
  // The type indicator of a value line (the number before its first comma) and the rest of the line;
  // false at the end of the file.
  bool ReadIndicator(int32_t& indicator, kelp::VString& rest);

  int32_t fFieldCount = 0;
};
