// The compression component ('Zip '): one gzip member (RFC 1952) made of a block of bytes, and the
// bytes of a gzip member expanded again. Until the program installs it, GetZipComponent answers null
// and its callers take their rule for a missing component.
#pragma once

#include <cstdint>
#include <string>

#include "platform/basalt/verror.h"

namespace kelp {
class VStream;
}

class CZipComponent {
 public:
  // Option values of CompressToStream.
  static constexpr int32_t kBestCompression = 25;
  static constexpr int32_t kFastestCompression = 17;

  virtual ~CZipComponent() = default;
  // Writes one gzip member of the length bytes into stream, which is open for writing: at maximum
  // compression for kBestCompression (extra flags 2), the fastest for any other option (extra flags
  // 4). VE_OK or an error code; the stream may then hold part of a member.
  virtual kelp::VError CompressToStream(const void* bytes, int64_t length, int32_t option, kelp::VStream& stream);
  // Writes the expanded bytes of the gzip member that the length bytes hold into stream. A member
  // that is damaged, cut short or that expands past limit bytes stops with an error (the stream may
  // then hold part of the bytes); whatever follows the member is ignored.
  virtual kelp::VError ExpandToStream(const void* bytes, int64_t length, kelp::VStream& stream, int64_t limit);
  // The HTTP "deflate" coding of the length bytes (a zlib stream, RFC 1950) into out, at level (1 to
  // 9; -1 the library's default). VE_OK or an error code, out then empty.
  virtual kelp::VError DeflateBytes(const void* bytes, int64_t length, int32_t level, std::string& out);
};

// The component the program installed, or null when it is missing.
CZipComponent* GetZipComponent();
// Installs the component (null: none); the caller keeps it alive while it is installed.
void SetZipComponent(CZipComponent* component);
// The component built into the program.
CZipComponent* GetBuiltInZipComponent();
