// What the tests of data sources share: value cells made in one call, and a source that counts what
// it is asked to do.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "data/data_source.h"
#include "platform/basalt/vstring.h"

namespace source_tests {

inline ChampVar Longint(int32_t value) {
  ChampVar cv;
  BuildEmptyCV(kCV_Longint, 0, cv);
  CVSet<int32_t>(cv, kCVOff_Payload, value);
  return cv;
}

// A Unicode text (the caller frees it).
inline ChampVar Text(const char* utf8) {
  ChampVar cv;
  BuildEmptyCV(kCV_Undefined, 0, cv);
  VStringToCV(kelp::VString(utf8), cv);
  return cv;
}

// A value source over a cell of the test that counts the writes and the stamp bumps it receives.
class CountingSource : public VDataSource_value {
 public:
  CountingSource(ChampVar* cell, bool mayChangeKind, uint32_t options = kDSOption_Convert)
      : VDataSource_value(cell, options, mayChangeKind) {}
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override {
    ++fWrites;
    return VDataSource_value::SetValue(value, flags);
  }
  void TouchStamp() override { ++fTouches; }
  int fWrites = 0;
  int fTouches = 0;
};

}  // namespace source_tests
