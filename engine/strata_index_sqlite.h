// Indexes of the SQLite engine: the index objects, their builds in engine tasks on connections of
// their own, and what the record store asks of them (unique keys, word tables). Private to engine/.
//
// An index lives in the catalog as its definition bag (BaseImpl's list) and in memory as an
// IndexImpl. Its state moves from kWaiting (recorded, no data open or not started) to kBuilding
// (a task builds it) to kReady, or to kPaused (PauseIndexes) and back through kBuilding; a removed
// index is kRemoved. The state is atomic: the store reads it while it writes (under the file's
// write gate, which a build holds while it changes the file, so that a flush after the build
// already sees it ready).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "engine/strata_tracking_sqlite.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_index.h"
#include "platform/basalt/vsync_event.h"

namespace kelp {
class VCollator;
}  // namespace kelp

namespace strata_sqlite {

class IndexImpl final : public CStrataIndex, private TrackedObject<Tracked::kIndex> {
 public:
  enum class State { kWaiting, kBuilding, kReady, kPaused, kRemoved };

  IndexImpl(BaseImpl* base, kelp::VRefPtr<CatalogLock> lock, kelp::VRefPtr<kelp::VValueBag> canonical,
            std::vector<kelp::VRefPtr<FieldImpl>> fields);

  kelp::sLONG8 FindKey(const kelp::VValueSingle& key, kelp::VError* outErr, CStrataBaseContext* ctx,
                       kelp::VValueSingle* outKey = nullptr, CStrataSelection* filter = nullptr,
                       const StrataCompareOptions& options = {}) override;
  kelp::sLONG8 FindRecordIDByKeys(const std::vector<const kelp::VValueSingle*>& keys, kelp::VError* outErr,
                                  CStrataBaseContext* ctx, kelp::sLONG unused1 = 0, kelp::sLONG unused2 = 0,
                                  const StrataCompareOptions& options = {}) override;
  CStrataRecord* LoadRecordByKeys(const std::vector<const kelp::VValueSingle*>& keys, kelp::sLONG lockMode,
                                  CStrataBaseContext* ctx, kelp::VError* outErr = nullptr) override;
  CStrataQueryResult* ScanIndex(CStrataQueryOptions* options, bool ascending, CStrataBaseContext* ctx,
                                kelp::VError* outErr = nullptr) override;
  void ReleaseFromUse() override {}
  bool IsUsable(bool = false) const override { return fState.load() == State::kReady; }
  void Discard() override;
  void GetUUID(kelp::VUUID& outID) const override { outID = fUUID; }
  void GetName(kelp::VString& outName) const override;
  kelp::sLONG GetKind() const override { return fKind; }
  bool IsUnique() const override { return fUnique; }
  void RetainFields(std::vector<CStrataField*>& outFields) const override;
  CStrataField* RetainTargetField() const override;
  kelp::VError GetBuildError() const override { return fBuildError.load(); }

  // --- for the engine
  const kelp::VUUID& UUID() const { return fUUID; }
  bool IsKeyword() const { return fKind == kStrataIndex_Keyword; }
  const std::vector<kelp::VRefPtr<FieldImpl>>& Fields() const { return fFields; }
  const kelp::VValueBag& Canonical() const { return *fCanonical; }
  // The table of its fields (null once that table is gone).
  TableImpl* Table() const { return fFields.empty() ? nullptr : fFields.front()->Owner(); }
  // "i_<UUID>" for an SQLite index, "k_<UUID>" for a word table.
  std::string SQLName() const;
  State GetState() const { return fState.load(); }
  void SetState(State state) { fState.store(state); }
  void SetBuildError(kelp::VError error) { fBuildError.store(error); }
  // Whether the index is in force for the records: a unique index refuses duplicates from the
  // moment it is recorded, whatever its build.
  bool Enforced() const { State state = fState.load(); return state != State::kRemoved; }
  // Events to signal when the running build ends (retained).
  void AddWaiter(kelp::VSyncEvent* event);
  std::vector<kelp::VRefPtr<kelp::VSyncEvent>> TakeWaiters();
  void Disown() { fBase.store(nullptr); }
  BaseImpl* Base() const { return fBase.load(); }

 private:
  ~IndexImpl() override = default;
  // The selection of the first record (or all, limit 0) whose fields equal keys.
  kelp::sLONG8 Find(const std::vector<const kelp::VValueSingle*>& keys, kelp::VError* outErr,
                    CStrataBaseContext* ctx, CStrataSelection* filter, const StrataCompareOptions& options);

  std::atomic<BaseImpl*> fBase;
  kelp::VRefPtr<CatalogLock> fLock;
  const kelp::VUUID fUUID;
  const kelp::VRefPtr<kelp::VValueBag> fCanonical;
  const kelp::sLONG fKind;
  const bool fUnique;
  const std::vector<kelp::VRefPtr<FieldImpl>> fFields;
  std::atomic<State> fState{State::kWaiting};
  std::atomic<kelp::VError> fBuildError{kelp::VE_OK};
  std::vector<kelp::VRefPtr<kelp::VSyncEvent>> fWaiters;  // guarded by fLock
};

// What a build needs of an index, read under the catalog lock when it starts: the build itself
// runs without that lock.
struct IndexBuildPlan {
  kelp::VRefPtr<IndexImpl> fIndex;
  std::string fDataTable;             // "t_<UUID>"
  std::vector<std::string> fColumns;  // the columns of its fields, in key order
  std::vector<bool> fTexts;           // per column: ordered by the base's collation
};

// The words of a text (UTF-8) for a word table: distinct under the collator, in order of first
// appearance, split by the rules of locale.
void KeywordsOf(std::string_view text, const std::string& locale, const kelp::VCollator& collator,
                std::vector<std::string>& outWords);

// Whether an index (built or building) starts with field, a field of texts: its keys are
// q7pkey(column).
bool HasTextIndex(const FieldImpl& field);
// The word table of field's keyword index when one is built ("k_<UUID>"), else empty.
std::string KeywordTableOf(const FieldImpl& field);

}  // namespace strata_sqlite
