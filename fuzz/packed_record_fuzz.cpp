// Fuzzes packed records as plug-ins and channels hand them in: UnpackRecord on any bytes, into the
// current record and into a new one. A refused block leaves the current record as it was; an accepted
// one packs again and that block is accepted too.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "language/runtime/db_record.h"
#include "data/packed_record.h"
#include "language/runtime/table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"
#include "testing/support/data/table_context_test_support.h"
#include "testing/support/structure/structure_test_support.h"

namespace {

// Builds, once, a test database whose table T holds one field of each listed kind, the engine
// contexts over it and a table context for T; the fuzz entry reads and replaces that context's
// current record.
struct Fixture {
  Fixture()
      : db({{"T",
             {{"Alpha", kStrataField_String, 10},
              {"Text", kStrataField_Text},
              {"Word", kStrataField_Word},
              {"Long", kStrataField_Long},
              {"Long8", kStrataField_Long8},
              {"Real", kStrataField_Real},
              {"Bool", kStrataField_Boolean},
              {"Date", kStrataField_Time},
              {"Duration", kStrataField_Duration},
              {"Blob", kStrataField_Blob},
              {"Picture", kStrataField_Picture},
              {"Last", kStrataField_Long, 0, nullptr, 14}}}}) {
    if (!db.IsReady()) std::abort();
    // Each object is made from the one before it (manager, then process context, then base context
    // on the test database), so this order must hold.
    manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    process = kelp::VRefPtr<CStrataContext>::Adopt(manager->NewContext());
    engineContext = kelp::VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(db.Base(), true));
    engineTable = db.EngineTable("T");
    context = kelp::VRefPtr<VDBTableContext>::Adopt(
        new table_context_test::EngineTableContext(db.Table("T"), engineTable.Get(), engineContext.Get()));
  }
  // Makes a new engine record with field 1 set to "abc" and field 4 to 7 and makes it the
  // context's current record, so every input starts from the same known values.
  void LoadRecord() {
    auto record = kelp::VRefPtr<CStrataRecord>::Adopt(engineTable->NewRecord(engineContext.Get()));
    if (!record) std::abort();
    record->SetString(1, kelp::VString("abc"));
    record->SetLong(4, 7);
    auto wrapper = kelp::VRefPtr<VDBRecord>::Adopt(new VDBRecord_strata(context.Get(), record.Get()));
    context->SetCurrentRecord(wrapper.Get());
  }

  structure_test::TestDatabase db;
  kelp::VRefPtr<CStrataManager> manager;
  kelp::VRefPtr<CStrataContext> process;
  kelp::VRefPtr<CStrataBaseContext> engineContext;
  kelp::VRefPtr<CStrataTable> engineTable;
  kelp::VRefPtr<VDBTableContext> context;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and never freed, so all inputs share one database; LoadRecord below
  // resets the current record for each input.
  static Fixture* fixture = new Fixture;
  VDBTableContext* context = fixture->context.Get();
  fixture->LoadRecord();
  VDBRecord* before = context->GetCurrentRecord();
  // Odd sizes unpack into a new record and even sizes into the current one, so both paths are
  // reached.
  bool newRecord = (size % 2) == 1;
  uint8_t kind = 0;
  // A nonzero answer is a refusal: the same record must still be current and keep "abc" and 7.
  if (UnpackRecord(context, data, size, newRecord, &kind) != 0) {
    if (context->GetCurrentRecord() != before) std::abort();
    kelp::VString text;
    before->GetStrataRecord()->GetString(1, text);
    if (text != kelp::VString("abc") || before->GetStrataRecord()->GetLong(4) != 7) std::abort();
    return 0;
  }
  if (kind != 12) std::abort();
  kelp::VMemoryBuffer packed;
  // The accepted record is packed again, and that block must unpack into the current record.
  if (PackRecord(context, packed) != 0) std::abort();
  if (UnpackRecord(context, packed.GetDataPtr(), packed.GetDataSize(), false, &kind) != 0) std::abort();
  return 0;
}
