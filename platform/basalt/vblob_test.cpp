/*
 * Tests VBlobWithPtr through its storage operations, its copies and its stream form. The storage
 * tests check zero filling, growth on writes past the end and short reads. The stream tests
 * round-trip the size-then-bytes layout and check that a bad size fails without changing the BLOB.
 */
#include "platform/basalt/vblob.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

using namespace kelp;

namespace {

// Copies the BLOB's bytes into a vector for comparison; an empty BLOB gives an empty vector.
std::vector<uBYTE> Content(const VBlobWithPtr& b) { return {b.GetDataPtr(), b.GetDataPtr() + b.GetSize()}; }

}  // namespace

TEST(BlobStorage, SizingWritingAndReadingAtOffsets) {
  VBlobWithPtr b;
  ASSERT_EQ(b.SetSize(3), VE_OK);
  EXPECT_EQ(Content(b), (std::vector<uBYTE>{0, 0, 0}));
  // Writing past the end grows the BLOB with zeros in the gap.
  ASSERT_EQ(b.PutData("\x07\x08", 2, 5), VE_OK);
  EXPECT_EQ(Content(b), (std::vector<uBYTE>{0, 0, 0, 0, 0, 7, 8}));
  // Overwriting inside the BLOB keeps its size at 7.
  ASSERT_EQ(b.PutData("\x01", 1, 0), VE_OK);
  EXPECT_EQ(b.GetSize(), 7u);

  uBYTE out[4] = {};
  VSize got = 0;
  EXPECT_EQ(b.GetData(out, 2, 5, &got), VE_OK);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(out[1], 8);

  StErrorContextInstaller errors(false);
  // Offset 6 of a 7-byte BLOB leaves one byte (the 8) of the 4 asked for, so the call copies it
  // and still answers VE_STREAM_EOF.
  EXPECT_EQ(b.GetData(out, 4, 6, &got), VE_STREAM_EOF);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(out[0], 8);
  // An offset past the end copies nothing and sets the count to 0.
  EXPECT_EQ(b.GetData(out, 1, 100, &got), VE_STREAM_EOF);
  EXPECT_EQ(got, 0u);

  ASSERT_EQ(b.SetSize(1), VE_OK);
  EXPECT_EQ(Content(b), (std::vector<uBYTE>{1}));
  b.SetNull(true);
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ(b.GetSize(), 0u);
  b.PutData("z", 1);
  EXPECT_FALSE(b.IsNull());
}

TEST(BlobCopy, CopiesAreIndependent) {
  VBlobWithPtr a("abc", 3);
  std::unique_ptr<VBlobWithPtr> clone(a.Clone());
  VBlobWithPtr assigned;
  ASSERT_EQ(assigned.FromValue(a), VE_OK);
  a.PutData("X", 1, 0);
  EXPECT_EQ(Content(*clone), (std::vector<uBYTE>{'a', 'b', 'c'}));
  EXPECT_EQ(Content(assigned), (std::vector<uBYTE>{'a', 'b', 'c'}));
  // Assigning a BLOB from itself must keep its 3 bytes.
  ASSERT_EQ(assigned.FromValueSameKind(&assigned), VE_OK);
  EXPECT_EQ(assigned.GetSize(), 3u);
}

TEST(BlobStream, SizeInStreamOrderThenBytes) {
  VBlobWithPtr b("\xAA\xBB", 2);
  VMemoryStream s;
  s.SetBigEndian();
  s.OpenWriting();
  ASSERT_EQ(b.WriteToStream(&s), VE_OK);
  s.CloseWriting();
  EXPECT_EQ(std::vector<uBYTE>(s.GetDataPtr(), s.GetDataPtr() + s.GetDataSize()),
            (std::vector<uBYTE>{0, 0, 0, 2, 0xAA, 0xBB}));

  // A BLOB larger than one transfer chunk survives the trip.
  std::vector<uBYTE> big(200000);
  // Byte values wrap (i * 7 modulo 256), so a chunk copied to the wrong place changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uBYTE(i * 7);
  VBlobWithPtr large(big.data(), big.size());
  VMemoryStream t;
  t.OpenWriting();
  ASSERT_EQ(large.WriteToStream(&t), VE_OK);
  t.CloseWriting();
  t.OpenReading();
  VBlobWithPtr back;
  ASSERT_EQ(back.ReadFromStream(&t), VE_OK);
  EXPECT_EQ(Content(back), big);
}

TEST(BlobStream, ForgedOrTruncatedSizeFailsAndKeepsTheBlob) {
  struct Case {
    const char* name;
    std::vector<uBYTE> bytes;
  } cases[] = {
      {"size without bytes", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"size larger than the bytes", {0x05, 0, 0, 0, 1, 2}},
      {"size cut short", {0x05, 0}},
  };
  // Each stream holds fewer bytes than its size asks for, so reading must fail and leave "kept" in
  // place.
  for (const auto& c : cases) {
    StErrorContextInstaller errors(false);
    VBlobWithPtr b("kept", 4);
    VConstPtrStream s(c.bytes.data(), c.bytes.size());
    s.OpenReading();
    EXPECT_EQ(b.ReadFromStream(&s), VE_STREAM_EOF) << c.name;
    EXPECT_EQ(Content(b), (std::vector<uBYTE>{'k', 'e', 'p', 't'})) << c.name;
  }
}
