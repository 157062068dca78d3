// Monitored values: update rules on the owner's clock, histories and their automatic widening, the
// stream form in both byte orders, variable names, brothers and the factory.
#include "server/controllers/value_controller.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "platform/basalt/vstream.h"
#include "server/controllers/monitor_stream.h"
#include "testing/support/server/controllers/controller_test_doubles.h"

using kelp::VMemoryStream;
using kelp::VRefPtr;
using kelp::VStream;
using kelp::VString;

namespace {

using Value = VRefPtr<VTestValueController>;

// Returns the controller with only the reference that Adopt takes, so it is released when the last
// Value copy goes; the name is passed unchanged to the test class, and type 17 is the physical
// memory type of the header's enum.
Value MakeValue(int32_t type = 17, const char* name = "Moni_C_Value") {
  return Value::Adopt(new VTestValueController(type, VString(name)));
}

// What write puts into a memory stream of the given byte order.
template <class Write>
std::vector<uint8_t> Written(Write write, bool swap = false) {
  VMemoryStream stream;
  // The byte order is set before OpenWriting so every Put in write uses it; the bytes are copied
  // out after CloseWriting, so the returned vector stays valid after the stream is gone.
  stream.SetNeedSwap(swap);
  stream.OpenWriting();
  write(&stream);
  // A write error fails the test without stopping it, so the bytes written so far are still
  // returned.
  EXPECT_EQ(stream.GetLastError(), kelp::VE_OK);
  stream.CloseWriting();
  return {stream.GetDataPtr(), stream.GetDataPtr() + stream.GetDataSize()};
}

// A reader over a copy of bytes, opened.
struct Reader {
  // fBytes is declared before fStream, so it is filled first and the stream reads from storage
  // this Reader owns; a Reader must stay where it was built, because the stream keeps the address
  // of fBytes' data.
  explicit Reader(std::vector<uint8_t> bytes, bool swap = false)
      : fBytes(std::move(bytes)), fStream(fBytes.data(), fBytes.size()) {
    fStream.SetNeedSwap(swap);
    fStream.OpenReading();
  }
  std::vector<uint8_t> fBytes;
  kelp::VConstPtrStream fStream;
  VStream* operator->() { return &fStream; }
  VStream* get() { return &fStream; }
};

// Entries are pushed in the order given, with no sorting, so comparing with a Series checks order
// as well as values.
VHistorySeries Series(std::initializer_list<std::pair<uint32_t, float>> entries) {
  VHistorySeries series;
  for (auto [time, value] : entries) series.push_back({time, value});
  return series;
}

class ValueControllerTest : public ::testing::Test {
 protected:
  // Built before each test body and destroyed after it, so whatever it sets up is there for the
  // factory and stream reads of every test.
  StControllerDoubles fDoubles;
};

// ======== update rules (the owner's clock is the time passed in)

TEST_F(ValueControllerTest, ReadOnceThenOnlyWhenForced) {
  Value value = MakeValue();
  // -1 is the default: read once, then only when forced.
  ASSERT_EQ(value->GetMinimumIntervalUpdate(), -1);
  value->fReadReports = false;  // the first read counts as a change all the same
  // The first read counts as a change although the subclass reports none, and the change is
  // stamped with version 1.
  EXPECT_TRUE(value->UpdateIfNeeded(10, 1));
  EXPECT_EQ(value->GetVersion(), 1);
  // With an interval of -1 the time passed is ignored, even close to the top of uint32_t: no read
  // happens and the version stays 1.
  for (uint32_t now : {20u, 100000u, 4000000000u}) EXPECT_FALSE(value->UpdateIfNeeded(now, 2));
  EXPECT_EQ(value->fReads, 1);

  // An unforced ForceNextUpdate only makes the next call due: it reads (fReads goes to 2) and
  // reports a change stamped 3 although _UpdateValue returned false.
  value->ForceNextUpdate(false);
  EXPECT_FALSE(value->IsForced());
  EXPECT_TRUE(value->UpdateIfNeeded(30, 3));  // _UpdateValue said false: still a change
  EXPECT_EQ(value->fReads, 2);
  EXPECT_EQ(value->GetVersion(), 3);
  EXPECT_FALSE(value->UpdateIfNeeded(40, 4));

  value->ForceNextUpdate(true);
  EXPECT_TRUE(value->IsForced());
  // Cancelling clears only the forced flag; the value stays not up to date, so the call at 50
  // still reads and reports.
  value->CancelForceNextUpdate();  // still not up to date, but no longer forced
  EXPECT_FALSE(value->IsForced());
  EXPECT_TRUE(value->UpdateIfNeeded(50, 5));
}

TEST_F(ValueControllerTest, IntervalIsStrict) {
  Value value = MakeValue();
  value->SetMinimumIntervalUpdate(1000);
  value->fReadReports = true;
  // The first read at 5000 sets the next update time to 5000 + 1000 = 6000.
  EXPECT_TRUE(value->UpdateIfNeeded(5000, 1));
  EXPECT_FALSE(value->UpdateIfNeeded(6000, 2));  // next update time 6000 is not before 6000
  EXPECT_EQ(value->fReads, 1);
  // 6001 is after 6000, so this read is due; it sets the next time to 7001.
  EXPECT_TRUE(value->UpdateIfNeeded(6001, 3));
  EXPECT_EQ(value->fReads, 2);
  // A due read whose value did not change reads but reports nothing.
  value->fReadReports = false;
  // 7002 is after 7001, so a read happens (fReads becomes 3); it reports no change, so the version
  // stays at 3.
  EXPECT_FALSE(value->UpdateIfNeeded(7002, 4));
  EXPECT_EQ(value->fReads, 3);
  EXPECT_EQ(value->GetVersion(), 3);
}

TEST_F(ValueControllerTest, PendingChangeStampsWithoutRead) {
  Value value = MakeValue();
  value->UpdateIfNeeded(1, 1);
  // The flag is set outside a read: at time 2 no read is due (interval -1, already read once), yet
  // the call reports a change and stamps version 9, with fReads still 1.
  value->MarkPendingChange();
  EXPECT_TRUE(value->UpdateIfNeeded(2, 9));
  EXPECT_EQ(value->fReads, 1);
  EXPECT_EQ(value->GetVersion(), 9);
  EXPECT_FALSE(value->UpdateIfNeeded(3, 10));  // the flag was cleared
}

// ======== history

TEST_F(ValueControllerTest, HistoryWindowTrimsOldEntries) {
  Value value = MakeValue();
  // The duration asked for is 1000, which is raised to the minimum of 60000, as is 5 below.
  value->ActivateValuesHistory(1000);
  EXPECT_EQ(value->GetHistoryDuration(), 60000u);
  value->SetHistoryDuration(90000);
  EXPECT_EQ(value->GetHistoryDuration(), 90000u);
  value->SetHistoryDuration(5);
  EXPECT_EQ(value->GetHistoryDuration(), 60000u);

  // With a 60000 window, each insert drops the entries older than the window: at 61000 the entry
  // at 1000 is kept, at 61001 it goes.
  value->InsertNewValueInHistoryNow(1000, 1.5, false, false);
  value->InsertNewValueInHistoryNow(30000, 2.5, false, false);
  value->InsertNewValueInHistoryNow(61000, 3.5, false, false);  // 1000 + 60000 is not below 61000
  EXPECT_EQ(value->GetMainSeries().size(), 3u);
  value->InsertNewValueInHistoryNow(61001, 4.5, false, false);
  EXPECT_EQ(value->GetMainSeries(), Series({{30000, 2.5f}, {61000, 3.5f}, {61001, 4.5f}}));
  EXPECT_EQ(value->GetHistoryStartTime(), 1000u);  // the start of the history, not of the window
  // A merged insert goes only to the merged series; the main series keeps its three entries.
  value->InsertNewValueInHistoryNow(61002, 7, true, false);
  EXPECT_EQ(value->GetMergedSeries(), Series({{61002, 7.0f}}));
  value->ClearHistory();
  EXPECT_TRUE(value->GetMainSeries().empty());
  EXPECT_TRUE(value->GetMergedSeries().empty());
}

TEST_F(ValueControllerTest, AutomaticStepsWidenAsTheHistoryLasts) {
  Value value = MakeValue();
  // Duration 0 gives the minimum 60000; switching the steps on loads 7 steps and applies step 0:
  // interval 1000, duration 60000.
  value->ActivateValuesHistory(0);
  value->SetHistoryAutoUpdateInfos(true);
  EXPECT_EQ(value->GetHistoryStepCount(), 7);
  EXPECT_EQ(value->GetHistoryCurrentStep(), 0);
  EXPECT_EQ(value->GetMinimumIntervalUpdate(), 1000);
  EXPECT_EQ(value->GetHistoryDuration(), 60000u);

  struct Case {
    uint32_t now;
    int32_t step;
    int32_t interval;
    uint32_t duration;
  };
  // The span is measured from the first sample (time 100).
  const Case cases[] = {
      {60100, 0, 1000, 60000},             // exactly the upper bound: no change
      {60101, 1, 10000, 900000},           //
      {2000000, 3, 60000, 3600000},        // skips the steps it has outgrown
      {14400100, 6, 60000, 14400000},      // the last step
      {30000000, 6, 60000, 14400000},      // nothing changes past the last
  };
  // The first sample with autoUpdate on leaves step 0 in place.
  value->InsertNewValueInHistoryNow(100, 1, false, true);
  for (const Case& c : cases) {
    value->InsertNewValueInHistoryNow(c.now, 1, false, true);
    EXPECT_EQ(value->GetHistoryCurrentStep(), c.step) << c.now;
    EXPECT_EQ(value->GetMinimumIntervalUpdate(), c.interval) << c.now;
    EXPECT_EQ(value->GetHistoryDuration(), c.duration) << c.now;
  }

  // Switching the steps on again picks the step from the span of the entries kept.
  Value other = MakeValue();
  // A duration of 20000000 keeps both entries, whose span is 1001000 - 1000 = 1000000 ms; that
  // span falls in step 2, interval 30000.
  other->ActivateValuesHistory(20000000);
  other->InsertNewValueInHistoryNow(1000, 1, false, false);
  other->InsertNewValueInHistoryNow(1000 + 1000000, 1, false, false);
  other->SetHistoryAutoUpdateInfos(true);
  EXPECT_EQ(other->GetHistoryCurrentStep(), 2);
  EXPECT_EQ(other->GetMinimumIntervalUpdate(), 30000);
  // Switching the steps off empties the step table but leaves the interval of the last step
  // applied.
  other->SetHistoryAutoUpdateInfos(false);
  EXPECT_EQ(other->GetHistoryStepCount(), 0);
  EXPECT_EQ(other->GetMinimumIntervalUpdate(), 30000);  // stays as it was
}

// ======== the series form

TEST_F(ValueControllerTest, SeriesSendsOnlyNewerEntries) {
  Value value = MakeValue();
  VHistorySeries series = Series({{100, 1}, {200, 2}, {300, 3}});
  // Since 150, only the entries at 200 and 300 are newer; the base time is the first entry sent,
  // and their span of 100 is below 65536, so the compact form is used, with 16-bit offsets 200 -
  // 200 = 0 and 300 - 200 = 100.
  Reader r(Written([&](VStream* s) { value->_WriteHistoryToStream(s, 150, series); }));
  EXPECT_EQ(r->GetLong(), 2);    // new entries
  EXPECT_EQ(r->GetLong(), 3);    // total
  EXPECT_EQ(r->GetLong(), 200);  // base time
  EXPECT_EQ(r->GetByte(), 1);    // compact
  EXPECT_EQ(r->GetWord(), 0);
  EXPECT_EQ(GetMonitorFloat(r.get()), 2.0f);
  EXPECT_EQ(r->GetWord(), 100);
  EXPECT_EQ(GetMonitorFloat(r.get()), 3.0f);
  // The item ends after the last sent entry; no further field follows.
  EXPECT_EQ(r->GetPos(), r->GetSize());

  // Newer means strictly after since: no entry is after 300, so only the counts 0 and 3 are
  // written, with no base time and no form byte.
  Reader none(Written([&](VStream* s) { value->_WriteHistoryToStream(s, 300, series); }));
  EXPECT_EQ(none->GetLong(), 0);
  EXPECT_EQ(none->GetLong(), 3);
  EXPECT_EQ(none->GetPos(), none->GetSize());

  // 65536 ms or more between the first and last entry sent: full times.
  VHistorySeries wide = Series({{10, 1}, {10 + 0x10000, 2}});
  // The span is exactly 0x10000 ms, one past what a 16-bit offset holds, so form byte 0 and 32-bit
  // times follow the base time 10.
  Reader full(Written([&](VStream* s) { value->_WriteHistoryToStream(s, 0, wide); }));
  EXPECT_EQ(full->GetLong(), 2);
  EXPECT_EQ(full->GetLong(), 2);
  EXPECT_EQ(full->GetLong(), 10);
  EXPECT_EQ(full->GetByte(), 0);
  EXPECT_EQ(full->GetLong(), 10);
  GetMonitorFloat(full.get());
  EXPECT_EQ(full->GetLong(), 10 + 0x10000);
}

TEST_F(ValueControllerTest, SeriesReadKeepsWhatTheReaderHas) {
  Value writer = MakeValue();
  VHistorySeries sent = Series({{100, 1}, {200, 2}, {300, 3}});
  std::vector<uint8_t> bytes = Written([&](VStream* s) { writer->_WriteHistoryToStream(s, 150, sent); });

  // The total is 3 and 2 entries are new, so the reader keeps only its newest 3 - 2 = 1 entry,
  // (100, 1), drops the older four, and appends (200, 2) and (300, 3).
  VHistorySeries local = Series({{1, 9}, {2, 9}, {3, 9}, {4, 9}, {100, 1}});
  Value reader = MakeValue();
  Reader r(bytes);
  ASSERT_EQ(reader->_ReadHistoryFromStream(r.get(), local), kelp::VE_OK);
  EXPECT_EQ(local, Series({{100, 1}, {200, 2}, {300, 3}}));

  // A reader with fewer entries than the total keeps them all and pads with zero entries.
  VHistorySeries shortLocal;
  // An empty series has no entry to keep for the one old slot, so it gets a zero entry (0, 0) in
  // front of the two new ones.
  Reader r2(bytes);
  ASSERT_EQ(reader->_ReadHistoryFromStream(r2.get(), shortLocal), kelp::VE_OK);
  EXPECT_EQ(shortLocal, Series({{0, 0}, {200, 2}, {300, 3}}));
}

// ======== the stream form

TEST_F(ValueControllerTest, RoundTripInBothByteOrders) {
  Value value = MakeValue(42, "_Moni_C_MemoryTable");
  value->SetMinimumIntervalUpdate(2500);
  value->SetNeedsIsDirtyQ7Variable(true);
  value->SetValue(-123456);
  value->ActivateValuesHistory(120000);
  // The values 0.25 to 1.25 are exact in float, so the series compare equal after the
  // double-to-float narrowing and the round trip.
  for (uint32_t t = 1; t <= 5; ++t) value->InsertNewValueInHistoryNow(t * 1000, t * 0.25, false, false);
  value->InsertNewValueInHistoryNow(7000, -8, true, false);

  std::vector<uint8_t> forms[2];
  for (bool swap : {false, true}) {
    // Each byte order is both written and read with the same setting, so a field written in one
    // order and read in the other would fail these checks.
    std::vector<uint8_t> bytes = Written([&](VStream* s) { VValueController::WriteWithType(s, *value); }, swap);
    forms[swap] = bytes;
    Reader r(bytes, swap);
    VValueController* read = nullptr;
    ASSERT_EQ(VValueController::ReadWithType(r.get(), read), kelp::VE_OK);
    ASSERT_NE(read, nullptr);
    // Adopt takes the single reference ReadWithType returns; the cast relies on the factory in use
    // making the test class for type 42.
    Value copy = Value::Adopt(static_cast<VTestValueController*>(read));
    EXPECT_EQ(copy->GetControllerType(), 42);
    VString name;
    copy->GetName(name);
    EXPECT_EQ(name.ToUTF8(), "_Moni_C_MemoryTable");
    EXPECT_EQ(copy->GetID(), value->GetID());
    EXPECT_EQ(copy->GetMinimumIntervalUpdate(), 2500);
    EXPECT_TRUE(copy->NeedsIsDirtyQ7Variable());
    // The dirty name is rebuilt from the streamed name and flag: the leading underscore goes, _C_
    // becomes _X_ and _U is added.
    EXPECT_EQ(copy->GetDirtyVariableName().ToUTF8(), "Moni_X_MemoryTable_U");
    EXPECT_TRUE(copy->IsHistoryActive());
    EXPECT_EQ(copy->GetHistoryDuration(), 120000u);
    EXPECT_EQ(copy->GetMainSeries(), value->GetMainSeries());
    EXPECT_EQ(copy->GetMergedSeries(), value->GetMergedSeries());
    EXPECT_EQ(copy->GetLong(), -123456);
    // The reader used exactly the bytes of the item, nothing left over.
    EXPECT_EQ(r->GetPos(), r->GetSize());
  }
  // The two forms differ since values such as -123456 and the counts are written in opposite byte
  // orders.
  EXPECT_NE(forms[0], forms[1]);  // the byte order was honoured

  // Without history the form ends with the active byte 0 and the value.
  Value plain = MakeValue();
  std::vector<uint8_t> bytes = Written([&](VStream* s) { plain->WriteToStream(s); });
  // 4 bytes of name length plus 2 bytes for each of the 12 characters of Moni_C_Value, then ID,
  // brother, interval, dirty byte, active byte and the 4-byte value: 46 bytes, with no duration or
  // series when the history is off.
  EXPECT_EQ(bytes.size(), 4 + 2 * 12 + 4 + 4 + 4 + 1 + 1 + 4u);
}

TEST_F(ValueControllerTest, EveryTypeKeepsItsTypeThroughAStream) {
  // Every number 0..97 is tried, including those the enum leaves out, in both byte orders; each
  // must come back with its own type and the writer's ID.
  for (int32_t type = 0; type <= 97; ++type) {
    Value value = MakeValue(type);
    for (bool swap : {false, true}) {
      Reader r(Written([&](VStream* s) { VValueController::WriteWithType(s, *value); }, swap), swap);
      VValueController* read = nullptr;
      ASSERT_EQ(VValueController::ReadWithType(r.get(), read), kelp::VE_OK) << type;
      ASSERT_NE(read, nullptr) << type;
      EXPECT_EQ(read->GetControllerType(), type);
      EXPECT_EQ(read->GetID(), value->GetID());
      // Releases the one reference ReadWithType handed over.
      read->Release();
    }
  }
}

TEST_F(ValueControllerTest, HistoriesLongerThanSixteenBitCounts) {
  Value value = MakeValue();
  // A duration of 100000000 trims nothing, so all 40000 entries stay; 40000 is past the largest
  // signed 16-bit count, and float(40000) is exact.
  value->ActivateValuesHistory(100000000);
  for (uint32_t t = 1; t <= 40000; ++t) value->InsertNewValueInHistoryNow(t, float(t), false, false);
  std::vector<uint8_t> bytes = Written([&](VStream* s) { value->WriteToStream(s); });
  Value copy = MakeValue();
  Reader r(bytes);
  ASSERT_EQ(copy->ReadFromStream(r.get()), kelp::VE_OK);
  ASSERT_EQ(copy->GetMainSeries().size(), 40000u);
  EXPECT_EQ(copy->GetMainSeries().back(), (VHistoryEntry{40000, 40000.0f}));
}

TEST_F(ValueControllerTest, NullStreams) {
  Value value = MakeValue();
  // A null stream gives kelp error 203 for both reads and 204 for both writes.
  EXPECT_EQ(value->ReadFromStream(nullptr), kelp::MakeVError(kelp::kCOMPONENT_KELP, 203));
  EXPECT_EQ(value->WriteToStream(nullptr), kelp::MakeVError(kelp::kCOMPONENT_KELP, 204));
  EXPECT_EQ(value->ReadHistoryFromStream(nullptr), kelp::MakeVError(kelp::kCOMPONENT_KELP, 203));
  EXPECT_EQ(value->WriteHistoryToStream(nullptr, 0), kelp::MakeVError(kelp::kCOMPONENT_KELP, 204));
}

// A malformed form never changes the controller it is read into.
TEST_F(ValueControllerTest, MalformedStreamsLeaveTheControllerAsItWas) {
  Value source = MakeValue(17, "Moni_W_Source");
  source->ActivateValuesHistory(60000);
  source->InsertNewValueInHistoryNow(5, 1, false, false);
  source->InsertNewValueInHistoryNow(6, 2, false, false);
  // The qualified call writes the base form only, with no value after it.
  std::vector<uint8_t> good = Written([&](VStream* s) { source->VValueController::WriteToStream(s); });

  // Each attempt reads into a fresh target, so one failure cannot hide another; name, ID and the
  // inactive history must survive.
  auto expectUnchanged = [](const std::vector<uint8_t>& bytes, const char* what) {
    Value target = MakeValue(17, "Moni_R_Target");
    int32_t id = target->GetID();
    Reader r(bytes);
    EXPECT_NE(target->VValueController::ReadFromStream(r.get()), kelp::VE_OK) << what;
    VString name;
    target->GetName(name);
    EXPECT_EQ(name.ToUTF8(), "Moni_R_Target") << what;
    EXPECT_EQ(target->GetID(), id) << what;
    EXPECT_FALSE(target->IsHistoryActive()) << what;
  };
  // Every prefix shorter than the whole form fails, from the empty one up to one byte short.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    expectUnchanged(std::vector<uint8_t>(good.begin(), good.begin() + ptrdiff_t(cut)), "truncated");
  }

  // The series' counts sit after name (4 + 2*13 bytes), ID, brother, interval, dirty, active, duration.
  const size_t counts = 4 + 2 * 13 + 4 + 4 + 4 + 1 + 1 + 4;
  auto withCounts = [&](int32_t n, int32_t total) {
    std::vector<uint8_t> bytes = good;
    // memcpy writes in the host's order, which is the order good was written in with no swap; the
    // check that follows proves both the offset and the order.
    std::memcpy(&bytes[counts], &n, 4);
    std::memcpy(&bytes[counts + 4], &total, 4);
    return bytes;
  };
  ASSERT_EQ(withCounts(2, 2), good);
  // Each bad pair must be refused before the history is changed: 3 new of 2, a total over
  // kMaxHistoryEntries, and both counts at the int32_t maximum.
  expectUnchanged(withCounts(3, 2), "more new entries than the total");
  expectUnchanged(withCounts(2, kMaxHistoryEntries + 1), "huge total");
  expectUnchanged(withCounts(0x7FFFFFFF, 0x7FFFFFFF), "huge counts");
}

// ======== typed items

TEST_F(ValueControllerTest, UnknownTypeIsSkippedAndTheRestRead) {
  // Type 60 reads back as null with VE_OK; the length in its item lets the reader skip over it, so
  // the item of type 4 after it is still read.
  StControllerDoubles onlySome(0, 50);  // types above 50 have no class
  Value first = MakeValue(3, "A_first");
  Value unknown = MakeValue(60, "A_unknown");
  Value last = MakeValue(4, "A_last");
  first->SetValue(1);
  last->SetValue(3);
  std::vector<uint8_t> bytes = Written([&](VStream* s) {
    for (const Value& v : {first, unknown, last}) VValueController::WriteWithType(s, *v);
  });
  Reader r(bytes);
  std::vector<int32_t> read;
  // Reads items until the stream ends; -1 records the skipped item.
  while (r->GetPos() < r->GetSize()) {
    VValueController* value = nullptr;
    ASSERT_EQ(VValueController::ReadWithType(r.get(), value), kelp::VE_OK);
    if (value) {
      read.push_back(value->GetLong());
      value->Release();
    } else {
      read.push_back(-1);
    }
  }
  EXPECT_EQ(read, (std::vector<int32_t>{1, -1, 3}));
}

TEST_F(ValueControllerTest, TypedItemLengthsAreChecked) {
  struct Case {
    int32_t length;
    const char* what;
  };
  // Each length is refused with VE_STREAM_BAD_DATA: -1 is negative, 1000 is more than the 4 bytes
  // left, and the int32_t maximum is too, and out stays null.
  for (Case c : {Case{-1, "negative"}, Case{1000, "past the end"}, Case{0x7FFFFFFF, "huge"}}) {
    std::vector<uint8_t> bytes = Written([&](VStream* s) {
      s->PutLong(3);
      s->PutLong(c.length);
      s->PutLong(0);
    });
    Reader r(bytes);
    VValueController* value = nullptr;
    EXPECT_EQ(VValueController::ReadWithType(r.get(), value), kelp::VE_STREAM_BAD_DATA) << c.what;
    EXPECT_EQ(value, nullptr);
  }
  // A form that claims more than its item holds is confined to the item.
  Value v = MakeValue(3, "A_x");
  std::vector<uint8_t> bytes = Written([&](VStream* s) {
    // Only the base form goes into the item, so reading the value after it runs into the item's
    // end and fails with VE_STREAM_EOF rather than taking the 77 that follows.
    PutMonitorTypedItem(s, 3, [&](VStream* item) { return v->VValueController::WriteToStream(item); });
    s->PutLong(77);  // would be read as the value if the reader left the item
  });
  Reader r(bytes);
  VValueController* value = nullptr;
  EXPECT_EQ(VValueController::ReadWithType(r.get(), value), kelp::VE_STREAM_EOF);
  EXPECT_EQ(value, nullptr);
}

// ======== names

TEST_F(ValueControllerTest, VariableNames) {
  // By these pairs, the first single-letter segment becomes _X_ (_C_ taking priority), _X_ is put
  // in at the first underscore when there is no such segment, and _U is appended in every case.
  const std::pair<const char*, const char*> dirty[] = {
      {"Moni_W_HTTPInfo_Uptime", "Moni_X_HTTPInfo_Uptime_U"},
      {"Moni_W_SOAPInfo_State", "Moni_X_SOAPInfo_State_U"},
      {"_Moni_C_MemoryTable", "Moni_X_MemoryTable_U"},
      {"Moni_R_A_C_B", "Moni_R_A_X_B_U"},  // _C_ is looked for first
      {"A_X_B", "A_X_B_U"},
      {"A_B", "A_X_B_U"},
      {"AB", "AB_U"},
  };
  for (auto [name, expected] : dirty) {
    Value value = MakeValue(3, name);
    // The dirty name stays empty until a dirty variable is needed.
    EXPECT_TRUE(value->GetDirtyVariableName().IsEmpty());
    value->SetNeedsIsDirtyQ7Variable(true);
    EXPECT_EQ(value->GetDirtyVariableName().ToUTF8(), expected) << name;
  }
  // The plain name is used unchanged; the time and date names add _H and _D.
  Value top = MakeValue(0, "Moni_LocalTime");
  EXPECT_EQ(top->GetVariableName().ToUTF8(), "Moni_LocalTime");
  EXPECT_EQ(top->GetTimeVariableName().ToUTF8(), "Moni_LocalTime_H");
  EXPECT_EQ(top->GetDateVariableName().ToUTF8(), "Moni_LocalTime_D");
}

// ======== brothers and the factory

TEST_F(ValueControllerTest, MainBrotherHoldsReferencesButNotToItself) {
  Value value = MakeValue();
  Value brother = MakeValue();
  // The brother is retained: its count goes from 1 to 2; its ID is copied and the change flag is
  // set.
  value->SetMainBrother(brother.Get());
  EXPECT_EQ(brother->GetRefCount(), 2);
  EXPECT_EQ(value->GetMainBrotherID(), brother->GetID());
  EXPECT_TRUE(value->GetMainBrotherChanged());
  // Making the controller its own brother releases the old one and takes no reference on itself,
  // since a self-reference would keep its count from ever reaching zero.
  value->SetMainBrother(value.Get());
  EXPECT_EQ(brother->GetRefCount(), 1);
  EXPECT_EQ(value->GetRefCount(), 1);
  // Releasing clears both the pointer and the ID, which goes back to 0.
  value->ReleaseRefToMainBrother();
  EXPECT_EQ(value->GetMainBrother(), nullptr);
  EXPECT_EQ(value->GetMainBrotherID(), 0);
  // Destroying a controller that is its own brother releases nothing else.
  Value self = MakeValue();
  // self is still its own brother when destroyed; the destructor must not release it again.
  self->SetMainBrother(self.Get());
}

TEST_F(ValueControllerTest, FactoryByType) {
  // Numbers outside 0..97 have no maker, and Factory returns null for them.
  for (int32_t type : {98, -1, 1000}) EXPECT_EQ(VValueController::Factory(type), nullptr) << type;
  // The ends of the range and both memory types are made, each with the single reference that
  // Adopt takes over.
  for (int32_t type : {0, 17, 18, 97}) {
    VRefPtr<VValueController> made = VRefPtr<VValueController>::Adopt(VValueController::Factory(type));
    ASSERT_TRUE(made) << type;
    EXPECT_EQ(made->GetControllerType(), type);
    EXPECT_EQ(made->GetRefCount(), 1);
  }
  VRefPtr<VValueController> a = VRefPtr<VValueController>::Adopt(VValueController::Factory(5));
  VRefPtr<VValueController> b = VRefPtr<VValueController>::Adopt(VValueController::Factory(5));
  // Two controllers of the same type still get different IDs.
  EXPECT_NE(a->GetID(), b->GetID());
}

TEST_F(ValueControllerTest, FunctorClearsOrReleases) {
  Value value = MakeValue();
  value->ActivateValuesHistory(0);
  value->InsertNewValueInHistoryNow(1, 1, false, false);
  VValueController* pointer = value.Get();
  // Mode 0 empties the series but keeps the pointer and its reference.
  FunctorForVVC(0)(pointer);
  EXPECT_TRUE(value->GetMainSeries().empty());
  // The extra reference is what mode 1 releases: the count goes back to 1, held by value, and the
  // pointer becomes null.
  value->Retain();
  FunctorForVVC(1)(pointer);
  EXPECT_EQ(pointer, nullptr);
  EXPECT_EQ(value->GetRefCount(), 1);
}

}  // namespace
