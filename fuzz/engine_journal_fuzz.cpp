// The journal reader on any bytes: the scan of a whole file and the decoding of its operations,
// with their values, never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/strata_journal_sqlite.h"

using namespace strata_sqlite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto read = [&](kelp::sLONG8 offset, void* buffer, size_t length) {
    if (offset < 0 || size_t(offset) > bytes.size() || length > bytes.size() - size_t(offset)) return false;
    std::memcpy(buffer, bytes.data() + offset, length);
    return true;
  };
  JournalScan scan;
  if (!ScanJournal(read, kelp::sLONG8(bytes.size()), scan)) return 0;
  for (kelp::sLONG8 offset : scan.fOffsets) {
    size_t length = size_t(uint32_t(uint8_t(bytes[size_t(offset)])) | uint32_t(uint8_t(bytes[size_t(offset) + 1])) << 8 |
                           uint32_t(uint8_t(bytes[size_t(offset) + 2])) << 16 |
                           uint32_t(uint8_t(bytes[size_t(offset) + 3])) << 24);
    JournalOperation op;
    if (!DecodeJournalPayload(std::string_view(bytes).substr(size_t(offset) + kJournalFrameHead, length), op)) continue;
    auto data = kelp::VRefPtr<JournalDataImpl>::Adopt(new JournalDataImpl(op));
    std::vector<std::unique_ptr<kelp::VValueSingle>> values;
    data->GetFieldValues(values);
  }
  // Payloads on their own, as a frame's CRC would let through.
  JournalOperation op;
  if (DecodeJournalPayload(bytes, op)) {
    auto data = kelp::VRefPtr<JournalDataImpl>::Adopt(new JournalDataImpl(op));
    std::vector<std::unique_ptr<kelp::VValueSingle>> values;
    data->GetFieldValues(values);
  }
  return 0;
}
