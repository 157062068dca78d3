// Fuzzes the reader of the monitor's update reply: an administration client's data controller applies
// any bytes without fault; a reply it refuses leaves it as it was, and the state it accepted writes a
// full state that a second client reads. The first byte chooses the byte order and whether the
// client first receives a server's full state (so that changes find values and arrays to apply to).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "server/controllers/object_controller.h"
#include "server/controllers/server_data_controller.h"
#include "server/controllers/value_controller.h"

namespace {

using Controller = kelp::VRefPtr<VQ7ServerDataController>;

std::vector<uint8_t> Write(const VQ7ServerDataController& server, int64_t version, int32_t time, bool swap) {
  kelp::VMemoryStream out;
  out.SetNeedSwap(swap);
  out.OpenWriting();
  if (server.WriteUpdateReplyToStream(&out, version, time) != kelp::VE_OK) abort();
  out.CloseWriting();
  return std::vector<uint8_t>(out.GetDataPtr(), out.GetDataPtr() + out.GetDataSize());
}

kelp::VError Read(VQ7ServerDataController& client, const uint8_t* data, size_t size, bool swap) {
  kelp::VConstPtrStream in(data, size);
  in.SetNeedSwap(swap);
  in.OpenReading();
  kelp::VError err = client.ReadFromStream(&in);
  in.CloseReading();
  return err;
}

// What a refused reply must leave as it was.
struct State {
  int64_t fVersion;
  int32_t fTime;
  size_t fValues;
  int32_t fCount;
  size_t fIndex;
  bool operator==(const State&) const = default;
};

State StateOf(const VQ7ServerDataController& data) {
  return {data.GetVersion(), data.GetLastChangeTime(), data.GetValueControllers().size(),
          data.GetTotalCountOfVVCs(), data.GetVersionIndex().size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kelp::StErrorContextInstaller errors(false);
  const bool swap = data[0] & 1;
  const bool primed = data[0] & 2;
  ++data;
  --size;

  // A server whose full state primes the client: every value read once at a fixed time.
  static Controller server = [] {
    Controller made = Controller::Adopt(new VQ7ServerDataController([] { return int64_t(0); }));
    made->Init(false);
    made->UpdateValuesIfNeeded();
    return made;
  }();
  Controller client = Controller::Adopt(new VQ7ServerDataController([] { return int64_t(0); }));
  client->Init(true);
  if (primed) {
    std::vector<uint8_t> full = Write(*server, 0, 0, swap);
    if (Read(*client, full.data(), full.size(), swap) != kelp::VE_OK) abort();
  }
  const State before = StateOf(*client);
  if (Read(*client, data, size, swap) != kelp::VE_OK) {
    if (!(StateOf(*client) == before)) abort();
    return 0;
  }
  // The queries a window runs on what was read.
  std::vector<int32_t> values, objects;
  client->GetUpdatedValueControllerIDsSince(0, values, &objects);
  VVCList updated;
  client->RetainUpdatedVVCsAndTheirVOCsSince(0, updated);
  client->ReleaseUpdatedVVCsAndTheirVOCs(updated);
  std::map<int32_t, int64_t> added, deleted;
  client->GetAddedAndDeletedObjectsWithNoIntersectionSince(0, added, deleted);
  client->SetCanCleanUntilVersion(client->GetVersion());
  client->CleanupAddedAndDeletedObjects();

  // What the client holds writes a full state that another client reads.
  std::vector<uint8_t> again = Write(*client, 0, 0, swap);
  Controller second = Controller::Adopt(new VQ7ServerDataController([] { return int64_t(0); }));
  second->Init(true);
  if (Read(*second, again.data(), again.size(), swap) != kelp::VE_OK) abort();
  return 0;
}
