// Doubles of the monitor's concrete controllers for the tests and the fuzz target of the controllers'
// base classes: a value controller of any type that holds one integer and reads a scripted value, and
// an object controller of any type. StControllerDoubles installs them in both factories for its
// lifetime (the concrete classes where they exist are put back afterwards).
#pragma once

#include <vector>

#include "platform/basalt/vstream.h"
#include "server/controllers/monitor_stream.h"
#include "server/controllers/object_controller.h"
#include "server/controllers/value_controller.h"

class VTestValueController : public VValueController {
 public:
  explicit VTestValueController(int32_t type, const kelp::VString& name = kelp::VString())
      : VValueController(name), fType(type) {}

  int32_t GetControllerType() const override { return fType; }
  int32_t GetValueType() const override { return eVVT_Long; }
  int32_t GetLong() const override { return fValue; }

  kelp::VError ReadFromStream(kelp::VStream* stream, int32_t param = 0) override {
    if (kelp::VError err = VValueController::ReadFromStream(stream, param)) return err;
    return ReadValueFromStream(stream);
  }
  kelp::VError WriteToStream(kelp::VStream* stream, int32_t param = 0) const override {
    if (kelp::VError err = VValueController::WriteToStream(stream, param)) return err;
    return WriteValueToStream(stream);
  }
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override {
    if (!stream) return kVE_MonitorNullStreamRead;
    int32_t value = stream->GetLong();
    if (kelp::VError err = stream->GetLastError()) return err;
    fValue = value;
    return kelp::VE_OK;
  }
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override {
    if (!stream) return kVE_MonitorNullStreamWrite;
    return stream->PutLong(fValue);
  }

  void SetValue(int32_t value) { fValue = value; }
  void MarkPendingChange() { _SetPendingChange(); }

  int32_t fReads = 0;          // calls of _UpdateValue
  bool fReadReports = false;   // what _UpdateValue answers
  int32_t fNextValue = 0;      // the value a read takes

 protected:
  bool _UpdateValue(uint32_t /*now*/) override {
    ++fReads;
    fValue = fNextValue;
    return fReadReports;
  }

 private:
  int32_t fType;
  int32_t fValue = 0;
};

class VTestObjectController : public VObjectController {
 public:
  explicit VTestObjectController(int32_t type, const kelp::VString& name = kelp::VString())
      : VObjectController(name), fType(type) {}
  int32_t GetControllerType() const override { return fType; }
  int32_t GetCountOfVVCsInOneRow() const override { return 2; }

 private:
  int32_t fType;
};

class StControllerDoubles {
 public:
  // The doubles serve the value types first..last and the object types 0..2.
  explicit StControllerDoubles(int32_t first = 0, int32_t last = 97) {
    for (int32_t type = 0; type <= 97; ++type) {
      fValueCreators.push_back(VValueController::SetFactoryCreator(type, type, nullptr));
    }
    VValueController::SetFactoryCreator(first, last, [](int32_t type) { return new VTestValueController(type); });
    for (int32_t type = 0; type <= 2; ++type) {
      fObjectCreators.push_back(VObjectController::SetFactoryCreator(
          type, [](int32_t t) { return new VTestObjectController(t); }));
    }
  }
  ~StControllerDoubles() {
    for (int32_t type = 0; type <= 97; ++type) {
      VValueController::SetFactoryCreator(type, type, fValueCreators[size_t(type)]);
    }
    for (int32_t type = 0; type <= 2; ++type) {
      VObjectController::SetFactoryCreator(type, fObjectCreators[size_t(type)]);
    }
  }
  StControllerDoubles(const StControllerDoubles&) = delete;
  StControllerDoubles& operator=(const StControllerDoubles&) = delete;

 private:
  std::vector<VValueController::Creator> fValueCreators;
  std::vector<VObjectController::Creator> fObjectCreators;
};
