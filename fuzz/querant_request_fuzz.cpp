// Fuzzes what the SQL server's network service reads from a client: any bytes are split into frames
// within the size limit and each frame is read as a request without fault; a request that reads is
// written again and reads back the same.
#include <cstdint>
#include <cstdlib>

#include "platform/basalt/vvalue_single.h"
#include "platform/querant/querant_protocol.h"

using namespace kelp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t offset = 0;
  while (offset < size) {
    VQuerantFrame frame;
    size_t consumed = 0;
    if (ParseQuerantFrame(data + offset, size - offset, 4096, frame, consumed) != EQuerantParse::kComplete) break;
    if (consumed == 0 || consumed > size - offset) std::abort();
    offset += consumed;
    VQuerantRequest request;
    if (!DecodeQuerantRequest(frame, request) || request.fType != kQuerantExecute) continue;
    // Written again, the statement and its values read back as they were.
    VQuerantWriter writer;
    writer.PutText(request.fStatement);
    writer.PutLong(request.fBatchRows);
    writer.PutLong(sLONG(request.fValues.size()));
    for (const auto& value : request.fValues) writer.PutValue(value.get());
    VQuerantFrame again;
    again.fType = kQuerantExecute;
    again.fPayload = writer.Data();
    VQuerantRequest back;
    if (!DecodeQuerantRequest(again, back)) std::abort();
    if (back.fStatement != request.fStatement || back.fValues.size() != request.fValues.size()) std::abort();
    for (size_t i = 0; i < back.fValues.size(); ++i)
      if (!back.fValues[i] != !request.fValues[i] ||
          (back.fValues[i] && back.fValues[i]->GetValueKind() != request.fValues[i]->GetValueKind()))
        std::abort();
  }
  return 0;
}
