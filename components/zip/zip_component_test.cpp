// Tests of the compression component against the gzip program: our members expand with gzip -d, and
// gzip's members expand with ours; damaged, cut and oversized members stop with an error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "components/zip/zip_component.h"
#include "platform/basalt/vstream.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Sample(size_t size) {
  std::mt19937 rng(5);
  Bytes out;
  while (out.size() < size) {
    if (rng() % 3 == 0) out.push_back(uint8_t(rng()));
    else for (char c : std::string("record;amount=12.50;")) out.push_back(uint8_t(c));
  }
  out.resize(size);
  return out;
}

Bytes Compress(const Bytes& in, int32_t option) {
  kelp::VMemoryStream stream;
  stream.OpenWriting();
  EXPECT_EQ(GetBuiltInZipComponent()->CompressToStream(in.data(), int64_t(in.size()), option, stream), kelp::VE_OK);
  stream.CloseWriting();
  return Bytes(stream.GetDataPtr(), stream.GetDataPtr() + stream.GetDataSize());
}

kelp::VError Expand(const Bytes& in, Bytes* out, int64_t limit = int64_t(1) << 30) {
  kelp::VMemoryStream stream;
  stream.OpenWriting();
  kelp::VError err = GetBuiltInZipComponent()->ExpandToStream(in.data(), int64_t(in.size()), stream, limit);
  stream.CloseWriting(false);  // what the component left, not cut to the position
  out->assign(stream.GetDataPtr(), stream.GetDataPtr() + stream.GetDataSize());
  return err;
}

// Runs "command < in > out" through the shell on files in a temporary folder.
Bytes Pipe(const std::string& command, const Bytes& in) {
  std::string dir = testing::TempDir();
  std::string src = dir + "zip_in_" + std::to_string(getpid()), dst = dir + "zip_out_" + std::to_string(getpid());
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
  EXPECT_EQ(std::system((command + " < '" + src + "' > '" + dst + "'").c_str()), 0) << command;
  std::ifstream file(dst, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(src.c_str());
  std::remove(dst.c_str());
  return out;
}

TEST(ZipComponent, MembersExpandWithGzipAndTellTheirCompression) {
  if (std::system("gzip --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "gzip is not installed";
  for (size_t size : {0u, 1u, 70000u, 600000u}) {
    Bytes data = Sample(size);
    for (auto [option, flags] : {std::pair{CZipComponent::kBestCompression, 2}, {CZipComponent::kFastestCompression, 4}}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " option " << option);
      Bytes member = Compress(data, option);
      ASSERT_GE(member.size(), 18u);
      EXPECT_EQ(member[0], 0x1F);
      EXPECT_EQ(member[1], 0x8B);
      EXPECT_EQ(member[2], 8);
      EXPECT_EQ(member[8], flags);
      EXPECT_EQ(Pipe("gzip -d", member), data);
    }
  }
}

TEST(ZipComponent, ExpandsWhatGzipWrites) {
  if (std::system("gzip --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "gzip is not installed";
  Bytes data = Sample(300000);
  Bytes member = Pipe("gzip -9", data);
  Bytes out;
  EXPECT_EQ(Expand(member, &out), kelp::VE_OK);
  EXPECT_EQ(out, data);
}

TEST(ZipComponent, DamagedCutAndOversizedMembersStop) {
  Bytes data = Sample(200000);
  Bytes member = Compress(data, CZipComponent::kBestCompression);
  Bytes out;
  for (size_t cut : {member.size() - 1, member.size() - 8, member.size() / 2, size_t(10), size_t(3), size_t(0)}) {
    SCOPED_TRACE(cut);
    EXPECT_NE(Expand(Bytes(member.begin(), member.begin() + std::ptrdiff_t(cut)), &out), kelp::VE_OK);
  }
  Bytes damaged = member;
  damaged[member.size() - 6] ^= 0x40;  // the CRC
  EXPECT_NE(Expand(damaged, &out), kelp::VE_OK);
  // A trailer that claims more than the member holds: refused, and the stream holds no more than
  // what was expanded.
  Bytes lying = member;
  lying[member.size() - 2] = 0x13;  // 1,248,576 where 200,000 were
  EXPECT_NE(Expand(lying, &out), kelp::VE_OK);
  EXPECT_LE(out.size(), data.size());
  // A bomb: a megabyte of zeros stops at the limit.
  Bytes zeros = Compress(Bytes(1 << 20, 0), CZipComponent::kBestCompression);
  EXPECT_NE(Expand(zeros, &out, 100000), kelp::VE_OK);
  EXPECT_LE(out.size(), 100000u);
  EXPECT_EQ(Expand(zeros, &out, 1 << 20), kelp::VE_OK);
  EXPECT_EQ(out.size(), size_t(1) << 20);
}

}  // namespace
