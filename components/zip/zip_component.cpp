// The compression component over zlib.
#include "components/zip/zip_component.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/basalt/vstream.h"

namespace {

constexpr kelp::OsType kZipComponent = kelp::MakeOsType("Zip ");
// Errors of the component: the data is no gzip member, or it is damaged or cut short; it expands past
// the caller's limit; zlib refused to start.
constexpr kelp::VError kZipBadData = kelp::MakeVError(kZipComponent, 2);
constexpr kelp::VError kZipTooLarge = kelp::MakeVError(kZipComponent, 3);
constexpr kelp::VError kZipFailed = kelp::MakeVError(kZipComponent, 4);

// zlib counts in 32 bits: input is handed over in pieces of at most this many bytes.
constexpr int64_t kPiece = int64_t(1) << 30;
constexpr size_t kChunk = 256 * 1024;
// The most that deflate data expands: 258 bytes from every 2 bits, about 1032 to 1.
constexpr int64_t kDeflateMostRatio = 1032;

std::atomic<CZipComponent*> gInstalled{nullptr};

}  // namespace

kelp::VError CZipComponent::CompressToStream(const void* bytes, int64_t length, int32_t option,
                                             kelp::VStream& stream) {
  bool best = option == kBestCompression;
  z_stream z{};
  // 16 + 15 window bits: a gzip wrapper around the deflate data.
  if (deflateInit2(&z, best ? Z_BEST_COMPRESSION : Z_BEST_SPEED, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return kZipFailed;
  std::vector<uint8_t> out(kChunk);
  const uint8_t* next = static_cast<const uint8_t*>(bytes);
  int64_t left = length;
  bool header = true;
  kelp::VError err = kelp::VE_OK;
  int status = Z_OK;
  while (err == kelp::VE_OK && status != Z_STREAM_END) {
    if (z.avail_in == 0 && left > 0) {
      uInt piece = uInt(std::min(left, kPiece));
      z.next_in = const_cast<Bytef*>(next);
      z.avail_in = piece;
      next += piece;
      left -= piece;
    }
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    status = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) {
      err = kZipFailed;
      break;
    }
    size_t produced = out.size() - z.avail_out;
    if (header && produced >= 10) {
      // The extra flags tell readers how hard the member was compressed: 2 maximum, 4 fastest.
      out[8] = best ? 2 : 4;
      header = false;
    }
    if (produced > 0) err = stream.PutData(out.data(), produced);
  }
  deflateEnd(&z);
  return err;
}

kelp::VError CZipComponent::DeflateBytes(const void* bytes, int64_t length, int32_t level, std::string& out) {
  out.clear();
  if (length < 0) return kZipFailed;
  int zlevel = (level >= 1 && level <= 9) ? level : Z_DEFAULT_COMPRESSION;
  uLong bound = compressBound(uLong(length));
  out.resize(bound);
  uLongf written = bound;
  int status = compress2(reinterpret_cast<Bytef*>(out.data()), &written, static_cast<const Bytef*>(bytes), uLong(length), zlevel);
  if (status != Z_OK) {
    out.clear();
    return status == Z_MEM_ERROR ? kelp::VE_MEMORY_FULL : kZipFailed;
  }
  out.resize(written);
  return kelp::VE_OK;
}

kelp::VError CZipComponent::ExpandToStream(const void* bytes, int64_t length, kelp::VStream& stream, int64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return kZipFailed;  // gzip only
  std::vector<uint8_t> out(kChunk);
  const uint8_t* next = static_cast<const uint8_t*>(bytes);
  int64_t left = length;
  int64_t written = 0;
  // The member's trailer tells its expanded size: the stream takes it at once rather than growing by
  // copies, as long as deflate data of this length could reach it. A trailer that lies costs no more
  // than an honest member of that length could, and the stream is cut back to what was written.
  const kelp::sLONG8 start = stream.GetPos();
  if (length >= 18) {
    const uint8_t* t = next + length - 4;
    int64_t told = int64_t(uint32_t(t[0]) | (uint32_t(t[1]) << 8) | (uint32_t(t[2]) << 16) | (uint32_t(t[3]) << 24));
    if (told <= limit && told / kDeflateMostRatio <= length) stream.SetSize(start + told);
  }
  kelp::VError err = kelp::VE_OK;
  int status = Z_OK;
  while (err == kelp::VE_OK && status != Z_STREAM_END) {
    if (z.avail_in == 0) {
      if (left == 0) {
        err = kZipBadData;  // the member is cut short
        break;
      }
      uInt piece = uInt(std::min(left, kPiece));
      z.next_in = const_cast<Bytef*>(next);
      z.avail_in = piece;
      next += piece;
      left -= piece;
    }
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      err = status == Z_MEM_ERROR ? kelp::VE_MEMORY_FULL : kZipBadData;
      break;
    }
    size_t produced = out.size() - z.avail_out;
    if (produced > uint64_t(limit - written)) {
      err = kZipTooLarge;  // stopped before the bytes past the limit are kept
      break;
    }
    written += int64_t(produced);
    if (produced > 0) err = stream.PutData(out.data(), produced);
    if (status == Z_BUF_ERROR && produced == 0 && z.avail_in != 0) err = kZipBadData;
  }
  inflateEnd(&z);
  if (stream.GetSize() > start + written) stream.SetSize(start + written);
  return err;
}

CZipComponent* GetZipComponent() { return gInstalled.load(std::memory_order_acquire); }

void SetZipComponent(CZipComponent* component) { gInstalled.store(component, std::memory_order_release); }

CZipComponent* GetBuiltInZipComponent() {
  static CZipComponent component;
  return &component;
}
