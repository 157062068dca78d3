// TEXT_IE: the engine of delimited text (format 0). A file is an optional byte-order mark, an optional
// title line, an optional line of column titles and one line per record, its values separated by the
// field delimiter, then an optional end-of-file marker. There is no quoting: on export a delimiter
// inside a value is overwritten with spaces (and the run logs how many values were changed); on import
// a delimiter always ends a value, except inside braces while the first record's columns are found.
#pragma once

#include <cstdint>

#include "tools/importexport/ie.h"

class TEXT_IE : public IE {
 public:
  TEXT_IE(VDBLanguageContext* context, IE_Settings* settings) : IE(context, settings) {}

  bool DoExport() override;
  int32_t ReadHeader() override;
  int32_t BuildCurrentRecord() override;
  uint8_t GetKind() const override { return kIEFormat_Text; }
  void ResetTextConverters() override;
  kelp::sLONG GetActualCharSet() override;
  int32_t WriteHeader() override;
  int32_t WriteRecord(int32_t n) override;
  int32_t WriteEOF() override;
  bool Write_StringFile(const kelp::VString& text) override;
  int32_t SkipStreamRecord() override;
  int32_t GetStreamRecord() override;
  // Overwrites with spaces every field or record delimiter inside converted bytes; whether any was.
  virtual bool BlankEndMarkers(uint8_t* bytes, int32_t length);

  kelp::sLONG8 GetBOMLength() const { return fBOMLength; }
  kelp::sLONG GetBOMCharSet() const { return fBOMCharSet; }
  bool IsBOMFound() const { return fBOMFound; }
  // The values of the last export whose delimiters were overwritten.
  int32_t GetBlankedValues() const { return fBlankedValues; }

 protected:
  // Counts a record read and refreshes the estimated total; ended: the data ended with it.
  int32_t CountRecord(bool ended);

  IE_Delimiter fEndRec{};  // the record delimiter of the run
  int32_t fBlankedValues = 0;

 private:
  // The value of the record being read into stream field k (re-read whole when it reached the limit).
  // Answers false when the data ended inside the value.
  bool GiveValue(size_t k, const kelp::VString& value, uint16_t& stop, kelp::sLONG8 start);

  kelp::sLONG8 fBOMLength = 0;
  kelp::sLONG fBOMCharSet = 0;
  bool fBOMFound = false;
};
