// Fuzzes the value stream reader: any bytes read without fault into a cell that is then released, and
// a cell that reads back writes to bytes that read and write again to the same bytes. The first byte
// chooses the byte order.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/value/champvar.h"
#include "core/value/value_stream.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

namespace {

std::vector<uint8_t> Write(const ChampVar& cv, bool big, kelp::VError& err) {
  kelp::VMemoryStream output;
  big ? output.SetBigEndian() : output.SetLittleEndian();
  output.OpenWriting();
  err = WriteChampVarToStream(output, cv, nullptr);
  output.CloseWriting();
  return std::vector<uint8_t>(output.GetDataPtr(), output.GetDataPtr() + output.GetDataSize());
}

kelp::VError Read(const uint8_t* data, size_t size, bool big, ChampVar& cv) {
  kelp::VConstPtrStream input(data, size);
  big ? input.SetBigEndian() : input.SetLittleEndian();
  input.OpenReading();
  kelp::VError err = ReadChampVarFromStream(input, cv, nullptr);
  if (err == kelp::VE_OK) err = input.GetLastError();
  input.CloseReading();
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kelp::StErrorContextInstaller errors(false);
  bool big = data[0] & 1;
  ChampVar cv;
  kelp::VError err = Read(data + 1, size - 1, big, cv);
  if (err != kelp::VE_OK) {
    effcv(cv);
    return 0;
  }
  kelp::VError writeErr;
  std::vector<uint8_t> first = Write(cv, big, writeErr);
  effcv(cv);
  // Null cells and pointers to variables read back but have no stream form of their own.
  if (writeErr != kelp::VE_OK) return 0;
  ChampVar again;
  if (Read(first.data(), first.size(), big, again) != kelp::VE_OK) std::abort();
  std::vector<uint8_t> second = Write(again, big, writeErr);
  effcv(again);
  if (writeErr != kelp::VE_OK || second != first) std::abort();
  return 0;
}
