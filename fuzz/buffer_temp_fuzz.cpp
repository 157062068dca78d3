// Fuzzes the serialisation buffer's readers: any bytes are read as a run of value items or variable
// records (the first byte chooses the byte order and which) without fault, every cell read is
// released, and an item that reads back writes to bytes that read and write again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/buffer_temp.h"
#include "core/value/champvar.h"

namespace {

std::vector<uint8_t> Write(const ChampVar& cv, bool swap, int16_t& err) {
  buffertemp buffer;
  InitBufTempForWrite(buffer, swap, true);
  err = AddChampVarToBuff(buffer, cv, nullptr);
  const char* p = GetBuffPtr(buffer);
  std::vector<uint8_t> bytes(p, p + GetBuffLen(buffer));
  KillBuff(buffer);
  return bytes;
}

int16_t Read(const std::vector<uint8_t>& bytes, bool swap, ChampVar& cv) {
  char** h = nouvhandle(int64_t(bytes.size()));
  if (!bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
  buffertemp buffer;
  InitBufTempForRead(buffer, swap, h);
  int16_t err = GetChampVarFromBuff(buffer, cv, nullptr);
  if (err == 0 && GetBuffPos(buffer) != GetBuffLen(buffer)) std::abort();
  effhandle(h);
  return err;
}

void CheckRoundTrip(const ChampVar& cv, bool swap) {
  int16_t err = 0;
  std::vector<uint8_t> first = Write(cv, swap, err);
  // Pointers to variables read without a context cannot be written without one.
  if (err != 0) return;
  ChampVar again;
  if (Read(first, swap, again) != 0) std::abort();
  std::vector<uint8_t> second = Write(again, swap, err);
  effcv(again);
  if (err != 0 || second != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool swap = data[0] & 1;
  bool records = data[0] & 2;
  char** h = nouvhandle(int64_t(size - 1));
  if (size > 1) std::memcpy(*h, data + 1, size - 1);
  buffertemp buffer;
  InitBufTempForRead(buffer, swap, h);
  for (int items = 0; items < 64 && buffer.bufError == 0 && GetBuffPos(buffer) < GetBuffLen(buffer); ++items) {
    ChampVar cv;
    int32_t before = GetBuffPos(buffer);
    int16_t err;
    if (records) {
      vardef def;
      err = GetVarFromBuff(buffer, def, &cv, nullptr);
    } else {
      err = GetChampVarFromBuff(buffer, cv, nullptr);
    }
    if (err != 0) {
      if (cv.kind != kCV_Undefined) std::abort();
      break;
    }
    if (GetBuffPos(buffer) <= before || GetBuffPos(buffer) > GetBuffLen(buffer)) std::abort();
    CheckRoundTrip(cv, swap);
    effcv(cv);
  }
  effhandle(h);
  return 0;
}
