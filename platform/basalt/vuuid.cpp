// VUUID: generation from the kernel's random source and the two text forms.
#include "platform/basalt/vuuid.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

namespace kelp {

namespace {

// GetString uses the upper-case digits and GetDashedString the lower-case ones. Each is indexed by
// one nibble (0 to 15).
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

// Returns -1 for any code unit that is not a hexadecimal digit. FromString treats that as a
// refusal.
int HexValue(UniChar c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

}  // namespace

VError VUUID::Regenerate() {
  // The bytes are gathered in a local array so that a failed read leaves fBytes and the null flag
  // as they were.
  Bytes fresh;
  size_t filled = 0;
  while (filled < kSize) {
    // Without flags getrandom waits until the kernel's pool is seeded, then never returns short for
    // so few bytes; the loop is for signals.
    ssize_t n = getrandom(fresh.data() + filled, kSize - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than an interrupted call ends the loop with VE_UNIMPLEMENTED pushed.
      return _ThrowError(VE_UNIMPLEMENTED);
    }
    filled += size_t(n);
  }
  // Keeps the low nibble and forces the high nibble to 4. For example, 0xD7 becomes 0x47. Because
  // this byte is then never zero, a regenerated UUID is never null.
  fresh[6] = uBYTE((fresh[6] & 0x0F) | 0x40);  // version 4: random
  // Keeps the low six bits and forces the top two to binary 10. For example, 0xF1 becomes 0xB1.
  fresh[8] = uBYTE((fresh[8] & 0x3F) | 0x80);  // variant 10: this standard's layout
  fBytes = fresh;
  SyncNull();
  return VE_OK;
}

// Reads exactly kSize bytes, which the caller must provide. Sixteen zero bytes make the UUID null.
void VUUID::FromBuffer(const void* bytes) {
  std::memcpy(fBytes.data(), bytes, kSize);
  SyncNull();
}

// SyncNull recomputes the flag from the bytes, so SetNull(false) on all-zero bytes still leaves
// the UUID null.
void VUUID::SetNull(bool isNull) {
  if (isNull) fBytes = Bytes{};
  SyncNull();
}

void VUUID::GetString(VString& outText) const {
  outText.Clear();
  if (IsNull()) return;
  // Holds 32 digits and a terminator. Each byte gives its high nibble first, so 0x0F prints as
  // "0F".
  char text[2 * kSize + 1];
  for (VSize i = 0; i < kSize; ++i) {
    text[2 * i] = kUpperDigits[fBytes[i] >> 4];
    text[2 * i + 1] = kUpperDigits[fBytes[i] & 0xF];
  }
  text[2 * kSize] = 0;
  outText.FromUTF8(text);
}

void VUUID::GetDashedString(VString& outText) const {
  outText.Clear();
  if (IsNull()) return;
  // Holds 32 digits, 4 dashes and a terminator. A dash goes before bytes 4, 6, 8 and 10, which
  // gives groups of 8, 4, 4, 4 and 12 digits.
  char text[2 * kSize + 5];
  char* p = text;
  for (VSize i = 0; i < kSize; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kLowerDigits[fBytes[i] >> 4];
    *p++ = kLowerDigits[fBytes[i] & 0xF];
  }
  *p = 0;
  outText.FromUTF8(text);
}

bool VUUID::FromString(const VString& text) {
  std::u16string_view s = text.View();
  // Only two lengths are possible: 36 means the dashed form and 32 the plain one. Each loop below
  // consumes exactly that many code units, so pos never runs past the end.
  bool dashed = s.size() == 2 * kSize + 4;
  if (!dashed && s.size() != 2 * kSize) return false;
  // The result is parsed into a local array, so any refusal returns before fBytes changes.
  Bytes parsed;
  size_t pos = 0;
  for (VSize i = 0; i < kSize; ++i) {
    if (dashed && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos++] != u'-') return false;
    }
    int high = HexValue(s[pos++]);
    int low = HexValue(s[pos++]);
    if (high < 0 || low < 0) return false;
    parsed[i] = uBYTE(high << 4 | low);
  }
  // All-zero text parses, and SyncNull then makes the UUID null.
  fBytes = parsed;
  SyncNull();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Value operations

VError VUUID::FromValue(const VValueSingle& source) {
  if (source.IsNull()) {
    SetNull(true);
    return VE_OK;
  }
  if (source.GetValueKind() == VK_UUID) return FromValueSameKind(&source);
  // A text value is parsed in either form. Any other kind, or text that fails to parse, falls
  // through to VE_INVALID_PARAMETER with the UUID unchanged.
  if (source.GetValueKind() == VK_STRING) {
    VString text;
    source.GetString(text);
    if (FromString(text)) return VE_OK;
  }
  return _ThrowError(VE_INVALID_PARAMETER);
}

VError VUUID::FromValueSameKind(const VValue* source) {
  // Guards against a caller passing a value of another kind as VValue.
  const auto* same = dynamic_cast<const VUUID*>(source);
  if (!same) return _ThrowError(VE_INVALID_PARAMETER);
  *this = *same;
  return VE_OK;
}

VError VUUID::WriteToStream(VStream* stream) const {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  return stream->PutData(fBytes.data(), kSize);
}

VError VUUID::ReadFromStream(VStream* stream) {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  Bytes bytes;
  // Reading into a local array means a short stream returns its error with the UUID untouched.
  if (VError err = stream->GetData(bytes.data(), kSize)) return err;
  FromBuffer(bytes.data());
  return VE_OK;
}

void* VUUID::WriteToPtr(void* dst) const {
  ToBuffer(dst);
  // The flat form is the 16 raw bytes, the same as the stream form. The returned pointer is the
  // byte just after them.
  return static_cast<uBYTE*>(dst) + kSize;
}

const void* VUUID::LoadFromPtr(const void* src) {
  FromBuffer(src);
  return static_cast<const uBYTE*>(src) + kSize;
}

}  // namespace kelp
