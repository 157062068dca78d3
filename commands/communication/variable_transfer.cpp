// The channel variable format and the variables document: values read from data sources into
// records and entries, and records and entries read back into data sources. Every length read is
// checked against what the source can still give before anything is allocated.
#include "commands/communication/variable_transfer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/legacy_forms.h"
#include "language/runtime/data_source.h"
#include "platform/basalt/vjson_binary.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"

namespace {

// Texts of legacy kind longer than this travel as UTF-8 text records.
constexpr int64_t kLegacyTextLimit = 32000;

// Tags of the channel format.
enum : uint8_t {
  kTagReal = 2,
  kTagDate = 3,
  kTagText = 4,
  kTagBoolean = 5,
  kTagPicture = 6,
  kTagLongint = 7,
  kTagTime = 8,
  kTagFixedString = 9,
  kTagBlob = 16,
  kTagUnicode = 17,
  kTagObject = 18,
  kTagCollection = 19,
};

// The variables document's end marker is an entry of kind 5 (undefined).
constexpr uint8_t kEndMarkerKind = 5;

void PutBE16(std::string& out, int32_t value) {
  out += char(uint8_t(uint32_t(value) >> 8));
  out += char(uint8_t(value));
}
void PutBE32(std::string& out, uint32_t value) {
  out += char(uint8_t(value >> 24));
  out += char(uint8_t(value >> 16));
  out += char(uint8_t(value >> 8));
  out += char(uint8_t(value));
}
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
int16_t BE16(const uint8_t* p) { return int16_t(uint16_t(p[0]) << 8 | p[1]); }

void PutReal(std::string& out, double value) {
  char bytes[10];
  Convert8To10(&value, bytes);
  out.append(bytes, 10);
}
void PutDate(std::string& out, const datum& date) {
  PutBE16(out, date.day);
  PutBE16(out, date.month);
  PutBE16(out, date.year);
}

// The legacy text of source (kind 2) as bytes; false when it cannot be read.
bool GetLegacyText(VDataSource* source, std::string& out) {
  char** handle = nullptr;
  if (source->GetMacTextHandle(&handle) != kDS_OK) return false;
  int64_t size = gethsize(handle);
  out.assign(handle && size > 0 ? *handle : "", size_t(size > 0 ? size : 0));
  effhandle(handle);
  return true;
}

// The binary JSON stream of an object or collection; empty for a null value. False when it cannot be
// written.
bool GetJSONStream(VDataSource* source, std::string& out) {
  kelp::VJSONValue value;
  if (source->GetJSONValue(value) != kDS_OK) return false;
  out.clear();
  if (value.IsNull() || value.IsUndefined()) return true;
  std::vector<kelp::uBYTE> bytes;
  if (kelp::VJSONBinaryWriter(kChannelJSONBinaryOptions).WriteValue(value, bytes) != kelp::VE_OK) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace

bool ChannelTagHasPayload(uint8_t tag) { return (tag >= 2 && tag <= 9) || (tag >= 16 && tag <= 19); }
int32_t ChannelTagLengthWidth(uint8_t tag) { return tag == kTagPicture || tag >= 16 ? 4 : 2; }

// ------------------------------------------------------------------------------------------------
// Sending records

bool EncodeChannelRecord(VDataSource* source, uint8_t* tag, std::string& payload, bool* failed) {
  *failed = false;
  payload.clear();
  int16_t declared = 0;
  switch (source->GetValueKind(&declared)) {
    case kCV_Real: {
      double value = 0;
      *failed = source->GetReal(&value) != kDS_OK;
      *tag = kTagReal;
      PutReal(payload, value);
      return true;
    }
    case kCV_Date: {
      datum date{};
      *failed = source->GetDate(&date) != kDS_OK;
      *tag = kTagDate;
      PutDate(payload, date);
      return true;
    }
    case kCV_Text: {
      std::string bytes;
      if (!GetLegacyText(source, bytes)) {
        *failed = true;
        return true;
      }
      if (int64_t(bytes.size()) <= kLegacyTextLimit) {
        *tag = kTagText;
        payload = std::move(bytes);
        return true;
      }
      kelp::VString text;
      *failed = source->GetString(text) != kDS_OK;
      *tag = kTagUnicode;
      payload = text.ToUTF8();
      return true;
    }
    case kCV_Boolean: {
      bool value = false;
      *failed = source->GetBool(&value) != kDS_OK;
      *tag = kTagBoolean;
      payload += char(value ? 1 : 0);
      return true;
    }
    case kCV_Picture: {
      kelp::VPicture picture;
      *tag = kTagPicture;
      // A picture that cannot be read goes as no picture, as the memory error word says.
      if (source->GetVPicture(picture) != kDS_OK) {
        erreure = -207;
        return true;
      }
      payload = picture.GetBytes();
      return true;
    }
    case kCV_Longint:
    case kCV_Time: {
      int32_t value = 0;
      bool time = source->GetValueKind() == kCV_Time;
      *failed = (time ? source->GetTime(&value) : source->GetLong(&value)) != kDS_OK;
      *tag = time ? kTagTime : kTagLongint;
      PutBE32(payload, uint32_t(value));
      return true;
    }
    case kCV_FixedString: {
      unsigned char pstring[256] = {0};
      *failed = source->GetMacPString(pstring, sizeof pstring) != kDS_OK;
      *tag = kTagFixedString;
      PutBE16(payload, declared);
      payload.append(reinterpret_cast<const char*>(pstring), size_t(pstring[0]) + 1);
      return true;
    }
    case kCV_Blob: {
      kelp::VMemoryBuffer blob;
      *failed = source->GetBlob(blob) != kDS_OK;
      *tag = kTagBlob;
      payload.assign(reinterpret_cast<const char*>(blob.GetDataPtr()), blob.GetDataSize());
      return true;
    }
    case kCV_Unicode: {
      kelp::VString text;
      *failed = source->GetString(text) != kDS_OK;
      *tag = kTagUnicode;
      payload = text.ToUTF8();
      return true;
    }
    case kCV_Object:
    case kCV_Collection:
      *tag = source->GetValueKind() == kCV_Object ? kTagObject : kTagCollection;
      *failed = !GetJSONStream(source, payload);
      return true;
    default:
      // Short strings, integers, 64-bit integers, pointers and arrays have no record.
      return false;
  }
}

// ------------------------------------------------------------------------------------------------
// Receiving records

EChannelRead ReadChannelRecord(IChannelByteSource& source, uint8_t* tag, std::string& payload) {
  payload.clear();
  if (!source.ReadTag(tag)) return EChannelRead::kFailed;
  if (!ChannelTagHasPayload(*tag)) return EChannelRead::kSkipped;
  int32_t width = ChannelTagLengthWidth(*tag);
  uint8_t field[4] = {0};
  if (!source.ReadExactly(field, width)) return EChannelRead::kFailed;
  int64_t length = width == 4 ? int64_t(BE32(field)) : int64_t(BE16(field));
  // A line announces the encoded length, two bytes on the line for each byte of payload: a text of
  // more than 16,383 bytes counts more than a signed 16-bit field holds, so a line's 16-bit length
  // is read unsigned.
  if (source.IsEncoded()) {
    if (width == 2) length = int64_t(uint16_t(length));
    if (length % 2 != 0) return EChannelRead::kFailed;
    length /= 2;
  }
  // Checked before anything is allocated: a forged length costs nothing.
  if (length < 0 || length > source.MaxPayload()) return EChannelRead::kFailed;
  try {
    payload.resize(size_t(length));
  } catch (const std::bad_alloc&) {
    return EChannelRead::kFailed;
  }
  if (length > 0 && !source.ReadExactly(payload.data(), length)) {
    payload.clear();
    return EChannelRead::kFailed;
  }
  return EChannelRead::kValue;
}

int32_t AssignChannelRecord(uint8_t tag, const std::string& payload, VDataSource* target, bool* ok) {
  *ok = true;
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  size_t n = payload.size();
  auto tooShort = [ok]() {
    *ok = false;
    return kDS_OK;
  };
  switch (tag) {
    case kTagReal: {
      if (n < 10) return tooShort();
      double value = 0;
      Convert10To8(p, &value);
      return target->SetReal(value);
    }
    case kTagDate: {
      if (n < 6) return tooShort();
      datum date{BE16(p), BE16(p + 2), BE16(p + 4)};
      return target->SetDate(date);
    }
    case kTagText: return target->SetMacString(p, n);
    case kTagBoolean:
      if (n < 1) return tooShort();
      return target->SetBool(p[0] != 0);
    case kTagPicture:
      if (n == 0) return target->SetEmptyVPicture();
      return target->SetVPicture(kelp::VPicture(std::string_view(payload)));
    case kTagLongint:
    case kTagTime: {
      if (n < 4) return tooShort();
      int32_t value = int32_t(BE32(p));
      return tag == kTagTime ? target->SetTime(value) : target->SetLong(value);
    }
    case kTagFixedString: {
      // The declared length, then the length byte and the characters it counts.
      if (n < 3 || n < size_t(3) + p[2]) return tooShort();
      return target->SetMacPString(p + 2);
    }
    case kTagBlob: return target->SetBlobData(p, n);
    case kTagUnicode: {
      kelp::VString text;
      text.FromUTF8(std::string_view(payload));
      return target->SetString(text);
    }
    case kTagObject:
    case kTagCollection: {
      kelp::VJSONValue value(kelp::JSON_null);
      if (n > 0 && kelp::VJSONBinaryImporter(p, n).ImportValue(value) != kelp::VE_OK) return kDS_KindMismatch;
      return target->SetJSONValue(value, kCV_AnyNumber);
    }
    default: return kDS_OK;
  }
}

// ------------------------------------------------------------------------------------------------
// The variables document

bool EncodeVariablesDocumentEntry(VDataSource* source, std::string& out) {
  int16_t declared = 0;
  uint8_t kind = source->GetValueKind(&declared);
  std::string entry;
  entry += char(kind);
  entry += char(0);
  switch (kind) {
    case kCV_Real: {
      double value = 0;
      if (source->GetReal(&value) != kDS_OK) return false;
      PutReal(entry, value);
      break;
    }
    case kCV_Text: {
      std::string bytes;
      if (!GetLegacyText(source, bytes)) return false;
      // The length is 16 bits: a text that does not fit goes as an empty one.
      int32_t length = bytes.size() < 32768 ? int32_t(bytes.size()) : 32768;
      PutBE16(entry, length);
      if (length > 0 && length < 32768) entry += bytes;
      break;
    }
    case kCV_Date: {
      datum date{};
      if (source->GetDate(&date) != kDS_OK) return false;
      PutDate(entry, date);
      break;
    }
    case kCV_Boolean: {
      bool value = false;
      if (source->GetBool(&value) != kDS_OK) return false;
      entry += char(value ? 1 : 0);
      entry += char(0);
      break;
    }
    case kCV_Longint:
    case kCV_Time: {
      int32_t value = 0;
      if ((kind == kCV_Time ? source->GetTime(&value) : source->GetLong(&value)) != kDS_OK) return false;
      PutBE32(entry, uint32_t(value));
      break;
    }
    case kCV_Picture: {
      kelp::VPicture picture;
      std::string bytes;
      if (source->GetVPicture(picture) == kDS_OK && picture.GetBytes().size() <= size_t(INT32_MAX)) {
        bytes = picture.GetBytes();
      }
      PutBE32(entry, uint32_t(bytes.size()));
      entry += bytes;
      break;
    }
    case kCV_FixedString: {
      unsigned char pstring[256] = {0};
      if (source->GetMacPString(pstring, sizeof pstring) != kDS_OK) return false;
      int32_t d = declared < 0 ? 0 : declared > 255 ? 255 : declared;
      PutBE16(entry, d);
      // The length byte and the whole character buffer of the declared length.
      std::string buffer(size_t(d) + 1, '\0');
      std::memcpy(buffer.data(), pstring, std::min<size_t>(buffer.size(), size_t(pstring[0]) + 1));
      buffer[0] = char(std::min<int32_t>(pstring[0], d));
      entry += buffer;
      break;
    }
    case kCV_Blob: {
      kelp::VMemoryBuffer blob;
      if (source->GetBlob(blob) != kDS_OK || blob.GetDataSize() > size_t(INT32_MAX)) return false;
      PutBE32(entry, uint32_t(blob.GetDataSize()));
      entry.append(reinterpret_cast<const char*>(blob.GetDataPtr()), blob.GetDataSize());
      break;
    }
    case kCV_Unicode: {
      kelp::VString text;
      if (source->GetString(text) != kDS_OK) return false;
      PutBE32(entry, uint32_t(text.GetLength()));
      for (kelp::VIndex i = 0; i < text.GetLength(); ++i) PutBE16(entry, int32_t(text.GetUniChar(i)));
      break;
    }
    default:
      // Kinds without a payload form: the header alone.
      break;
  }
  out += entry;
  return true;
}

int32_t ReadVariablesDocumentEntry(const std::string& bytes, size_t* position, VDataSource* target,
                                   int32_t* assignError) {
  *assignError = kDS_OK;
  const auto* base = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = *position;
  auto left = [&]() { return bytes.size() - at; };
  if (left() < 2) return -1;
  uint8_t kind = base[at];
  at += 2;
  if (kind == kEndMarkerKind) {
    *position = at;
    return 0;
  }
  const uint8_t* p = base + at;
  int32_t error = kDS_OK;
  switch (kind) {
    case kCV_Real: {
      if (left() < 10) return -1;
      double value = 0;
      Convert10To8(p, &value);
      at += 10;
      if (target) error = target->SetReal(value);
      break;
    }
    case kCV_Text: {
      if (left() < 2) return -1;
      uint16_t n = uint16_t(BE16(p));
      at += 2;
      // Nothing follows a length of 0 or one with its top bit set.
      size_t length = n >= 32768 ? 0 : n;
      if (left() < length) return -1;
      if (target) error = target->SetMacString(base + at, length);
      at += length;
      break;
    }
    case kCV_Date: {
      if (left() < 6) return -1;
      datum date{BE16(p), BE16(p + 2), BE16(p + 4)};
      at += 6;
      if (target) error = target->SetDate(date);
      break;
    }
    case kCV_Boolean:
      if (left() < 2) return -1;
      at += 2;
      if (target) error = target->SetBool(p[0] != 0);
      break;
    case kCV_Longint:
    case kCV_Time: {
      if (left() < 4) return -1;
      int32_t value = int32_t(BE32(p));
      at += 4;
      if (target) error = kind == kCV_Time ? target->SetTime(value) : target->SetLong(value);
      break;
    }
    case kCV_Picture:
    case kCV_Blob: {
      if (left() < 4) return -1;
      uint32_t size = BE32(p);
      at += 4;
      if (size > left()) return -1;
      std::string_view data(bytes.data() + at, size);
      at += size;
      if (!target) break;
      if (kind == kCV_Blob) error = target->SetBlobData(data.data(), data.size());
      else error = size == 0 ? target->SetEmptyVPicture() : target->SetVPicture(kelp::VPicture(data));
      break;
    }
    case kCV_FixedString: {
      if (left() < 2) return -1;
      int16_t d = BE16(p);
      at += 2;
      if (d < 0 || left() < size_t(d) + 1) return -1;
      // A text of this kind holds at most 255 bytes: a longer declared length is read past, not
      // into the buffer.
      unsigned char pstring[256];
      const size_t kept = std::min<size_t>(size_t(d), 255);
      std::memcpy(pstring, base + at, kept + 1);
      if (pstring[0] > kept) pstring[0] = uint8_t(kept);
      at += size_t(d) + 1;
      if (target) error = target->SetMacPString(pstring);
      break;
    }
    case kCV_Unicode: {
      if (left() < 4) return -1;
      uint32_t count = BE32(p);
      at += 4;
      if (count > left() / 2) return -1;
      std::u16string units(count, u'\0');
      for (uint32_t i = 0; i < count; ++i) units[i] = char16_t(uint16_t(base[at + 2 * i]) << 8 | base[at + 2 * i + 1]);
      at += size_t(count) * 2;
      if (target) error = target->SetString(kelp::VString(units));
      break;
    }
    default:
      // The header alone: the stored document holds no value, the variable keeps its own.
      break;
  }
  *position = at;
  *assignError = error;
  return 1;
}
