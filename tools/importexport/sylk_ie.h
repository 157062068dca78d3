// SYLK_IE: the engine of the Symbolic Link format (format 3, files ".slk"). An "ID;" line, one cell
// line per value ("C;Y<row>;X<column>;K<value>", the row given with the first cell of a record), and
// an "E" line. Texts are quoted, carriage returns inside them written as ESC, space and "=" (":" with
// Windows line ends).
#pragma once

#include <cstdint>

#include "tools/importexport/ie.h"

class SYLK_IE : public IE {
 public:
  SYLK_IE(VDBLanguageContext* context, IE_Settings* settings) : IE(context, settings) {}

  int32_t ReadHeader() override;
  int32_t BuildCurrentRecord() override;
  uint8_t GetKind() const override { return kIEFormat_SYLK; }
  int32_t WriteHeader() override;
  int32_t WriteRecord(int32_t n) override;
  int32_t WriteEOF() override;
  int32_t SkipStreamRecord() override;
  int32_t GetStreamRecord() override;

  // ";K" and the value of field for batch record n.
  bool WriteField(IE_Field* field, int32_t n);
  bool Write_SYLK_StringFile(const kelp::VString& text);
  // ESC, space and "=" or ":" become carriage returns.
  static void Parse_SYLK_StringFile(kelp::VString& text);

 private:
  // One line without its ending; false at the end of the file with nothing read.
  bool NextLine(kelp::VString& line, kelp::sLONG8& lineStart);
  // Shared by the two readers: give values or only count.
  int32_t ReadRecord(bool giveValues);
  // The value of a K part for the current field, which then moves on.
  void GiveValue(const kelp::VString& value, size_t& current, int32_t row, bool giveValues);

  bool fEnded = false;  // the "E" line was read: the count of records is exact
};
