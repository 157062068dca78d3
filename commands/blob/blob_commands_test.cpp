// What method files cannot show of the BLOB commands: variables read back from streams written in the
// other byte order, bytes checked by outside programs (gzip, Python's struct and codecs), and
// documents.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "core/value/value_stream.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "testing/harness/language_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a BLOB cell.
Bytes BlobBytes(const ChampVar& cv) {
  // A cell of another kind, or a BLOB without a handle, gives an empty vector. Otherwise the bytes
  // run from *h for gethsize(h) bytes.
  if (GetCVKind(cv) != kCV_Blob) return {};
  char** h = CVGet<char**>(cv, kCVOff_BlobHandle);
  if (h == nullptr) return {};
  return Bytes(*h, *h + gethsize(h));
}

// A BLOB cell of bytes (the caller releases it).
ChampVar BlobCell(const Bytes& bytes) {
  ChampVar cv;
  // The cell starts as an empty BLOB, and its size field and handle are then set by hand. The
  // int32_t cast means the byte count must fit in 32 bits.
  BuildEmptyCV(kCV_Blob, 0, cv);
  char** h = nouvhandle(int64_t(bytes.size()));
  // An empty vector's data() may be null, and memcpy with a null pointer is undefined even for
  // zero bytes, so the copy is skipped.
  if (!bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
  CVSet<int32_t>(cv, kCVOff_BlobSize, int32_t(bytes.size()));
  CVSet<char**>(cv, kCVOff_BlobHandle, h);
  return cv;
}

// The same value as bytes written in big-endian order behind "BLVR".
Bytes ToBigEndian(const Bytes& little) {
  ChampVar cv;
  // The first four bytes are the little-endian marker, so reading starts past them. The caller has
  // already checked that at least five bytes exist.
  kelp::VConstPtrStream in(little.data() + 4, little.size() - 4);
  in.SetLittleEndian();
  in.OpenReading();
  EXPECT_EQ(ReadChampVarFromStream(in, cv, nullptr), kelp::VE_OK);
  in.CloseReading();
  kelp::VMemoryStream out;
  out.SetBigEndian();
  out.OpenWriting();
  // 0x424C5652 written big-endian lays down B, L, V, R, the marker the reader takes as a
  // big-endian stream.
  out.PutLong(0x424C5652);
  EXPECT_EQ(WriteChampVarToStream(out, cv, nullptr), kelp::VE_OK);
  out.CloseWriting();
  effcv(cv);
  return Bytes(out.GetDataPtr(), out.GetDataPtr() + out.GetDataSize());
}

std::string TempPath(const std::string& name) {
  // The process id keeps concurrent runs of the test binary from sharing files.
  return testing::TempDir() + "blob_" + std::to_string(getpid()) + "_" + name;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // The extra parentheses stop the first argument from being parsed as a function declaration. A
  // missing file gives an empty vector.
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  // The temporary stream flushes and closes at the end of the statement, before any later read of
  // the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

ChampVar Undefined() {
  ChampVar cv;
  BuildEmptyCV(kCV_Undefined, 0, cv);
  return cv;
}

// A text value, made by a method (the caller releases it).
ChampVar TextValue(VLanguageHarness& harness, const std::string& text) {
  // The counter gives each call its own method name. The text is placed between the quotes as it
  // is, so it must contain no double quote.
  static int count = 0;
  std::string name = "Text_value_" + std::to_string(++count);
  harness.AddMethod(name, "$0:=\"" + text + "\"\n");
  ChampVar out;
  BuildEmptyCV(kCV_Undefined, 0, out);
  if (harness.Run(name) == 0) copycv(harness.ResultValue(), out);
  return out;
}

// The output of a shell command.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  // Output is read until fread returns zero, at end of output or on error. A failed popen gives an
  // empty string.
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// True when the command runs and exits with status zero. Its output is discarded so the probe
// leaves nothing in the test log.
bool Has(const char* program) { return std::system((std::string(program) + " > /dev/null 2>&1").c_str()) == 0; }

TEST(VariableToBlob, EveryKindReadsBackInBothByteOrders) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== Longint\nv:=-123456\n"
      "=== Real\nv:=-2.5e-300\n"
      "=== Text\nv:=\"héllo €\"\n"
      "=== Boolean\nv:=(1=1)\n"
      "=== Date\nv:=!2024-03-01!\n"
      "=== Time\nv:=?12:30:15?\n"
      "=== Blob\nSet BLOB size(v;5;66)\n"
      "=== Object\nv:=New object(\"a\";1;\"b\";New collection(\"x\";2.5))\n"
      "=== Collection\nv:=New collection(1;\"two\";New object(\"c\";(1=1)))\n"
      "=== Longints\nv{1}:=7\nv{3}:=-9\n"
      "=== Reals\nv{2}:=0.125\n"
      "=== Texts\nv{1}:=\"a\"\nv{2}:=\"éé\"\n"
      "=== Booleans\nv{2}:=(1=1)\n"
      "=== Dates\nv{1}:=!1999-12-31!\n"
      "=== Write\nVariable to BLOB(v;b)\n$0:=b\n"
      "=== Read_back\nBLOB to variable($1;w)\ndone:=OK\nVariable to BLOB(w;b2)\n$0:=b2\n"));
  // arrayKind 0 marks a scalar case. Any other value is the array kind v is declared with, three
  // elements long, before its method fills it.
  struct Case {
    const char* method;
    uint8_t arrayKind;
  } cases[] = {{"Longint", 0},  {"Real", 0},   {"Text", 0},   {"Boolean", 0},   {"Date", 0},
               {"Time", 0},     {"Blob", 0},   {"Object", 0}, {"Collection", 0}, {"Longints", kCV_LongintArray},
               {"Reals", kCV_RealArray}, {"Texts", kCV_UnicodeArray}, {"Booleans", kCV_BooleanArray},
               {"Dates", kCV_DateArray}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    harness.SetVar("v", Undefined());
    harness.SetVar("w", Undefined());
    if (c.arrayKind) harness.DefineArray("v", c.arrayKind, 3);
    ASSERT_EQ(harness.Run(c.method), 0);
    ASSERT_EQ(harness.ErrorsText(), "none");
    ASSERT_EQ(harness.Run("Write"), 0);
    Bytes little = BlobBytes(harness.ResultValue());
    // Write always yields a little-endian stream, so its first four bytes must be RVLB, followed
    // by at least one byte of value.
    ASSERT_GE(little.size(), 5u);
    EXPECT_EQ(std::string(little.begin(), little.begin() + 4), "RVLB");
    // Each case is read back twice: once as written and once rewritten big-endian, so the reader
    // is checked in both byte orders.
    for (const Bytes& stored : {little, ToBigEndian(little)}) {
      ChampVar blob = BlobCell(stored);
      ASSERT_EQ(harness.Run("Read_back", {blob}), 0);
      effcv(blob);
      EXPECT_EQ(harness.Var("done"), "1");
      // Writing w again must reproduce the little-endian bytes exactly, so anything lost or
      // changed by a big-endian read shows here as well as in the comparison of w with v.
      EXPECT_EQ(BlobBytes(harness.ResultValue()), little);
      EXPECT_EQ(harness.Var("w"), harness.Var("v"));
    }
    EXPECT_EQ(harness.ErrorsText(), "none");
  }
}

TEST(VariableToBlob, OffsetsAppendingAndDamagedStreams) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== Two\nVariable to BLOB(\"first\";b)\noff:=BLOB size(b)\nVariable to BLOB(42;b;*)\n"
      "pos:=0\nBLOB to variable(b;x;pos)\nBLOB to variable(b;y;pos)\nend:=pos\nsize:=BLOB size(b)\n"
      "pos:=0\nBLOB to variable(b;n;pos)\ndone:=OK\n"
      "=== At_offset\nwhere:=3\nVariable to BLOB(2.5;b;where)\nz:=b{0}\n"
      "=== Read\nBLOB to variable($1;r)\ndone:=OK\n"));
  // Two appends the number with * after the text stream, then reads both back with pos advancing.
  // end equal to size shows the second read stopped exactly at the BLOB's end.
  ASSERT_EQ(harness.Run("Two"), 0);
  EXPECT_EQ(harness.Var("x"), "'first'");
  EXPECT_EQ(harness.Var("y"), "42r");
  EXPECT_EQ(harness.Var("end"), harness.Var("size"));
  ASSERT_EQ(harness.Run("At_offset"), 0);
  EXPECT_EQ(harness.Var("where"), "18");  // 3 + marker + kind byte + 10-byte real
  EXPECT_EQ(harness.Var("z"), "82");   // the first stream's marker stays: "R"
  // Cut streams, other markers and garbage answer OK 0 without an error.
  ASSERT_EQ(harness.Run("Two"), 0);
  // The cases are: no bytes, a cut marker, an unknown marker, a marker with nothing after it, and
  // markers of each byte order followed by bytes that do not make a readable value.
  std::vector<Bytes> damaged = {{}, {'R', 'V', 'L'}, {'X', 'V', 'L', 'B', 1}, {'R', 'V', 'L', 'B'},
                                {'R', 'V', 'L', 'B', 2, 0xFF, 0xFF, 0xFF, 0x7F, 'a'},
                                {'B', 'L', 'V', 'R', 14, 0x7F, 0xFF, 0xFF, 0xFF}};
  for (const Bytes& bytes : damaged) {
    ChampVar blob = BlobCell(bytes);
    // done is reset before each run so the 0 checked below comes from this read.
    harness.SetVar("done", Undefined());
    ASSERT_EQ(harness.Run("Read", {blob}), 0);
    effcv(blob);
    EXPECT_EQ(harness.Var("done"), "0");
  }
  EXPECT_EQ(harness.ErrorsText(), "none");
}

TEST(BlobNumbersAndTexts, MatchPythonStructAndCodecs) {
  // Without python3 the cross-check cannot run, so the test is skipped rather than failed.
  if (!Has("python3 --version")) GTEST_SKIP() << "python3 is not installed";
  std::string path = TempPath("numbers");
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== Write\n"
      "Integer to BLOB(-300;b;1)\n"
      "Integer to BLOB(-300;b;2;*)\n"
      "Longint to BLOB(123456789;b;1;*)\n"
      "Longint to BLOB(-5;b;0;*)\n"
      "Real to BLOB(3.25;b;2;*)\n"
      "Real to BLOB(-1e300;b;0;*)\n"
      "Text to BLOB(\"héllo\";b;5;*)\n"
      "Text to BLOB(\"abc\";b;1;*)\n"
      "Text to BLOB(\"€\";b;4;*)\n"
      "Text to BLOB(\"xy\";b;2;*)\n"
      "BLOB to file($1;b)\n"
      "=== Read\n"
      "File to BLOB($1;b)\n"
      "pos:=0\n"
      "i:=BLOB to integer(b;1;pos)\n"
      "l:=BLOB to longint(b;2;pos)\n"
      "r:=BLOB to real(b;2;pos)\n"
      "t:=BLOB to text(b;5;pos)\n"
      "u:=BLOB to text(b;4;pos)\n"
      "end:=pos\n"));
  // The path reaches Write and Read as $1, a text value produced by running a generated method.
  ChampVar pathCell = TextValue(harness, path);
  ASSERT_EQ(harness.Run("Write", {pathCell}), 0);
  EXPECT_EQ(harness.ErrorsText(), "none");
  // The script unpacks values in the order Write laid them down, and its format list fixes each
  // write's byte order. The texts are a four-byte big-endian length with UTF-8, a one-byte length
  // with Mac Roman, zero-terminated UTF-8, and a two-byte big-endian length with Mac Roman. True
  // means no bytes remain.
  std::string decoded = Output(
      "python3 -c \"import struct,sys\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "v=[];p=0\n"
      "for f in ['>h','<h','>i','<i','>d','<d']: v+=struct.unpack_from(f,b,p);p+=struct.calcsize(f)\n"
      "n=struct.unpack_from('>I',b,p)[0];p+=4;v.append(b[p:p+n].decode('utf-8'));p+=n\n"
      "n=b[p];p+=1;v.append(b[p:p+n].decode('mac_roman'));p+=n\n"
      "z=b.index(0,p);v.append(b[p:z].decode('utf-8'));p=z+1\n"
      "n=struct.unpack_from('>H',b,p)[0];p+=2;v.append(b[p:p+n].decode('mac_roman'));p+=n\n"
      "print(repr(v),p==len(b))\" '" + path + "'");
  EXPECT_EQ(decoded, "[-300, -300, 123456789, -5, 3.25, -1e+300, 'héllo', 'abc', '€', 'xy'] True\n");
  std::remove(path.c_str());
  // Bytes packed by Python read back.
  Output("python3 -c \"import struct,sys\n"
         "open(sys.argv[1],'wb').write(struct.pack('>h',-2)+struct.pack('<i',70000)+struct.pack('>d',-0.5)+struct.pack('>I',4)+'dés'.encode('utf-8')"
         "+'€'.encode('utf-8')+b'\\\\0')\" '" + path + "'");
  // The Python file holds 2 + 4 + 8 + 4 + 4 + 3 + 1 = 26 bytes: the short, the longint, the real,
  // the length, 'dés' in UTF-8, '€', and the zero byte, which the four backslashes reduce to by
  // the time Python reads them.
  ASSERT_EQ(harness.Run("Read", {pathCell}), 0);
  EXPECT_EQ(harness.Var("i"), "-2");
  EXPECT_EQ(harness.Var("l"), "70000");
  EXPECT_EQ(harness.Var("r"), "-0.5r");
  EXPECT_EQ(harness.Var("t"), "'dés'");
  EXPECT_EQ(harness.Var("u"), "'€'");
  EXPECT_EQ(harness.Var("end"), "26");
  EXPECT_EQ(harness.ErrorsText(), "none");
  std::remove(path.c_str());
  effcv(pathCell);
}

TEST(CompressBlob, GzipMembersCrossWithTheGzipProgram) {
  if (!Has("gzip --version")) GTEST_SKIP() << "gzip is not installed";
  std::string plain = TempPath("plain"), packed = TempPath("packed.gz"), ours = TempPath("ours.gz");
  Bytes data;
  // For 120 of every 251 positions the byte cycles through the letters a to g. The rest come from
  // (i * 7919) >> 3 truncated to a byte, so the data compresses, but not trivially.
  for (int i = 0; i < 50000; ++i) data.push_back(uint8_t(i % 251 < 120 ? 'a' + i % 7 : (i * 7919) >> 3));
  WriteFile(plain, data);
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== Compress\nFile to BLOB($1;b)\nCompress BLOB(b;$3)\ndone:=OK\nGet BLOB compression(b;m;e;c)\nBLOB to file($2;b)\n"
      "=== Expand\nFile to BLOB($1;b)\nbefore:=BLOB size(b)\nGet BLOB compression(b;m;e;c)\nExpand BLOB(b)\ndone:=OK\n"
      "after:=BLOB size(b)\nBLOB to file($2;b)\n"
      ));
  ChampVar plainCell = TextValue(harness, plain), oursCell = TextValue(harness, ours),
           packedCell = TextValue(harness, packed);
  // Method -1 must produce gzip's best-compression flag 2 and method -2 the fastest flag 4, both
  // in the header's extra-flags byte at offset 8.
  for (auto [method, flags] : {std::pair{-1, 2}, {-2, 4}}) {
    SCOPED_TRACE(method);
    ChampVar m;
    BuildEmptyCV(kCV_Real, 0, m);
    CVSet<double>(m, kCVOff_Payload, method);
    ASSERT_EQ(harness.Run("Compress", {plainCell, oursCell, m}), 0);
    EXPECT_EQ(harness.Var("done"), "1");
    EXPECT_EQ(harness.Var("m"), std::to_string(method));
    EXPECT_EQ(harness.Var("e"), "50000");
    Bytes member = ReadFile(ours);
    ASSERT_GT(member.size(), 18u);
    EXPECT_EQ(member[8], flags);
    // c, the current size reported by Get BLOB compression, must equal the member's length on
    // disk.
    EXPECT_EQ(harness.Var("c"), std::to_string(member.size()));
    EXPECT_EQ(std::system(("gzip -d -c '" + ours + "' > '" + plain + ".back'").c_str()), 0);
    EXPECT_EQ(ReadFile(plain + ".back"), data);
  }
  // The reverse direction: a member made by gzip -9, whose header Get BLOB compression reports as
  // method -1.
  ASSERT_EQ(std::system(("gzip -9 -c '" + plain + "' > '" + packed + "'").c_str()), 0);
  ASSERT_EQ(harness.Run("Expand", {packedCell, oursCell}), 0);
  EXPECT_EQ(harness.Var("m"), "-1");
  EXPECT_EQ(harness.Var("e"), "50000");
  EXPECT_EQ(harness.Var("done"), "1");
  EXPECT_EQ(ReadFile(ours), data);
  // A cut member: OK 0, the BLOB as it was, no language error.
  Bytes cut = ReadFile(packed);
  // Half the member leaves the compressed data unfinished, so expansion fails and the later BLOB
  // to file writes the untouched cut bytes.
  cut.resize(cut.size() / 2);
  WriteFile(packed, cut);
  ASSERT_EQ(harness.Run("Expand", {packedCell, oursCell}), 0);
  EXPECT_EQ(harness.Var("done"), "0");
  EXPECT_EQ(ReadFile(ours), cut);
  EXPECT_EQ(harness.ErrorsText(), "none");
  for (const std::string& p : {plain, plain + ".back", packed, ours}) std::remove(p.c_str());
  effcv(plainCell);
  effcv(oursCell);
  effcv(packedCell);
}

}  // namespace
