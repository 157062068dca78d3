// What the tests of data sources share: value cells made in one call, and a source that counts what
// it is asked to do.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/data_source.h"
#include "platform/basalt/vstring.h"
#include "testing/support/core/value/test_cells.h"

namespace source_tests {

using test_cells::Longint;
using test_cells::Text;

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
