// Test doubles of the engine's table and field, for the structure changes the engine does not make
// (fields added to or deleted from an existing table, a field number given to another field, a kind
// changed across storage classes). Only the structure questions answer; record operations fail.
#pragma once

#include <mutex>
#include <vector>

#include "engine/strata_structure.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"

namespace structure_test {

// The extra-properties bag of a double: a copy is kept and given; writes can be refused and are
// counted.
struct TestDoubleExtraProperties {
  // Answers a clone, so the caller owns what it gets and its edits never reach the stored bag;
  // with nothing stored yet it answers a new empty bag, never null.
  kelp::VValueBag* Retain() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fBag ? fBag->Clone() : new kelp::VValueBag;
  }
  // A refused write returns before anything changes: the bag stays as it was and fWrites does not
  // count it. Otherwise a clone of bag is stored, and a null bag clears the store, so a later
  // Retain answers an empty bag.
  kelp::VError Set(const kelp::VValueBag* bag) {
    if (fRefuseWrites) return kelp::VE_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(fMutex);
    fBag = kelp::VRefPtr<kelp::VValueBag>::Adopt(bag ? bag->Clone() : nullptr);
    ++fWrites;
    return kelp::VE_OK;
  }
  // Tests set this to make Set answer VE_INVALID_PARAMETER, which the table passes on from
  // SetExtraProperties.
  bool fRefuseWrites = false;
  // Counts accepted writes only, so a test can tell whether the code under test stored properties
  // and how often.
  int fWrites = 0;
  // Mutable so the const Retain can lock it.
  mutable std::mutex fMutex;
  kelp::VRefPtr<kelp::VValueBag> fBag;
};

// A field whose answers come from its own members. Relations and indexes answer null or nothing,
// and the definition is always an empty bag.
class TestDoubleStrataField : public CStrataField {
 public:
  TestDoubleStrataField(CStrataTable* owner, kelp::sWORD number, const char* name, kelp::sLONG type,
                        kelp::sLONG length = 0, kelp::sLONG subKind = 0)
      : fOwner(owner), fNumber(number), fName(name), fType(type), fLength(length), fSubKind(subKind) {
    // Each double gets its own UUID, so two fields built with the same number and name still
    // differ in identity.
    fUUID.Regenerate();
  }

  kelp::sWORD GetNumber() const override { return fNumber; }
  void GetName(kelp::VString& outName) const override { outName = fName; }
  kelp::VUUID GetUUID() const override { return fUUID; }
  // Starts at 1, and only ChangeType raises it.
  kelp::sLONG GetStamp() const override { return fStamp; }
  CStrataTable* GetOwner() const override { return fOwner; }
  kelp::sLONG GetType() const override { return fType; }
  kelp::sLONG GetTextSubKind() const override { return fSubKind; }
  kelp::sLONG GetAlphaLength() const override { return fLength; }
  bool IsUnique() const override { return fUnique; }
  // Always indexable, while IsIndexed follows fIndexed; RetainIndex still answers null, so no
  // index object ever stands behind it.
  bool IsIndexable() const override { return true; }
  bool IsIndexed() const override { return fIndexed; }
  bool IsStyledText() const override { return false; }
  bool IsAutoFilledA() const override { return false; }
  bool IsAutoFilledB() const override { return false; }
  bool IsNeverNull() const override { return false; }
  // The field's properties live in fExtra. Unlike the table's SetExtraProperties, the field's
  // stamp does not move when they are written.
  kelp::VValueBag* RetainExtraProperties(CStrataBaseContext* = nullptr) const override { return fExtra.Retain(); }
  kelp::VError SetExtraProperties(const kelp::VValueBag* bag, CStrataBaseContext* = nullptr) override {
    return fExtra.Set(bag);
  }
  // A new empty bag on each call, which the caller owns.
  kelp::VValueBag* RetainDefinition(CStrataBaseContext* = nullptr) const override { return new kelp::VValueBag; }
  kelp::VError SetDefinition(const kelp::VValueBag&, CStrataBaseContext* = nullptr) override {
    return kelp::VE_UNIMPLEMENTED;
  }
  CStrataRelation* RetainManyToOneRelation() const override { return nullptr; }
  void RetainRelationsIn(std::vector<CStrataRelation*>&, bool = false) const override {}
  void RetainRelationsOut(std::vector<CStrataRelation*>&, bool = false) const override {}
  CStrataRelation* RetainSubTable() const override { return nullptr; }
  CStrataIndex* RetainIndex(bool = false, CStrataBaseContext* = nullptr, bool = true, bool = false) const override {
    return nullptr;
  }
  // The weight is only a number here. SetIndexWeight(5) then AdjustIndexWeight(ctx, -2) leaves
  // GetIndexWeight answering 3.
  kelp::VError SetIndexWeight(kelp::sLONG weight) override {
    fIndexWeight = weight;
    return kelp::VE_OK;
  }
  kelp::VError AdjustIndexWeight(CStrataBaseContext*, kelp::sLONG delta) override {
    fIndexWeight += delta;
    return kelp::VE_OK;
  }
  kelp::sLONG GetIndexWeight(CStrataBaseContext*) const override { return fIndexWeight; }

  // Changes the type as a definition change does: the stamp rises, the identity stays.
  void ChangeType(kelp::sLONG type, kelp::sLONG length = 0) {
    // Length falls back to 0 when not given; the sub-kind, number, name and UUID stay. A first
    // change takes the stamp from 1 to 2, which GetFieldsStamps then reports.
    fType = type;
    fLength = length;
    ++fStamp;
  }

  // Public so tests can set uniqueness and indexing directly; nothing else changes them.
  bool fUnique = false;
  bool fIndexed = false;
  TestDoubleExtraProperties fExtra;

 private:
  CStrataTable* fOwner;
  kelp::sWORD fNumber;
  kelp::VString fName;
  kelp::sLONG fType;
  kelp::sLONG fLength;
  kelp::sLONG fSubKind;
  kelp::VUUID fUUID;
  kelp::sLONG fStamp = 1;
  kelp::sLONG fIndexWeight = 0;
};

// A table holding its fields by number in a vector, under fMutex. Every structure change raises
// the stamp, and record, query and replication calls answer null, nothing or VE_UNIMPLEMENTED.
class TestDoubleStrataTable : public CStrataTable {
 public:
  TestDoubleStrataTable(kelp::sWORD number, const char* name) : fNumber(number), fName(name) { fUUID.Regenerate(); }

  // Adds a field with the next number (or number) and raises the table's stamp; answers it.
  TestDoubleStrataField* AddField(const char* name, kelp::sLONG type, kelp::sLONG length = 0, kelp::sWORD number = 0) {
    // Number 0 means one past the vector's size, deleted slots included: with fields 1 and 2 and
    // field 2 deleted, the next is 3. A larger number grows the vector with null gaps (size 2,
    // number 5 leaves slots 3 and 4 null). An existing number is replaced, and the old field's
    // reference is dropped.
    std::lock_guard<std::mutex> lock(fMutex);
    if (number == 0) number = kelp::sWORD(fFields.size() + 1);
    if (fFields.size() < size_t(number)) fFields.resize(size_t(number));
    auto field = kelp::VRefPtr<TestDoubleStrataField>::Adopt(new TestDoubleStrataField(this, number, name, type, length));
    fFields[size_t(number - 1)] = field;
    ++fStamp;
    // The table keeps the only reference, so the raw pointer stays valid only while that slot
    // holds the field.
    return field.Get();
  }
  // The slot is emptied, not erased, so the other fields keep their numbers and positions. The
  // stamp rises even when number is out of range.
  void DeleteField(kelp::sWORD number) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (number >= 1 && size_t(number) <= fFields.size()) fFields[size_t(number - 1)] = nullptr;
    ++fStamp;
  }
  // Answers without retaining, unlike RetainNthField; null for a deleted or out-of-range number.
  TestDoubleStrataField* Field(kelp::sWORD number) const {
    std::lock_guard<std::mutex> lock(fMutex);
    return number >= 1 && size_t(number) <= fFields.size() ? fFields[size_t(number - 1)].Get() : nullptr;
  }
  // Raises the stamp with no structure change, so tests can check how a stamp change alone is
  // handled.
  void Touch() { ++fStamp; }

  kelp::sWORD GetID(CStrataBaseContext* = nullptr) const override { return fNumber; }
  void GetName(kelp::VString& outName, CStrataBaseContext* = nullptr) const override { outName = fName; }
  kelp::VUUID GetUUID() const override { return fUUID; }
  // fStamp is atomic, so this, Touch and the increments read and write it without taking fMutex.
  kelp::sLONG GetStamp() const override { return fStamp; }
  CStrataBase* GetOwner() const override { return nullptr; }
  CStrataBase* RetainOwner() const override { return nullptr; }
  // Counts slots, deleted ones included, so the answer is the highest number ever given.
  kelp::sLONG CountFields(CStrataBaseContext* = nullptr) const override {
    std::lock_guard<std::mutex> lock(fMutex);
    return kelp::sLONG(fFields.size());
  }
  // n is 1-based. The field is retained before it is returned, so the caller must release it; a
  // deleted slot answers null.
  CStrataField* RetainNthField(kelp::sLONG n, CStrataBaseContext* = nullptr) const override {
    std::lock_guard<std::mutex> lock(fMutex);
    CStrataField* field = n >= 1 && size_t(n) <= fFields.size() ? fFields[size_t(n - 1)].Get() : nullptr;
    if (field) field->Retain();
    return field;
  }
  // Lookup by name and the all-fields list find nothing; only access by number reaches the fields.
  void RetainAllFields(std::vector<CStrataField*>&, CStrataBaseContext* = nullptr) const override {}
  CStrataField* FindAndRetainField(const kelp::VString&, CStrataBaseContext* = nullptr) const override { return nullptr; }
  kelp::sLONG FindFieldNumber(const kelp::VString&, CStrataBaseContext* = nullptr) const override { return 0; }
  kelp::VError RetainManyToOneRelations(std::vector<CStrataRelation*>&, bool, CStrataBaseContext*) override {
    return kelp::VE_OK;
  }
  kelp::VError RetainOneToManyRelations(std::vector<CStrataRelation*>&, bool, CStrataBaseContext*) override {
    return kelp::VE_OK;
  }
  kelp::VError ActivateAllRelations(CStrataRecord*, std::vector<CachedRelatedRecord>&, CStrataBaseContext*,
                                    const std::vector<kelp::uBYTE>&) override {
    return kelp::VE_OK;
  }
  kelp::VError ActivateManyToOneRelations(CStrataRecord*, std::vector<CachedRelatedRecord>&, CStrataBaseContext*,
                                          const std::vector<kelp::uBYTE>&) override {
    return kelp::VE_OK;
  }
  kelp::VError ActivateOneToManyRelations(CStrataRecord*, std::vector<CachedRelatedRecord>&, CStrataBaseContext*,
                                          const std::vector<kelp::uBYTE>&, CStrataField* = nullptr, bool = false,
                                          kelp::sLONG = 0, bool = false) override {
    return kelp::VE_OK;
  }
  void PauseIndexes(bool = false) override {}
  void ResumeIndexes(std::vector<CStrataIndex*>&, kelp::VProgressIndicator* = nullptr, bool = true) override {}
  CStrataFieldCacheCollection* NewFieldCacheCollection(const kelp::VString&) override { return nullptr; }
  bool GetFieldDefinition(kelp::sLONG, kelp::VString&, kelp::sLONG&, kelp::sLONG = 0, kelp::sLONG = 0,
                          CStrataBaseContext* = nullptr) const override {
    return false;
  }
  // One entry per slot, with 0 for a deleted one. With fields 1 to 3, field 2 deleted and field 3
  // changed once, the answer is {1, 0, 2}.
  void GetFieldsStamps(std::vector<kelp::sLONG>& outStamps, kelp::sLONG = 0) const override {
    std::lock_guard<std::mutex> lock(fMutex);
    outStamps.clear();
    for (const auto& field : fFields) outStamps.push_back(field ? field->GetStamp() : 0);
  }
  CStrataField* RetainPrimaryKeyField() const override { return nullptr; }
  kelp::VValueBag* RetainExtraProperties(CStrataBaseContext* = nullptr) const override { return fExtra.Retain(); }
  // The stamp rises only when the write is accepted; a refused write leaves both the bag and the
  // stamp as they were.
  kelp::VError SetExtraProperties(const kelp::VValueBag* bag, CStrataBaseContext* = nullptr) override {
    kelp::VError error = fExtra.Set(bag);
    if (error == kelp::VE_OK) ++fStamp;
    return error;
  }
  // Renaming takes no lock and leaves the stamp unchanged.
  kelp::VError SetName(const kelp::VString& name, CStrataBaseContext* = nullptr) override {
    fName = name;
    return kelp::VE_OK;
  }
  kelp::VError SetNameForTrash(CStrataBaseContext* = nullptr) override { return kelp::VE_OK; }
  bool IsHiddenInRest() const override { return false; }
  kelp::VError SetHideInRest(bool) override { return kelp::VE_UNIMPLEMENTED; }
  bool IsKeptOutOfJournal() const override { return false; }
  kelp::VValueBag* CreateDefinitionBag(CStrataBaseContext* = nullptr) const override { return new kelp::VValueBag; }
  kelp::VValueBag* RetainDefinition(CStrataBaseContext* = nullptr) const override { return new kelp::VValueBag; }
  // Always schema 1.
  kelp::sLONG GetSchemaID() const override { return 1; }
  kelp::sLONG8 CountRecordsInTable(CStrataBaseContext*) const override { return 0; }
  // Record operations fail: loading and creating answer null, and deleting or truncating answers
  // VE_UNIMPLEMENTED.
  CStrataRecord* LoadRecord(kelp::sLONG8, kelp::sLONG, CStrataBaseContext*, bool = true, kelp::sLONG = 0) override {
    return nullptr;
  }
  CStrataRecord* NewRecord(CStrataBaseContext*) override { return nullptr; }
  kelp::VError DeleteRecord(kelp::sLONG8, CStrataBaseContext*) override { return kelp::VE_UNIMPLEMENTED; }
  kelp::VError Truncate(CStrataBaseContext*, kelp::VProgressIndicator* = nullptr) override {
    return kelp::VE_UNIMPLEMENTED;
  }
  CStrataAutoSequence* RetainAutoSequence() override { return nullptr; }
  // Always reports state 0 with no holder, as if no record were locked.
  kelp::VError WhoLockedRecord(kelp::sLONG8, CStrataBaseContext*, kelp::sLONG& outState,
                               kelp::VValueBag** outHolder) override {
    outState = 0;
    if (outHolder) *outHolder = nullptr;
    return kelp::VE_OK;
  }
  kelp::VJSONValue RetainLocksDescription() const override { return kelp::VJSONValue(); }
  kelp::VJSONValue RetainLocks() const override { return kelp::VJSONValue(); }
  CStrataSelection* SelectAllRecords(CStrataBaseContext*, kelp::VError* = nullptr, kelp::sLONG = 0,
                                     kelp::sLONG = 0) override {
    return nullptr;
  }
  CStrataSelection* SelectAllRecordsWithOptions(CStrataBaseContext*, kelp::VError*, bool, CStrataRecord**) override {
    return nullptr;
  }
  CStrataSelection* NewSelection(kelp::sLONG) override { return nullptr; }
  CStrataSet* NewSet() override { return nullptr; }
  CStrataSortingCriteria* NewSortingCriteria() override { return nullptr; }
  CStrataColumnFormula* NewColumnFormulas() override { return nullptr; }
  CStrataQuery* NewQuery() override { return nullptr; }
  CStrataSelection* ExecuteQuery(CStrataQuery*, CStrataBaseContext*, CStrataSelection* = nullptr,
                                 kelp::VProgressIndicator* = nullptr, kelp::sLONG = 0, kelp::sLONG = 0,
                                 kelp::VError* = nullptr) override {
    return nullptr;
  }
  CStrataQueryResult* ExecuteQueryForResult(CStrataQuery*, CStrataBaseContext*, CStrataQueryOptions*,
                                            kelp::VProgressIndicator* = nullptr, kelp::VError* = nullptr) override {
    return nullptr;
  }
  CStrataQueryResult* ConvertQueryResult(CStrataSelection*, CStrataSet*, CStrataSet*, CStrataRecord*) override {
    return nullptr;
  }
  kelp::VError SetCacheWeight(kelp::sLONG) override { return kelp::VE_OK; }
  kelp::VError SetBlobsWeight(kelp::sLONG) override { return kelp::VE_OK; }
  kelp::VError AdjustCacheWeight(CStrataBaseContext*, kelp::sLONG) override { return kelp::VE_OK; }
  kelp::VError AdjustBlobsWeight(CStrataBaseContext*, kelp::sLONG) override { return kelp::VE_OK; }
  kelp::sLONG GetCacheWeight(CStrataBaseContext*) const override { return 0; }
  kelp::sLONG GetBlobsWeight(CStrataBaseContext*) const override { return 0; }
  bool IsReplicationEnabled() const override { return false; }
  // Reports no data and no fragmentation.
  kelp::VError GetFragmentation(kelp::sLONG8& outTotal, kelp::sLONG8& outFragmented, CStrataBaseContext*) override {
    outTotal = outFragmented = 0;
    return kelp::VE_OK;
  }
  // Replication is not supported: each of the three calls answers VE_UNIMPLEMENTED.
  kelp::VError WriteModificationsSinceStamp(kelp::VStream&, CStrataBaseContext*, const std::vector<kelp::sLONG>&,
                                            kelp::sLONG8, kelp::sLONG8, kelp::sLONG8) override {
    return kelp::VE_UNIMPLEMENTED;
  }
  kelp::VError GetModificationsSinceStamp(kelp::VStream&, CStrataBaseContext*, kelp::uBYTE&, kelp::sLONG8&,
                                          kelp::sLONG8&, std::vector<kelp::VValueSingle*>&,
                                          std::vector<kelp::VValueSingle*>&) override {
    return kelp::VE_UNIMPLEMENTED;
  }
  kelp::VError IntegrateReplication(kelp::VStream&, CStrataBaseContext*, const std::vector<kelp::sLONG>&, void*,
                                    kelp::sLONG8&, kelp::sLONG8*, bool) override {
    return kelp::VE_UNIMPLEMENTED;
  }

  // Public so tests can refuse writes and read fWrites.
  TestDoubleExtraProperties fExtra;

 private:
  kelp::sWORD fNumber;
  kelp::VString fName;
  kelp::VUUID fUUID;
  // Starts at 1; atomic because GetStamp, Touch and SetExtraProperties use it outside fMutex.
  std::atomic<kelp::sLONG> fStamp{1};
  mutable std::mutex fMutex;
  // Field number n sits at index n - 1.
  std::vector<kelp::VRefPtr<TestDoubleStrataField>> fFields;  // null: a deleted number
};

}  // namespace structure_test
