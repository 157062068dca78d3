// Script byte texts at the legacy borders: the converter cache and the application's script, and the
// conversions of strings to and from byte strings and text handles.
#include "core/text/mac_text.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/text/uni_to_mac_converter.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

using kelp::sLONG;
using kelp::UniChar;

namespace {

// ================================================================================================
// The converter cache and the application's script

std::mutex gCacheMutex;

// The cache, guarded by gCacheMutex. Never destroyed: converters handed out stay valid until the
// process ends, even for a task still converting while the program exits.
std::map<sLONG, kelp::VRefPtr<VUniToMacConverter>>& Converters() {
  static auto* converters = new std::map<sLONG, kelp::VRefPtr<VUniToMacConverter>>;
  return *converters;
}

std::mutex gApplicationMutex;
std::atomic<bool> gApplicationScriptSet{false};
std::atomic<VUniToMacConverter*> gApplicationConverter{nullptr};  // from the cache, or null
std::atomic<bool> gScriptFlag{false};

// Sets the application converter and the script flag from the system dialect's script; the caller
// holds gApplicationMutex. A script without a data file gets no converter (the flag still says it is
// not Roman): the application cannot convert that script, and no other script's table pretends to.
void ApplySystemScript() {
  sLONG script = VUniToMacConverter::GetScriptFromDialect(0);
  gApplicationConverter.store(GetUniToMacConverter(script), std::memory_order_release);
  gScriptFlag.store(script != kScriptRoman, std::memory_order_release);
  gApplicationScriptSet.store(true, std::memory_order_release);
}

void EnsureApplicationScript() {
  if (gApplicationScriptSet.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(gApplicationMutex);
  if (!gApplicationScriptSet.load(std::memory_order_relaxed)) ApplySystemScript();
}

// ================================================================================================
// Conversions with the application converter, or, when there is none, between bytes and the first
// 256 code points, which at least keeps every byte.

bool ToUnicode(const VUniToMacConverter* converter, const char*& src, UniChar*& dst, const UniChar* end,
               sLONG count) {
  if (converter) return converter->Mac2Uni(src, dst, end, count);
  const char* stop = src + std::max<sLONG>(count, 0);
  for (; src < stop; ++src) {
    if (dst >= end) return false;
    *dst++ = UniChar(uint8_t(*src));
  }
  return true;
}

bool FromUnicode(const VUniToMacConverter* converter, const UniChar*& src, char*& dst, const char* end,
                 sLONG count) {
  if (converter) return converter->Uni2Mac(src, dst, end, count);
  const UniChar* stop = src + std::max<sLONG>(count, 0);
  for (; src < stop; ++src) {
    if (dst >= end) return false;
    UniChar u = *src;
    *dst++ = u == 0x2028 || u == 0x2029 ? char(13) : u <= 0xFF ? char(u) : '?';
  }
  return true;
}

// Converts text with the application converter into at most capacity bytes at out; returns the
// number of bytes written.
int64_t ConvertToScript(const kelp::VString& text, char* out, int64_t capacity) {
  const UniChar* src = text.GetCPointer();
  char* dst = out;
  FromUnicode(GetApplicationConverter(), src, dst, out + std::max<int64_t>(capacity, 0), text.GetLength());
  return dst - out;
}

// The size given to a text handle for text: room for two bytes per unit, within the legacy limit.
int64_t TextHandleSizeFor(const kelp::VString& text) {
  return std::min<int64_t>(kMaxQ7TextHandleSize, 4 * int64_t(text.GetLength()) + 10);
}

}  // namespace

VUniToMacConverter* GetUniToMacConverter(sLONG script) {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  auto found = Converters().find(script);
  if (found != Converters().end()) return found->second.Get();
  auto converter = kelp::VRefPtr<VUniToMacConverter>::Adopt(VUniToMacConverter::CreateWithScript(script));
  if (!converter) return nullptr;
  Converters()[script] = converter;
  return converter.Get();
}

void InitApplicationScript() {
  std::lock_guard<std::mutex> lock(gApplicationMutex);
  ApplySystemScript();
}

bool SetApplicationScript(sLONG script) {
  VUniToMacConverter* converter = GetUniToMacConverter(script);
  if (!converter) return false;
  std::lock_guard<std::mutex> lock(gApplicationMutex);
  gApplicationConverter.store(converter, std::memory_order_release);
  gScriptFlag.store(script != kScriptRoman, std::memory_order_release);
  gApplicationScriptSet.store(true, std::memory_order_release);
  return true;
}

VUniToMacConverter* GetApplicationConverter() {
  EnsureApplicationScript();
  return gApplicationConverter.load(std::memory_order_acquire);
}

bool GetScriptFlag() {
  EnsureApplicationScript();
  return gScriptFlag.load(std::memory_order_acquire);
}

// ================================================================================================
// Conversions

bool MacStringToVString(const char* bytes, int64_t length, kelp::VString& out,
                        const VUniToMacConverter* converter) {
  if (!bytes || length < 1) {
    out.Clear();
    return true;
  }
  // Every byte gives at most one unit, so length units always hold the text.
  kelp::VStringBuffer* buffer = length < INT32_MAX ? kelp::VStringBuffer::New(kelp::VIndex(length)) : nullptr;
  if (!buffer) {
    out.Clear();
    return false;
  }
  const char* src = bytes;
  UniChar* dst = buffer->Chars();
  ToUnicode(converter, src, dst, buffer->Chars() + length, sLONG(length));
  kelp::VIndex count = kelp::VIndex(dst - buffer->Chars());
  buffer->Chars()[count] = 0;
  out = kelp::VString(buffer, count);
  return true;
}

bool MacStringToVString(const char* bytes, int64_t length, kelp::VString& out) {
  return MacStringToVString(bytes, length, out, GetApplicationConverter());
}

void VStringToMacPString(const kelp::VString& text, unsigned char* buffer, sLONG size) {
  if (!buffer || size < 1) return;
  size = std::min<sLONG>(size, 256);
  buffer[0] = uint8_t(ConvertToScript(text, reinterpret_cast<char*>(buffer) + 1, size - 1));
}

int16_t VStringToQ7TextHandle(const kelp::VString& text, char*** handle) {
  if (!handle) return kTextHandleErr_Memory;
  *handle = nullptr;
  if (text.IsEmpty()) return kTextHandleErr_None;
  int64_t size = TextHandleSizeFor(text);
  char** h = nouvhandle(size);
  if (!h) return kTextHandleErr_Memory;
  int64_t written = ConvertToScript(text, *h, size);
  if (written == 0) {
    effhandle(h);
    return kTextHandleErr_None;
  }
  sethsize(h, written);  // shrinking never fails
  *handle = h;
  return kTextHandleErr_None;
}

int16_t VStringToQ7TextHandle(const kelp::VString& text, char** handle) {
  if (!handle) return kTextHandleErr_Memory;
  if (text.IsEmpty()) {
    sethsize(handle, 0);
    return kTextHandleErr_None;
  }
  int64_t size = TextHandleSizeFor(text);
  if (sethsize(handle, size) != 0) return kTextHandleErr_Memory;
  int64_t written = ConvertToScript(text, *handle, size - 1);
  sethsize(handle, written);
  return kTextHandleErr_None;
}

int16_t VStringToQ7TextHandleUnbounded(const kelp::VString& text, char** handle) {
  return VStringToQ7TextHandle(text, handle);
}

// ================================================================================================
// Byte strings

uint16_t firstAsciiDoubleByteValue(const char* bytes, sLONG length) {
  if (!bytes || length <= 0) return 0;
  uint8_t first = uint8_t(bytes[0]);
  if (!GetScriptFlag() || first < 0x80) return first;
  UniChar unit = 0;
  UniChar* dst = &unit;
  const char* src = bytes;
  ToUnicode(GetApplicationConverter(), src, dst, &unit + 1, length);
  if (dst != &unit + 1) return 0;
  return src - bytes == 2 ? uint16_t((first << 8) | uint8_t(bytes[1])) : first;
}

int64_t GetScriptCharsByteLength(const char* bytes, int64_t length, int64_t count) {
  length = std::clamp<int64_t>(length, 0, INT32_MAX - 1);
  count = std::clamp<int64_t>(count, 0, length);
  if (!bytes || !GetScriptFlag() || count == 0) return count;
  // One UTF-16 unit per character: converting into room for count units stops after count characters.
  std::vector<UniChar> units(static_cast<size_t>(count));
  UniChar* dst = units.data();
  const char* src = bytes;
  ToUnicode(GetApplicationConverter(), src, dst, units.data() + count, sLONG(length));
  return src - bytes;
}

int64_t GetScriptCutLength(const char* bytes, int64_t length, int64_t limit) {
  limit = std::clamp<int64_t>(limit, 0, std::max<int64_t>(length, 0));
  limit = std::min<int64_t>(limit, INT32_MAX - 1);
  VUniToMacConverter* converter = GetApplicationConverter();
  if (!GetScriptFlag() || !converter) return limit;
  // Only the byte after the limit can change where the last character before it ends.
  sLONG scanned = sLONG(std::min<int64_t>(length, limit + 1));
  return converter->GetCharacterBoundary(bytes, scanned, sLONG(limit));
}

void _truncate(unsigned char* byteString, sLONG length) {
  if (!byteString) return;
  sLONG current = byteString[0];
  length = std::max<sLONG>(length, 0);
  if (length >= current) return;
  byteString[0] = uint8_t(GetScriptCutLength(reinterpret_cast<const char*>(byteString) + 1, current, length));
}
