/*
 * Tests drive the stream, BLOB, allocator and string-or-bytes holder through growth, seeking,
 * short reads, copies and ownership handover. The fixture compares the live handle count before
 * and after each test, so every test must free what it makes or takes over, and it clears the
 * error context that BLOB failures raise.
 */
#include "core/text/mac_handle_values.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/text/legacy_handles.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vmemory_buffer.h"

using namespace kelp;

namespace {
class HandleObjects : public ::testing::Test {
 protected:
  void SetUp() override { fLive = os::LiveHandleCount(); }
  void TearDown() override {
    EXPECT_EQ(os::LiveHandleCount(), fLive) << "handles leaked";
    // GetData past the end raises VE_STREAM_EOF through _ThrowError; clearing keeps it from
    // carrying into the next test.
    GetCurrentErrorContext().Clear();
  }
  int64_t fLive = 0;
};

// The handle is allocated without a fill value, but every byte is then overwritten; the caller
// frees it.
char** HandleOf(const std::string& bytes) {
  char** h = nouvhandle(int64_t(bytes.size()));
  std::memcpy(*h, bytes.data(), bytes.size());
  return h;
}
}  // namespace

TEST_F(HandleObjects, StreamGrowthRuleAndClosing) {
  VMacHandleStream stream;
  ASSERT_EQ(stream.OpenWriting(), VE_OK);
  // A stream opened without a handle starts with a 256-byte one.
  EXPECT_EQ(stream.GetCapacity(), 256);
  std::string bytes(300, 'q');
  ASSERT_EQ(stream.PutData(bytes.data(), bytes.size()), VE_OK);
  EXPECT_EQ(stream.GetCapacity(), 464);  // (300 + 150 + 15) down to a multiple of 16
  EXPECT_EQ(stream.GetSize(), 300);
  // Closing with true trims the 464-byte handle down to the 300 written bytes.
  ASSERT_EQ(stream.CloseWriting(true), VE_OK);
  char** h = stream.ForgetHandle();
  EXPECT_EQ(gethsize(h), 300);
  EXPECT_EQ(stream.GetHandle(), nullptr);
  effhandle(h);
}

TEST_F(HandleObjects, StreamReadsPastTheEnd) {
  VMacHandleStream stream(HandleOf(std::string(100, 'r')));
  ASSERT_EQ(stream.OpenReading(), VE_OK);
  ASSERT_EQ(stream.SetPos(95), VE_OK);
  char buffer[10];
  VSize read = 0;
  // With 100 bytes and position 95, 10 asked yields 5 and VE_STREAM_EOF.
  EXPECT_EQ(stream.GetData(buffer, sizeof buffer, &read), VE_STREAM_EOF);
  EXPECT_EQ(read, 5u);
  stream.CloseReading();

  VMacHandleStream empty;
  EXPECT_EQ(empty.OpenReading(), VE_STREAM_NO_HANDLE);
}

TEST_F(HandleObjects, StreamSeekingWhileWritingFillsWithZeros) {
  VMacHandleStream stream;
  stream.OpenWriting();
  // From 256 bytes, seeking to 1000 grows the capacity to 1504 and makes the size 1000.
  ASSERT_EQ(stream.SetPos(1000), VE_OK);
  EXPECT_EQ(stream.GetSize(), 1000);
  EXPECT_GE(stream.GetCapacity(), 1000);
  // The four bytes go at position 1000, giving 1004.
  stream.PutLong(0x01020304);
  stream.CloseWriting(true);
  char** h = stream.GetHandle();
  ASSERT_EQ(gethsize(h), 1004);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ((*h)[i], 0) << i;
  // Writing over an existing handle starts at 0 and keeps what follows.
  VMacHandleStream again(stream.ForgetHandle());
  again.OpenWriting();
  again.PutByte(7);
  again.CloseWriting(true);
  // The handle still holds 1004 bytes after a one-byte write at position 0.
  EXPECT_EQ(gethsize(again.GetHandle()), 1004);
  EXPECT_EQ((*again.GetHandle())[0], 7);
}

TEST_F(HandleObjects, BlobInAHandle) {
  VBlobWithMacHandle blob;
  EXPECT_EQ(blob.GetSize(), 0u);
  // The first write makes 11 bytes whose first 6 are zero; the next write fills them.
  ASSERT_EQ(blob.PutData("world", 5, 6), VE_OK);
  ASSERT_EQ(blob.PutData("hello ", 6, 0), VE_OK);
  char out[16] = {};
  VSize read = 0;
  EXPECT_EQ(blob.GetData(out, 11, 0, &read), VE_OK);
  EXPECT_EQ(std::string(out, read), "hello world");
  // Offset 8 of 11 bytes leaves 3, short of the 10 asked.
  EXPECT_EQ(blob.GetData(out, 10, 8, &read), VE_STREAM_EOF);
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(blob.GetData(out, 1, 50, &read), VE_STREAM_EOF);
  EXPECT_EQ(read, 0u);

  std::unique_ptr<VBlobWithMacHandle> copy(blob.Clone());
  // Clone goes through the copy constructor, which duplicates the handle.
  EXPECT_NE(copy->GetHandle(), blob.GetHandle());
  EXPECT_EQ(copy->GetSize(), 11u);

  // Flat form: size in machine order, then the bytes.
  EXPECT_EQ(blob.GetSpace(), 15u);
  std::string flat(15, '\0');
  // 15 bytes: the four-byte size, then the 11 bytes of data.
  EXPECT_EQ(blob.WriteToPtr(flat.data()), flat.data() + 15);
  VBlobWithMacHandle loaded;
  EXPECT_EQ(loaded.LoadFromPtr(flat.data()), flat.data() + 15);
  EXPECT_EQ(loaded.GetSize(), 11u);

  // Stream form, swapped: the size is big-endian.
  VMemoryStream stream;
  stream.SetBigEndian();
  stream.OpenWriting();
  ASSERT_EQ(blob.WriteToStream(&stream), VE_OK);
  stream.CloseWriting();
  // The size 11 is written as four big-endian bytes.
  EXPECT_EQ(std::memcmp(stream.GetDataPtr(), "\0\0\0\x0bhello world", 15), 0);
  stream.OpenReading();
  VBlobWithMacHandle read2;
  ASSERT_EQ(read2.ReadFromStream(&stream), VE_OK);
  EXPECT_EQ(read2.GetSize(), 11u);

  VBlobWithMacHandle same;
  ASSERT_EQ(same.FromValueSameKind(&blob), VE_OK);
  EXPECT_EQ(same.GetSize(), 11u);
  // An existing handle shrinks to 0 bytes rather than being freed.
  ASSERT_EQ(same.SetSize(0), VE_OK);
  EXPECT_EQ(same.GetSize(), 0u);
}

TEST_F(HandleObjects, AllocatorCountsItsBlocks) {
  auto allocator = VRefPtr<VMacHandleAllocator>::Adopt(new VMacHandleAllocator);
  char** a = allocator->AllocateFromBuffer("pict", 4);
  char** b = allocator->Duplicate(a);
  // One block from AllocateFromBuffer and one from Duplicate.
  EXPECT_EQ(allocator->GetBlockCount(), 2);
  // A failed duplicate is not counted.
  EXPECT_EQ(allocator->Duplicate(nullptr), nullptr);
  EXPECT_TRUE(allocator->SetSize(b, 8));
  EXPECT_FALSE(allocator->SetSize(nullptr, 8));
  EXPECT_EQ(allocator->GetSize(b), 8u);
  EXPECT_EQ(allocator->GetSize(nullptr), 0u);
  std::unique_ptr<VMemoryBuffer> buffer(allocator->ToMemoryBuffer(a));
  ASSERT_TRUE(buffer);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer->GetDataPtr()), buffer->GetDataSize()), "pict");
  VSize size = 0;
  void* block = allocator->ToVPtr(a, size);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(block, "pict", 4), 0);
  // ToVPtr's block comes from malloc, so std::free releases it.
  std::free(block);
  EXPECT_EQ(allocator->ToVPtr(nullptr, size), nullptr);
  EXPECT_FALSE(allocator->CheckBlock(nullptr));
  allocator->Free(a);
  allocator->Free(b);
  allocator->Free(nullptr);
  // Free(nullptr) did not decrement, so both real frees bring the count back to 0.
  EXPECT_EQ(allocator->GetBlockCount(), 0);
}

TEST_F(HandleObjects, StringOrBlob) {
  auto holder = VRefPtr<VStringOrBlob>::Adopt(new VStringOrBlob);
  // The decomposed first letter is stored composed, as the comparison below expects.
  holder->SetString("e\xCC\x81t\xC3\xA9");  // stored composed
  holder->AppendString("!");
  VString text;
  EXPECT_TRUE(holder->GetString(text));
  EXPECT_EQ(text, VString("\xC3\xA9t\xC3\xA9!"));

  // A null handle returns 0 and leaves the holder in text mode.
  EXPECT_EQ(holder->SetBlob(nullptr), 0);
  EXPECT_FALSE(holder->IsBlob());
  char** bytes = HandleOf("data");
  EXPECT_EQ(holder->SetBlob(bytes), 0);
  EXPECT_TRUE(holder->IsBlob());
  VString unchanged("keep");
  EXPECT_FALSE(holder->GetString(unchanged));
  EXPECT_EQ(unchanged, VString("keep"));
  char** view = nullptr;
  holder->GetBlob(&view);
  ASSERT_NE(view, nullptr);
  EXPECT_NE(view, bytes);  // the holder keeps its own copy

  char** grabbed = HandleOf("old");  // what the variable held is freed
  // The "old" handle is freed and the variable receives the holder's own block.
  holder->GrabBlob(&grabbed);
  ASSERT_NE(grabbed, nullptr);
  EXPECT_EQ(std::string(*grabbed, size_t(gethsize(grabbed))), "data");
  holder->GetBlob(&view);
  // The holder was cleared, so GetBlob yields null although IsBlob stays true.
  EXPECT_EQ(view, nullptr);
  effhandle(grabbed);
  // SetBlob took a copy, so the test still owns and frees the original.
  effhandle(bytes);
}
