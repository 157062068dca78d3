// Script converters: reading and checking "UCVT" data files, the single- and double-byte conversion
// routines, and the script of a dialect.
#include "core/text/uni_to_mac_converter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/text/resources_folder.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfile_stream.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vlanguage_codes.h"
#include "platform/basalt/vstring.h"

using kelp::sLONG;
using kelp::UniChar;

namespace {

// ================================================================================================
// The data file

constexpr size_t kHeaderSize = 44;
constexpr size_t kTableHeaderSize = 12;
// No conversion file comes near this; a larger file is not one of ours and is not read whole.
constexpr int64_t kMaxDataFileSize = int64_t(64) << 20;

// Sizes of the table data after the table header.
constexpr size_t kSingleToUnicodeSize = 256 * 2;
constexpr size_t kSingleFromUnicodeSize = 65536;
constexpr size_t kLeadFlagsSize = 256;
constexpr size_t kDoubleToUnicodeSize = kLeadFlagsSize + 256 + 65536 * 2;
constexpr size_t kDoubleFromUnicodeSize = 65536 * 2;

uint32_t ReadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t ReadBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

bool HasSignature(const uint8_t* header) { return std::memcmp(header, "UCVT", 4) == 0; }

// True when a table of dataSize bytes after its header, at offset, lies inside a file of fileSize.
bool TableFits(uint64_t offset, size_t dataSize, size_t fileSize) {
  return offset + kTableHeaderSize + dataSize <= fileSize;
}

// Reads the first bytes of a file; false when it cannot be opened or is shorter.
bool ReadFileStart(kelp::VFile* file, uint8_t* buffer, size_t size) {
  kelp::VFileStream stream(file);
  if (stream.OpenReading() != kelp::VE_OK) return false;
  kelp::VSize read = 0;
  stream.GetData(buffer, size, &read);
  stream.CloseReading();
  return read == size;
}

// ================================================================================================
// Conversion routines. Each table pointer designates the table's data, after its header.

bool SingleToUnicode(const uint8_t* table, const char*& src, UniChar*& dst, const UniChar* end,
                     sLONG count) {
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
  const uint8_t* stop = s + std::max<sLONG>(count, 0);
  bool complete = true;
  for (; s < stop; ++s) {
    if (dst >= end) {
      complete = false;
      break;
    }
    *dst++ = UniChar(ReadBE16(table + 2 * size_t(*s)));
  }
  src = reinterpret_cast<const char*>(s);
  return complete;
}

bool DoubleToUnicode(const uint8_t* table, const char*& src, UniChar*& dst, const UniChar* end,
                     sLONG count) {
  const uint8_t* leadFlags = table;
  const uint8_t* units = table + kLeadFlagsSize + 256;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(src);
  const uint8_t* stop = s + std::max<sLONG>(count, 0);
  bool complete = true;
  while (s < stop) {
    if (dst >= end) {
      complete = false;
      break;
    }
    uint8_t b = *s;
    if (b < 0x80) {
      *dst++ = UniChar(b);
      ++s;
    } else if (leadFlags[b] && s + 1 < stop) {
      *dst++ = UniChar(ReadBE16(units + 2 * ((size_t(b) << 8) | s[1])));
      s += 2;
    } else {
      *dst++ = UniChar(ReadBE16(units + 2 * size_t(b)));
      ++s;
    }
  }
  src = reinterpret_cast<const char*>(s);
  return complete;
}

bool IsLineSeparator(UniChar u) { return u == 0x2028 || u == 0x2029; }

bool SingleFromUnicode(const uint8_t* table, const UniChar*& src, char*& dst, const char* end, sLONG count) {
  const UniChar* stop = src + std::max<sLONG>(count, 0);
  for (; src < stop; ++src) {
    if (dst >= end) return false;
    UniChar u = *src;
    uint8_t b;
    if (IsLineSeparator(u)) {
      b = 13;
    } else if (u == 0) {
      b = 0;
    } else {
      b = table[u];
      if (b == 0) b = '?';
    }
    *dst++ = char(b);
  }
  return true;
}

bool DoubleFromUnicode(const uint8_t* table, const UniChar*& src, char*& dst, const char* end, sLONG count) {
  const UniChar* stop = src + std::max<sLONG>(count, 0);
  for (; src < stop; ++src) {
    UniChar u = *src;
    uint16_t code;
    if (IsLineSeparator(u)) {
      code = 13;
    } else if (u < 0x80) {
      code = u;
    } else {
      code = ReadBE16(table + 2 * size_t(u));
      if (code == 0) code = '?';
    }
    if (code <= 0xFF) {
      if (dst >= end) return false;
      *dst++ = char(code);
    } else {
      // Never half a two-byte code: the source stays on this unit.
      if (end - dst < 2) return false;
      *dst++ = char(code >> 8);
      *dst++ = char(code & 0xFF);
    }
  }
  return true;
}

// ================================================================================================
// Dialects and scripts

// A dialect is a language code: the primary language in the low 10 bits, the sub-language above.
struct DialectScript {
  sLONG fDialect;
  sLONG fScript;
};

// The dialects whose script is not Roman. Every other dialect is resolved through its primary
// language with sub-language 1, and gets the Roman script when that is not listed either.
constexpr DialectScript kDialectScripts[] = {
    {0x0411, kScriptJapanese},                                  // ja-JP
    {0x0404, kScriptTradChinese}, {0x0C04, kScriptTradChinese},  // zh-TW, zh-HK
    {0x1404, kScriptTradChinese},                               // zh-MO
    {0x0804, kScriptSimpChinese}, {0x1004, kScriptSimpChinese},  // zh-CN, zh-SG
    {0x0412, kScriptKorean},                                    // ko-KR
    {0x0401, kScriptArabic},                                    // ar-SA
    {0x040D, kScriptHebrew},                                    // he-IL
    {0x0408, kScriptGreek},                                     // el-GR
    {0x0419, kScriptCyrillic}, {0x0422, kScriptCyrillic},       // ru-RU, uk-UA
    {0x0402, kScriptCyrillic}, {0x0423, kScriptCyrillic},       // bg-BG, be-BY
    {0x0C1A, kScriptCyrillic},                                  // sr-Cyrl
    {0x042F, kScriptCyrillic}, {0x043F, kScriptCyrillic},       // mk-MK, kk-KZ
    {0x0429, kScriptArabic},                                    // fa-IR
    {0x041E, kScriptThai},                                      // th-TH
    {0x0405, kScriptCentralEuroRoman}, {0x0415, kScriptCentralEuroRoman},  // cs-CZ, pl-PL
    {0x040E, kScriptCentralEuroRoman}, {0x041B, kScriptCentralEuroRoman},  // hu-HU, sk-SK
    {0x0425, kScriptCentralEuroRoman}, {0x0426, kScriptCentralEuroRoman},  // et-EE, lv-LV
    {0x0427, kScriptCentralEuroRoman},                                     // lt-LT
};

// -1 when the dialect has no script of its own here.
sLONG FindScript(sLONG dialect) {
  for (const DialectScript& d : kDialectScripts)
    if (d.fDialect == dialect) return d.fScript;
  return -1;
}

// The system's dialect: the language of the character-type locale of the environment ("ja_JP.UTF-8"
// gives Japanese), English (US) when it names none.
sLONG SystemDialect() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    kelp::VString identifier = kelp::CanonicalLanguageIdentifier(kelp::VString(value));
    kelp::DialectCode dialect;
    if (!identifier.IsEmpty() && kelp::GetDialectCodeWithRFC3066BisLanguageCode(identifier, dialect, true, true))
      return sLONG(dialect);
    break;
  }
  return sLONG(kelp::DC_ENGLISH_US);
}

}  // namespace

// ================================================================================================
// VConverterData

VConverterData* VConverterData::Create(const kelp::VFilePath& path) {
  kelp::StErrorContextInstaller quiet(false);  // an unreadable file only means "no converter"
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new (std::nothrow) kelp::VFile(path));
  if (!file) return nullptr;
  kelp::sLONG8 size = 0;
  if (file->GetSize(size) != kelp::VE_OK || size < int64_t(kHeaderSize) || size > kMaxDataFileSize)
    return nullptr;

  std::unique_ptr<VConverterData> data(new (std::nothrow) VConverterData);
  if (!data) return nullptr;
  data->fBlock.reset(new (std::nothrow) uint8_t[size_t(size)]);
  if (!data->fBlock || !ReadFileStart(file.Get(), data->fBlock.get(), size_t(size))) return nullptr;
  data->fSize = size_t(size);

  const uint8_t* block = data->fBlock.get();
  if (!HasSignature(block)) return nullptr;
  uint32_t toUnicode = ReadBE32(block + 12);
  uint32_t fromUnicode = ReadBE32(block + 16);
  uint32_t ansi = ReadBE32(block + 20);
  uint32_t fourth = ReadBE32(block + 24);
  if (!TableFits(fromUnicode, 0, data->fSize)) return nullptr;
  data->fScript = sLONG(ReadBE32(block + 8));
  data->fBytesPerChar = ReadBE16(block + fromUnicode + 8);

  bool doubleByte = data->IsDoubleByte();
  size_t toSize = doubleByte ? kDoubleToUnicodeSize : kSingleToUnicodeSize;
  size_t fromSize = doubleByte ? kDoubleFromUnicodeSize : kSingleFromUnicodeSize;
  if (!TableFits(toUnicode, toSize, data->fSize) || !TableFits(fromUnicode, fromSize, data->fSize) ||
      !TableFits(ansi, toSize, data->fSize) || !TableFits(fourth, 0, data->fSize))
    return nullptr;
  data->fToUnicode = block + toUnicode;
  data->fFromUnicode = block + fromUnicode;
  data->fAnsi = block + ansi;
  data->fFourth = block + fourth;
  return data.release();
}

// ================================================================================================
// VUniToMacConverter

VUniToMacConverter::VUniToMacConverter(VConverterData* data)
    : fScript(data->GetScript()),
      fData(data),
      fToUnicode(data->IsDoubleByte() ? DoubleToUnicode : SingleToUnicode),
      fFromUnicode(data->IsDoubleByte() ? DoubleFromUnicode : SingleFromUnicode) {}

sLONG VUniToMacConverter::GetScriptFromDialect(sLONG dialect) {
  if (dialect == 0) dialect = SystemDialect();
  sLONG script = FindScript(dialect);
  if (script < 0) script = FindScript((dialect & 0x3FF) | 0x400);
  return script < 0 ? kScriptRoman : script;
}

VUniToMacConverter* VUniToMacConverter::CreateWithScript(sLONG script) {
  kelp::VFilePath folder = GetResourcesFolder();
  if (!folder.IsValid() || !folder.ToSubFolder(kelp::VString("Language Support"))) return nullptr;
  return CreateWithScript(script, folder);
}

VUniToMacConverter* VUniToMacConverter::CreateWithScript(sLONG script, const kelp::VFilePath& folder) {
  std::vector<kelp::VRefPtr<kelp::VFile>> files;
  {
    kelp::StErrorContextInstaller quiet(false);
    auto f = kelp::VRefPtr<kelp::VFolder>::Adopt(new (std::nothrow) kelp::VFolder(folder));
    if (!f || f->GetContents(&files, nullptr) != kelp::VE_OK) return nullptr;
  }
  // Files come sorted by name, so "first" is the same on every run.
  std::vector<kelp::VFile*> candidates;
  for (const auto& file : files) {
    kelp::StErrorContextInstaller quiet(false);
    uint8_t header[kHeaderSize];
    if (!ReadFileStart(file.Get(), header, kHeaderSize)) continue;
    if (HasSignature(header) && sLONG(ReadBE32(header + 8)) == script) candidates.push_back(file.Get());
  }
  if (candidates.empty()) return nullptr;
  kelp::VFile* chosen = candidates.front();
  if (candidates.size() > 1) {
    for (kelp::VFile* file : candidates) {
      kelp::VString name;
      file->GetName(name);
      if (name.BeginsWith(kelp::VString("mac_"))) {
        chosen = file;
        break;
      }
    }
  }
  auto data = kelp::VRefPtr<VConverterData>::Adopt(VConverterData::Create(chosen->GetPath()));
  // The file may have changed since its header was read.
  if (!data || data->GetScript() != script) return nullptr;
  return CreateWithData(data.Get());
}

VUniToMacConverter* VUniToMacConverter::CreateWithData(VConverterData* data) {
  if (!data) return nullptr;
  return new (std::nothrow) VUniToMacConverter(data);
}

bool VUniToMacConverter::Mac2Uni(const char*& src, UniChar*& dst, const UniChar* end, sLONG count) const {
  return fToUnicode(fData->GetToUnicodeTable() + kTableHeaderSize, src, dst, end, count);
}

bool VUniToMacConverter::Ansi2Uni(const char*& src, UniChar*& dst, const UniChar* end, sLONG count) const {
  return fToUnicode(fData->GetAnsiTable() + kTableHeaderSize, src, dst, end, count);
}

bool VUniToMacConverter::Uni2Mac(const UniChar*& src, char*& dst, const char* end, sLONG count) const {
  return fFromUnicode(fData->GetFromUnicodeTable() + kTableHeaderSize, src, dst, end, count);
}

sLONG VUniToMacConverter::GetCharacterBoundary(const char* bytes, sLONG length, sLONG limit) const {
  limit = std::clamp<sLONG>(limit, 0, std::max<sLONG>(length, 0));
  if (!IsDoubleByte() || !bytes) return limit;
  const uint8_t* leadFlags = fData->GetToUnicodeTable() + kTableHeaderSize;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(bytes);
  sLONG pos = 0;
  while (pos < limit) {
    uint8_t b = s[pos];
    sLONG width = b >= 0x80 && leadFlags[b] && pos + 1 < length ? 2 : 1;
    if (pos + width > limit) break;
    pos += width;
  }
  return pos;
}

void VUniToMacConverter::GetOLDBOXData(OLDBOXDataRecord* record) const {
  if (!record) return;
  record->fVersion = 1;
  record->fToUnicode = fData->GetToUnicodeTable();
  record->fFromUnicode = fData->GetFromUnicodeTable();
  record->fFourth = fData->GetFourthTable();
  record->fAnsi = fData->GetAnsiTable();
}
