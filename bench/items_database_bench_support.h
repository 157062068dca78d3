// A test database whose 8-field "Items" table holds the items of items_bench_support.h, written to
// its data file, with the engine's contexts of one process open on it: the common start of the
// benchmarks that read those items through the data layer.
#pragma once

#include "bench/items_bench_support.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "testing/support/structure/structure_test_support.h"

namespace items_bench {

struct FilledItems {
  // count records, item i in record i; ok tells whether the database opened and every save passed.
  explicit FilledItems(kelp::sLONG8 count)
      : db({{"Items",
             {{"Number", kStrataField_Long},
              {"Big", kStrataField_Long8},
              {"Amount", kStrataField_Real},
              {"Name", kStrataField_String, 80},
              {"Note", kStrataField_Text},
              {"Flag", kStrataField_Boolean},
              {"When", kStrataField_Time},
              {"Count", kStrataField_Long}}}}),
        manager(kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager())),
        process(kelp::VRefPtr<CStrataContext>::Adopt(manager->NewContext())),
        engine(kelp::VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(db.Base(), true))) {
    auto items = db.EngineTable("Items");
    ok = db.IsReady() && engine && items;
    for (kelp::sLONG8 i = 0; i < count && ok; ++i) {
      auto record = kelp::VRefPtr<CStrataRecord>::Adopt(items->NewRecord(engine.Get()));
      SetFields(record.Get(), i);
      ok = record->Save();
    }
    manager->FlushCache(true, false, 206);
  }

  structure_test::TestDatabase db;
  kelp::VRefPtr<CStrataManager> manager;
  kelp::VRefPtr<CStrataContext> process;
  kelp::VRefPtr<CStrataBaseContext> engine;
  bool ok = false;
};

}  // namespace items_bench
