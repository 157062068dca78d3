// The access log of a project against curl on loopback: each format's lines field by field,
// rotation by size, and no credential in any line.
#include "components/http/http_server_log.h"
#include "testing/support/components/http/http_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "components/http/http_server_component.h"

using namespace kelp;

namespace {

using namespace http_test;

// getline drops a final empty piece, so "a\nb\n" gives two parts, while empty pieces in the middle
// are kept.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs of the test binary in separate folders.
    fRoot = std::filesystem::temp_directory_path() / ("q7_access_log_" + std::to_string(getpid()));
    std::filesystem::create_directories(fRoot / "www");
    std::ofstream(fRoot / "www" / "page.html") << "<p>hello</p>";
    fProject = VRefPtr<IHTTPServerProject>::Adopt(new IHTTPServerProject());
    IHTTPServerProjectSettings* settings = fProject->GetSettings();
    settings->SetListeningAddress("127.0.0.1");
    // Port 0 leaves the choice of port to the system; Start reads the actual port back.
    settings->SetListeningPort(0);
    settings->SetWebFolderPath(VString((fRoot / "www").string()));
    settings->SetLogFolderPath(VString((fRoot / "logs").string()));
    settings->SetLogFileName(VString("access.log"));
  }
  void TearDown() override {
    // The server stops before the folder is removed, so no log file is open inside it.
    fProject->StopListening();
    std::filesystem::remove_all(fRoot);
  }
  void Start() {
    std::string message;
    ASSERT_EQ(fProject->StartListening(&message), 0) << message;
    fBase = "http://127.0.0.1:" + std::to_string(fProject->GetListeningPort());
  }
  // A request carrying a session cookie, another cookie, credentials, a referer and an agent.
  void Request(const std::string& path) {
    // Sends basic credentials (-u), an agent (-A), a referer (-e) and two cookies (-b), the first
    // being the session cookie, so tests can check which of them reach a line. The body is
    // discarded.
    Shell("curl -s -o /dev/null -u 'alice:pa55word' -A 'Test Agent/1.0' -e 'http://ref.example/x' -b "
          "'Q7SID=SESSIONSECRET42; theme=dark' '" + fBase + path + "'");
  }
  std::vector<std::string> Lines() {
    // Stopping closes the log, so every line is on disk before the file is read.
    fProject->StopListening();  // flushes and closes
    return Split(ReadFile(fRoot / "logs" / "access.log"), '\n');
  }

  std::filesystem::path fRoot;
  VRefPtr<IHTTPServerProject> fProject;
  std::string fBase;
};

}  // namespace

TEST_F(AccessLogTest, CommonAndCombinedLines) {
  for (sLONG format : {1, 2}) {
    // Each format starts from an empty log folder, so the file holds only this format's lines.
    std::filesystem::remove_all(fRoot / "logs");
    fProject->GetSettings()->SetLogFormat(format);
    Start();
    Request("/page.html?q=1");
    Request("/missing");
    std::vector<std::string> lines = Lines();
    // Two requests give two lines, since formats 1 and 2 write no header.
    ASSERT_EQ(lines.size(), 2u) << format;
    // 127.0.0.1 - alice [15/Dec/2026:16:05:21 +0000] "GET /page.html?q=1 HTTP/1.1" 200 12 "ref" "agent"
    const std::string& line = lines[0];
    EXPECT_TRUE(line.starts_with("127.0.0.1 - alice [")) << line;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char day[16];
    strftime(day, sizeof day, "%d/%b/%Y:", &utc);
    EXPECT_EQ(line.substr(19, 12), day) << line;
    // 31 plus the 8 characters of "HH:MM:SS" puts the zone text at offset 39.
    EXPECT_EQ(line.substr(39, 8), " +0000] ") << line;
    // 12 is the byte length of the page written in SetUp.
    size_t request = line.find("] \"GET /page.html?q=1 HTTP/1.1\" 200 12");
    EXPECT_NE(request, std::string::npos) << line;
    EXPECT_NE(lines[1].find("\"GET /missing HTTP/1.1\" 404 "), std::string::npos) << lines[1];
    if (format == 2)
      EXPECT_TRUE(line.ends_with(" 200 12 \"http://ref.example/x\" \"Test Agent/1.0\"")) << line;
    else
      EXPECT_TRUE(line.ends_with(" 200 12")) << line;
  }
}

TEST_F(AccessLogTest, ExtendedLinesCarryTheirTokens) {
  std::vector<sLONG> all;
  // All 27 known tokens, in numeric order.
  for (sLONG token = 0; token < 27; ++token) all.push_back(token);
  for (sLONG format : {3, 4}) {
    std::filesystem::remove_all(fRoot / "logs");
    fProject->GetSettings()->SetLogFormat(format);
    fProject->GetSettings()->SetLogTokens(all);
    Start();
    Request("/page.html?q=1");
    std::vector<std::string> lines = Lines();
    char separator = format == 3 ? ' ' : '\t';
    std::vector<std::string> fields;
    std::vector<std::string> names;
    if (format == 3) {
      // Format 3 writes three directive lines before its one record line; format 4 writes one.
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0], "#Version: 1.0");
      EXPECT_TRUE(lines[1].starts_with("#Date: "));
      ASSERT_TRUE(lines[2].starts_with("#Fields: "));
      // "#Fields: " is 9 characters and "!!LOG_FORMAT\t" is 13, so the names start right after
      // them.
      names = Split(lines[2].substr(9), ' ');
    } else {
      ASSERT_EQ(lines.size(), 2u);
      ASSERT_TRUE(lines[0].starts_with("!!LOG_FORMAT\t"));
      names = Split(lines[0].substr(13), '\t');
    }
    fields = Split(lines.back(), separator);
    ASSERT_EQ(names.size(), 27u) << format;
    ASSERT_EQ(fields.size(), 27u) << lines.back();
    std::map<std::string, std::string> row;
    // Pairing each name with the field at the same position keeps the checks below independent of
    // token order.
    for (size_t i = 0; i < names.size(); ++i) row[names[i]] = fields[i];
    std::string agent = format == 3 ? "Test+Agent/1.0" : "Test Agent/1.0";
    // The session cookie's value is replaced, and the cookie after it keeps its leading space,
    // which format 3 turns into '+'.
    const std::pair<const char*, std::string> expected[] = {
        {"host-name", "127.0.0.1"}, {"url", "/page.html"}, {"path_args", "-"}, {"search_args", "q=1"},
        {"method", "GET"}, {"cs-uri", "/page.html?q=1"}, {"bytes_sent", "12"}, {"agent", agent},
        {"user", "alice"}, {"referer", "http://ref.example/x"}, {"sc-status", "200"}, {"c-ip", "127.0.0.1"},
        {"cs-cdns", "127.0.0.1"}, {"cs-uri-stem", "/page.html"}, {"cs-uri-query", "q=1"},
        {"cs(referer)", "http://ref.example/x"}, {"cs(user-agent)", agent},
        {"cs(cookie)", "Q7SID=[redacted];" + std::string(format == 3 ? "+" : " ") + "theme=dark"},
        {"cs-sip", "127.0.0.1"}, {"bytes_received", "0"}, {"rfc-931", "-"},
        {"http-request", format == 3 ? "GET+/page.html?q=1+HTTP/1.1" : "GET /page.html?q=1 HTTP/1.1"}};
    for (const auto& [name, value] : expected) EXPECT_EQ(row[name], value) << name << " in format " << format;
    // cs(host) is the Host header curl sent: the address and the chosen port.
    EXPECT_EQ(row["cs(host)"], "127.0.0.1:" + fBase.substr(fBase.rfind(':') + 1));
    // "YYYY-MM-DD" is 10 characters and "HH:MM:SS" is 8.
    EXPECT_EQ(row["date"].size(), 10u);
    EXPECT_EQ(row["time"].size(), 8u);
    EXPECT_NE(row["time-taken"], "-");
    EXPECT_NE(row["connection_id"], "-");
  }
}

TEST_F(AccessLogTest, RotatesBySizeAndKeepsNoCredential) {
  IHTTPServerProjectSettings* settings = fProject->GetSettings();
  settings->SetLogFormat(2);
  settings->SetLogBackupMode(1);
  // With a limit this small each file holds only a few combined lines, so 20 requests must fill
  // several files.
  settings->SetLogBackupMaxSize(1);  // kilobytes
  Start();
  for (int i = 0; i < 20; ++i) Request("/page.html?n=" + std::to_string(i));
  fProject->StopListening();
  size_t lines = 0, files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fRoot / "logs")) {
    std::string text = ReadFile(entry.path());
    ++files;
    // No file passes the limit, because rotation happens before a line would push it over.
    EXPECT_LE(text.size(), 1024u) << entry.path();
    if (entry.path().filename() != "access.log") {  // a rotated file was full: its next line did not fit
      // This rests on each line here being under 160 bytes, since a rotated file was closed only
      // when the next line did not fit.
      EXPECT_GT(text.size(), 1024u - 160u) << entry.path();
    }
    lines += size_t(std::count(text.begin(), text.end(), '\n'));
    // Neither the session value, nor the password, nor the encoded credentials may appear in any
    // file, rotated or current.
    EXPECT_EQ(text.find("SESSIONSECRET42"), std::string::npos);
    EXPECT_EQ(text.find("pa55word"), std::string::npos);
    EXPECT_EQ(text.find("YWxpY2U6cGE1NXdvcmQ"), std::string::npos);  // the Authorization header's value
  }
  // Every request is logged exactly once across all the files.
  EXPECT_EQ(lines, 20u);
  EXPECT_GE(files, 3u);

  // Only the newest rotated files stay when a count is set.
  settings->SetLogMaxNumberToKeep(1);
  // This run writes into the same folder, which still holds the first run's rotated files. With a
  // count of 1, pruning leaves one rotated file, so the folder ends with two entries.
  Start();
  for (int i = 0; i < 20; ++i) Request("/page.html?n=" + std::to_string(i));
  fProject->StopListening();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fRoot / "logs"), std::filesystem::directory_iterator()), 2);
}

TEST(AccessLogRotation, NextTimeByTheClock) {
  // 2026-12-15 (a Tuesday) 10:30 local time.
  std::tm moment{};
  moment.tm_year = 126;
  moment.tm_mon = 11;
  moment.tm_mday = 15;
  moment.tm_hour = 10;
  moment.tm_min = 30;
  moment.tm_isdst = -1;
  sLONG8 now = sLONG8(std::mktime(&moment));
  // Expected times go through mktime from the same local moment, just as the code's do, so the
  // time zone and daylight time affect both sides alike.
  auto at = [&](int dayOffset, int hour) {
    std::tm when = moment;
    when.tm_mday += dayOffset;
    when.tm_hour = hour;
    when.tm_min = 0;
    when.tm_isdst = -1;
    return sLONG8(std::mktime(&when));
  };
  VHTTPLogSettings settings;
  settings.backupMode = 2;  // every 4 hours from 2: 2, 6, 10, 14
  settings.frequency = 4;
  settings.startingTime = 2;
  EXPECT_EQ(VHTTPServerLog::NextRotationTime(settings, now), at(0, 14));
  settings.backupMode = 3;  // daily at 3
  settings.startingTime = 3;
  settings.frequency = 1;
  EXPECT_EQ(VHTTPServerLog::NextRotationTime(settings, now), at(1, 3));
  settings.backupMode = 4;  // Monday at 8, Friday at 20
  settings.daysHours = {{1, 8}, {5, 20}};
  EXPECT_EQ(VHTTPServerLog::NextRotationTime(settings, now), at(3, 20));
  settings.backupMode = 5;  // the 1st at 0
  settings.daysHours = {{1, 0}};
  // Day 15 plus 17 is day 32, which mktime carries into the first of the next month.
  EXPECT_EQ(VHTTPServerLog::NextRotationTime(settings, now), at(17, 0));
  settings.backupMode = 1;
  // Size rotation has no clock time.
  EXPECT_EQ(VHTTPServerLog::NextRotationTime(settings, now), 0);
}
