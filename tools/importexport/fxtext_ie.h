// FxTEXT_IE: the engine of fixed-length text (format 1). Every field occupies a column of fixed width,
// counted in bytes of the file's character set: on export a value is cut (never inside a character)
// or padded to its width with the padding of its kind; on import the columns are found in the first
// lines (a column ends at the second padding byte in a row) and every line is cut into those widths.
// It shares the delimited text engine's byte-order marks, character sets, delimiters and blanking of
// delimiters inside values.
#pragma once

#include <cstdint>
#include <string>

#include "tools/importexport/text_ie.h"

class FxTEXT_IE : public TEXT_IE {
 public:
  FxTEXT_IE(VDBLanguageContext* context, IE_Settings* settings) : TEXT_IE(context, settings) {}

  // The check of a fixed-length file: lines 2 to 102 of one length without control characters.
  // 0 when it passes; -1 for lines of unequal lengths; -39 for a file of fewer than 102 lines.
  int32_t ReadHeader() override;
  int32_t ReTypeStreamFields() override;
  int32_t BuildCurrentRecord() override;
  uint8_t GetKind() const override { return kIEFormat_FixedText; }
  int32_t WriteHeader() override;
  int32_t WriteRecord(int32_t n) override;
  int32_t GetStreamRecord() override;
  // Writes text in exactly width bytes: cut before the first character that does not fit whole,
  // delimiters inside it blanked, then padded with padding (0 pads with spaces).
  virtual bool Write_PaddedStringFile(const kelp::VString& text, int32_t width, uint8_t padding);

  // The length in bytes of the second line (its line end not counted), as the check measured it.
  int32_t GetLine2Length() const { return fLine2Length; }

  // The padding byte of a field kind on export and import (0 stands for a space); false when a value of
  // that kind writes nothing (pictures, BLOBs, objects and the rest).
  bool PaddingOf(uint8_t kind, uint8_t& padding) const;

 private:
  // Reads the bytes of one line up to the record delimiter (not kept), at most limit bytes of it kept;
  // the rest of a longer line is passed over when skipRest, else left for the next read. *control
  // tells whether a character below 0x20 was met. Answers whether the line ended at the record
  // delimiter (false: the data ended, or the limit stopped it when !skipRest); *any whether anything was
  // read at all.
  bool ReadLineBytes(std::string& bytes, int32_t limit, bool skipRest, bool* control, bool* any);

  int32_t fLine2Length = 0;
  bool fTitleLineFound = false;  // the check found a first line shorter than the others
};
