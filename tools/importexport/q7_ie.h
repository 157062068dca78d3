// _Q7_IE: the engine of the program's own binary exchange format (format 5, files ".q7ie"). A header
// names the fields and their value kinds; every record follows as one block of the value stream, so
// that values of every kind (texts, numbers, dates, pictures, BLOBs, objects) travel without a
// conversion to text. The header's integers and the record lengths are big-endian.
#pragma once

#include <cstdint>
#include <string>

#include "tools/importexport/ie.h"

// The format versions: field names as length-prefixed script bytes, or in the string serialisation
// (a 32-bit big-endian count of UTF-16 units, then the units big-endian).
constexpr int32_t kQ7IE_VersionScriptNames = 65537;
constexpr int32_t kQ7IE_VersionUnicodeNames = 65538;

// The producer string of the exchange formats: "Q7 " and the version of the program's version word
// (for 0x1660: "Q7 16.6.0").
void GetQ7VersionString(kelp::VString& out);
// The same for any version word.
void GetQ7VersionString(uint32_t versionWord, kelp::VString& out);

class _Q7_IE : public IE {
 public:
  _Q7_IE(VDBLanguageContext* context, IE_Settings* settings) : IE(context, settings) {}

  int32_t ReadHeader() override;
  int32_t BuildCurrentRecord() override;
  uint8_t GetKind() const override { return kIEFormat_Q7; }
  int32_t WriteHeader() override;
  int32_t WriteRecord(int32_t n) override;
  int32_t SkipStreamRecord() override;
  int32_t GetStreamRecord() override;

  int32_t GetFormatVersion() const { return fFormatVersion; }
  // Whether the record values are byte-swapped (big-endian): the file's byte 12 was 0.
  bool GetSwapValues() const { return fSwapValues; }

  // The version a list of field names needs: script names unless one is longer than 127 characters
  // or does not come back the same from the application's script.
  static int32_t VersionForNames(const std::vector<kelp::VString>& names);

 private:
  // Reads count bytes; false when fewer are left in the input (nothing of the announced size is
  // allocated before that is known).
  bool ReadExactly(int64_t count, std::string& out);
  bool ReadBE32(uint32_t& value);
  bool ReadBE16(uint16_t& value);
  // What is left of the input after the current position.
  int64_t Remaining();

  bool fSwapValues = false;
  int32_t fFormatVersion = kQ7IE_VersionScriptNames;
};
