// Records, contexts, locks, triggers and sequences of the engine, through its public interfaces.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/pigmo/vpicture.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

// Wraps a fresh bag in a reference pointer that takes over its only reference, so the bag is
// released with the last pointer.
VRefPtr<VValueBag> Bag() { return VRefPtr<VValueBag>::Adopt(new VValueBag); }

// Field numbers of the test table "Things".
enum : sLONG {
  // Each value matches the id that ThingsTable gives its field by counting from 1 in array order.
  // Flag is 1 and Unique is 21, so any field added to the table must be added here at the same
  // place.
  kFlag = 1, kByte, kWord, kLong, kLong8, kReal, kFloat, kWhen, kSpan, kCode, kKey, kPhoto, kNotes, kLines,
  kData, kDocument, kSeq, kIdent, kRequired, kNever, kUnique
};

// Builds the bag description of table 1, "Things", with one field element per entry. Each field
// gets its name, a running id, its type number and, when the entry has a flag, that attribute set
// to true. The result is added to a structure bag and passed to CreateElements.
VRefPtr<VValueBag> ThingsTable() {
  struct {
    const char* name;
    sLONG type;
    const char* flag;
  } fields[] = {{"Flag", 1, nullptr},      {"Byte", 2, nullptr},        {"Word", 3, nullptr},
                {"Long", 4, nullptr},      {"Long8", 5, nullptr},       {"Real", 6, nullptr},
                {"Float", 7, nullptr},     {"When", 8, nullptr},        {"Span", 9, nullptr},
                {"Code", 10, nullptr},     {"Key", 10, "store_as_UUID"}, {"Photo", 12, nullptr},
                {"Notes", 14, nullptr},    {"Lines", 15, nullptr},      {"Data", 18, nullptr},
                {"Document", 21, nullptr}, {"Seq", 4, "autosequence"},  {"Ident", 10, "autogenerate"},
                {"Required", 4, "not_null"}, {"Never", 14, "never_null"}, {"Unique", 4, "unique"}};
  // The table's own id is 1, which is the table number IsTriggerExisting in RecordingTriggers
  // accepts.
  VRefPtr<VValueBag> table = Bag();
  table->SetAttribute("name", "Things");
  table->SetAttribute("id", sLONG(1));
  // Incremented before use, so the first field gets id 1, in step with the enum.
  sLONG number = 0;
  for (const auto& f : fields) {
    VRefPtr<VValueBag> field = Bag();
    field->SetAttribute("name", f.name);
    field->SetAttribute("id", ++number);
    field->SetAttribute("type", f.type);
    // Only one flag per entry fits in the array; the extra attribute of the Ident field is added
    // just below.
    if (f.flag) field->SetAttribute(f.flag, true);
    // The Ident field (id 18) is both autogenerate and store_as_UUID. The second attribute cannot
    // go in its array entry, which already holds "autogenerate".
    if (number == kIdent) field->SetAttribute("store_as_UUID", true);
    table->AddElement("field", field.Get());
  }
  return table;
}

// Records the trigger calls and answers as told.
struct RecordingTriggers : StrataTriggerManager {
  // One trigger call as the manager saw it: the kind, the record's number and newness at the
  // moment of the call, and the context passed.
  struct Call {
    sLONG fKind;
    sLONG8 fID;
    bool fNew;
    CStrataBaseContext* fContext;
  };
  // Filled in call order, so the tests can check the sequence of save-new, save-existing and
  // delete calls by index.
  std::vector<Call> fCalls;
  // The trigger kinds reported as existing for table 1. Emptying it makes every later save and
  // deletion skip the manager.
  std::set<sLONG> fExisting{1, 2, 3};
  // Returned by every call. Any error here makes the engine refuse the save or deletion.
  VError fAnswer = VE_OK;
  sLONG fSetLongInTrigger = 0;  // a trigger that writes field kLong before the save

  // Records the call first, so even a refused operation leaves a trace, then optionally writes a
  // field, then answers with fAnswer.
  VError CallTrigger(sLONG kind, CStrataRecord* record, CStrataBaseContext* ctx) override {
    fCalls.push_back({kind, record->GetID(), record->IsNew(), ctx});
    if (fSetLongInTrigger) record->SetLong(kLong, fSetLongInTrigger);
    return fAnswer;
  }
  // Answers yes only for table 1 and only for kinds listed in fExisting.
  bool IsTriggerExisting(sLONG kind, sWORD table) override { return table == 1 && fExisting.count(kind) > 0; }
};

// A structure with the table "Things" and its data file, opened writable, with two process
// contexts on it.
class RecordsTest : public ::testing::Test {
 protected:
  // Builds fresh base and data files in a new folder for each test, so record numbers, sequences
  // and cache state start from zero every time.
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-records-test");
    ASSERT_FALSE(fRoot.empty());
    // The manager is shared by the process; the reference pointer adopts the retained reference.
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    // These tests say when the cache reaches the file: no background flush runs behind them, whatever
    // delay an earlier test of the same process set.
    fManager->SetParameterFromSettings(3600 * 1000);
    // Errors left by an earlier test would otherwise show up in the GetLastError checks below.
    GetCurrentErrorContext().Clear();
    VError error = VE_OK;
    // Only the files are created here; the tables come from CreateElements on the next lines.
    fBase = VRefPtr<CStrataBase>::Adopt(fManager->CreateBase(File("app.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase) << error;
    VRefPtr<VValueBag> structure = Bag();
    structure->AddElement("table", ThingsTable().Get());
    // The data file is created only after the structure holds "Things", so the data file is made
    // with that table.
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    ASSERT_TRUE(fBase->CreateData(File("app.q7d").Get(), 2, nullptr, 0, &error)) << error;
    // Opens the table and the two process contexts the tests use.
    Attach();
  }
  // Contexts and the table are released before the base closes, so nothing still refers to the
  // base when CloseAndRelease runs.
  void TearDown() override {
    Detach();
    // Forget hands the pointer's reference to CloseAndRelease, which ends the base, so the
    // reference pointer does not release it a second time.
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }

  // Each of the two process contexts gets its own base context on the current base. Index 0 and 1
  // stand for two independent processes when locks are tested.
  void Attach() {
    fTable = VRefPtr<CStrataTable>::Adopt(fBase->RetainNthTable(1));
    // Two contexts are enough to show one holder and one other party for locks, deletions and
    // relation states.
    for (int i = 0; i < 2; ++i) {
      fProcess[i] = VRefPtr<CStrataContext>::Adopt(fManager->NewContext());
      // Passing true lets the process context create the base context.
      // ContextsIdentitiesExtraDataAndRelationStates shows that false only returns an existing
      // one.
      fContext[i] = VRefPtr<CStrataBaseContext>::Adopt(fProcess[i]->RetainBaseContext(fBase.Get(), true));
    }
  }
  // Base contexts are released before their process contexts, the reverse of Attach.
  void Detach() {
    for (int i = 0; i < 2; ++i) {
      fContext[i] = nullptr;
      fProcess[i] = nullptr;
    }
    fTable = nullptr;
  }
  // Closes everything and opens the files again (the cache is written at the close).
  void Reopen(bool writable = true) {
    // Close writes the cache to the file, so whatever Open reads next comes from disk, not memory.
    Close();
    Open(writable);
  }
  void Close() {
    Detach();
    // The base must be closed before Open can open the same files again.
    fBase.Forget()->CloseAndRelease(true);
  }
  // Reopens both files, read-only when writable is false, then attaches new contexts. Records and
  // contexts from before the close must already be released.
  void Open(bool writable) {
    VError error = VE_OK;
    // Opens the same base file SetUp created, with the same option value passed to CreateBase.
    fBase = VRefPtr<CStrataBase>::Adopt(fManager->OpenBase(File("app.q7b").Get(), 2, &error, writable));
    ASSERT_TRUE(fBase) << error;
    ASSERT_TRUE(fBase->OpenData(File("app.q7d").Get(), 0x12, 0, &error, writable)) << error;
    Attach();
  }

  // Every file of a test lives in its own folder under fRoot, so two tests never share data.
  VRefPtr<VFile> File(const std::string& name) const {
    return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fRoot + "/" + name))));
  }
  // What the SQLite command-line tool prints for a query on the data file, read-only.
  std::string Peer(const std::string& sql, const std::string& file = "app.q7d") const {
    // Runs the query as a separate tool on the file, so the result shows only what has reached the
    // disk, not the engine's cache.
    return strata_test::RunSQLite(fRoot + "/" + file, sql);
  }

  // A new unsaved record of "Things" in context 0 by default; the caller's pointer owns it.
  VRefPtr<CStrataRecord> New(int ctx = 0) {
    return VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext[ctx].Get()));
  }
  // Loads an existing record by number, in the given mode, in context 0 by default. It yields null
  // and sets an error for deleted or out-of-range numbers.
  VRefPtr<CStrataRecord> Load(sLONG8 id, sLONG mode, int ctx = 0) {
    return VRefPtr<CStrataRecord>::Adopt(fTable->LoadRecord(id, mode, fContext[ctx].Get()));
  }
  // A new record with its one mandatory field filled, saved; its number.
  sLONG8 SaveNew(sLONG required = 1, int ctx = 0) {
    // Fills Required because a save without it fails with VE_DB_VALUE_REQUIRED.
    auto record = New(ctx);
    record->SetLong(kRequired, required);
    EXPECT_TRUE(record->Save()) << GetLastError();
    // The record object is released when it goes out of scope, so no lock on the new row outlives
    // the call.
    return record->GetID();
  }
  // The error a call leaves, the stack emptied.
  static VError TakeError() {
    // Reads the error before clearing, so a test can check the code and the next check starts with
    // an empty stack.
    VError error = GetLastError();
    GetCurrentErrorContext().Clear();
    return error;
  }

  // The temporary folder that holds app.q7b and app.q7d for this test.
  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataTable> fTable;
  // Process contexts, index-matched with fContext.
  VRefPtr<CStrataContext> fProcess[2];
  VRefPtr<CStrataBaseContext> fContext[2];
};

// ---------------------------------------------------------------------------------------------

TEST_F(RecordsTest, ValuesOfEveryKindSurviveTheCacheTheFileAndAnotherTool) {
  // A 29 February date in UTC with milliseconds, so the time round trip covers a leap day and
  // sub-second precision.
  VTime when;
  ASSERT_TRUE(when.FromUTCTime(2024, 2, 29, 13, 45, 7, 250));
  const char kPhotoBytes[] = "\x89PNG\r\n\x1a\n-picture";
  // Includes a zero byte and a byte with the high bit set, so the blob must be kept as raw bytes,
  // not text.
  const char kDataBytes[] = {0, 1, 2, char(0xFF)};
  VRefPtr<VJSONObject> object = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  // A name with a non-ASCII letter and embedded double quotes, which JSON text must escape.
  object->SetProperty("name", VJSONValue(VString("Zoë \"quoted\"")));
  VRefPtr<VJSONArray> list = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  list->Push(VJSONValue(Real(1.5)));
  list->Push(VJSONValue(true));
  // A JSON null inside the array, to be kept distinct from a missing element.
  list->Push(VJSONValue(JSON_null));
  object->SetProperty("list", VJSONValue(list.Get()));
  VString key("0F8FAD5BD9CB469FA16570867728950E");

  auto record = New();
  ASSERT_TRUE(record);
  // An unsaved record has no number yet; it gets one only at its first save.
  EXPECT_EQ(record->GetID(), kStrataRecord_New);
  EXPECT_TRUE(record->IsNew());
  EXPECT_EQ(record->SetBoolean(kFlag, true), VE_OK);
  EXPECT_EQ(record->SetLong(kByte, -7), VE_OK);
  EXPECT_EQ(record->SetLong(kWord, 30000), VE_OK);
  EXPECT_EQ(record->SetLong(kLong, -2000000000), VE_OK);
  // 2^50, beyond 32 bits, so a Long8 stored as a 32-bit value would show here.
  EXPECT_EQ(record->SetLong8(kLong8, 1LL << 50), VE_OK);
  EXPECT_EQ(record->SetReal(kReal, 0.1), VE_OK);
  // A double near the top of the range. A narrower type would overflow, so this checks that the
  // Float field keeps full double range.
  EXPECT_EQ(record->SetReal(kFloat, -2.5e300), VE_OK);
  EXPECT_EQ(record->SetTime(kWhen, when), VE_OK);
  // Stores 25 hours and 1 millisecond. The check below reads it back as 25 × 3,600,000 + 1 =
  // 90,000,001 milliseconds, the same number the peer prints.
  EXPECT_EQ(record->SetDuration(kSpan, VDuration(0, 25, 0, 0, 1)), VE_OK);
  EXPECT_EQ(record->SetString(kCode, VString("Code d'été")), VE_OK);
  EXPECT_EQ(record->SetString(kKey, key), VE_OK);
  EXPECT_EQ(record->SetPicture(kPhoto, VPicture(std::string_view(kPhotoBytes, sizeof kPhotoBytes - 1))), VE_OK);
  EXPECT_EQ(record->SetString(kNotes, VString("line 1\nline 2 🙂")), VE_OK);
  EXPECT_EQ(record->SetBlob(kData, kDataBytes, sizeof kDataBytes), VE_OK);
  // The object arrives through the record's own value, as the program writes it.
  static_cast<VObjectValue*>(record->GetFieldValue(kDocument))->SetObject(object.Get());
  // A change made through the value object is marked for saving only by TouchField;
  // ModificationFlagsStampsAndOldValues shows an untouched change is not saved.
  record->TouchField(kDocument);
  // Without Required the save would be refused.
  EXPECT_EQ(record->SetLong(kRequired, 5), VE_OK);
  ASSERT_TRUE(record->GetFieldValue(kLines));
  // The subtable field still has a value object, of kind VK_SUBTABLE, even though setters refuse
  // it.
  EXPECT_EQ(record->GetFieldValue(kLines)->GetValueKind(), VK_SUBTABLE) << "the value that holds the sub-records";
  ASSERT_TRUE(record->Save()) << GetLastError();
  // The first record saved in a fresh data file gets number 0.
  EXPECT_EQ(record->GetID(), 0);
  EXPECT_FALSE(record->IsNew());
  EXPECT_FALSE(record->IsModified());
  // Releasing the record ends its context's hold on row 0 before other contexts load it.
  record = nullptr;

  // Checks every field written above, so the same checks run against the cache and then against
  // the reopened file.
  auto check = [&](CStrataRecord* r) {
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->GetBoolean(kFlag));
    EXPECT_EQ(r->GetLong(kByte), -7);
    EXPECT_EQ(r->GetLong(kWord), 30000);
    EXPECT_EQ(r->GetLong(kLong), -2000000000);
    EXPECT_EQ(r->GetFieldValue(kLong8)->GetLong8(), 1LL << 50);
    EXPECT_EQ(r->GetFieldValue(kReal)->GetReal(), 0.1);
    EXPECT_EQ(r->GetFieldValue(kFloat)->GetReal(), -2.5e300);
    VTime t;
    r->GetTime(kWhen, t);
    EXPECT_EQ(t, when);
    // 25 × 3,600,000 + 1 = 90,000,001 milliseconds.
    EXPECT_EQ(r->GetFieldValue(kSpan)->GetLong8(), 25 * 3600000LL + 1);
    VString text;
    r->GetString(kCode, text);
    EXPECT_EQ(text, VString("Code d'été"));
    r->GetString(kKey, text);
    EXPECT_EQ(text, key);
    auto* photo = static_cast<VPicture*>(r->GetFieldValue(kPhoto));
    ASSERT_EQ(photo->GetValueKind(), VK_IMAGE);
    // The picture's bytes come back unchanged, without the terminating zero of the literal.
    EXPECT_EQ(photo->GetBytes(), std::string(kPhotoBytes, sizeof kPhotoBytes - 1));
    r->GetString(kNotes, text);
    EXPECT_EQ(text, VString("line 1\nline 2 🙂"));
    VBlobWithPtr blob;
    EXPECT_TRUE(r->GetBlob(kData, blob));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.GetDataPtr()), blob.GetSize()),
              std::string(kDataBytes, sizeof kDataBytes));
    auto* document = static_cast<VObjectValue*>(r->GetFieldValue(kDocument));
    ASSERT_TRUE(document->GetObject());
    // Compares the whole JSON tree, so every property and array element must match.
    EXPECT_TRUE(VJSONValue(document->GetObject()) == VJSONValue(object.Get()));
    EXPECT_EQ(r->GetLong(kRequired), 5);
  };
  // Another context reads the saved record while it is still only in the cache...
  auto other = Load(0, kStrataLoad_ReadOnly, 1);
  check(other.Get());
  // The long flush delay set in SetUp keeps the row out of the file until the explicit flush
  // below.
  EXPECT_EQ(Peer("SELECT count(*) FROM v_Things"), "0\n") << "nothing flushed yet";
  other = nullptr;
  // ...and after the file has it.
  fManager->FlushCache(true, false, 206);
  // Opened read-only: the values are checked only as read from the file.
  Reopen(false);
  auto reread = Load(0, kStrataLoad_ReadOnly);
  check(reread.Get());
  reread = nullptr;

  // The peer reads the same values under the structure's names.
  EXPECT_EQ(Peer("SELECT Flag, Byte, Word, Long, Long8, Code, Notes, hex(Data), Required FROM v_Things"),
            "1|-7|30000|-2000000000|1125899906842624|Code d'été|line 1\nline 2 🙂|000102FF|5\n");
  // The When column holds Unix milliseconds, as the peer's output is checked against
  // GetUnixMilliseconds.
  EXPECT_EQ(Peer("SELECT hex(Key), Span, [When] FROM v_Things"),
            "0F8FAD5BD9CB469FA16570867728950E|90000001|" + std::to_string(when.GetUnixMilliseconds()) + "\n");
  // The Document column holds JSON text that SQLite's json_extract can read.
  EXPECT_EQ(Peer("SELECT json_extract(Document, '$.list[0]'), json_extract(Document, '$.name') FROM v_Things"),
            "1.5|Zoë \"quoted\"\n");

  // An object that JSON text cannot hold exactly (a NaN) comes back too, and so does a date in one.
  Reopen();
  VRefPtr<VJSONObject> odd = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  VJSONValue date;
  date.SetDate(2024, 2, 29);
  odd->SetProperty("day", date);
  // A NaN cannot be written as a JSON number, yet it must come back as a NaN.
  odd->SetProperty("nan", VJSONValue(Real(std::nan(""))));
  auto second = New();
  second->SetLong(kRequired, 1);
  static_cast<VObjectValue*>(second->GetFieldValue(kDocument))->SetObject(odd.Get());
  second->TouchField(kDocument);
  ASSERT_TRUE(second->Save());
  sLONG8 secondID = second->GetID();
  second = nullptr;
  // Read-only reopen, so the object is read from the file, not the cache.
  Reopen(false);
  second = Load(secondID, kStrataLoad_ReadOnly);
  VJSONObject* back = static_cast<VObjectValue*>(second->GetFieldValue(kDocument))->GetObject();
  ASSERT_TRUE(back);
  // The date property comes back as a date, equal to the one set.
  EXPECT_TRUE(back->GetProperty("day") == date);
  EXPECT_TRUE(std::isnan(back->GetProperty("nan").GetNumber()));
}

// Texts are converted sixteen characters at a time where they are ASCII: lengths around those
// steps, and a character beyond ASCII in a step or in the tail, read back exactly.
TEST_F(RecordsTest, TextsOfEveryLengthAndAlphabetReadBackExactly) {
  // 46 characters, so the prefixes below fall just before, on and just after multiples of 16.
  std::string ascii = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  std::vector<VString> texts;
  // The nine lengths become texts 0 to 8, in that order; the non-ASCII texts that follow are
  // indices 9 onward.
  for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 47}) texts.emplace_back(std::string_view(ascii.data(), length));
  texts.emplace_back(std::string_view("0123456789abé€-0123456789abcdef"));  // in the first step
  texts.emplace_back(std::string_view("0123456789abcdef0123456789abcdef-ü"));  // in the tail
  texts.emplace_back(std::string_view("0123456789abcdef012€ä5678"));  // in the step of eight
  texts.emplace_back(std::string_view("0123456789abcdef\x7f\x01 tab\tend 🙂"));
  // A text with an embedded zero character, three characters long, which a C-string conversion
  // would cut at "a".
  VString nul(u"a\0b", 3);
  texts.push_back(nul);
  std::vector<sLONG8> ids;
  // Each text goes into both an alpha field (Code) and a text field (Notes), so both storage paths
  // are covered.
  for (const VString& text : texts) {
    auto record = New();
    record->SetLong(kRequired, 1);
    record->SetString(kCode, text);
    record->SetString(kNotes, text);
    ASSERT_TRUE(record->Save()) << GetLastError();
    ids.push_back(record->GetID());
  }
  // Loads every record and compares both fields with the text saved. A second read of Code checks
  // that the first read left the stored cell intact.
  auto check = [&](const char* where) {
    for (size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(std::string(where) + ": " + texts[i].ToUTF8());
      auto record = Load(ids[i], kStrataLoad_ReadOnly);
      ASSERT_TRUE(record);
      VString code, notes;
      record->GetString(kCode, code);
      record->GetString(kNotes, notes);
      EXPECT_EQ(code, texts[i]);
      EXPECT_EQ(notes, texts[i]);
      record->GetString(kCode, code);
      EXPECT_EQ(code, texts[i]) << "a second read";
    }
  };
  // From the cache first, then from the file after a read-only reopen.
  check("cache");
  Reopen(false);
  check("file");
  // Index 9 is the first text after the nine ASCII lengths. The peer must see the same UTF-8 bytes
  // in both columns.
  EXPECT_EQ(Peer("SELECT hex(Code) || ' ' || hex(Notes) FROM v_Things WHERE rec = " + std::to_string(ids[9])),
            "303132333435363738396162C3A9E282AC2D30313233343536373839616263646566 "
            "303132333435363738396162C3A9E282AC2D30313233343536373839616263646566\n");
  // Index 10 is the text with a character past the second 16-character step.
  EXPECT_EQ(Peer("SELECT hex(Code) FROM v_Things WHERE rec = " + std::to_string(ids[10])),
            "303132333435363738396162636465663031323334353637383961626364656" "62DC3BC\n");
}

// GetLong, GetBoolean, GetTime and GetString read a loaded cell straight, without making the
// field's value: whatever another tool left in the file, they must answer what the value answers.
TEST_F(RecordsTest, TypedGettersReadOtherToolsCellsAsTheValuesDo) {
  // Each case puts cells of a different SQLite storage class into the columns: texts, integers,
  // reals, blobs, NULLs and values out of range. These are cells the engine itself would never
  // write.
  struct {
    const char* longCell;
    const char* flagCell;
    const char* whenCell;
    const char* codeCell;
  } cases[] = {
      {"'abc'", "'true'", "NULL", "'été'"},
      {"'42'", "2", "'2024-01-01'", "42"},
      {"3.7", "0.0", "9223372036854775807", "-2.5"},
      {"-3.7", "'0'", "-62135596800001", "NULL"},
      {"9000000000000000000", "NULL", "1.5e12", "x'4142'"},
      {"-1e300", "x'31'", "1709214307250", "x'ff'"},
      {"NULL", "0.5", "x'3132'", "''"},
      {"x'3132'", "-1", "'1709214307250'", "'a' || char(0) || 'b'"},
  };
  std::vector<sLONG8> ids;
  // One saved record per case, so each case updates its own row.
  for (size_t i = 0; i < std::size(cases); ++i) ids.push_back(SaveNew());
  // Closing writes the rows to the file and frees it for the direct SQLite connection below.
  Close();

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((fRoot + "/app.q7d").c_str(), &other), SQLITE_OK);
  // The view names the columns: its definition gives the data table and each field's column.
  auto query = [&](const std::string& sql) {
    std::string answer;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(other, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      answer = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return answer;
  };
  // The view's SQL gives both the real table name and each field's column name.
  std::string view = query("SELECT sql FROM sqlite_schema WHERE name = 'v_Things'");
  // Finds the alias ` AS "Name"` and searches backwards for the column identifier that starts with
  // "f_", returning it with its quotes. It gives an empty string when either piece is missing.
  auto columnOf = [&](const std::string& name) {
    size_t at = view.find(" AS \"" + name + "\"");
    size_t start = view.rfind("\"f_", at);
    return at == std::string::npos || start == std::string::npos ? std::string() : view.substr(start, at - start);
  };
  size_t from = view.find("FROM ");
  ASSERT_NE(from, std::string::npos);
  // Everything after "FROM " is taken as the table name, so the view's definition must end with
  // it.
  std::string table = view.substr(from + 5);
  // Without the Long column the UPDATE text would be malformed; this stops the test with a clear
  // failure first.
  ASSERT_FALSE(columnOf("Long").empty());
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The longCell of a case also goes into Byte, Word, Long8 and Real, so numeric getters of
    // every width meet the same foreign cell.
    std::string sql = "UPDATE " + table + " SET " + columnOf("Long") + " = " + cases[i].longCell + ", " +
                      columnOf("Flag") + " = " + cases[i].flagCell + ", " + columnOf("When") + " = " +
                      cases[i].whenCell + ", " + columnOf("Code") + " = " + cases[i].codeCell + ", " +
                      columnOf("Byte") + " = " + cases[i].longCell + ", " + columnOf("Word") + " = " +
                      cases[i].longCell + ", " + columnOf("Long8") + " = " + cases[i].longCell + ", " +
                      columnOf("Real") + " = " + cases[i].longCell + " WHERE rec = " + std::to_string(ids[i]);
    // A failed UPDATE stops the test with SQLite's own message.
    ASSERT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  }
  sqlite3_close(other);
  // Read-only reopen: the engine reads only the cells written by SQLite.
  Open(false);

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::string(cases[i].longCell) + " " + cases[i].flagCell + " " + cases[i].whenCell + " " +
                 cases[i].codeCell);
    // Two separate record objects of the same row. One is read only through the typed getters, the
    // other only through field values, so neither path affects the other.
    auto direct = Load(ids[i], kStrataLoad_ReadOnly);
    auto valued = Load(ids[i], kStrataLoad_ReadOnly);
    ASSERT_TRUE(direct && valued);
    VTime directTime, valueTime;
    direct->GetTime(kWhen, directTime);
    valued->GetFieldValue(kWhen)->GetTime(valueTime);
    EXPECT_EQ(direct->GetLong(kLong), valued->GetFieldValue(kLong)->GetLong());
    EXPECT_EQ(direct->GetBoolean(kFlag), valued->GetFieldValue(kFlag)->GetBoolean());
    // The time compared both for nullness and, next, for its milliseconds, which are expected to
    // match even when null.
    EXPECT_EQ(directTime.IsNull(), valueTime.IsNull());
    EXPECT_EQ(directTime.GetMilliseconds(), valueTime.GetMilliseconds());
    VString directText, valueText;
    direct->GetString(kCode, directText);
    valued->GetFieldValue(kCode)->GetString(valueText);
    EXPECT_EQ(directText, valueText);

    // What ReadStored answers (when it answers) is what the value holds, null read as empty.
    auto stored = Load(ids[i], kStrataLoad_ReadOnly);
    ASSERT_TRUE(stored);
    CStrataRecord::StoredField cell;
    for (sLONG field : {kFlag, kByte, kWord, kLong, kLong8}) {
      // ReadStored may decline a cell; then there is nothing to compare.
      if (!stored->ReadStored(field, cell)) continue;
      VValueSingle* value = valued->GetFieldValue(field);
      EXPECT_EQ(cell.fKind, value->GetValueKind()) << field;
      EXPECT_EQ(cell.fNull, value->IsNull()) << field;
      // A null value counts as 0 here, the number a null cell reads as.
      EXPECT_EQ(cell.fInt, value->IsNull() ? 0 : value->GetLong8()) << field;
    }
    if (stored->ReadStored(kReal, cell)) {
      VValueSingle* value = valued->GetFieldValue(kReal);
      double expected = value->IsNull() ? 0.0 : value->GetReal();
      // NaN never equals itself, so two NaNs count as a match.
      EXPECT_TRUE(cell.fReal == expected || (std::isnan(cell.fReal) && std::isnan(expected))) << cell.fReal;
    }
    if (stored->ReadStored(kWhen, cell)) {
      VTime time;
      // A null cell, or milliseconds that FromUnixMilliseconds rejects, count as a null time, as
      // the value would read them.
      if (cell.fNull || !time.FromUnixMilliseconds(cell.fInt)) time.SetNull(true);
      EXPECT_EQ(time.IsNull(), valueTime.IsNull());
      if (!valueTime.IsNull()) EXPECT_EQ(time.GetMilliseconds(), valueTime.GetMilliseconds());
    }
    if (stored->ReadStored(kCode, cell)) EXPECT_EQ(VString(cell.fUTF8), valueText);
    EXPECT_FALSE(stored->ReadStored(kKey, cell)) << "a UUID is read the long way";
    EXPECT_FALSE(stored->ReadStored(99, cell));
    // Once the value is made (or set), only the value answers.
    stored->GetFieldValue(kLong);
    EXPECT_FALSE(stored->ReadStored(kLong, cell));
  }
}

TEST_F(RecordsTest, NullsEmptiesAndAutomaticValues) {
  // The table's automatic sequence, shared by all of its records.
  auto sequence = VRefPtr<CStrataAutoSequence>::Adopt(fTable->RetainAutoSequence());
  // A fresh table's sequence starts at 1.
  EXPECT_EQ(sequence->GetCurrentValue(), 1);
  auto first = New();
  auto second = New();
  // Numbers are taken when the record is created, not when it is saved: second has 2 though it is
  // never saved.
  EXPECT_EQ(first->GetSequenceNumber(), 1);
  EXPECT_EQ(second->GetSequenceNumber(), 2);
  EXPECT_EQ(first->GetLong(kSeq), 1) << "autosequence field";
  VString ident;
  first->GetString(kIdent, ident);
  VUUID parsed;
  // The autogenerate field is filled at creation with a text that parses as a UUID.
  EXPECT_TRUE(parsed.FromString(ident)) << "autogenerate UUID field";
  // Fields start null, except those that map null to their empty value.
  EXPECT_TRUE(first->GetFieldValue(kLong)->IsNull());
  EXPECT_TRUE(first->GetFieldValue(kDocument)->IsNull());
  EXPECT_FALSE(first->GetFieldValue(kNever)->IsNull());
  first->SetLong(kRequired, 1);
  // For a never_null field, setting null gives the empty value, which is what is saved.
  first->SetFieldToNull(kNever);
  ASSERT_TRUE(first->Save());

  // Sets the next number to give. The next new record takes 100 and leaves the current value at
  // 101.
  EXPECT_EQ(sequence->SetCurrentValue(100), VE_OK);
  auto third = New();
  EXPECT_EQ(third->GetLong(kSeq), 100);
  EXPECT_EQ(sequence->GetCurrentValue(), 101);
  // Released without saving second or third; their numbers are still not given again, as the 101
  // after the reopen shows.
  third = second = first = nullptr;

  Reopen();
  auto reread = Load(0, kStrataLoad_ReadOnly);
  EXPECT_TRUE(reread->GetFieldValue(kLong)->IsNull());
  EXPECT_TRUE(reread->GetFieldValue(kWhen)->IsNull());
  EXPECT_FALSE(reread->GetFieldValue(kNever)->IsNull()) << "never_null stores the empty text";
  // The peer sees Long as SQL NULL but Never as an empty text, printed as nothing after the
  // separator.
  EXPECT_EQ(Peer("SELECT Long IS NULL, Never FROM v_Things"), "1|\n");
  reread = nullptr;
  sequence = VRefPtr<CStrataAutoSequence>::Adopt(fTable->RetainAutoSequence());
  // The value is read back from the file after the reopen, so it was written along with the data.
  EXPECT_EQ(sequence->GetCurrentValue(), 101) << "the sequence is kept with the data";
}

TEST_F(RecordsTest, RecordNumbersStartAtZeroAndAreNeverGivenTwice) {
  // Numbers count up from 0 in save order.
  EXPECT_EQ(SaveNew(), 0);
  EXPECT_EQ(SaveNew(), 1);
  EXPECT_EQ(SaveNew(), 2);
  // Record 1 deleted. The next save still gets 3, not the freed 1.
  EXPECT_EQ(fTable->DeleteRecord(1, fContext[0].Get()), VE_OK);
  EXPECT_EQ(SaveNew(), 3);
  // Records 0, 2 and 3 remain.
  EXPECT_EQ(fTable->CountRecordsInTable(fContext[0].Get()), 3);
  fManager->FlushCache(true, false, 206);
  // A null context is accepted for counting; the count is the same after the flush.
  EXPECT_EQ(fTable->CountRecordsInTable(nullptr), 3);
  EXPECT_EQ(SaveNew(), 4);
  EXPECT_EQ(fTable->DeleteRecord(0, fContext[0].Get()), VE_OK);
  // Count from the other context: 4 added and 0 deleted, both still only in the cache, leave 2, 3
  // and 4.
  EXPECT_EQ(fTable->CountRecordsInTable(fContext[1].Get()), 3) << "one added, one deleted, both in the cache";
  // A new record that is never saved does not take a number.
  New();
  // New's record is released at once without a save; reopening writes the cache and shows that the
  // next number is still 5.
  Reopen();
  EXPECT_EQ(SaveNew(), 5);

  struct {
    sLONG8 id;
    VError error;
  } refused[] = {{0, VE_DB_RECORD_DELETED},       {1, VE_DB_RECORD_DELETED}, {6, VE_DB_RECORD_OUT_OF_RANGE},
                 {-1, VE_DB_RECORD_OUT_OF_RANGE}, {-3, VE_DB_RECORD_OUT_OF_RANGE}};
  for (const auto& c : refused) {
    EXPECT_FALSE(Load(c.id, kStrataLoad_ReadOnly)) << c.id;
    // The loading error is checked and cleared before DeleteRecord is tried with the same number.
    EXPECT_EQ(TakeError(), c.error) << c.id;
    EXPECT_EQ(fTable->DeleteRecord(c.id, fContext[0].Get()), c.error) << c.id;
    TakeError();
  }
  // Deleted rows 0 and 1 and row 4 reached the file at the reopen. Row 5 was saved after it, so
  // the peer does not see it.
  EXPECT_EQ(Peer("SELECT group_concat(rec) FROM v_Things"), "2,3,4\n") << "5 is still in the cache";
}

TEST_F(RecordsTest, ALockNeverWaitsAndEndsWithItsRecordOrItsContext) {
  // SaveNew's record object is released on return, so the row is free to lock.
  sLONG8 id = SaveNew(7, 0);  // the saving record object is gone: nobody holds the record
  auto mine = Load(id, kStrataLoad_Write, 0);
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine->IsReadOnly());
  // The same context may load it for writing again.
  auto again = Load(id, kStrataLoad_Write, 0);
  EXPECT_FALSE(again->IsReadOnly());

  // Another context gets it at once, read-only, without an error.
  auto theirs = Load(id, kStrataLoad_WriteForLockedSet, 1);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->IsReadOnly());
  EXPECT_EQ(GetLastError(), VE_OK);
  theirs->SetLong(kRequired, 8);
  // A read-only copy can be changed in memory but not saved.
  EXPECT_FALSE(theirs->Save());
  EXPECT_EQ(TakeError(), VE_DB_RECORD_READ_ONLY);
  // Deleting a row another context holds is refused as locked.
  EXPECT_EQ(fTable->DeleteRecord(id, fContext[1].Get()), VE_DB_RECORD_LOCKED);
  TakeError();

  // The lock lasts while any of the holder's record objects lives.
  mine = nullptr;
  // One of the holder's objects, again, still lives, so the lock stays.
  EXPECT_TRUE(Load(id, kStrataLoad_Write, 1)->IsReadOnly());
  again = nullptr;
  // With both of context 0's objects gone, context 1 can take the lock.
  theirs = Load(id, kStrataLoad_Write, 1);
  EXPECT_FALSE(theirs->IsReadOnly());
  EXPECT_EQ(theirs->GetLong(kRequired), 7) << "the refused change was not saved";
  theirs = nullptr;

  // A new record is held by the context that saved it.
  auto created = New(0);
  created->SetLong(kRequired, 1);
  ASSERT_TRUE(created->Save());
  // After the save, the context that created the row holds it, like a record loaded for writing.
  EXPECT_TRUE(Load(created->GetID(), kStrataLoad_Write, 1)->IsReadOnly());

  // Closing the process context ends its locks, even while its records live; they can no longer be
  // saved.
  fContext[0] = nullptr;
  fProcess[0] = nullptr;
  // The lock checks below come after a periodic-task run on the base.
  fBase->ExecutePeriodicTasks(nullptr);
  // The record object outlives its context but is now read-only.
  EXPECT_TRUE(created->IsReadOnly());
  created->SetLong(kRequired, 2);
  EXPECT_FALSE(created->Save());
  TakeError();
  // The lock ended with the context: context 1 now gets the row writable.
  EXPECT_FALSE(Load(created->GetID(), kStrataLoad_Write, 1)->IsReadOnly());
}

// Truncation deletes every record, or none: not inside a transaction of the caller, not while
// another context holds a record; records the caller itself holds go.
TEST_F(RecordsTest, TruncationIsAllOrNothingAsFarAsLocksGo) {
  std::vector<sLONG8> ids;
  // Rows 0 to 3, with Required 1 to 4.
  for (sLONG n = 1; n <= 4; ++n) ids.push_back(SaveNew(n));
  auto theirs = Load(ids[2], kStrataLoad_Write, 1);
  ASSERT_FALSE(theirs->IsReadOnly());
  // Context 1 holds row 2, so truncation by context 0 is refused and deletes nothing.
  EXPECT_EQ(fTable->Truncate(fContext[0].Get()), VE_DB_RECORD_LOCKED);
  TakeError();
  EXPECT_EQ(fTable->CountRecordsInTable(fContext[0].Get()), 4);
  theirs = nullptr;

  // Truncation is refused while the caller has its own transaction open; the rollback leaves all
  // four rows.
  ASSERT_EQ(fContext[0]->StartTransaction(0), VE_OK);
  EXPECT_EQ(fTable->Truncate(fContext[0].Get()), VE_DB_TRANSACTION_OPEN);
  TakeError();
  ASSERT_EQ(fContext[0]->RollBackTransaction(), VE_OK);
  EXPECT_EQ(fTable->CountRecordsInTable(fContext[0].Get()), 4);

  // A row held by the truncating context itself does not block truncation.
  auto mine = Load(ids[1], kStrataLoad_Write, 0);
  EXPECT_EQ(fTable->Truncate(fContext[0].Get()), VE_OK);
  EXPECT_EQ(fTable->CountRecordsInTable(fContext[1].Get()), 0);
  // A null context is refused for truncation, although counting accepts it.
  EXPECT_EQ(fTable->Truncate(nullptr), VE_INVALID_PARAMETER);
  fManager->FlushCache(true, false, 206);
  EXPECT_EQ(Peer("SELECT count(*) FROM v_Things"), "0\n");
  mine = nullptr;
  // The highest number given was 3, so the next save gets 4 even though the table is empty.
  EXPECT_EQ(SaveNew(5), ids.back() + 1) << "numbers are not given twice";
}

TEST_F(RecordsTest, TriggersSeeEachSaveAndDeletionAndCanRefuseThem) {
  RecordingTriggers triggers;
  // Returns the manager it replaces; there was none.
  EXPECT_EQ(fBase->SetTriggerManager(&triggers), nullptr);

  auto record = New();
  record->SetLong(kRequired, 1);
  // The first save of a new record calls the save-new trigger; the second save of the same object
  // calls save-existing.
  ASSERT_TRUE(record->Save());
  record->SetLong(kRequired, 2);
  ASSERT_TRUE(record->Save());
  sLONG8 id = record->GetID();
  record = nullptr;
  // The deletion is made by context 1, so the trigger receives that context.
  EXPECT_EQ(fTable->DeleteRecord(id, fContext[1].Get()), VE_OK);
  ASSERT_EQ(triggers.fCalls.size(), 3u);
  EXPECT_EQ(triggers.fCalls[0].fKind, kStrataTrigger_SaveNew);
  EXPECT_TRUE(triggers.fCalls[0].fNew);
  EXPECT_EQ(triggers.fCalls[0].fContext, fContext[0].Get());
  EXPECT_EQ(triggers.fCalls[1].fKind, kStrataTrigger_SaveExisting);
  EXPECT_EQ(triggers.fCalls[1].fID, id);
  EXPECT_EQ(triggers.fCalls[2].fKind, kStrataTrigger_Delete);
  EXPECT_EQ(triggers.fCalls[2].fID, id);
  EXPECT_EQ(triggers.fCalls[2].fContext, fContext[1].Get());

  // What the trigger writes is saved with the record.
  triggers.fSetLongInTrigger = 42;
  sLONG8 changed = SaveNew();
  EXPECT_EQ(Load(changed, kStrataLoad_ReadOnly)->GetLong(kLong), 42);
  triggers.fSetLongInTrigger = 0;

  // A refused save leaves the record unsaved and as it was; a refused deletion leaves the record.
  triggers.fAnswer = MakeVError(MakeOsType("Q7RT"), 1);
  sLONG8 before = fTable->CountRecordsInTable(fContext[0].Get());
  record = New();
  record->SetLong(kRequired, 3);
  EXPECT_FALSE(record->Save());
  EXPECT_TRUE(GetCurrentErrorContext().Contains(VE_DB_TRIGGER_REFUSED));
  TakeError();
  // A refused save leaves the record new, unnumbered and still marked modified, ready to be saved
  // again.
  EXPECT_TRUE(record->IsNew());
  EXPECT_EQ(record->GetID(), kStrataRecord_New);
  EXPECT_TRUE(record->IsFieldModified(kRequired));
  EXPECT_EQ(fTable->CountRecordsInTable(fContext[0].Get()), before);
  // The deletion trigger refuses too, so the row is still there to load.
  EXPECT_EQ(fTable->DeleteRecord(changed, fContext[0].Get()), VE_DB_TRIGGER_REFUSED);
  TakeError();
  EXPECT_TRUE(Load(changed, kStrataLoad_ReadOnly));

  // No trigger of that kind: no call.
  triggers.fExisting = {};
  triggers.fCalls.clear();
  EXPECT_TRUE(record->Save());
  EXPECT_TRUE(triggers.fCalls.empty());
  // Uninstalling hands back the manager that was set.
  EXPECT_EQ(fBase->SetTriggerManager(nullptr), &triggers);
}

TEST_F(RecordsTest, BadValuesAreRefusedAndNothingIsWritten) {
  auto record = New();
  record->SetLong(kRequired, 1);
  // Long is set to 10 so a refused value can be shown to leave it unchanged.
  record->SetLong(kLong, 10);
  struct {
    const char* what;
    std::function<VError()> call;
    VError error;
  } cases[] = {
      {"BLOB into a number", [&] { return record->SetBlob(kLong, "x", 1); }, VE_DB_BAD_VALUE},
      {"number into a picture", [&] { return record->SetLong(kPhoto, 1); }, VE_DB_BAD_VALUE},
      {"no such field", [&] { return record->SetLong(99, 1); }, VE_DB_NO_SUCH_FIELD},
      {"field 0", [&] { return record->SetFieldToNull(0); }, VE_DB_NO_SUCH_FIELD},
      {"a subtable field", [&] { return record->SetLong(kLines, 1); }, VE_DB_NO_SUCH_FIELD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.error) << c.what;
    EXPECT_EQ(TakeError(), c.error) << c.what;
  }
  EXPECT_EQ(record->GetLong(kLong), 10) << "a refused value changes nothing";
  // Making every field null passes subtable fields over quietly.
  auto table = VRefPtr<CStrataTable>::Adopt(record->RetainTable());
  auto lines = VRefPtr<CStrataField>::Adopt(table->RetainNthField(kLines));
  // Nulling a subtable field by its field object succeeds and sets no error, whereas SetLong on it
  // is refused.
  EXPECT_EQ(record->SetFieldToNullByField(lines.Get()), VE_OK);
  EXPECT_EQ(GetLastError(), VE_OK);
  VError error = VE_OK;
  // The error comes back through the out-parameter for a field number the table does not have.
  record->GetLong(1234, &error);
  EXPECT_EQ(error, VE_DB_NO_SUCH_FIELD);
  TakeError();

  // Refusals at the save: the record stays new, nothing reaches the cache.
  struct {
    const char* what;
    std::function<void(CStrataRecord*)> spoil;
    VError error;
  } saves[] = {
      {"text that is no UUID", [](CStrataRecord* r) { r->SetString(kKey, VString("not a uuid")); }, VE_DB_BAD_VALUE},
      {"a missing mandatory value", [](CStrataRecord* r) { r->SetFieldToNull(kRequired); }, VE_DB_VALUE_REQUIRED},
      // A lone surrogate would read back as U+FFFD: the text would not be the one saved.
      {"a text with a lone high surrogate",
       [](CStrataRecord* r) { r->SetString(kNotes, VString(std::u16string{u'x', char16_t(0xD800), u'y'})); },
       VE_DB_BAD_VALUE},
      {"an alpha ending in a lone high surrogate",
       [](CStrataRecord* r) { r->SetString(kCode, VString(std::u16string{u'x', char16_t(0xDBFF)})); }, VE_DB_BAD_VALUE},
      {"an alpha with a lone low surrogate",
       [](CStrataRecord* r) { r->SetString(kCode, VString(std::u16string{char16_t(0xDC00), u'x'})); }, VE_DB_BAD_VALUE},
  };
  for (const auto& c : saves) {
    // A fresh record for each case, so one refusal cannot affect the next.
    auto spoilt = New();
    spoilt->SetLong(kRequired, 1);
    c.spoil(spoilt.Get());
    EXPECT_FALSE(spoilt->Save()) << c.what;
    EXPECT_EQ(TakeError(), c.error) << c.what;
    EXPECT_TRUE(spoilt->IsNew()) << c.what;
  }
  {
    // A cyclic object cannot be written as JSON.
    auto spoilt = New();
    spoilt->SetLong(kRequired, 1);
    VRefPtr<VJSONObject> loop = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    // The object refers to itself, so writing it as JSON would never end.
    loop->SetProperty("self", VJSONValue(loop.Get()));
    static_cast<VObjectValue*>(spoilt->GetFieldValue(kDocument))->SetObject(loop.Get());
    spoilt->TouchField(kDocument);
    EXPECT_FALSE(spoilt->Save());
    EXPECT_EQ(TakeError(), VE_DB_BAD_VALUE);
    // Clears the properties, breaking the self-reference before the object goes out of scope.
    loop->ClearAll();
  }
  // None of the refused saves left a row, and the first record is not saved yet.
  EXPECT_EQ(fTable->CountRecordsInTable(fContext[0].Get()), 0);

  // Unique values, against the cache and against the file.
  record->SetLong(kUnique, 1);
  ASSERT_TRUE(record->Save());
  auto twin = New();
  twin->SetLong(kRequired, 1);
  twin->SetLong(kUnique, 1);
  // The duplicate is found while the first row is only in the cache.
  EXPECT_FALSE(twin->Save());
  EXPECT_EQ(TakeError(), VE_DB_DUPLICATE_VALUE);
  fManager->FlushCache(true, false, 206);
  // After the flush, the duplicate is found against the file.
  EXPECT_FALSE(twin->Save());
  EXPECT_EQ(TakeError(), VE_DB_DUPLICATE_VALUE);
  // Freed by a change of the first record, still only in the cache.
  record->SetLong(kUnique, 2);
  ASSERT_TRUE(record->Save());
  EXPECT_TRUE(twin->Save()) << GetLastError();
  EXPECT_EQ(fTable->CountRecordsInTable(fContext[0].Get()), 2);
}

TEST_F(RecordsTest, SettersRefuseValuesTheyWouldOnlyTakeByLosingThem) {
  auto record = New();
  record->SetLong(kRequired, 1);
  // Each target field gets a value first, so a refused setter can be shown to leave it.
  record->SetLong(kLong, 10);
  record->SetLong(kByte, 5);
  record->SetLong8(kLong8, 7);
  record->SetLong(kWord, 3);
  struct {
    const char* what;
    std::function<VError()> call;
    sLONG field;
  } refused[] = {
      {"2^40 into a Long", [&] { return record->SetLong8(kLong, sLONG8(1) << 40); }, kLong},
      {"300 into a Byte", [&] { return record->SetLong(kByte, 300); }, kByte},
      {"-129 into a Byte", [&] { return record->SetLong(kByte, -129); }, kByte},
      {"40000 into a Word", [&] { return record->SetLong(kWord, 40000); }, kWord},
      {"\"abc\" into a Long", [&] { return record->SetString(kLong, VString("abc")); }, kLong},
      {"\"12abc\" into a Long", [&] { return record->SetString(kLong, VString("12abc")); }, kLong},
      {"\"\" into a Long", [&] { return record->SetString(kLong, VString("")); }, kLong},
      {"\"3000000000\" into a Long", [&] { return record->SetString(kLong, VString("3000000000")); }, kLong},
      {"1e10 into a Long", [&] { return record->SetReal(kLong, 1e10); }, kLong},
      {"NaN into a Long", [&] { return record->SetReal(kLong, std::nan("")); }, kLong},
      {"1e19 into a Long8", [&] { return record->SetReal(kLong8, 1e19); }, kLong8},
      {"\"x\" into a Real", [&] { return record->SetString(kReal, VString("x")); }, kReal},
  };
  for (const auto& c : refused) {
    // The field's value before the call, read as a 64-bit integer for a like-for-like comparison.
    sLONG8 before = record->GetFieldValue(c.field)->GetLong8();
    EXPECT_EQ(c.call(), VE_DB_BAD_VALUE) << c.what;
    EXPECT_EQ(TakeError(), VE_DB_BAD_VALUE) << c.what;
    EXPECT_EQ(record->GetFieldValue(c.field)->GetLong8(), before) << c.what << ": a refused value changes nothing";
  }
  // What fits is taken, converted.
  EXPECT_EQ(record->SetLong8(kLong, 2147483647), VE_OK);
  // −128 is the lowest Byte value.
  EXPECT_EQ(record->SetLong(kByte, -128), VE_OK);
  // Spaces around a numeric text are accepted; the Word takes 1234.
  EXPECT_EQ(record->SetString(kWord, VString(" 1234 ")), VE_OK);
  EXPECT_EQ(record->SetString(kReal, VString("2.5")), VE_OK);
  // −9e18 fits in Long8, whose range stops near ±9.22e18, unlike the 1e19 refused above.
  EXPECT_EQ(record->SetReal(kLong8, -9e18), VE_OK);
  ASSERT_TRUE(record->Save()) << GetLastError();
  EXPECT_EQ(record->GetLong(kLong), 2147483647);
  EXPECT_EQ(record->GetLong(kByte), -128);
  EXPECT_EQ(record->GetLong(kWord), 1234);
  EXPECT_EQ(record->GetFieldValue(kReal)->GetReal(), 2.5);
  EXPECT_EQ(record->GetFieldValue(kLong8)->GetLong8(), sLONG8(-9e18));

  // NaN and the infinities read back as they were, from the cache and from the file, and another
  // tool reads the NaN as a text.
  record->SetReal(kReal, std::nan(""));
  record->SetReal(kFloat, -INFINITY);
  ASSERT_TRUE(record->Save());
  sLONG8 id = record->GetID();
  EXPECT_TRUE(std::isnan(Load(id, kStrataLoad_ReadOnly)->GetFieldValue(kReal)->GetReal()));
  record = nullptr;
  Reopen();
  auto loaded = Load(id, kStrataLoad_ReadOnly);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(std::isnan(loaded->GetFieldValue(kReal)->GetReal()));
  // A NaN is a value, not a null.
  EXPECT_FALSE(loaded->GetFieldValue(kReal)->IsNull());
  EXPECT_EQ(loaded->GetFieldValue(kFloat)->GetReal(), -INFINITY);
  // The peer reads the stored NaN as the text "NaN".
  EXPECT_EQ(Peer("SELECT Real FROM v_Things"), "NaN\n");
}

TEST_F(RecordsTest, ModificationFlagsStampsAndOldValues) {
  sLONG8 id;
  {
    auto record = New();
    record->SetLong(kRequired, 1);
    record->SetString(kCode, VString("before"));
    ASSERT_TRUE(record->Save());
    id = record->GetID();
  }
  auto record = Load(id, kStrataLoad_Write);
  EXPECT_FALSE(record->IsModified());
  // A freshly loaded record has a modification stamp of 0 for each field.
  EXPECT_EQ(record->GetFieldModificationStamp(kCode), 0u);
  // Written through the value object, then touched, as the program does.
  static_cast<VStringValue*>(record->GetFieldValue(kCode))->Set(VString("after"));
  record->TouchField(kCode);
  record->SetString(kCode, VString("after 2"));
  EXPECT_TRUE(record->IsModified());
  EXPECT_TRUE(record->IsFieldModified(kCode));
  EXPECT_FALSE(record->IsFieldModified(kNotes));
  // Two changes, one TouchField and one SetString, give a stamp of 2.
  EXPECT_EQ(record->GetFieldModificationStamp(kCode), 2u);
  VString text;
  // Passing true returns the field's old value, the one loaded, not the current one.
  record->GetFieldValue(kCode, true)->GetString(text);
  EXPECT_EQ(text, VString("before")) << "the old value is the loaded one";
  ASSERT_TRUE(record->Save());
  EXPECT_FALSE(record->IsModified());
  // After a save, the old value becomes the saved one.
  record->GetFieldValue(kCode, true)->GetString(text);
  EXPECT_EQ(text, VString("after 2")) << "after a save the old value is the saved one";
  // A change through the value object that is not touched is not saved.
  static_cast<VStringValue*>(record->GetFieldValue(kCode))->Set(VString("untouched"));
  EXPECT_TRUE(record->Save());
  record = nullptr;
  Load(id, kStrataLoad_ReadOnly)->GetString(kCode, text);
  EXPECT_EQ(text, VString("after 2"));

  // A new record's old values are null; a loaded read-only record cannot be saved.
  auto fresh = New();
  // A new record has no loaded values, so its old values are null.
  EXPECT_TRUE(fresh->GetFieldValue(kCode, true)->IsNull());
  auto readOnly = Load(id, kStrataLoad_ReadOnly);
  EXPECT_TRUE(readOnly->IsReadOnly());
  EXPECT_FALSE(readOnly->Save());
  EXPECT_EQ(TakeError(), VE_DB_RECORD_READ_ONLY);
}

TEST_F(RecordsTest, ReservedNumbersCopiesTheRecordStackAndDetaching) {
  // A reserved number is the record's, held by its context, and kept by its save.
  auto record = New();
  // Reserves a number for the new record: 0, the first in this data file.
  EXPECT_EQ(record->ReserveRecordNumber(), VE_OK);
  sLONG8 reserved = record->GetID();
  EXPECT_EQ(reserved, 0);
  EXPECT_TRUE(record->IsNew());
  // The reserved number is taken, so another new record gets 1.
  EXPECT_EQ(SaveNew(), 1) << "another new record takes the next number";
  record->SetLong(kRequired, 1);
  // The save keeps the reserved number.
  ASSERT_TRUE(record->Save());
  EXPECT_EQ(record->GetID(), reserved);
  // Only a new record can reserve a number.
  EXPECT_EQ(record->ReserveRecordNumber(), VE_INVALID_PARAMETER) << "not new";
  TakeError();

  // A clone is independent but holds the lock with the original.
  auto clone = VRefPtr<CStrataRecord>::Adopt(record->Clone());
  clone->SetLong(kRequired, 2);
  EXPECT_EQ(record->GetLong(kRequired), 1);
  record = nullptr;
  EXPECT_TRUE(Load(reserved, kStrataLoad_Write, 1)->IsReadOnly());
  // The clone can save, and its value 2 is what context 1 then reads.
  ASSERT_TRUE(clone->Save());
  clone = nullptr;
  EXPECT_EQ(Load(reserved, kStrataLoad_Write, 1)->GetLong(kRequired), 2);

  // Push a new record, save it, pull the copy back: the copy is that saved record, not another.
  auto current = New();
  current->SetLong(kRequired, 5);
  // The copy is made while the record is new; after the original's save and restore it refers to
  // the saved row.
  auto pushed = VRefPtr<CStrataRecord>::Adopt(current->PushCopy());
  ASSERT_TRUE(current->Save());
  current->RestoreFromPushed(pushed.Get());
  current = nullptr;
  // EndPush finishes the copy so it stands alone as a record object.
  pushed->EndPush();
  EXPECT_FALSE(pushed->IsNew());
  EXPECT_FALSE(pushed->IsModified()) << "same values as saved";
  sLONG8 count = fTable->CountRecordsInTable(fContext[0].Get());
  pushed->SetLong(kRequired, 6);
  ASSERT_TRUE(pushed->Save());
  // Saving the copy changes the existing row rather than adding one.
  EXPECT_EQ(fTable->CountRecordsInTable(fContext[0].Get()), count) << "saved as the same record";
  sLONG8 pushedID = pushed->GetID();
  pushed = nullptr;
  EXPECT_EQ(Load(pushedID, kStrataLoad_ReadOnly)->GetLong(kRequired), 6);

  // Detaching with true: the same object saves the next record, with its values.
  auto importer = New();
  importer->SetLong(kRequired, 10);
  ASSERT_TRUE(importer->Save());
  sLONG8 firstID = importer->GetID();
  sLONG8 firstSequence = importer->GetSequenceNumber();
  // Detach(true) ends the object's link to its saved row, releases that row's lock and makes the
  // object new again with its values and a fresh sequence number.
  importer->Detach(true);
  EXPECT_TRUE(importer->IsNew());
  EXPECT_EQ(importer->GetID(), kStrataRecord_New);
  EXPECT_GT(importer->GetSequenceNumber(), firstSequence);
  // The autosequence field follows the new sequence number.
  EXPECT_EQ(importer->GetLong(kSeq), importer->GetSequenceNumber());
  EXPECT_FALSE(Load(firstID, kStrataLoad_Write, 1)->IsReadOnly()) << "the lock went with the row";
  importer->SetLong(kRequired, 11);
  ASSERT_TRUE(importer->Save());
  // The detached object saves as the next number, leaving the first row with its value 10.
  EXPECT_EQ(importer->GetID(), firstID + 1);
  EXPECT_EQ(Load(firstID, kStrataLoad_ReadOnly)->GetLong(kRequired), 10);
  // With false nothing changes: the object stays the saved row.
  importer->Detach(false);
  EXPECT_FALSE(importer->IsNew()) << "false changes nothing";
}

TEST_F(RecordsTest, FlushesReachTheFileInOneTransactionAndAFailedOneKeepsTheCache) {
  // Five rows with Required 0 to 4, all still only in the cache.
  for (int i = 0; i < 5; ++i) SaveNew(i);
  EXPECT_EQ(Peer("SELECT count(*) FROM v_Things"), "0\n");

  // Another writer holds the file: the flush fails, the records stay in the cache and readable.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((fRoot + "/app.q7d").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock on the file, so the engine cannot write it.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  fManager->FlushCache(true, false, 206);
  // The flush fails as busy but loses nothing: the rows stay counted and readable.
  EXPECT_EQ(TakeError(), VE_DB_FILE_BUSY);
  EXPECT_EQ(fTable->CountRecordsInTable(fContext[1].Get()), 5);
  EXPECT_EQ(Load(4, kStrataLoad_ReadOnly)->GetLong(kRequired), 4);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  fManager->FlushCache(true, false, 206);
  EXPECT_EQ(GetLastError(), VE_OK);
  // 0 + 1 + 2 + 3 + 4 = 10.
  EXPECT_EQ(Peer("SELECT count(*), sum(Required) FROM v_Things"), "5|10\n");

  // Past the threshold, a save flushes first.
  uLONG8 threshold = fManager->GetFlushThreshold();
  // A threshold of 1 makes a save flush first whenever anything is waiting in the cache.
  fManager->SetFlushThreshold(1);
  // The first save finds the cache empty, so it does not flush. The second finds one waiting row
  // and flushes it before saving.
  SaveNew(100);
  SaveNew(200);
  // The threshold is set back, so later saves in this test do not flush.
  fManager->SetFlushThreshold(threshold);
  EXPECT_EQ(Peer("SELECT count(*) FROM v_Things"), "6\n") << "the second save flushed the first";
}

// New rows go to the file several at a time: among changes and deletions, each lands whole, with
// its own number.
TEST_F(RecordsTest, AFlushWritesRunsOfNewRowsAmongChangesAndDeletions) {
  // The state the file must show: each number with its Required and Code. Deleted rows are erased
  // from it.
  std::map<sLONG8, std::pair<sLONG, std::string>> expected;  // number -> Required, Code
  auto save = [&](VRefPtr<CStrataRecord> record, sLONG required, const std::string& code) {
    ASSERT_TRUE(record);
    record->SetLong(kRequired, required);
    record->SetString(kCode, VString(code));
    ASSERT_TRUE(record->Save()) << GetLastError();
    expected[record->GetID()] = {required, code};
  };
  // Rows 0, 1 and 2, flushed, so the next changes are against rows already in the file.
  for (int i = 0; i < 3; ++i) save(New(), i, "first " + std::to_string(i));
  fManager->FlushCache(true, false, 206);

  // Changes a row in the file and deletes another, before the new rows.
  save(Load(0, kStrataLoad_Write), 500, "changed");
  ASSERT_EQ(fTable->DeleteRecord(1, fContext[0].Get()), VE_OK);
  expected.erase(1);
  // Rows 3 to 102, a hundred new rows.
  for (int i = 3; i < 103; ++i) save(New(), i, "new " + std::to_string(i));
  // Row 50 is new and changed before any flush; only its last values should land.
  save(Load(50, kStrataLoad_Write), 5000, "new, then changed");
  // Row 70 is new and deleted before any flush, so it must never reach the file.
  ASSERT_EQ(fTable->DeleteRecord(70, fContext[0].Get()), VE_OK);
  expected.erase(70);
  fManager->FlushCache(true, false, 206);
  ASSERT_EQ(GetLastError(), VE_OK);

  std::string rows;
  // Builds "number:Required:Code;" for each remaining row in number order, the format the query
  // below produces.
  for (const auto& [id, content] : expected)
    rows += std::to_string(id) + ":" + std::to_string(content.first) + ":" + content.second + ";";
  EXPECT_EQ(Peer("SELECT group_concat(rec || ':' || Required || ':' || Code, ';') || ';' FROM "
                 "(SELECT * FROM v_Things ORDER BY rec)"),
            rows + "\n");
}

TEST_F(RecordsTest, ContextsIdentitiesExtraDataAndRelationStates) {
  CStrataContext* process = fProcess[0].Get();
  // Each process context has its own id.
  EXPECT_NE(process->GetID(), fProcess[1]->GetID());
  // Looking up an id returns the same context that has it.
  auto found = VRefPtr<CStrataContext>::Adopt(fManager->RetainContextByID(process->GetID()));
  EXPECT_EQ(found.Get(), process);
  VUUID fresh;
  fresh.Regenerate();
  // An unknown id is not refused: a context is made with that id.
  auto made = VRefPtr<CStrataContext>::Adopt(fManager->RetainContextByID(fresh));
  EXPECT_EQ(made->GetID(), fresh);
  // The null id yields no context.
  EXPECT_EQ(fManager->RetainContextByID(VUUID()), nullptr);

  // With false an existing base context is returned, not a new one. It is the same one Attach
  // made.
  auto same = VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(fBase.Get(), false));
  EXPECT_EQ(same.Get(), fContext[0].Get());
  EXPECT_EQ(same->GetContextOwner(), process);
  EXPECT_EQ(same->GetOwner(), fBase.Get());
  EXPECT_FALSE(same->IsRemote());
  auto structureBase = VRefPtr<CStrataBase>::Adopt(fBase->RetainStructureBase());
  // The process context gives no base context for the structure base.
  EXPECT_EQ(process->RetainBaseContext(structureBase.Get(), false), nullptr);

  EXPECT_EQ(process->RetainExtraData(), nullptr);
  VRefPtr<VValueBag> extra = Bag();
  extra->SetAttribute("task_name", "Worker");
  // The bag is taken as it is at this call: the change made after it is not seen through
  // RetainExtraData.
  process->SetExtraData(extra.Get());
  extra->SetAttribute("task_name", "changed after");
  auto kept = VRefPtr<VValueBag>::Adopt(process->RetainExtraData());
  VString name;
  kept->GetString("task_name", name);
  EXPECT_EQ(name, VString("Worker"));
  // The pointer is only stored and read back; the check compares addresses.
  auto* language = reinterpret_cast<VDBLanguageContext*>(&name);
  process->SetLanguageContext(language);
  EXPECT_EQ(process->GetLanguageContext(), language);

  // Relation states are the context's own; they start as the structure says.
  VRefPtr<VValueBag> relationBag = Bag();
  VRefPtr<VValueBag> structure = Bag();
  auto table = Bag();
  table->SetAttribute("name", "Lines");
  auto link = Bag();
  link->SetAttribute("name", "Thing");
  // Type 4, the type number ThingsTable uses for Long fields, matching the relation's destination.
  link->SetAttribute("type", sLONG(4));
  table->AddElement("field", link.Get());
  auto from = Bag(), to = Bag(), fromRef = Bag(), toRef = Bag(), fromTable = Bag(), toTable = Bag();
  fromTable->SetAttribute("name", "Lines");
  fromRef->SetAttribute("name", "Thing");
  fromRef->AddElement("table_ref", fromTable.Get());
  from->SetAttribute("kind", "source");
  from->AddElement("field_ref", fromRef.Get());
  toTable->SetAttribute("name", "Things");
  toRef->SetAttribute("name", "Long");
  toRef->AddElement("table_ref", toTable.Get());
  to->SetAttribute("kind", "destination");
  to->AddElement("field_ref", toRef.Get());
  relationBag->SetAttribute("name_Nto1", "Thing");
  relationBag->AddElement("related_field", from.Get());
  relationBag->AddElement("related_field", to.Get());
  structure->AddElement("table", table.Get());
  structure->AddElement("relation", relationBag.Get());
  ASSERT_EQ(fBase->CreateElements(*structure), VE_OK) << GetLastError();
  auto lines = VRefPtr<CStrataTable>::Adopt(fBase->FindAndRetainTable("Lines"));
  auto field = VRefPtr<CStrataField>::Adopt(lines->RetainNthField(1));
  auto relation = VRefPtr<CStrataRelation>::Adopt(field->RetainManyToOneRelation());
  ASSERT_TRUE(relation);
  CStrataBaseContext* ctx = fContext[0].Get();
  // A context starts with the structure's setting until it sets its own.
  EXPECT_EQ(ctx->GetRelationAutoLoadNto1(relation.Get()), kStrataRelation_AsStructure);
  EXPECT_EQ(ctx->SetRelationAutoLoadNto1(relation.Get(), kStrataRelation_Manual), VE_OK);
  EXPECT_EQ(ctx->SetRelationAutoLoad1toN(relation.Get(), kStrataRelation_Automatic), VE_OK);
  EXPECT_EQ(ctx->GetRelationAutoLoadNto1(relation.Get()), kStrataRelation_Manual);
  EXPECT_EQ(ctx->GetRelationAutoLoad1toN(relation.Get()), kStrataRelation_Automatic);
  // Context 1 is unaffected by context 0's settings.
  EXPECT_EQ(fContext[1]->GetRelationAutoLoadNto1(relation.Get()), kStrataRelation_AsStructure);
  // 4 is out of range and a null relation is refused. Neither changes the state set before.
  EXPECT_EQ(ctx->SetRelationAutoLoadNto1(relation.Get(), 4), VE_INVALID_PARAMETER);
  EXPECT_EQ(ctx->SetRelationAutoLoadNto1(nullptr, 1), VE_INVALID_PARAMETER);
  TakeError();
  EXPECT_EQ(ctx->GetRelationAutoLoadNto1(relation.Get()), kStrataRelation_Manual);

  // A context of no process has a process context of its own, for its description.
  auto loose = VRefPtr<CStrataBaseContext>::Adopt(fBase->NewContext());
  ASSERT_TRUE(loose && loose->GetContextOwner());
  loose->GetContextOwner()->SetExtraData(extra.Get());
  EXPECT_TRUE(VRefPtr<VValueBag>::Adopt(loose->GetContextOwner()->RetainExtraData()));
  // A context of another base is refused.
  auto structureContext = VRefPtr<CStrataBaseContext>::Adopt(structureBase->NewContext());
  // Loading with a context of another base fails with an invalid parameter.
  EXPECT_EQ(fTable->LoadRecord(0, 0, structureContext.Get()), nullptr);
  EXPECT_EQ(TakeError(), VE_INVALID_PARAMETER);
}

TEST_F(RecordsTest, CacheWeightsAreKeptPerTableAndAdjustedPerContext) {
  EXPECT_EQ(fTable->SetCacheWeight(1510), VE_OK);
  EXPECT_EQ(fTable->SetBlobsWeight(0), VE_OK);
  // The adjustment applies to context 0 only: 1510 − 20 = 1490, while context 1 reads 1510.
  EXPECT_EQ(fTable->AdjustCacheWeight(fContext[0].Get(), -20), VE_OK);
  EXPECT_EQ(fTable->AdjustBlobsWeight(fContext[0].Get(), 5), VE_OK);
  EXPECT_EQ(fTable->GetCacheWeight(fContext[0].Get()), 1490);
  EXPECT_EQ(fTable->GetCacheWeight(fContext[1].Get()), 1510);
  EXPECT_EQ(fTable->GetBlobsWeight(fContext[0].Get()), 5);
  // A null context reads the table's own weight, 0, without context 0's +5.
  EXPECT_EQ(fTable->GetBlobsWeight(nullptr), 0);

  // A field's index weight, kept apart from its table's.
  auto field = VRefPtr<CStrataField>::Adopt(fTable->RetainNthField(1));
  ASSERT_TRUE(field);
  EXPECT_EQ(field->SetIndexWeight(1600), VE_OK);
  // 1600 + 7 = 1607 for context 1; context 0 reads the field's own 1600.
  EXPECT_EQ(field->AdjustIndexWeight(fContext[1].Get(), 7), VE_OK);
  EXPECT_EQ(field->GetIndexWeight(fContext[1].Get()), 1607);
  EXPECT_EQ(field->GetIndexWeight(fContext[0].Get()), 1600);
  // The field's adjustment leaves the table's weight untouched.
  EXPECT_EQ(fTable->GetCacheWeight(fContext[1].Get()), 1510);
}

TEST_F(RecordsTest, TheStructureBaseKeepsItsResourcesInTheStructureFile) {
  auto structureBase = VRefPtr<CStrataBase>::Adopt(fBase->RetainStructureBase());
  // The structure base has a "Resources" table with fields 1 to 3.
  auto resources = VRefPtr<CStrataTable>::Adopt(structureBase->FindAndRetainTable("Resources"));
  auto ctx = VRefPtr<CStrataBaseContext>::Adopt(structureBase->NewContext());
  {
    auto record = VRefPtr<CStrataRecord>::Adopt(resources->NewRecord(ctx.Get()));
    // Field 1 receives the type code as a Long.
    record->SetLong(1, sLONG(MakeOsType("TEXT")));
    record->SetLong(2, 128);
    record->SetBlob(3, "abc", 3);
    ASSERT_TRUE(record->Save());
  }
  // A change of the structure file made while the engine reads it (its reads share one
  // transaction) reaches the file at once, not at the engine's next flush.
  fManager->FlushCache(true, false, 206);
  EXPECT_TRUE(VRefPtr<CStrataRecord>::Adopt(resources->LoadRecord(0, kStrataLoad_ReadOnly, ctx.Get())));
  VRefPtr<VValueBag> extra = Bag();
  extra->SetAttribute("resman_stamp", sLONG(3));
  // Written while the engine has just read from the structure file.
  ASSERT_EQ(structureBase->SetExtraProperties(extra.Get()), VE_OK);
  // The peer reads app.q7b, the structure file, and sees the extra properties right away.
  EXPECT_EQ(Peer("SELECT extra IS NOT NULL FROM q7_base WHERE catalog = 1", "app.q7b"), "1\n");
  // Released before the reopen, so nothing refers to the closing base.
  ctx = nullptr;
  resources = nullptr;
  structureBase = nullptr;
  Reopen(false);
  structureBase = VRefPtr<CStrataBase>::Adopt(fBase->RetainStructureBase());
  resources = VRefPtr<CStrataTable>::Adopt(structureBase->FindAndRetainTable("Resources"));
  ctx = VRefPtr<CStrataBaseContext>::Adopt(structureBase->NewContext());
  auto record = VRefPtr<CStrataRecord>::Adopt(resources->LoadRecord(0, kStrataLoad_Write, ctx.Get()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->GetLong(2), 128);
  // Loaded for writing, but the files were opened read-only, so the record is read-only and cannot
  // be saved.
  EXPECT_TRUE(record->IsReadOnly()) << "opened read-only";
  EXPECT_FALSE(record->Save());
  TakeError();
}

}  // namespace
