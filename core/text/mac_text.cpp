// Script byte texts <-> Unicode. The application's script is the Roman script until the script
// converters are installed; every conversion goes through these functions so that only they change.
#include "core/text/mac_text.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/text/legacy_handles.h"
#include "platform/basalt/vstring.h"

namespace {
constexpr kelp::CharSet kAppScript = kelp::CharSet::MacRoman;
constexpr int64_t kMaxTextHandle = 32000;
}  // namespace

void MacStringToVString(const char* bytes, int64_t length, kelp::VString& out) {
  if (!bytes || length <= 0) {
    out.Clear();
    return;
  }
  out.FromBytes(bytes, size_t(length), kAppScript);
}

void VStringToMacPString(const kelp::VString& text, unsigned char* buffer, int32_t size) {
  if (!buffer || size < 1) return;
  size = std::min(size, 256);
  std::string bytes;
  text.ToBytes(bytes, kAppScript);  // Roman: one byte per character, so a cut never splits one
  size_t n = std::min(bytes.size(), size_t(size - 1));
  buffer[0] = static_cast<unsigned char>(n);
  std::memcpy(buffer + 1, bytes.data(), n);
}

int16_t VStringToQ7TextHandle(const kelp::VString& text, char*** handle) {
  *handle = nullptr;
  if (text.IsEmpty()) return 0;
  std::string bytes;
  text.ToBytes(bytes, kAppScript);
  int64_t n = std::min<int64_t>(int64_t(bytes.size()), kMaxTextHandle);
  char** h = nouvhandle(n);
  if (!h) return erreure;
  std::memcpy(*h, bytes.data(), size_t(n));
  *handle = h;
  return 0;
}
