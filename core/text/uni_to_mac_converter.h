// The script converters: the tables of a "UCVT" conversion data file (`VConverterData`) and the
// converter between the bytes of one script and UTF-16 (`VUniToMacConverter`).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VFilePath;
}

// Script codes of the toolbox; 0 is the Roman script.
enum : kelp::sLONG {
  kScriptRoman = 0,
  kScriptJapanese = 1,
  kScriptTradChinese = 2,
  kScriptKorean = 3,
  kScriptArabic = 4,
  kScriptHebrew = 5,
  kScriptGreek = 6,
  kScriptCyrillic = 7,
  kScriptThai = 21,
  kScriptSimpChinese = 25,
  kScriptCentralEuroRoman = 29,
};

#pragma pack(push, 1)
// The table record handed to plug-ins: a 16-bit 1, then the addresses of the to-Unicode, from-Unicode,
// fourth and ANSI tables (each at its 12-byte table header), packed without gaps.
struct OLDBOXDataRecord {
  int16_t fVersion;
  const void* fToUnicode;
  const void* fFromUnicode;
  const void* fFourth;
  const void* fAnsi;
};
#pragma pack(pop)
static_assert(sizeof(OLDBOXDataRecord) == 34);

// The whole content of one conversion data file, checked once when read so that every table lies
// inside the block with the size its layout needs. Read-only afterwards: any task may use it.
class VConverterData : public kelp::IRefCountable {
 public:
  // Reads the file at path; null when it cannot be read, is not a "UCVT" file, or a table does not
  // fit in it. Nothing is left on the error stack.
  static VConverterData* Create(const kelp::VFilePath& path);

  kelp::sLONG GetScript() const { return fScript; }
  // 1 for a single-byte script; any other value means double-byte.
  kelp::sLONG GetBytesPerChar() const { return fBytesPerChar; }
  bool IsDoubleByte() const { return fBytesPerChar != 1; }

  // The tables, each at its 12-byte table header, inside the block.
  const uint8_t* GetToUnicodeTable() const { return fToUnicode; }
  const uint8_t* GetFromUnicodeTable() const { return fFromUnicode; }
  const uint8_t* GetFourthTable() const { return fFourth; }
  const uint8_t* GetAnsiTable() const { return fAnsi; }

 private:
  VConverterData() = default;

  kelp::sLONG fScript = 0;             // script code of the file (offset 8)
  kelp::sLONG fBytesPerChar = 1;       // from the from-Unicode table's header
  std::unique_ptr<uint8_t[]> fBlock;   // the whole file
  size_t fSize = 0;                    // bytes in fBlock
  const uint8_t* fToUnicode = nullptr;    // tables: addresses inside fBlock
  const uint8_t* fFromUnicode = nullptr;
  const uint8_t* fFourth = nullptr;
  const uint8_t* fAnsi = nullptr;
};

// Converts between the bytes of one script and UTF-16, one character per step, through the tables of
// its data. The conversion routines are chosen once from the script's bytes per character.
class VUniToMacConverter : public kelp::IRefCountable {
 public:
  // The script code of a dialect (a language code; 0 is the system's default dialect, read from the
  // process environment's LC_ALL, LC_CTYPE or LANG). A dialect without a script of its own takes the
  // script of its primary language with sub-language 1; failing that, 0.
  static kelp::sLONG GetScriptFromDialect(kelp::sLONG dialect);

  // A converter for the script from the data file found in "Language Support" inside the resources
  // folder: the file whose header names the script, preferring a name that begins with "mac_" when
  // several do. Null when there is no such file or it cannot be read.
  static VUniToMacConverter* CreateWithScript(kelp::sLONG script);
  // The same from the files of a given folder.
  static VUniToMacConverter* CreateWithScript(kelp::sLONG script, const kelp::VFilePath& folder);
  // A converter over data already read (retained).
  static VUniToMacConverter* CreateWithData(VConverterData* data);

  kelp::sLONG GetScript() const { return fScript; }
  VConverterData* GetData() const { return fData.Get(); }
  bool IsDoubleByte() const { return fData->IsDoubleByte(); }

  // Converts count script bytes at src into UTF-16 units at dst, never writing at or past end. True
  // when every byte was consumed (at once when count < 1); false when the output was full first.
  // Both cursors advance past what was converted. A lead byte that is the last of the count is
  // taken as a single byte.
  bool Mac2Uni(const char*& src, kelp::UniChar*& dst, const kelp::UniChar* end, kelp::sLONG count) const;
  // The same with the table of the script's Windows code page.
  bool Ansi2Uni(const char*& src, kelp::UniChar*& dst, const kelp::UniChar* end, kelp::sLONG count) const;
  // Converts count UTF-16 units into script bytes. True when all were converted; false when the
  // output is full, the source then resting on the first unit not written (a two-byte code is never
  // split). Units without a mapping become '?'; U+2028 and U+2029 become carriage returns.
  bool Uni2Mac(const kelp::UniChar*& src, char*& dst, const char* end, kelp::sLONG count) const;

  // The largest cut, at most limit, of the first length bytes that leaves no two-byte code half
  // kept: the bytes are walked character by character from the start.
  kelp::sLONG GetCharacterBoundary(const char* bytes, kelp::sLONG length, kelp::sLONG limit) const;

  // Fills the table record handed to plug-ins.
  void GetOLDBOXData(OLDBOXDataRecord* record) const;

 private:
  using ToUnicodeProc = bool (*)(const uint8_t* table, const char*& src, kelp::UniChar*& dst,
                                 const kelp::UniChar* end, kelp::sLONG count);
  using FromUnicodeProc = bool (*)(const uint8_t* table, const kelp::UniChar*& src, char*& dst,
                                   const char* end, kelp::sLONG count);

  explicit VUniToMacConverter(VConverterData* data);

  kelp::sLONG fScript;                     // the data's script code
  kelp::VRefPtr<VConverterData> fData;     // never null
  ToUnicodeProc fToUnicode;                // single- or double-byte pair, chosen at creation
  FromUnicodeProc fFromUnicode;
};
