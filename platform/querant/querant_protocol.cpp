// Frames and payloads of the SQL server's network protocol, read with every length checked against
// what is there and what the limits allow.
#include "platform/querant/querant_protocol.h"

#include <cstring>

#include "platform/basalt/vblob.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"

namespace kelp {

namespace {

// A value's wire kind: the value kinds that travel as they are, and their null marker.
constexpr uBYTE kNullMarker = 0xFF;

// Copies the value's bytes in memory order, so payload numbers travel in the machine's order. The
// reader's Get functions copy them back the same way.
template <class T>
void PutLittle(std::vector<uBYTE>& out, T value) {
  uBYTE bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  // The wire is little-endian, as the machines this runs on are.
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

// Two contiguous ranges of codes: kQuerantLogin to kQuerantBye, and kQuerantLoginOK to
// kQuerantError. Any other byte makes a frame invalid.
bool IsQuerantMessageType(uBYTE type) {
  return (type >= kQuerantLogin && type <= kQuerantBye) || (type >= kQuerantLoginOK && type <= kQuerantError);
}

// A frame is a 4-byte big-endian length, then a type byte and the payload; the length counts both.
// Example: 00 00 00 03 T p q gives type T, payload "pq", and 7 bytes consumed.
EQuerantParse ParseQuerantFrame(const uBYTE* data, size_t size, size_t maxPayload, VQuerantFrame& out,
                                size_t& outConsumed) {
  outConsumed = 0;
  if (size < 4) return EQuerantParse::kNeedMore;
  const size_t length = (size_t(data[0]) << 24) | (size_t(data[1]) << 16) | (size_t(data[2]) << 8) | size_t(data[3]);
  // The length counts the type byte too.
  if (length == 0 || length - 1 > maxPayload) return EQuerantParse::kInvalid;
  // An oversized length is refused after 4 bytes and a bad type after 5, without waiting for the
  // payload. The earlier zero test keeps length - 1 from wrapping.
  if (size < 5) return EQuerantParse::kNeedMore;
  if (!IsQuerantMessageType(data[4])) return EQuerantParse::kInvalid;
  // size is at least 5 here, so size - 4 cannot wrap.
  if (size - 4 < length) return EQuerantParse::kNeedMore;
  out.fType = data[4];
  out.fPayload.assign(data + 5, data + 4 + length);
  // Bytes past this frame stay in the caller's buffer; the caller removes consumed from its front.
  outConsumed = 4 + length;
  return EQuerantParse::kComplete;
}

std::vector<uBYTE> MakeQuerantFrame(uBYTE type, const std::vector<uBYTE>& payload) {
  std::vector<uBYTE> frame;
  frame.reserve(kQuerantFrameHeader + payload.size());
  // The length is the payload plus the type byte. It is shifted out big-endian, the same on any
  // machine, unlike the little-endian payload numbers.
  const size_t length = payload.size() + 1;
  frame.push_back(uBYTE(length >> 24));
  frame.push_back(uBYTE(length >> 16));
  frame.push_back(uBYTE(length >> 8));
  frame.push_back(uBYTE(length));
  frame.push_back(type);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// ---------------------------------------------------------------------------------------------------
// Writing

void VQuerantWriter::PutLong(sLONG value) { PutLittle(fData, value); }
void VQuerantWriter::PutLong8(sLONG8 value) { PutLittle(fData, value); }
void VQuerantWriter::PutReal(Real value) { PutLittle(fData, value); }

// A 4-byte unsigned length, then the raw bytes; GetBytes reads the same layout, and PutText sends
// UTF-8 through it.
void VQuerantWriter::PutBytes(const void* data, size_t size) {
  PutLittle(fData, uLONG(size));
  const auto* bytes = static_cast<const uBYTE*>(data);
  fData.insert(fData.end(), bytes, bytes + size);
}

void VQuerantWriter::PutText(const VString& text) {
  const std::string utf8 = text.ToUTF8();
  PutBytes(utf8.data(), utf8.size());
}

// Each value is one kind byte, then its body. A missing or null value is the single kNullMarker
// byte with no body.
void VQuerantWriter::PutValue(const VValueSingle* value) {
  if (!value || value->IsNull()) {
    PutByte(kNullMarker);
    return;
  }
  switch (const ValueKind kind = value->GetValueKind()) {
    case VK_BOOLEAN:
      PutByte(uBYTE(kind));
      PutByte(value->GetBoolean() ? 1 : 0);
      return;
    case VK_BYTE:
    case VK_WORD:
    case VK_LONG:
    case VK_LONG8:
    case VK_SUBTABLE_KEY:
    case VK_TIME:
    case VK_DURATION:
      // A time and a duration are their milliseconds, as GetLong8 gives them.
      PutByte(uBYTE(kind));
      // Integers of every width, times and durations all take 8 bytes. The kind byte lets the
      // reader rebuild the original kind.
      PutLong8(value->GetLong8());
      return;
    case VK_REAL:
    case VK_FLOAT:
      PutByte(uBYTE(kind));
      PutReal(value->GetReal());
      return;
    case VK_BLOB: {
      // The VK_BLOB kind is taken to mean the object is a VBlob. Its content is copied out first
      // so it can go behind a length prefix.
      const auto& blob = static_cast<const VBlob&>(*value);
      std::string bytes(blob.GetSize(), '\0');
      if (!bytes.empty()) blob.GetData(bytes.data(), bytes.size());
      PutByte(uBYTE(kind));
      PutBytes(bytes.data(), bytes.size());
      return;
    }
    default: {
      // Texts, and the kinds without a wire form of their own (objects as their JSON text).
      VString text;
      // Kinds not handled above are sent as VK_STRING, so the reader gets a string value back, not
      // the original kind.
      value->GetString(text);
      PutByte(uBYTE(VK_STRING));
      PutText(text);
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Reading

bool VQuerantReader::Take(size_t size, const uBYTE*& out) {
  // Comparing size with fSize - fPos cannot overflow, and fPos never passes fSize. Once the reader
  // has failed, every later Take fails too, so a series of Gets needs a single Failed check at the
  // end.
  if (fFailed || size > fSize - fPos) {
    fFailed = true;
    return false;
  }
  out = fData + fPos;
  fPos += size;
  return true;
}

uBYTE VQuerantReader::GetByte() {
  const uBYTE* at = nullptr;
  // A failed read yields 0 instead of stopping the caller, as in the other Get functions.
  return Take(1, at) ? *at : 0;
}

sLONG VQuerantReader::GetLong() {
  const uBYTE* at = nullptr;
  sLONG value = 0;
  if (Take(sizeof value, at)) std::memcpy(&value, at, sizeof value);
  return value;
}

sLONG8 VQuerantReader::GetLong8() {
  const uBYTE* at = nullptr;
  sLONG8 value = 0;
  if (Take(sizeof value, at)) std::memcpy(&value, at, sizeof value);
  return value;
}

Real VQuerantReader::GetReal() {
  const uBYTE* at = nullptr;
  Real value = 0;
  if (Take(sizeof value, at)) std::memcpy(&value, at, sizeof value);
  return value;
}

std::string VQuerantReader::GetBytes() {
  // The prefix is read as unsigned, so a negative-looking length becomes a huge size that Take
  // refuses.
  const uLONG size = uLONG(GetLong());
  const uBYTE* at = nullptr;
  if (!Take(size, at)) return std::string();
  return std::string(reinterpret_cast<const char*>(at), size);
}

VString VQuerantReader::GetText() {
  const std::string utf8 = GetBytes();
  VString text;
  // UTF-8 that does not decode fails the reader; bytes that already failed to read are not
  // decoded.
  if (!fFailed && !text.FromUTF8(utf8)) fFailed = true;
  return text;
}

// A count is capped by the bytes left, each element needing at least minBytes. Example: with 10
// bytes left and minBytes 1, a count of 11 fails, so a forged count cannot drive a long loop. A
// minBytes of 0 skips the check.
uLONG VQuerantReader::GetCount(size_t minBytes) {
  const uLONG count = uLONG(GetLong());
  if (fFailed) return 0;
  if (minBytes > 0 && count > (fSize - fPos) / minBytes) {
    fFailed = true;
    return 0;
  }
  return count;
}

std::unique_ptr<VValueSingle> VQuerantReader::GetValue() {
  const uBYTE kind = GetByte();
  // A failed kind byte and the null marker both give null; Failed() tells them apart.
  if (fFailed || kind == kNullMarker) return nullptr;
  std::unique_ptr<VValueSingle> value;
  switch (kind) {
    case VK_BOOLEAN: {
      value = std::make_unique<VBoolean>(GetByte() != 0);
      break;
    }
    case VK_BYTE:
    case VK_WORD:
    case VK_LONG:
    case VK_LONG8:
    case VK_SUBTABLE_KEY: {
      // The 8-byte number goes through a VLong8 into a fresh value of the wire kind, so VK_BYTE or
      // VK_WORD come back as their own kinds.
      const VLong8 number(GetLong8());
      value.reset(VValue::NewValueFromKind(ValueKind(kind)));
      if (value) value->FromValue(number);
      break;
    }
    case VK_TIME: {
      auto time = std::make_unique<VTime>();
      // A time that FromMilliseconds refuses fails the whole read.
      if (!time->FromMilliseconds(GetLong8())) fFailed = true;
      value = std::move(time);
      break;
    }
    case VK_DURATION: {
      auto duration = std::make_unique<VDuration>();
      duration->FromNbMilliseconds(GetLong8());
      value = std::move(duration);
      break;
    }
    case VK_REAL:
    case VK_FLOAT: {
      const VReal number(GetReal());
      value.reset(VValue::NewValueFromKind(ValueKind(kind)));
      if (value) value->FromValue(number);
      break;
    }
    case VK_STRING: value = std::make_unique<VStringValue>(GetText()); break;
    case VK_BLOB: {
      const std::string bytes = GetBytes();
      auto blob = std::make_unique<VBlobWithPtr>();
      if (!bytes.empty()) blob->PutData(bytes.data(), bytes.size());
      value = std::move(blob);
      break;
    }
    // An unknown kind byte fails the reader.
    default: fFailed = true; break;
  }
  // A failure anywhere in the body also yields null, discarding the partly built value.
  if (fFailed) return nullptr;
  return value;
}

// ---------------------------------------------------------------------------------------------------
// Requests

bool DecodeQuerantRequest(const VQuerantFrame& frame, VQuerantRequest& out) {
  // Resetting first keeps fields of an earlier request out of this one.
  out = VQuerantRequest();
  out.fType = frame.fType;
  VQuerantReader reader(frame.fPayload);
  switch (frame.fType) {
    case kQuerantLogin:
      out.fVersion = reader.GetLong();
      out.fUser = reader.GetText();
      out.fPassword = reader.GetText();
      break;
    case kQuerantExecute: {
      out.fStatement = reader.GetText();
      out.fBatchRows = reader.GetLong();
      // Every value takes a byte at least.
      const uLONG count = reader.GetCount(1);
      // The loop stops at the first failed value; GetCount(1) has already bounded count by the
      // bytes left.
      for (uLONG i = 0; i < count && !reader.Failed(); ++i) out.fValues.push_back(reader.GetValue());
      break;
    }
    case kQuerantFetch:
    case kQuerantCloseResult:
    case kQuerantStartSQL:
    case kQuerantStopSQL:
    // These types carry no payload, and the AtEnd check below makes any payload bytes invalid.
    case kQuerantBye: break;
    default: return false;
  }
  // A request decodes only when every field reads and no byte is left over. On false, out may be
  // partly filled; unknown types return false before reading anything.
  return !reader.Failed() && reader.AtEnd();
}

}  // namespace kelp
