// The variable streams a channel receives from a document or a serial peer, and variables documents:
// random bytes read record by record (plain, or with lengths and payloads nibble-encoded as on a
// line) into variables of every kind, and entry by entry as a variables document. Nothing may crash,
// read out of bounds or allocate from a length the bytes do not back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/shell/language_services.h"
#include "commands/communication/variable_transfer.h"
#include "core/text/byte_strings.h"
#include "core/value/champvar.h"
#include "fuzz/fuzz_process_context.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/verror.h"
#include "testing/support/core/value/test_cells.h"

namespace {

// The fuzzer's bytes as a channel: plain as from a document, or encoded as from a line.
class BytesSource : public IChannelByteSource {
 public:
  BytesSource(const uint8_t* data, size_t size, bool encoded) : fData(data), fSize(size), fEncoded(encoded) {}
  bool ReadTag(uint8_t* tag) override { return Take(tag, 1); }
  bool ReadExactly(void* buffer, int64_t count) override {
    if (!fEncoded) return Take(buffer, count);
    if (count < 0 || uint64_t(count) * 2 > fSize - fAt) return false;
    xdetranstab(reinterpret_cast<const char*>(fData + fAt), int32_t(count), static_cast<uint8_t*>(buffer));
    fAt += size_t(count) * 2;
    return true;
  }
  bool IsEncoded() const override { return fEncoded; }
  // A line's limit kept small, so that the fuzzer reaches it.
  int64_t MaxPayload() override { return fEncoded ? 4096 : int64_t(fSize - fAt); }

 private:
  bool Take(void* buffer, int64_t count) {
    if (count < 0 || uint64_t(count) > fSize - fAt) return false;
    std::memcpy(buffer, fData + fAt, size_t(count));
    fAt += size_t(count);
    return true;
  }
  const uint8_t* fData;
  size_t fSize;
  size_t fAt = 0;
  bool fEncoded;
};

// The kinds of the receiving variables, in turn.
constexpr uint8_t kKinds[] = {kCV_Undefined, kCV_Real,    kCV_Date,   kCV_Unicode, kCV_Boolean, kCV_Longint, kCV_Time,
                              kCV_Blob,      kCV_Picture, kCV_Object, kCV_Collection, kCV_FixedString, kCV_Text};

// The process the variables belong to, kept for the fuzzer's life.
VDBLanguageContext* sContext = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLanguageServices();
  LoadLanguageForFuzzing();
  VQ7Pointer::InstallValueServices();
  VStrataTableProxy* table = nullptr;
  sContext = MakeFuzzProcessContext(&table);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  uint8_t mode = data[0];
  kelp::StErrorContextInstaller errors(false);
  BytesSource source(data + 1, size - 1, (mode & 2) != 0);
  std::string document(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t position = 0;
  for (size_t i = 0; i < 64; ++i) {
    uint8_t kind = kKinds[(i + mode) % std::size(kKinds)];
    ChampVar cell = test_cells::Empty(kind, kind == kCV_FixedString ? 5 : 0);
    bool more = true;
    {
      VDataSource_value target(&cell, kDSOption_Convert, kind == kCV_Undefined);
      if (mode & 1) {
        // As a variables document.
        int32_t error = 0;
        more = ReadVariablesDocumentEntry(document, &position, &target, &error) > 0;
      } else {
        uint8_t tag = 0;
        std::string payload;
        EChannelRead read = ReadChannelRecord(source, &tag, payload);
        bool ok = true;
        if (read == EChannelRead::kValue) AssignChannelRecord(tag, payload, &target, &ok);
        more = read != EChannelRead::kFailed;
      }
    }
    effcv(cell);
    if (!more) break;
  }
  return 0;
}
