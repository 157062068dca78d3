/*
 * Checks VFileStream against real files in a fresh temporary folder per test: writing creates the
 * file, seeking past the end leaves a zero-filled gap, reading back decodes the same values,
 * writing replaces bytes in place until SetSize truncates, failures report the path, and the
 * destructor closes a stream left open. SetUp makes the folder with mkdtemp and TearDown removes
 * it with everything in it, while File builds a VFile inside it and Content reads a whole file
 * back through VFile.
 */
#include "platform/basalt/vfile_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"

using namespace kelp;

namespace {

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the buffer must be writable, and fRoot takes the
    // name it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "q7-stream-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fRoot = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(fRoot, ec);
  }
  VRefPtr<VFile> File(const std::string& name) const {
    return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fRoot + "/" + name))));
  }
  std::string Content(const std::string& name) const {
    std::string content;
    EXPECT_EQ(File(name)->GetContent(content), VE_OK);
    return content;
  }

  std::string fRoot;
};

}  // namespace

TEST_F(FileStreamTest, WritesCreatesAndReadsBack) {
  VRefPtr<VFile> file = File("data.bin");
  VFileStream stream(file.Get());
  // While closed, the size comes from stat on the path, which fails for a missing file and so
  // yields 0.
  EXPECT_EQ(stream.GetSize(), 0);  // no file yet
  ASSERT_EQ(stream.OpenWriting(), VE_OK);
  EXPECT_TRUE(file->Exists());
  EXPECT_EQ(stream.PutLong(0x01020304), VE_OK);
  EXPECT_EQ(stream.PutString(VString("héllo")), VE_OK);
  EXPECT_EQ(stream.SetPos(20), VE_OK);  // past the end: the gap reads as zeros
  EXPECT_EQ(stream.PutByte(0xAA), VE_OK);
  EXPECT_EQ(stream.GetSize(), 21);
  ASSERT_EQ(stream.CloseWriting(), VE_OK);
  EXPECT_EQ(Content("data.bin").size(), 21u);

  ASSERT_EQ(stream.OpenReading(), VE_OK);
  EXPECT_EQ(stream.GetLong(), 0x01020304);
  VString text;
  EXPECT_EQ(stream.GetString(text), VE_OK);
  EXPECT_EQ(text, VString("héllo"));
  // After the long and the string the position is 18, so the two-byte word at 18 and 19 lies in
  // the gap and reads 0, and the byte at 20 is the last of the 21.
  EXPECT_EQ(stream.GetPos(), 18);
  EXPECT_EQ(stream.GetWord(), 0);
  EXPECT_EQ(stream.GetByte(), 0xAA);
  unsigned char more[4];
  VSize read = 99;
  // At the end DoGetData delivers no bytes, the base reports VE_STREAM_EOF, and the count of 0
  // overwrites the 99.
  EXPECT_EQ(stream.GetData(more, sizeof more, &read), VE_STREAM_EOF);
  EXPECT_EQ(read, 0u);
  stream.CloseReading();
}

TEST_F(FileStreamTest, WritingReplacesInPlaceUntilTruncated) {
  ASSERT_EQ(File("text")->SetContent("0123456789"), VE_OK);
  VFileStream stream(File("text").Get());
  ASSERT_EQ(stream.OpenWriting(), VE_OK);
  EXPECT_EQ(stream.PutData("ab", 2), VE_OK);
  ASSERT_EQ(stream.CloseWriting(), VE_OK);
  // Without truncation only the first two bytes change and the rest of the old content stays.
  EXPECT_EQ(Content("text"), "ab23456789");

  ASSERT_EQ(stream.OpenWriting(), VE_OK);
  EXPECT_EQ(stream.SetSize(0), VE_OK);
  EXPECT_EQ(stream.PutData("new", 3), VE_OK);
  ASSERT_EQ(stream.CloseWriting(), VE_OK);
  EXPECT_EQ(Content("text"), "new");
}

TEST_F(FileStreamTest, FailuresCarryThePath) {
  StErrorContextInstaller errors(false);
  VRefPtr<VFile> missing = File("missing");
  {
    VFileStream stream(missing.Get());
    EXPECT_EQ(stream.OpenReading(), VE_FILE_NOT_FOUND);
    EXPECT_FALSE(stream.IsReading());
  }
  // Pushed once, by the hook, with its path, above the system's own error.
  ASSERT_EQ(errors.GetContext().GetCount(), 2u);
  // Index 0 holds the system's ENOENT, and the last entry is the file error pushed over it,
  // carrying the path.
  EXPECT_EQ(errors.GetContext().GetErrors()[0]->GetError(), MakeVError(kCOMPONENT_POSIX, ENOENT));
  EXPECT_EQ(errors.GetContext().GetLast()->GetParameter("path"), missing->GetPath().GetPath());

  VRefPtr<VFile> noFolder = File("none/x");
  VFileStream stream(noFolder.Get());
  // ENOENT while creating is reported as a missing folder, and no file is created.
  EXPECT_EQ(stream.OpenWriting(), VE_FOLDER_NOT_FOUND);
  EXPECT_FALSE(noFolder->Exists());
}

TEST_F(FileStreamTest, DestructorClosesAnOpenStream) {
  {
    VFileStream stream(File("f").Get());
    ASSERT_EQ(stream.OpenWriting(), VE_OK);
    EXPECT_EQ(stream.PutData("kept", 4), VE_OK);
  }
  // Only the destructor closed this stream, so the content shows that the write reached the file.
  EXPECT_EQ(Content("f"), "kept");
}
