// Query texts as a user types them: read by the collection query (and run over a small
// collection) and by a table query (and run over a small table). Any text either reads or is
// refused with an error; a refused text adds nothing to the table query.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/strata_base.h"
#include "fuzz/engine_fuzz_support.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

// One base for the whole run: a table of 50 records (Name, Age, Info), and a small collection.
struct Fixture : engine_fuzz::Base {
  VJSONValue fCollection;

  Fixture() : Base("q7-query-fuzz", {{"Name", 10}, {"Age", 4}, {"Info", 21}}) {
    for (int i = 0; i < 50; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get()));
      record->SetString(1, VString(i % 3 ? "alpha" : "Bêta gamma"));
      record->SetLong(2, i);
      record->Save();
    }
    if (VJSONImporter::ParseUTF8(R"([{"name": "a", "age": 1, "x": {"y": [1, "b"]}}, {"name": "Bé"}, 3, null])",
                                 fCollection) != VE_OK)
      std::abort();
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = Shared();
  StErrorContextInstaller quiet(false);
  VString text(std::string_view(reinterpret_cast<const char*>(data), size));

  auto collection = VRefPtr<CStrataCollectionQuery>::Adopt(f.fManager->NewCollectionQuery());
  VLong one(1);
  collection->SetPlaceholderValues({&one});
  if (collection->BuildFromString(text) == VE_OK) {
    VJSONValue found;
    collection->ExecuteOnCollection(f.fCollection, size % 2 == 0, found);
  }

  auto query = VRefPtr<CStrataQuery>::Adopt(f.fTable->NewQuery());
  VString message;
  if (query->BuildFromString(text, message) != VE_OK) {
    if (query->CountTokens() != 0 || message.IsEmpty()) std::abort();
    return 0;
  }
  VError error = VE_OK;
  auto selection =
      VRefPtr<CStrataSelection>::Adopt(f.fTable->ExecuteQuery(query.Get(), f.fContext.Get(), nullptr, nullptr, 0, 0, &error));
  if (!selection && error == VE_OK) std::abort();
  return 0;
}
