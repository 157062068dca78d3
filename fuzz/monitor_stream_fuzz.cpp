// Fuzzes the readers of the monitor's streams: an object array, a typed value controller and a list of
// modified siblings read from any bytes without fault; an array that reads writes a form that reads
// back, and from then on reads and writes the same bytes. The first byte chooses the byte order and
// the reader.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "server/controllers/object_controller.h"
#include "server/controllers/value_controller.h"
#include "testing/support/server/controllers/controller_test_doubles.h"

namespace {

using Array = kelp::VRefPtr<VObjectsArrayController>;

std::vector<uint8_t> Write(const VObjectsArrayController& array, bool swap) {
  kelp::VMemoryStream output;
  output.SetNeedSwap(swap);
  output.OpenWriting();
  if (array.WriteToStream(&output) != kelp::VE_OK) abort();
  output.CloseWriting();
  return std::vector<uint8_t>(output.GetDataPtr(), output.GetDataPtr() + output.GetDataSize());
}

kelp::VError ReadArray(const uint8_t* data, size_t size, bool swap, VObjectsArrayController& array) {
  kelp::VConstPtrStream input(data, size);
  input.SetNeedSwap(swap);
  input.OpenReading();
  kelp::VError err = array.ReadFromStream(&input);
  input.CloseReading();
  return err;
}

// The operations a reader runs on what it read.
void Exercise(VObjectsArrayController& array) {
  array.UpdateVOCSiblingsWithIDs(true);
  array.UpdateVVCSiblingsWithIDs(true);
  std::map<int32_t, int64_t> added, deleted;
  array.GetAddedAndDeletedObjectsWithNoIntersectionSince(0, added, deleted);
  VVCList updated;
  array.UpdateIfNeeded(1000, updated, 1);
  for (VValueController* value : updated) value->Release();
  array.CleanupAddedAndDeletedObjects(INT64_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kelp::StErrorContextInstaller errors(false);
  // Types 0..49 have a class, the others are passed over as a reader without their class would.
  static StControllerDoubles doubles(0, 49);
  const bool swap = data[0] & 1;
  const int reader = (data[0] >> 1) % 3;
  ++data;
  --size;

  if (reader == 1) {
    kelp::VConstPtrStream input(data, size);
    input.SetNeedSwap(swap);
    input.OpenReading();
    VValueController* value = nullptr;
    if (VValueController::ReadWithType(&input, value) == kelp::VE_OK && value) {
      kelp::VMemoryStream output;
      output.OpenWriting();
      if (VValueController::WriteWithType(&output, *value) != kelp::VE_OK) abort();
      value->Release();
    }
    return 0;
  }

  Array array = Array::Adopt(new VObjectsArrayController);
  if (reader == 2) {
    // Siblings name the objects of a small array made beforehand.
    for (int i = 0; i < 3; ++i) {
      auto* object = new VTestObjectController(i);
      array->AddObject(object, i + 1);
      object->Release();
    }
    kelp::VConstPtrStream input(data, size);
    input.SetNeedSwap(swap);
    input.OpenReading();
    array->ReadModifiedSiblingsFromStream(&input);
    Exercise(*array);
    return 0;
  }

  if (ReadArray(data, size, swap, *array) != kelp::VE_OK) {
    if (array->GetCount() != 0) abort();  // a malformed stream changes nothing
    return 0;
  }
  // The first write may drop what a writer never sends (values without a name, items of types without
  // class); what it writes reads back and writes the same bytes.
  std::vector<uint8_t> first = Write(*array, swap);
  Array again = Array::Adopt(new VObjectsArrayController);
  if (ReadArray(first.data(), first.size(), swap, *again) != kelp::VE_OK) abort();
  std::vector<uint8_t> second = Write(*again, swap);
  Array third = Array::Adopt(new VObjectsArrayController);
  if (ReadArray(second.data(), second.size(), swap, *third) != kelp::VE_OK) abort();
  if (Write(*third, swap) != second) abort();
  Exercise(*array);
  return 0;
}
