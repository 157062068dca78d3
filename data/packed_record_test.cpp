// Packed records over a real engine table: the block's layout, both byte orders, the targets, and
// blocks that are cut, lie or carry values a field cannot take, which leave the current record as it was.
#include "data/packed_record.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "language/runtime/db_record.h"
#include "language/runtime/table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/support/data/table_context_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Field numbers of table P, in the order Tables declares them.
enum : int16_t { kAlpha = 1, kLong, kReal, kDate, kBlob };

std::vector<structure_test::TableDescription> Tables() {
  return {{"P",
           {{"Alpha", kStrataField_String, 20},
            {"Long", kStrataField_Long},
            {"Real", kStrataField_Real},
            {"Date", kStrataField_Time},
            {"Blob", kStrataField_Blob}}},
          // Field 2 was deleted.
          {"G", {{"One", kStrataField_Long}, {"Three", kStrataField_Long, 0, nullptr, 3}}}};
}

// A copy of the buffer's bytes, so whole blocks can be compared with EXPECT_EQ.
std::vector<uint8_t> Bytes(const kelp::VMemoryBuffer& buffer) {
  return {buffer.GetDataPtr(), buffer.GetDataPtr() + buffer.GetDataSize()};
}

// Little-endian block pieces.
void Word(std::vector<uint8_t>& out, int16_t value) {
  // Low byte first, so the blocks the test builds are little-endian.
  out.push_back(uint8_t(value & 0xFF));
  out.push_back(uint8_t((value >> 8) & 0xFF));
}
void Long(std::vector<uint8_t>& out, int32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t((value >> (8 * i)) & 0xFF));
}
// Field number, a longint value with its kind.
void LongPair(std::vector<uint8_t>& out, int16_t field, int32_t value) {
  Word(out, field);
  Word(out, kelp::VK_LONG);
  out.push_back(0);
  Long(out, value);
}

class PackedRecordTest : public ::testing::Test {
 protected:
  // Builds the engine chain in order: manager, process context, base context on the test database,
  // then a table context on table P with a new record loaded as its current record.
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady());
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fProcess = VRefPtr<CStrataContext>::Adopt(fManager->NewContext());
    fContext = VRefPtr<CStrataBaseContext>::Adopt(fProcess->RetainBaseContext(fDb.Base(), true));
    fEngineTable = fDb.EngineTable("P");
    fTableContext = Context("P", fEngineTable.Get());
    LoadNewRecord(fTableContext.Get(), fEngineTable.Get());
  }
  void TearDown() override {
    // The table context goes first, since it was built on the base context.
    fTableContext = nullptr;
    fContext = nullptr;
    fProcess = nullptr;
  }

  VRefPtr<VDBTableContext> Context(const char* table, CStrataTable* engineTable) {
    return VRefPtr<VDBTableContext>::Adopt(
        new table_context_test::EngineTableContext(fDb.Table(table), engineTable, fContext.Get()));
  }
  void LoadNewRecord(VDBTableContext* context, CStrataTable* engineTable) {
    // The local references are dropped on return. From then on, the current record is kept by the
    // table context.
    auto engineRecord = VRefPtr<CStrataRecord>::Adopt(engineTable->NewRecord(fContext.Get()));
    ASSERT_TRUE(engineRecord);
    auto record = VRefPtr<VDBRecord>::Adopt(new VDBRecord_strata(context, engineRecord.Get()));
    context->SetCurrentRecord(record.Get());
  }
  CStrataRecord* Current() { return fTableContext->GetCurrentRecord()->GetStrataRecord(); }
  // Fills four of the five fields and leaves Date null. Null fields are left out of a packed
  // block.
  void Fill() {
    Current()->SetString(kAlpha, VString("Zoë"));
    Current()->SetLong(kLong, 42);
    Current()->SetReal(kReal, 2.25);
    Current()->SetBlob(kBlob, "\x01\x02\x03", 3);
  }
  std::string Alpha() {
    VString text;
    Current()->GetString(kAlpha, text);
    return text.ToUTF8();
  }
  bool IsNull(int16_t field) { return Current()->GetFieldValue(field)->IsNull(); }

  // Declared first, so it is built before SetUp uses it.
  structure_test::TestDatabase fDb{Tables()};
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
  VRefPtr<CStrataTable> fEngineTable;
  VRefPtr<VDBTableContext> fTableContext;
};

TEST_F(PackedRecordTest, AnAllNullRecordIsFourBytesAndUnpackingItNullsEveryField) {
  kelp::VMemoryBuffer buffer;
  ASSERT_EQ(PackRecord(fTableContext.Get(), buffer), 0);
  // An all-null record packs as the header 2 and the terminator 0, each two little-endian bytes.
  EXPECT_EQ(Bytes(buffer), (std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00}));

  Fill();
  uint8_t kind = 0;
  // Unpacking into the current record nulls every field first. The block sets none back, and with
  // no field refusing a value, the kind stays 12.
  ASSERT_EQ(UnpackRecord(fTableContext.Get(), buffer.GetDataPtr(), buffer.GetDataSize(), false, &kind), 0);
  EXPECT_EQ(kind, 12);
  for (int16_t field : {kAlpha, kLong, kReal, kDate, kBlob}) EXPECT_TRUE(IsNull(field)) << field;
}

TEST_F(PackedRecordTest, ValuesTravelInTableOrderAndComeBackIntoANewRecord) {
  Fill();
  kelp::VMemoryBuffer buffer;
  ASSERT_EQ(PackRecord(fTableContext.Get(), buffer), 0);
  std::vector<uint8_t> bytes = Bytes(buffer);
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(bytes[0], 0x02);  // little-endian header
  EXPECT_EQ(bytes[1], 0x00);
  // Byte 2 is the low byte of the first field number. Alpha is field 1 and is not null.
  EXPECT_EQ(bytes[2], kAlpha);  // the first non-null field
  EXPECT_EQ(bytes[bytes.size() - 2], 0);
  EXPECT_EQ(bytes[bytes.size() - 1], 0);

  VDBRecord* before = fTableContext->GetCurrentRecord();
  ASSERT_EQ(UnpackRecord(fTableContext.Get(), bytes.data(), bytes.size(), true, nullptr), 0);
  VDBRecord* after = fTableContext->GetCurrentRecord();
  // With newRecord, a different record object becomes current.
  EXPECT_NE(after, before);
  EXPECT_TRUE(after->IsNewRecord());
  EXPECT_TRUE(after->IsOrWasNewRecord());
  EXPECT_EQ(Alpha(), "Zoë");
  EXPECT_EQ(Current()->GetLong(kLong), 42);
  EXPECT_EQ(Current()->GetFieldValue(kReal)->GetReal(), 2.25);
  EXPECT_TRUE(IsNull(kDate));
  kelp::VBlobWithPtr blob;
  ASSERT_TRUE(Current()->GetBlob(kBlob, blob));
  EXPECT_EQ(blob.GetSize(), 3u);
  // Saving shows that the unpacked new record can be stored.
  EXPECT_TRUE(Current()->Save());
}

TEST_F(PackedRecordTest, ABlockOfTheOtherByteOrderReadsBack) {
  // Made with xxd: header 00 02, "Hé" in field 1, 300 in field 2, 1.5 in field 3, all big-endian.
  std::ifstream file("test_data/packed_other_byte_order.bin", std::ios::binary);
  std::vector<uint8_t> block{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The size check also catches a missing file, which would read as an empty block.
  ASSERT_EQ(block.size(), 39u);
  ASSERT_EQ(UnpackRecord(fTableContext.Get(), block.data(), block.size(), false, nullptr), 0);
  EXPECT_EQ(Alpha(), "Hé");
  EXPECT_EQ(Current()->GetLong(kLong), 300);
  EXPECT_EQ(Current()->GetFieldValue(kReal)->GetReal(), 1.5);
}

TEST_F(PackedRecordTest, PairsNamingNoFieldArePassedOver) {
  // Field 7 of this five-field table, then field 2.
  std::vector<uint8_t> block;
  Word(block, 2);
  // The value of field 7 is still read past, so the stream stays aligned and the next pair is
  // found.
  LongPair(block, 7, 99);
  LongPair(block, kLong, 5);
  Word(block, 0);
  ASSERT_EQ(UnpackRecord(fTableContext.Get(), block.data(), block.size(), false, nullptr), 0);
  EXPECT_EQ(Current()->GetLong(kLong), 5);

  // A deleted field.
  auto engineTable = fDb.EngineTable("G");
  auto context = Context("G", engineTable.Get());
  LoadNewRecord(context.Get(), engineTable.Get());
  block.clear();
  Word(block, 2);
  // Table G has no field 2, so the pair for field 2 is passed over.
  LongPair(block, 2, 99);
  LongPair(block, 3, 7);
  Word(block, 0);
  ASSERT_EQ(UnpackRecord(context.Get(), block.data(), block.size(), false, nullptr), 0);
  EXPECT_EQ(context->GetCurrentRecord()->GetStrataRecord()->GetLong(3), 7);
}

TEST_F(PackedRecordTest, AValueTheFieldCannotTakeAnswersTheWrappersErrorAndLeavesTheRecord) {
  Fill();
  VDBRecord* before = fTableContext->GetCurrentRecord();
  std::vector<uint8_t> block;
  Word(block, 2);
  LongPair(block, kLong, 5);
  // The second pair is 4, then the string kind, a zero byte, a length of 1, and one 2-byte
  // character.
  Word(block, kDate);  // a text into a date field
  Word(block, kelp::VK_STRING);
  block.push_back(0);
  Long(block, 1);
  Word(block, 'x');
  Word(block, 0);
  uint8_t kind = 0;
  // Reading stops at the date pair. Because the pairs went into a copy, the 5 already stored for
  // Long is never seen.
  EXPECT_EQ(UnpackRecord(fTableContext.Get(), block.data(), block.size(), false, &kind), kDS_KindMismatch);
  EXPECT_EQ(kind, 4);  // the date kind
  EXPECT_EQ(fTableContext->GetCurrentRecord(), before);
  EXPECT_EQ(Alpha(), "Zoë");
  EXPECT_EQ(Current()->GetLong(kLong), 42);
}

TEST_F(PackedRecordTest, DamagedAndLegacyBlocksAreRefusedAndChangeNothing) {
  Fill();
  VDBRecord* before = fTableContext->GetCurrentRecord();
  std::vector<uint8_t> good;
  Word(good, 2);
  LongPair(good, kLong, 5);
  Word(good, 0);
  // good is 13 bytes: header (0–1), field (2–3), kind (4–5), the byte after the kind (6), value
  // (7–10), terminator (11–12). cut(n) keeps the first n bytes.
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  std::vector<uint8_t> lyingText;  // a text of a billion characters in a short block
  Word(lyingText, 2);
  Word(lyingText, kAlpha);
  Word(lyingText, kelp::VK_STRING);
  lyingText.push_back(0);
  Long(lyingText, 1000000000);
  Word(lyingText, 'x');
  std::vector<uint8_t> lyingBlob = lyingText;  // the same size as a BLOB's
  // Byte 4 is the low byte of the kind word.
  lyingBlob[4] = kelp::VK_BLOB;
  std::vector<uint8_t> badKind = good;
  badKind[4] = 99;
  std::vector<uint8_t> badNullMark = good;
  // Byte 6 is the byte after the kind, which the test calls the null mark.
  badNullMark[6] = 7;
  std::vector<uint8_t> legacy = good;
  legacy[0] = 1;
  std::vector<uint8_t> legacySwapped = good;
  // On a little-endian machine, these bytes read as header 256.
  legacySwapped[0] = 0;
  legacySwapped[1] = 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
  } cases[] = {{"empty", {}},
               {"one byte", {2}},
               {"header only", cut(2)},
               {"cut in a value", cut(8)},
               {"no terminator", cut(good.size() - 2)},
               {"lying text length", lyingText},
               {"lying BLOB size", lyingBlob},
               {"unknown kind", badKind},
               {"bad null mark", badNullMark},
               {"legacy layout", legacy},
               {"legacy layout, other byte order", legacySwapped}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block = c.block;
    EXPECT_EQ(UnpackRecord(fTableContext.Get(), block.data(), block.size(), false, nullptr), -4);
    // The caller's bytes are never written to.
    EXPECT_EQ(block, c.block);
    EXPECT_EQ(fTableContext->GetCurrentRecord(), before);
    EXPECT_EQ(Alpha(), "Zoë");
    EXPECT_EQ(Current()->GetLong(kLong), 42);
    // Into a new record: nothing is installed either.
    EXPECT_EQ(UnpackRecord(fTableContext.Get(), block.data(), block.size(), true, nullptr), -4);
    EXPECT_EQ(fTableContext->GetCurrentRecord(), before);
  }
}

TEST_F(PackedRecordTest, AnUnknownHeaderInstallsTheTargetWithNoFieldRead) {
  Fill();
  std::vector<uint8_t> block;
  // Header 3 is unknown, so the pair after it is never read.
  Word(block, 3);
  LongPair(block, kLong, 5);
  ASSERT_EQ(UnpackRecord(fTableContext.Get(), block.data(), block.size(), false, nullptr), 0);
  // The installed target is the current record's copy with every field nulled.
  for (int16_t field : {kAlpha, kLong, kReal, kDate, kBlob}) EXPECT_TRUE(IsNull(field)) << field;

  Fill();
  VDBRecord* before = fTableContext->GetCurrentRecord();
  // With newRecord, the fresh record is installed with no field set.
  ASSERT_EQ(UnpackRecord(fTableContext.Get(), block.data(), block.size(), true, nullptr), 0);
  EXPECT_NE(fTableContext->GetCurrentRecord(), before);
  EXPECT_TRUE(fTableContext->GetCurrentRecord()->IsNewRecord());
  EXPECT_TRUE(IsNull(kLong));
}

TEST_F(PackedRecordTest, NothingToPackOrNoRecordToFillAnswerTheirCodes) {
  // The buffer starts with 3 bytes, so its clearing on failure can be seen.
  kelp::VMemoryBuffer buffer("old", 3);
  EXPECT_EQ(PackRecord(nullptr, buffer), -3);
  EXPECT_EQ(buffer.GetDataSize(), 0u);
  buffer = kelp::VMemoryBuffer("old", 3);
  // With no loaded current record, there is nothing to pack.
  fTableContext->NullifyCurrentRecord();
  EXPECT_EQ(PackRecord(fTableContext.Get(), buffer), -3);
  EXPECT_EQ(buffer.GetDataSize(), 0u);

  const uint8_t header3[] = {3, 0};
  uint8_t kind = 0;
  EXPECT_EQ(UnpackRecord(nullptr, header3, 2, false, &kind), -4);
  // The kind is set to 12 before the context is checked.
  EXPECT_EQ(kind, 12);
  // With the current record nulled, there is nothing to copy as a target.
  EXPECT_EQ(UnpackRecord(fTableContext.Get(), header3, 2, false, nullptr), -4);  // the null record
  // A context the engine does not serve makes no new record.
  auto inert = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext_void(nullptr, fDb.Table("P")));
  EXPECT_EQ(UnpackRecord(inert.Get(), header3, 2, true, nullptr), -4);
}

}  // namespace
