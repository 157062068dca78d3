// The maintenance log files: names by kind, the newest readable log among stamped and unstamped
// ones, and the status read from a log's closing record.
#include "structure/q7_log_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/q7_database.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

class Q7LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/q7_log_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fRoot = pattern;
    fFolder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(kelp::VFilePath(VString(fRoot + "/"))));
  }
  void TearDown() override { std::filesystem::remove_all(fRoot); }

  // Writes a file of the folder, with its modification time seconds after 2023-01-01 when given.
  void Write(const std::string& name, const std::string& text = "<verifylog/>", long seconds = -1) {
    std::ofstream(fRoot + "/" + name) << text;
    if (seconds >= 0) {
      struct utimbuf times{1672531200 + seconds, 1672531200 + seconds};
      utime((fRoot + "/" + name).c_str(), &times);
    }
  }
  std::string Latest(EQ7LogKind kind, const char* base) {
    auto file = VRefPtr<kelp::VFile>::Adopt(RetainLatestReadableQ7LogFile(fFolder.Get(), kind, VString(base)));
    if (!file) return "";
    VString name;
    file->GetPath().GetName(name);
    return name.ToUTF8();
  }

  std::string fRoot;
  VRefPtr<kelp::VFolder> fFolder;
};

}  // namespace

TEST_F(Q7LogFiles, NamesByKind) {
  struct Case {
    EQ7LogKind kind;
    const char* name;
    const char* extension;
  } cases[] = {{kQ7LogKind_Verify, "Base_Verify_Log", ".xml"},
               {kQ7LogKind_Compact, "Base_Compact_Log", ".xml"},
               {kQ7LogKind_Repair, "Base_Repair_Log", ".xml"},
               {kQ7LogKind_DataConversion, "DataConversion_Log", ".log"},
               {EQ7LogKind(9), "", ".xml"}};
  for (const Case& c : cases) {
    VString name, extension;
    GetQ7LogFileName(c.kind, VString("Base"), false, name, extension);
    EXPECT_EQ(name.ToUTF8(), c.name);
    EXPECT_EQ(extension.ToUTF8(), c.extension);
  }
  // A stamped name: the name, "_", then the local date and time as the format gives them.
  VString name, extension;
  GetQ7LogFileName(kQ7LogKind_Verify, VString("Base"), true, name, extension);
  int year, month, day, hour, minute, second, used = 0;
  std::string rest = name.ToUTF8().substr(std::string("Base_Verify_Log").size());
  ASSERT_EQ(std::sscanf(rest.c_str(), LOG_TIMESTAMP_FORMAT "%n", &year, &month, &day, &hour, &minute, &second, &used), 6)
      << rest;
  EXPECT_EQ(size_t(used), rest.size());
  EXPECT_EQ(rest.size(), std::string("_2023-06-01 09-00-00").size());

  // The file of a new log lies in the "Logs" folder beside a file, named after it; it is not made.
  auto data = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(fRoot + "/Shop.Q7D"))));
  auto log = VRefPtr<kelp::VFile>::Adopt(RetainNextQ7LogFileForWrite(kQ7LogKind_Compact, data.Get(), false));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->GetPath().GetPath().ToUTF8(), fRoot + "/Logs/Shop_Compact_Log.xml");
  EXPECT_FALSE(log->Exists());
  EXPECT_TRUE(std::filesystem::is_directory(fRoot + "/Logs"));
}

TEST_F(Q7LogFiles, LatestReadableLog) {
  EXPECT_EQ(Latest(kQ7LogKind_Verify, "B"), "");  // none yet
  Write("B_Verify_Log_2023-05-01 10-00-00.xml", "<verifylog/>", 100);
  Write("B_Verify_Log_2023-06-01 09-00-00.xml", "<verifylog/>", 50);  // the later stamp, older on disk
  Write("b_verify_log_2023-07-01 09-00-00 copy.xml");                 // not a stamp: ignored
  Write("B_Compact_Log_2024-01-01 00-00-00.xml");                     // another kind
  Write("C_Verify_Log_2024-01-01 00-00-00.xml");                      // another base name
  EXPECT_EQ(Latest(kQ7LogKind_Verify, "B"), "B_Verify_Log_2023-06-01 09-00-00.xml");
  // The unstamped log wins only when it was changed after the stamped one chosen.
  Write("B_Verify_Log.xml", "<verifylog/>", 10);
  EXPECT_EQ(Latest(kQ7LogKind_Verify, "B"), "B_Verify_Log_2023-06-01 09-00-00.xml");
  Write("B_Verify_Log.xml", "<verifylog/>", 60);
  EXPECT_EQ(Latest(kQ7LogKind_Verify, "B"), "B_Verify_Log.xml");
  // Alone, the unstamped log is the answer; data conversion logs ignore the base name.
  EXPECT_EQ(Latest(kQ7LogKind_Compact, "C"), "");
  Write("DataConversion_Log.log");
  EXPECT_EQ(Latest(kQ7LogKind_DataConversion, "anything"), "DataConversion_Log.log");
  Write("DataConversion_Log_2022-02-02 02-02-02.log", "", 1);
  EXPECT_EQ(Latest(kQ7LogKind_DataConversion, "B"), "DataConversion_Log.log");  // the plain one is newer
}

TEST(Q7MaintenanceLogStatus, StatusOfLogs) {
  const int32_t kCanceled = int32_t(1) << 24;
  struct Case {
    const char* what;
    std::string text;
    int32_t status;
    bool timed;
  } cases[] = {
      {"success", "<verifylog><stop_timer time=\"2024-03-05T09:07:02Z\" success=\"true\" user_canceled=\"false\"/></verifylog>", 3, true},
      {"failure stopped by the user",
       "<verifylog><step title=\"x\"><stop_timer time=\"y\"/></step>"
       "<stop_timer time=\"2024-03-05T09:07:02Z\" success=\"false\" user_canceled=\"true\"/></verifylog>",
       4 | kCanceled, true},
      {"no outcome", "<verifylog><stop_timer time=\"2024-03-05T09:07:02Z\" user_canceled=\"true\"/></verifylog>",
       2 | kCanceled, true},
      {"still being written", "<?xml version=\"1.0\"?>\n<verifylog operation=\"Verify\">\n<start_timer/>\n", 1, false},
      {"cut inside a tag", "<verifylog operation=\"Verify\">\n<stop_timer time=\"2024-03-05T09:0", 5, false},
      {"not XML", "Verify log of Base: success", 5, false},
      {"empty", "", 5, false},
      {"another root", "<log><stop_timer time=\"2024-03-05T09:07:02Z\" success=\"true\"/></log>", 1, false},
      {"a future format",
       "<verifylog version=\"99\"><stop_timer time=\"2024-03-05T09:07:02Z\" success=\"true\" reason=\"new\"/>"
       "<summary><first/><stop_timer time=\"2020-01-01T00:00:00Z\" success=\"false\"/></summary><extra/></verifylog>",
       3, true},
      {"attributes of the root", "<verifylog time=\"2024-03-05T09:07:02Z\" success=\"true\"><start_timer/></verifylog>",
       1, false},
      {"a document type", "<!DOCTYPE verifylog [<!ENTITY e \"x\">]><verifylog>&e;</verifylog>", 5, false},
  };
  for (const Case& c : cases) {
    auto bag = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    // What an earlier log left in the bag never answers for this one.
    bag->SetAttribute(VString("success"), true);
    bag->SetAttribute(VString("user_canceled"), true);
    kelp::VTime time;
    EXPECT_EQ(ReadQ7MaintenanceLogStatus(c.text, *bag, &time), c.status) << c.what;
    EXPECT_EQ(!time.IsNull(), c.timed) << c.what;
    if (c.timed) {
      VString text;
      time.GetXMLString(text);
      kelp::VTime expected;
      expected.FromXMLString(VString("2024-03-05T09:07:02Z"));
      EXPECT_EQ(time, expected) << c.what << ": " << text.ToUTF8();
    }
  }
}
