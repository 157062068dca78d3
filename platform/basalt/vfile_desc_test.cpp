/*
 * Checks VFileDesc on a real file in a fresh temporary folder: its size, a read at an offset that
 * runs past the end, and recognising the file through a symbolic link but not a missing path.
 */
#include "platform/basalt/vfile_desc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/basalt/vfile.h"

using namespace kelp;

namespace {

TEST(VFileDesc, ReadsAtOffsetsAndKnowsItsFileUnderAnotherName) {
  char folder[] = "/tmp/q7-filedesc-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string path = std::string(folder) + "/data.bin", link = std::string(folder) + "/link.bin";
  std::ofstream(path, std::ios::binary) << "0123456789";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // With no owner, this object closes fd when its last reference goes, which happens when desc is
  // reset before the files are removed.
  auto desc = VRefPtr<VFileDesc>::Adopt(new VFileDesc(fd, VFilePath(VString(path)), nullptr));
  sLONG8 size = 0;
  EXPECT_EQ(desc->GetSize(size), VE_OK);
  EXPECT_EQ(size, 10);
  char buffer[8] = {};
  VSize read = 0;
  // Asking for 8 bytes at offset 6 of a 10-byte file gets only 4, and GetData still returns VE_OK
  // with read set to 4.
  EXPECT_EQ(desc->GetData(buffer, sizeof buffer, 6, &read), VE_OK);
  EXPECT_EQ(std::string(buffer, read), "6789");  // fewer at the end
  auto same = VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(link))));
  auto other = VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(std::string(folder) + "/none.bin"))));
  // stat follows the link, so its device and inode match the open descriptor; the missing file
  // fails stat and gives false.
  EXPECT_TRUE(desc->IsSameFile(same.Get()));
  EXPECT_FALSE(desc->IsSameFile(other.Get()));
  desc = nullptr;
  unlink(link.c_str());
  unlink(path.c_str());
  rmdir(folder);
}

}  // namespace
