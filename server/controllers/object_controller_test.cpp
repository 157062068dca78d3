// Monitored objects and their arrays: versions of additions and deletions and their cleanup, sibling
// groups and merging, and the stream forms in both byte orders.
#include "server/controllers/object_controller.h"

#include <gtest/gtest.h>

#include "platform/basalt/vstream.h"
#include "server/controllers/monitor_stream.h"
#include "testing/support/server/controllers/controller_test_doubles.h"

using kelp::VMemoryStream;
using kelp::VRefPtr;
using kelp::VStream;
using kelp::VError;
using kelp::VString;

namespace {

using Array = VRefPtr<VObjectsArrayController>;
using Object = VRefPtr<VTestObjectController>;
using IDMap = std::map<int32_t, int64_t>;

// Builds an object of the given controller type and name; the defaults are eVOC_User and "obj".
// The result is handed straight to Object::Adopt.
Object MakeObject(const char* name = "obj", int32_t type = eVOC_User) {
  return Object::Adopt(new VTestObjectController(type, VString(name)));
}

// Returns a raw pointer that the caller must Release. The default type 29 is the type that later
// tests look up with RetainValueControllerWithType(29).
VTestValueController* NewValue(const char* name, int32_t type = 29) {
  return new VTestValueController(type, VString(name));
}

// An object with two values, added to array at version.
Object AddRow(const Array& array, const char* name, int64_t version, int32_t type = eVOC_User) {
  // The object gets two values, "Name" and "Time", in that order. The deleted-variable names and
  // the value indexes checked below rely on that order.
  Object object = MakeObject(name, type);
  for (const char* valueName : {"Name", "Time"}) {
    VTestValueController* value = NewValue(valueName);
    // The creation reference is dropped right after _AddValue. The values stay reachable
    // afterwards, through their names and through the stream copies, so the object keeps its own
    // hold on them.
    object->_AddValue(value);
    value->Release();
  }
  // The version follows AddObject's rules, as shown in AddAndDeleteRecordVersions. A version of 0
  // adds nothing, -1 adds the object without recording an addition, and a positive version records
  // one.
  array->AddObject(object.Get(), version);
  return object;
}

// Runs write against a memory stream in the chosen byte order and fails the test if the stream
// reports an error. It returns a copy of the written bytes, so the stream can go away afterwards.
template <class Write>
std::vector<uint8_t> Written(Write write, bool swap = false) {
  VMemoryStream stream;
  stream.SetNeedSwap(swap);
  stream.OpenWriting();
  write(&stream);
  EXPECT_EQ(stream.GetLastError(), kelp::VE_OK);
  stream.CloseWriting();
  return {stream.GetDataPtr(), stream.GetDataPtr() + stream.GetDataSize()};
}

// Owns the bytes that its const-pointer stream reads, so a test can pass a temporary vector and
// still read from it safely.
struct Reader {
  explicit Reader(std::vector<uint8_t> bytes, bool swap = false)
      : fBytes(std::move(bytes)), fStream(fBytes.data(), fBytes.size()) {
    fStream.SetNeedSwap(swap);
    fStream.OpenReading();
  }
  // This member is declared before fStream. Members are built in declaration order, so the vector
  // already holds its data when fStream takes fBytes.data().
  std::vector<uint8_t> fBytes;
  kelp::VConstPtrStream fStream;
  VStream* operator->() { return &fStream; }
  VStream* get() { return &fStream; }
};

// Collects the object IDs in array order, from index 0 to GetCount() - 1. Tests compare these
// vectors to check both membership and order.
std::vector<int32_t> IDsOf(const Array& array) {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < array->GetCount(); ++i) ids.push_back(array->GetObjectAt(i)->GetID());
  return ids;
}

class ObjectControllerTest : public ::testing::Test {
 protected:
  // The default name "_Moni_US" is the prefix of the deleted-variable names checked later, such as
  // "_Moni_US_Bob_ID".
  Array NewArray(const char* name = "_Moni_US") {
    Array array = Array::Adopt(new VObjectsArrayController);
    array->SetName(VString(name));
    array->SetGlobalUpdateVariableName(VString("Moni_X_User_List_U"));
    return array;
  }
  StControllerDoubles fDoubles;
};

// ======== the version multimap

TEST_F(ObjectControllerTest, MultimapQueries) {
  VVersionToIDMultimap map;
  map.insert(5, 10);
  map.insert(7, 11);
  map.insert(8, 10);
  IDMap since;
  // The bound is exclusive: the (7, 11) entry is left out of the query since 7, and only ID 10 at
  // version 8 remains.
  map.GetIDsSinceVersion(7, since);
  EXPECT_EQ(since, (IDMap{{10, 8}}));
  since.clear();
  map.GetIDsSinceVersion(0, since);
  EXPECT_EQ(since, (IDMap{{10, 8}, {11, 7}}));  // each ID with its newest version

  // The call removes one entry for ID 10. The count drops from 3 to 2, and the remaining entries
  // are (7, 11) and (8, 10), so (5, 10) is the entry that went.
  EXPECT_TRUE(map.EraseValue(10, true));
  EXPECT_EQ(map.GetCount(), 2);
  EXPECT_EQ(map.GetEntries().begin()->first, 7);  // the oldest went first
  // An ID that was never inserted gives false and leaves the map as it was.
  EXPECT_FALSE(map.EraseValue(99, false));

  map.SetChanged(false);
  // Clearing a map that is already empty does not mark it changed. Clearing the map with entries
  // does, even though its changed flag had just been reset.
  VVersionToIDMultimap empty;
  empty.clear();
  EXPECT_FALSE(empty.IsChanged());
  map.clear();
  EXPECT_TRUE(map.IsChanged());
  EXPECT_EQ(map.GetCount(), 0);
}

TEST_F(ObjectControllerTest, MultimapStreamRefusesBadInput) {
  VVersionToIDMultimap map;
  map.insert(3, 1);
  // Two entries share version 3. Equal versions must survive the round trip, while the first bad
  // case below shows that a lower version after a higher one is refused.
  map.insert(3, 2);
  map.insert(9, 1);
  for (bool swap : {false, true}) {
    std::vector<uint8_t> bytes = Written([&](VStream* s) { map.WriteToStream(s); }, swap);
    VVersionToIDMultimap copy;
    Reader r(bytes, swap);
    ASSERT_EQ(copy.ReadFromStream(r.get()), kelp::VE_OK);
    EXPECT_EQ(copy.GetEntries(), map.GetEntries());
    EXPECT_EQ(copy.GetCount(), 3);
  }

  // Each case is written as a raw form: a 32-bit count, then each record as a 64-bit version
  // followed by a 32-bit ID. The count can disagree with the records.
  struct Case {
    std::vector<std::pair<int64_t, int32_t>> records;
    int32_t count;
    const char* what;
  };
  const Case cases[] = {
      {{{5, 1}, {4, 2}}, 2, "versions going backwards"},
      {{{5, 1}}, 2, "truncated"},
      {{}, -1, "negative count"},
      {{{5, 1}}, 0x7FFFFFFF, "huge count"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Written([&](VStream* s) {
      s->PutLong(c.count);
      for (auto [version, id] : c.records) {
        s->PutLong8(version);
        s->PutLong(id);
      }
    });
    VVersionToIDMultimap target;
    // The target starts with (1, 42). The checks below show that a refused stream leaves the
    // existing contents untouched, instead of clearing them or keeping a partial read.
    target.insert(1, 42);
    Reader r(bytes);
    EXPECT_NE(target.ReadFromStream(r.get()), kelp::VE_OK) << c.what;
    EXPECT_EQ(target.GetCount(), 1) << c.what;
    EXPECT_EQ(target.GetEntries().begin()->second, 42) << c.what;
  }
}

// ======== additions and deletions

TEST_F(ObjectControllerTest, AddAndDeleteRecordVersions) {
  Array array = NewArray();
  Object nothing = MakeObject();
  // Version 0 adds nothing at all: the count stays 0.
  array->AddObject(nothing.Get(), 0);
  EXPECT_EQ(array->GetCount(), 0);
  Object read = MakeObject();
  // Version -1 puts the object in the array but records no addition: the count is 1 and the added
  // map is still empty.
  array->AddObject(read.Get(), -1);
  EXPECT_EQ(array->GetCount(), 1);
  EXPECT_EQ(array->GetAddedObjects().GetCount(), 0);

  Object row = AddRow(array, "Bob", 5);
  EXPECT_EQ(array->GetAddedObjects().GetCount(), 1);
  // Deleting at version 0 does nothing, so both objects remain. At version 7 the object leaves and
  // can no longer be found by ID.
  array->DeleteObjectWithID(row->GetID(), 0);
  EXPECT_EQ(array->GetCount(), 2);
  array->DeleteObjectWithID(row->GetID(), 7);
  EXPECT_EQ(array->GetCount(), 1);
  EXPECT_EQ(array->GetObjectWithID(row->GetID()), nullptr);

  struct Case {
    int64_t since;
    IDMap added, deleted;
  };
  const int32_t id = row->GetID();
  // An ID that was both added and deleted after since appears in neither map. The since bound is
  // exclusive here too. With since 4, the addition at 5 and the deletion at 7 cancel. With since
  // 5, only the deletion at 7 is newer.
  const Case cases[] = {
      {4, {}, {}},         // appeared and went since: neither
      {5, {}, {{id, 7}}},  // the reader saw it come
      {7, {}, {}},
  };
  for (const Case& c : cases) {
    IDMap added, deleted;
    array->GetAddedAndDeletedObjectsWithNoIntersectionSince(c.since, added, deleted);
    EXPECT_EQ(added, c.added) << c.since;
    EXPECT_EQ(deleted, c.deleted) << c.since;
  }
  // The names join the array name, the object name and a suffix. There are three for Bob: the
  // "_ID" name first and the "Time" name last. An unknown ID gives an empty list.
  std::vector<VString> names = array->GetDeletedVariableNamesWithID(id);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].ToUTF8(), "_Moni_US_Bob_ID");
  EXPECT_EQ(names[2].ToUTF8(), "_Moni_US_Bob_Time");
  EXPECT_TRUE(array->GetDeletedVariableNamesWithID(12345).empty());
}

TEST_F(ObjectControllerTest, CleanupForgetsPairsOnlyAfterAChange) {
  Array array = NewArray();
  Object row = AddRow(array, "Bob", 5);
  const int32_t id = row->GetID();
  // Drops the test's reference before the deletion, so the array's maps are the only thing that
  // still remembers Bob.
  row = nullptr;
  array->DeleteObjectWithID(id, 7);

  array->CleanupAddedAndDeletedObjects(6);  // the deletion is newer than 6: both kept
  EXPECT_EQ(array->GetAddedObjects().GetCount(), 1);
  EXPECT_EQ(array->GetDeletedObjects().GetCount(), 1);
  // A cleanup that removes nothing still leaves both maps marked unchanged. This is why the next
  // cleanup at 7 does nothing.
  EXPECT_FALSE(array->GetAddedObjects().IsChanged());
  EXPECT_FALSE(array->GetDeletedObjects().IsChanged());

  array->CleanupAddedAndDeletedObjects(7);  // nothing changed since the last cleanup
  EXPECT_EQ(array->GetDeletedObjects().GetCount(), 1);
  EXPECT_FALSE(array->GetDeletedVariableNamesWithID(id).empty());

  // Ann's addition at 8 marks the added map changed. The cleanup at 7 then removes Bob's whole
  // pair: the addition at 5 and the deletion at 7. Ann's entry survives because 8 is above 7.
  Object other = AddRow(array, "Ann", 8);
  array->CleanupAddedAndDeletedObjects(7);
  EXPECT_EQ(array->GetDeletedObjects().GetCount(), 0);
  EXPECT_EQ(array->GetAddedObjects().GetCount(), 1);  // Ann's addition stays
  EXPECT_EQ(array->GetAddedObjects().GetEntries().begin()->second, other->GetID());
  EXPECT_TRUE(array->GetDeletedVariableNamesWithID(id).empty());
}

TEST_F(ObjectControllerTest, UpdateRoundsDeleteWhatAskedAndCollectChangedValues) {
  Array array = NewArray();
  Object a = AddRow(array, "A", 1);
  Object b = AddRow(array, "B", 1);
  VVCList updated;
  // The arguments are elapsed time 100 and round version 2. The array returns true because values
  // were read.
  EXPECT_TRUE(array->UpdateIfNeeded(100, updated, 2));
  EXPECT_EQ(updated.size(), 4u);  // every value's first read
  // Each entry in the updated list arrives retained, so the test releases each one before clearing
  // the list.
  for (VValueController* value : updated) value->Release();
  updated.clear();
  // Two objects with two values each give 4; the method name is used as spelled.
  EXPECT_EQ(array->GetCoutOfVVCs(), 4);

  std::vector<int32_t> values, objects;
  // Since 1, all four values changed at version 2. Both objects are reported, in array order.
  array->GetUpdatedValueControllerIDsSince(1, values, objects);
  EXPECT_EQ(values.size(), 4u);
  EXPECT_EQ(objects, (std::vector<int32_t>{a->GetID(), b->GetID()}));

  a->SetObjectNeedsToBeDeleted(true);
  // Object a is only marked here. The next round removes it and records its deletion at that
  // round's version 3. That alone makes the round return true.
  EXPECT_TRUE(array->UpdateIfNeeded(200, updated, 3));  // nothing read, but an object went
  EXPECT_TRUE(updated.empty());
  EXPECT_EQ(IDsOf(array), (std::vector<int32_t>{b->GetID()}));
  IDMap added, deleted;
  array->GetAddedAndDeletedObjectsWithNoIntersectionSince(2, added, deleted);
  EXPECT_EQ(deleted, (IDMap{{a->GetID(), 3}}));
  // With nothing read and nothing deleted, a round returns false.
  EXPECT_FALSE(array->UpdateIfNeeded(300, updated, 4));
}

// ======== siblings

TEST_F(ObjectControllerTest, SiblingLists) {
  Array array = NewArray();
  Object main = AddRow(array, "M", 1);
  Object s = AddRow(array, "S", 1);
  array->AddToSibling(main.Get(), s.Get());
  // Adding the same sibling twice keeps one entry. Removing it empties the group, and the group
  // itself then goes.
  array->AddToSibling(main.Get(), s.Get());
  EXPECT_EQ(array->GetSiblings(main.Get()).size(), 1u);
  array->RemoveFromSibling(main.Get(), s.Get());
  EXPECT_FALSE(array->HasSiblingGroup(main.Get()));

  // SetMainBrother on the sibling registers it in the array's group for main, without a direct
  // AddToSibling call.
  s->SetMainBrother(main.Get(), false);
  EXPECT_EQ(array->GetSiblings(main.Get()), (std::vector<VObjectController*>{s.Get()}));
  EXPECT_EQ(main->GetRefCount(), 3);  // the test's, the array's and the sibling's
  // A main brother leaving its group clears every sibling's brother.
  array->RemoveSibling(main.Get());
  EXPECT_EQ(s->GetMainBrother(), nullptr);
  // Once the link is cleared, main is back to two references: the test's and the array's.
  EXPECT_EQ(main->GetRefCount(), 2);
}

TEST_F(ObjectControllerTest, MergedSiblingsAreHiddenUntilTheyStopMerging) {
  Array array = NewArray();
  Object main = AddRow(array, "M", 1);
  Object s = AddRow(array, "S", 1);
  // An object naming itself as main brother is enough to create a group under it.
  main->SetMainBrother(main.Get(), false);
  EXPECT_TRUE(array->HasSiblingGroup(main.Get()));
  s->SetMainBrother(main.Get(), false);
  EXPECT_TRUE(s->ShouldBeAlwaysHidden());
  EXPECT_FALSE(main->ShouldBeAlwaysHidden());

  // The main brother's values show the merged series.
  VRefPtr<VValueController> mainValue = VRefPtr<VValueController>::Adopt(main->RetainValueControllerWithType(29));
  mainValue->ActivateValuesHistory(0);
  // Two entries go into the main value's history. While the siblings merge, the copied series
  // holds only {2, 5}. After merging stops, it holds {1, 1}, the entry from the first insert.
  mainValue->InsertNewValueInHistoryNow(1, 1, false, false);
  mainValue->InsertNewValueInHistoryNow(2, 5, true, false);
  VHistorySeries shown;
  mainValue->CopyValuesHistory(shown);
  EXPECT_EQ(shown, (VHistorySeries{{2, 5.0f}}));

  VRefPtr<VValueController> value = VRefPtr<VValueController>::Adopt(s->RetainValueControllerWithType(29));
  value->ActivateValuesHistory(0);
  value->InsertNewValueInHistoryNow(10, 1, false, false);
  // Merging is switched off before the sibling moves to its own group. The test then checks that
  // the sibling is shown again and that both histories are rebuilt from the values themselves.
  array->SetMergeSiblings(false);
  s->SetMainBrother(s.Get(), false);  // its own group now, values read in itself
  EXPECT_FALSE(s->ShouldBeAlwaysHidden());
  EXPECT_TRUE(value->GetMainSeries().empty());  // the histories start afresh
  EXPECT_TRUE(array->GetSiblings(main.Get()).empty());
  mainValue->CopyValuesHistory(shown);
  EXPECT_EQ(shown, (VHistorySeries{{1, 1.0f}}));
}

TEST_F(ObjectControllerTest, BrotherIDsResolveOnceTheBrotherIsThere) {
  Array array = NewArray();
  Object s = AddRow(array, "S", 1);
  Object main = MakeObject("M");
  // The brother ID refers to an object not yet in the array. The link stays unresolved, but the ID
  // is kept.
  s->SetMainBrotherForID(main->GetID());
  EXPECT_EQ(s->GetMainBrother(), nullptr);
  EXPECT_EQ(s->GetMainBrotherID(), main->GetID());  // kept for later
  array->AddObject(main.Get(), 2);
  // Once main is added, resolving by IDs links the sibling, clears its changed flag and puts it in
  // main's group.
  array->UpdateVOCSiblingsWithIDs(false);
  EXPECT_EQ(s->GetMainBrother(), main.Get());
  EXPECT_FALSE(s->GetMainBrotherChanged());
  EXPECT_EQ(array->GetSiblings(main.Get()), (std::vector<VObjectController*>{s.Get()}));
  // ID 0 clears the brother, and main's group disappears with its last member.
  s->SetMainBrotherForID(0);
  EXPECT_EQ(s->GetMainBrother(), nullptr);
  EXPECT_FALSE(array->HasSiblingGroup(main.Get()));
}

// A deleted object still held by a reader leaves its group and the array, so that it outlives both.
TEST_F(ObjectControllerTest, DeletedObjectOutlivesItsArray) {
  Array array = NewArray();
  Object main = AddRow(array, "M", 1);
  Object s = AddRow(array, "S", 1);
  s->SetMainBrother(main.Get(), false);
  // Deleting main clears the sibling's link and main's parent array, so main no longer points at
  // the array.
  array->DeleteObjectWithID(main->GetID(), 2);
  EXPECT_EQ(s->GetMainBrother(), nullptr);
  EXPECT_EQ(main->GetParentArrayController(), nullptr);
  // The array is released before main, and the sibling's parent is null afterwards. Neither
  // destruction may reach into the other.
  array = nullptr;
  main = nullptr;  // no reach into the array gone before it
  EXPECT_EQ(s->GetParentArrayController(), nullptr);
}

// ======== streams

TEST_F(ObjectControllerTest, EmptyArrayForm) {
  Array array = NewArray("N");
  array->SetGlobalUpdateVariableName(VString("G"));
  // An empty array's form is: the name string, the global update variable name, the ID as a 32-bit
  // value, then three 32-bit zeros, and nothing after them.
  Reader r(Written([&](VStream* s) { array->WriteToStream(s); }));
  VString text;
  r->GetString(text);
  EXPECT_EQ(text.ToUTF8(), "N");
  r->GetString(text);
  EXPECT_EQ(text.ToUTF8(), "G");
  EXPECT_EQ(r->GetLong(), array->GetID());
  EXPECT_EQ(r->GetLong(), 0);
  EXPECT_EQ(r->GetLong(), 0);
  EXPECT_EQ(r->GetLong(), 0);
  EXPECT_EQ(r->GetPos(), r->GetSize());
}

TEST_F(ObjectControllerTest, ArrayRoundTripInBothByteOrders) {
  Array array = NewArray();
  Object main = AddRow(array, "M", 2);
  Object s = AddRow(array, "S", 3, eVOC_Process);
  // Object G is added at 4 and deleted at 6. The copy must carry this deletion in its deleted map
  // while leaving G out of its objects.
  Object gone = AddRow(array, "G", 4);
  Object c = AddRow(array, "C", 5, eVOC_Console);
  main->SetMainBrother(main.Get(), false);
  s->SetMainBrother(main.Get(), false);
  array->DeleteObjectWithID(gone->GetID(), 6);
  VRefPtr<VValueController> v = VRefPtr<VValueController>::Adopt(c->RetainValueControllerWithType(29));
  // The first type-29 value of C is its "Name" value. The copy must show 99 under the variable
  // name rebuilt from the array name and the object name.
  static_cast<VTestValueController*>(v.Get())->SetValue(99);

  // Indexed by the swap flag. The last check shows that the two byte orders produce different
  // bytes.
  std::vector<uint8_t> forms[2];
  for (bool swap : {false, true}) {
    forms[swap] = Written([&](VStream* st) { array->WriteToStream(st); }, swap);
    Array copy = Array::Adopt(new VObjectsArrayController);
    Reader r(forms[swap], swap);
    ASSERT_EQ(copy->ReadFromStream(r.get()), kelp::VE_OK);
    EXPECT_EQ(r->GetPos(), r->GetSize());
    EXPECT_EQ(copy->GetName().ToUTF8(), "_Moni_US");
    EXPECT_EQ(copy->GetGlobalUpdateVariableName().ToUTF8(), "Moni_X_User_List_U");
    EXPECT_EQ(copy->GetID(), array->GetID());
    EXPECT_EQ(IDsOf(copy), IDsOf(array));
    EXPECT_EQ(copy->GetAddedObjects().GetEntries(), array->GetAddedObjects().GetEntries());
    EXPECT_EQ(copy->GetDeletedObjects().GetEntries(), array->GetDeletedObjects().GetEntries());
    VObjectController* copyMain = copy->GetObjectWithID(main->GetID());
    VObjectController* copyS = copy->GetObjectWithID(s->GetID());
    // Object types, the brother links and the merged-sibling hiding all survive the stream.
    EXPECT_EQ(copyS->GetControllerType(), eVOC_Process);
    EXPECT_EQ(copyS->GetMainBrother(), copyMain);
    EXPECT_EQ(copyMain->GetMainBrother(), copyMain);
    EXPECT_TRUE(copyS->ShouldBeAlwaysHidden());
    EXPECT_EQ(copy->GetSiblings(copyMain), (std::vector<VObjectController*>{copyS}));
    VRefPtr<VValueController> cv =
        VRefPtr<VValueController>::Adopt(copy->GetObjectWithID(c->GetID())->RetainValueControllerWithType(29));
    EXPECT_EQ(cv->GetLong(), 99);
    EXPECT_EQ(cv->GetVariableName().ToUTF8(), "_Moni_US_C_Name");
  }
  EXPECT_NE(forms[0], forms[1]);
}

TEST_F(ObjectControllerTest, UnknownTypesInTheMiddleArePassedOver) {
  Array array = NewArray();
  Object a = AddRow(array, "A", 1, eVOC_User);
  Object b = AddRow(array, "B", 1, eVOC_Process);
  Object z = AddRow(array, "Z", 1, eVOC_Console);
  VTestValueController* odd = NewValue("Odd", 70);  // a value type without class on the reader
  a->_AddValue(odd);
  odd->Release();
  // A value placed after the unknown one checks that reading goes on correctly past the skipped
  // item.
  VTestValueController* after = NewValue("After", 30);
  after->SetValue(5);
  a->_AddValue(after);
  after->Release();
  std::vector<uint8_t> bytes = Written([&](VStream* s) { array->WriteToStream(s); });

  // A reader that knows neither processes nor value type 70.
  VObjectController::Creator process = VObjectController::SetFactoryCreator(eVOC_Process, nullptr);
  VValueController::Creator value70 = VValueController::SetFactoryCreator(70, 70, nullptr);
  Array copy = Array::Adopt(new VObjectsArrayController);
  Reader r(bytes);
  VError err = copy->ReadFromStream(r.get());
  VObjectController::SetFactoryCreator(eVOC_Process, process);
  VValueController::SetFactoryCreator(70, 70, value70);
  ASSERT_EQ(err, kelp::VE_OK);
  // The process object B is passed over, and A and Z keep their order.
  ASSERT_EQ(IDsOf(copy), (std::vector<int32_t>{a->GetID(), z->GetID()}));
  VVCList values;
  copy->GetObjectWithID(a->GetID())->GetAllValueControllers(values, false);
  // A keeps three values: Name, Time and After. The Odd value is dropped, and After still reads 5.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[2]->GetLong(), 5);
}

TEST_F(ObjectControllerTest, MalformedArrayStreamsChangeNothing) {
  Array source = NewArray();
  Object a = AddRow(source, "A", 1);
  Object b = AddRow(source, "B", 2);
  source->DeleteObjectWithID(b->GetID(), 3);
  std::vector<uint8_t> good = Written([&](VStream* s) { source->WriteToStream(s); });

  // Every proper prefix of a good form, from empty up to one byte short, must be refused. The
  // target's name, objects and added and deleted maps must stay as they were.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Array target = NewArray("Target");
    Object mine = AddRow(target, "Mine", 1);
    Reader r(std::vector<uint8_t>(good.begin(), good.begin() + ptrdiff_t(cut)));
    ASSERT_NE(target->ReadFromStream(r.get()), kelp::VE_OK) << cut;
    EXPECT_EQ(target->GetName().ToUTF8(), "Target") << cut;
    EXPECT_EQ(IDsOf(target), (std::vector<int32_t>{mine->GetID()})) << cut;
    EXPECT_EQ(target->GetAddedObjects().GetCount(), 1) << cut;
    EXPECT_EQ(target->GetDeletedObjects().GetCount(), 0) << cut;
  }
}

TEST_F(ObjectControllerTest, ModifiedSiblingsRoundTrip) {
  Array array = NewArray();
  Object m = AddRow(array, "M", 1);
  Object s = AddRow(array, "S", 1);
  s->SetMainBrother(m.Get(), false);
  std::vector<uint8_t> bytes = Written([&](VStream* st) {
    // The modified-siblings form is followed by two 32-bit zeros, which give the extra pair that
    // the count patched below reaches.
    array->WriteModifiedSiblingsToStream(st, 0);
    st->PutLong(0);
    st->PutLong(0);
  });
  // The reader's copy: the same objects without groups, plus a pair for an object it lacks.
  Array copy = NewArray();
  Reader objects(Written([&](VStream* st) { array->WriteToStream(st); }));
  ASSERT_EQ(copy->ReadFromStream(objects.get()), kelp::VE_OK);
  VObjectController* copyS = copy->GetObjectWithID(s->GetID());
  // The copy's link is cleared so that only ReadModifiedSiblingsFromStream can restore it.
  copyS->SetMainBrother(nullptr, false);
  ASSERT_EQ(copyS->GetMainBrother(), nullptr);
  bytes[0] = 3;  // three pairs announced: the third, (0, 0), names no object
  Reader r(bytes);
  ASSERT_EQ(copy->ReadModifiedSiblingsFromStream(r.get()), kelp::VE_OK);
  EXPECT_EQ(copyS->GetMainBrother(), copy->GetObjectWithID(m->GetID()));

  // A null stream gives code 203 on every read and code 204 on every write, for both arrays and
  // objects.
  EXPECT_EQ(copy->ReadModifiedSiblingsFromStream(nullptr), kelp::MakeVError(kelp::kCOMPONENT_KELP, 203));
  EXPECT_EQ(copy->WriteModifiedSiblingsToStream(nullptr, 0), kelp::MakeVError(kelp::kCOMPONENT_KELP, 204));
  EXPECT_EQ(copy->ReadFromStream(nullptr), kelp::MakeVError(kelp::kCOMPONENT_KELP, 203));
  EXPECT_EQ(copy->WriteToStream(nullptr), kelp::MakeVError(kelp::kCOMPONENT_KELP, 204));
  EXPECT_EQ(m->ReadFromStream(nullptr), kelp::MakeVError(kelp::kCOMPONENT_KELP, 203));
  EXPECT_EQ(m->WriteToStream(nullptr), kelp::MakeVError(kelp::kCOMPONENT_KELP, 204));
}

}  // namespace

namespace {

// Brothers that hold each other (as a stream may link them) all go with their array: the leak checker
// of the test run sees it otherwise.
TEST_F(ObjectControllerTest, BrothersInARingGoWithTheArray) {
  Array array = NewArray();
  Object a = AddRow(array, "A", 1);
  Object b = AddRow(array, "B", 1);
  // Object a and object b name each other, so each holds the other. The copy read from the stream
  // must still be freed whole with its array.
  a->SetMainBrother(b.Get(), false);
  b->SetMainBrother(a.Get(), false);
  std::vector<uint8_t> bytes = Written([&](VStream* s) { array->WriteToStream(s); });
  Array copy = Array::Adopt(new VObjectsArrayController);
  Reader r(bytes);
  ASSERT_EQ(copy->ReadFromStream(r.get()), kelp::VE_OK);
  // Forcing resolution by IDs links the read objects into the same ring, as the next two checks
  // show.
  copy->UpdateVOCSiblingsWithIDs(true);
  VObjectController* copyA = copy->GetObjectWithID(a->GetID());
  EXPECT_EQ(copyA->GetMainBrother(), copy->GetObjectWithID(b->GetID()));
  EXPECT_EQ(copyA->GetMainBrother()->GetMainBrother(), copyA);
}

}  // namespace
