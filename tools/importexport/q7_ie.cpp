// The own exchange format: the header of names and kinds, one value-stream block per record.
#include "tools/importexport/q7_ie.h"

#include <cstring>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/value/buffer_temp.h"
#include "core/value/champvar.h"
#include "platform/basalt/vstream.h"
#include "structure/product_version.h"
#include "tools/importexport/ie_field.h"

using kelp::VString;

namespace {

// The four bytes every file starts with; ReadHeader refuses any input whose first four bytes
// differ.
constexpr char kMagic[4] = {'Q', '7', 'I', 'E'};
// The four magic bytes, the 32-bit program word and the 32-bit format version come before this
// offset, so the byte-order bytes, the record count and the field count begin here.
constexpr int64_t kHeaderFieldsOffset = 12;

void PutBE16(std::string& out, uint16_t value) {
  out.push_back(char(value >> 8));
  out.push_back(char(value & 0xFF));
}

void PutBE32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((value >> shift) & 0xFF));
}

// A name as length-prefixed script bytes; false when it does not come back the same.
bool ScriptName(const VString& name, std::string& out) {
  // The Pascal-style string holds its length in one byte, and a name longer than 127 characters is
  // refused before any conversion is tried.
  if (name.GetLength() > 127) return false;
  for (char16_t c : name.View())
    if (c == 0) return false;
  unsigned char buffer[256] = {0};
  // The buffer's first byte receives the length and the script bytes follow it, so at most 255
  // bytes can come back.
  VStringToMacPString(name, buffer, 256);
  VString back;
  MacStringToVString(reinterpret_cast<const char*>(buffer + 1), buffer[0], back);
  // A name that changes on its way through the script, such as a character the script cannot hold,
  // forces the Unicode-name version.
  if (back != name) return false;
  // The copy is the length byte plus that many bytes, which is exactly what BuildCurrentRecord
  // reads back.
  out.assign(reinterpret_cast<const char*>(buffer), size_t(buffer[0]) + 1);
  return true;
}

}  // namespace

void GetQ7VersionString(uint32_t versionWord, VString& out) {
  static const char kHex[] = "0123456789ABCDEF";
  // Only the low 16 bits count. For 0x1660, major is 0x16 and minor is 0x60, so the hex digits
  // give "Q7 16.6.0".
  uint32_t low = versionWord & 0xFFFF;
  uint32_t major = low >> 8, minor = low & 0xFF;
  out = VString("Q7 ");
  out.AppendUTF8(std::string{kHex[major >> 4], kHex[major & 0xF], '.', kHex[minor >> 4], '.', kHex[minor & 0xF]});
}

void GetQ7VersionString(VString& out) { GetQ7VersionString(Q7_PROGRAM_VERSION_WORD, out); }

int32_t _Q7_IE::VersionForNames(const std::vector<VString>& names) {
  std::string bytes;
  for (const VString& name : names)
    if (!ScriptName(name, bytes)) return kQ7IE_VersionUnicodeNames;
  return kQ7IE_VersionScriptNames;
}

// ------------------------------------------------------------------------------------------------
// Export

int32_t _Q7_IE::WriteHeader() {
  std::vector<VString> names;
  std::vector<uint16_t> kinds;
  for (IE_Field* field : fSettings->GetBaseFields()) {
    VString name;
    field->GetName(name, false, false);
    names.push_back(name);
    // A table field's values are of its own kind, whatever the settings call it: the kind a table
    // made from the header needs to hold them.
    const IE_Item* item = field->GetLinkItem();
    kinds.push_back(item && item->IsTableField() ? item->GetType() : field->GetKind());
  }
  // The version is chosen before anything is written, so ReadHeader's version word matches how
  // every name below is encoded.
  fFormatVersion = VersionForNames(names);
  // Values are always exported unswapped, and the byte written after the version (1) tells
  // BuildCurrentRecord not to swap them.
  fSwapValues = false;
  std::string header(kMagic, 4);
  PutBE32(header, Q7_PROGRAM_VERSION_WORD);
  PutBE32(header, uint32_t(fFormatVersion));
  header.push_back(1);  // the values are little-endian
  header.push_back(0);
  // std::abs makes a negative fRecordCount be written as its magnitude.
  PutBE32(header, uint32_t(std::abs(fRecordCount)));
  PutBE16(header, uint16_t(names.size()));
  for (size_t k = 0; k < names.size(); ++k) {
    if (fFormatVersion == kQ7IE_VersionScriptNames) {
      std::string bytes;
      // The result is not checked again, because VersionForNames has already accepted every name
      // for this version.
      ScriptName(names[k], bytes);
      header += bytes;
    } else {
      // The string serialisation of a swapped stream: the count of UTF-16 units, then the units.
      std::u16string_view units = names[k].View();
      PutBE32(header, uint32_t(units.size()));
      for (char16_t unit : units) PutBE16(header, uint16_t(unit));
    }
    // The kind is written as 16 bits, but BuildCurrentRecord keeps only its low byte.
    PutBE16(header, kinds[k]);
  }
  return Write_File(header.data(), int32_t(header.size())) ? 0 : -1;
}

int32_t _Q7_IE::WriteRecord(int32_t n) {
  // The value block is built with the same byte order that the header announced, since fSwapValues
  // was set to false in WriteHeader.
  CBufferTemp block(fSwapValues, true);
  buffertemp& buffer = block.GetBuffer();
  for (IE_Field* field : fSettings->GetBaseFields()) {
    ChampVar value;
    field->GetValue(value, n);
    int16_t result = AddChampVarToBuff(buffer, value, fContext);
    // The value is released on every pass, including the one that fails below.
    effcv(value);
    if (result != 0 || buffer.bufError != 0) {
      // A value that cannot be stored abandons the record, and the run stops.
      erreure = result != 0 ? result : buffer.bufError;
      return -1;
    }
  }
  std::string length;
  // Each record is a big-endian length followed by that many bytes of the value stream, which is
  // what GetStreamRecord and SkipStreamRecord expect.
  PutBE32(length, uint32_t(GetBuffLen(buffer)));
  if (!Write_File(length.data(), 4) || !Write_File(GetBuffPtr(buffer), GetBuffLen(buffer))) return -1;
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Import

int64_t _Q7_IE::Remaining() {
  // With no stream there is nothing left, so ReadExactly fails for any positive count.
  if (!fInputStream) return 0;
  int64_t size = fInputStream->GetSize();
  return size > GetPos() ? size - GetPos() : 0;
}

bool _Q7_IE::ReadExactly(int64_t count, std::string& out) {
  out.clear();
  // The size is checked before resize, so a corrupt length of about 4 GB fails here instead of
  // allocating.
  if (count < 0 || count > Remaining()) return false;
  out.resize(size_t(count));
  for (int64_t k = 0; k < count; ++k) {
    uint8_t byte = 0;
    if (!ReadByte(byte)) return false;
    out[size_t(k)] = char(byte);
  }
  return true;
}

bool _Q7_IE::ReadBE32(uint32_t& value) {
  std::string bytes;
  if (!ReadExactly(4, bytes)) return false;
  // For the bytes 00 00 01 02 the value is 258.
  value = uint32_t(uint8_t(bytes[0])) << 24 | uint32_t(uint8_t(bytes[1])) << 16 | uint32_t(uint8_t(bytes[2])) << 8 |
          uint8_t(bytes[3]);
  return true;
}

bool _Q7_IE::ReadBE16(uint16_t& value) {
  std::string bytes;
  if (!ReadExactly(2, bytes)) return false;
  value = uint16_t(uint8_t(bytes[0]) << 8 | uint8_t(bytes[1]));
  return true;
}

int32_t _Q7_IE::ReadHeader() {
  fDataStart = 0;
  if (!OpenInputStream()) return -1;
  fCurrentRecord = 0;
  fBatchStart = kIE_NoBatch;
  SetPos(0);
  std::string magic;
  uint32_t program = 0, version = 0;
  if (!ReadExactly(4, magic) || std::memcmp(magic.data(), kMagic, 4) != 0 || !ReadBE32(program) ||
      !ReadBE32(version) || (version != uint32_t(kQ7IE_VersionScriptNames) && version != uint32_t(kQ7IE_VersionUnicodeNames))) {
    // A rejected file leaves the position at the start again.
    SetPos(0);
    return -1;
  }
  // BuildCurrentRecord relies on this to decide how the names are encoded, so ReadHeader must run
  // before it.
  fFormatVersion = int32_t(version);
  return 0;
}

int32_t _Q7_IE::BuildCurrentRecord() {
  fCurrentRecord = 0;
  fBatchStart = kIE_NoBatch;
  fRecordCount = 0;
  fTotalRecords = 0;
  fSettings->InitStreamFieldList();
  SetPos(kHeaderFieldsOffset);
  std::string order;
  uint32_t count = 0;
  uint16_t fields = 0;
  if (!ReadExactly(2, order) || !ReadBE32(count) || !ReadBE16(fields)) return kIE_EndOfData;
  // Byte 12 is 1 when the values are little-endian, as WriteHeader writes them; 0 means they must
  // be swapped.
  fSwapValues = order[0] == 0;
  IE_Field* last = nullptr;
  for (uint16_t k = 0; k < fields; ++k) {
    VString name;
    std::string bytes;
    if (fFormatVersion == kQ7IE_VersionScriptNames) {
      if (!ReadExactly(1, bytes)) return kIE_EndOfData;
      // The first byte is the length; for example, 5 then reads the next five bytes as the name.
      if (!ReadExactly(uint8_t(bytes[0]), bytes)) return kIE_EndOfData;
      MacStringToVString(bytes.data(), int64_t(bytes.size()), name);
    } else {
      uint32_t units = 0;
      // The size is checked against what remains before the u16string of that length is created.
      if (!ReadBE32(units) || int64_t(units) * 2 > Remaining() || !ReadExactly(int64_t(units) * 2, bytes))
        return kIE_EndOfData;
      std::u16string text(units, u'\0');
      for (uint32_t u = 0; u < units; ++u)
        text[u] = char16_t(uint8_t(bytes[2 * u]) << 8 | uint8_t(bytes[2 * u + 1]));
      name = VString(text);
    }
    uint16_t kind = 0;
    if (!ReadBE16(kind)) return kIE_EndOfData;
    // Each field is chained after the previous one, so the stream fields keep the header's order.
    last = fSettings->AddStreamField(uint8_t(kind & 0xFF), name, 0, last);
  }
  // A count larger than the records the file holds ends the run with the format's error at the first
  // record that is missing (GetStreamRecord).
  fDataStart = GetPos();
  fTotalRecords = count;
  // A count above INT32_MAX is clamped for fRecordCount, while fTotalRecords keeps the full value.
  fRecordCount = count > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(count);
  return 0;
}

int32_t _Q7_IE::GetStreamRecord() {
  if (fCurrentRecord >= fRecordCount) return kIE_EndOfData;
  uint32_t length = 0;
  std::string bytes;
  auto cutShort = [this]() {
    // The header announced more than the file holds: the records read stay, the run says so.
    if (fInputError == kelp::VE_OK) fInputError = kelp::VE_STREAM_BAD_DATA;
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  };
  if (!ReadBE32(length) || !ReadExactly(int64_t(length), bytes)) return cutShort();
  // The block is copied into a handle for the buffer reader, and that handle is freed once the
  // values are taken.
  char** handle = nouvhandle(int64_t(length));
  if (!handle) return cutShort();
  if (length > 0) std::memcpy(*handle, bytes.data(), length);
  buffertemp buffer;
  InitBufTempForRead(buffer, fSwapValues, handle);
  // The row is relative to the current batch.
  int32_t row = fCurrentRecord - fBatchStart;
  bool whole = true;
  for (IE_Field* field : fSettings->GetStreamFields()) {
    ChampVar value;
    BuildEmptyCV(kCV_Undefined, 0, value);
    int16_t result = GetChampVarFromBuff(buffer, value, fContext);
    // A value that fails to decode ends the record; fields already set keep their values, and the
    // run is cut short.
    if (result != 0 || buffer.bufError != 0) {
      effcv(value);
      whole = false;
      break;
    }
    field->SetValue(&value, row);
    effcv(value);
  }
  effhandle(handle);
  if (!whole) return cutShort();
  ++fCurrentRecord;
  // The last record is returned together with kIE_EndOfData; every earlier record returns 0.
  return fCurrentRecord >= fRecordCount ? kIE_EndOfData : 0;
}

int32_t _Q7_IE::SkipStreamRecord() {
  uint32_t length = 0;
  // A skipped record is measured but not decoded, and a length beyond the input truncates the
  // count to the records already passed.
  if (!ReadBE32(length) || int64_t(length) > Remaining()) {
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  SetPos(GetPos() + length);
  ++fCurrentRecord;
  return 0;
}
