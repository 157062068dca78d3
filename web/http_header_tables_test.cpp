// The shared HTTP texts, the content-type split and the header block parser, the latter also on what
// the PHP interpreter (php-cgi) really writes.
#include "web/http_header_tables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/basalt/vtext_converters.h"

using kelp::VString;

namespace {

// Flattens the multimap into UTF-8 pairs in its iteration order: names sorted, and a name present
// twice keeps its insertion order, which is how the expected lists below are written.
std::vector<std::pair<std::string, std::string>> Entries(const HTTPHeaderMultimap& headers) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [name, value] : headers) entries.emplace_back(name.ToUTF8(), value.ToUTF8());
  return entries;
}

// One parse's answer: more is the return value, consumed is what the parser reported, and entries
// are the headers it read.
struct Parsed {
  bool more;
  size_t consumed;
  std::vector<std::pair<std::string, std::string>> entries;
};

Parsed Parse(const std::string& bytes) {
  HTTPHeaderMultimap headers;
  // consumed starts at 99, a value no case expects, so every case shows the parser wrote it, a
  // written 0 included.
  kelp::VSize consumed = 99;
  bool more = WEB_PopulateArraysFromHttpHeaders(bytes.data(), bytes.data() + bytes.size(), headers, &consumed);
  return {more, consumed, Entries(headers)};
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The consumed counts are byte sums of whole lines: "Status: 200 OK\r\n" is 16 bytes,
// "Content-Type: text/html\r\n" is 25 and the empty line is 2, so the first case stops at 43 with
// "<html>" unread. Without the empty line the parser answers 16, the start of the last line, where
// reading resumes once more bytes arrive.
TEST(HTTPHeaderBlock, CompletePartialAndBrokenBlocks) {
  struct Case {
    const char* what;
    std::string bytes;
    bool more;
    size_t consumed;
    Pairs entries;
  } cases[] = {
      {"complete block then body", "Status: 200 OK\r\nContent-Type: text/html\r\n\r\n<html>", false, 43,
       {{"Content-Type", "text/html"}, {"Status", "200 OK"}}},
      {"no empty line yet", "Status: 200 OK\r\nContent-Type: text/html\r\n", true, 16,
       {{"Content-Type", "text/html"}, {"Status", "200 OK"}}},
      {"cut inside a value", "Status: 200 OK\r\nContent-Ty", true, 16, {{"Status", "200 OK"}}},
      {"two cookies and a repeated header", "Set-Cookie: a=1\r\nX-A: 1\r\nSet-Cookie: b=2\r\nX-A: 2\r\n\r\n", false, 52,
       {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-A", "2"}}},
      {"name with a space", "Status: 200\r\nBad Name: x\r\n\r\n", true, 13, {{"Status", "200"}}},
      {"no colon in the first 150 bytes", std::string(200, 'a') + ": late\r\n\r\n", false, 0, {}},
      {"empty range", "", false, 0, {}},
      {"blanks after the colon dropped, trailing kept", "X-A:\t  v  \r\n\r\n", false, 14, {{"X-A", "v  "}}},
      {"LF LF ends one line", "X-A: 1\n\nX-B: 2\r\n\r\nbody", false, 18, {{"X-A", "1"}, {"X-B", "2"}}},
      {"folded line is not a header line", "X-A: 1\r\n continued\r\n\r\n", true, 8, {{"X-A", "1"}}},
  };
  // Only Set-Cookie keeps every occurrence, while the second X-A replaces the first. "\n\n" closes
  // one line and not the block, so the count there is 8 + 8 + 2 = 18.
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.bytes);
    EXPECT_EQ(parsed.more, c.more) << c.what;
    EXPECT_EQ(parsed.consumed, c.consumed) << c.what;
    EXPECT_EQ(parsed.entries, c.entries) << c.what;
  }
}

TEST(HTTPHeaderBlock, WhatPhpCgiWrites) {
  // The test is skipped rather than failed where php-cgi is missing, so the table of cases above
  // still decides.
  if (system("command -v php-cgi > /dev/null 2>&1") != 0) GTEST_SKIP() << "php-cgi is not installed (scripts/setup)";
  // The process id keeps concurrent runs from sharing one folder.
  auto folder = std::filesystem::temp_directory_path() / ("q7_php_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "page.php") << "<?php\n"
                                        "header('Status: 201 Created');\n"
                                        "setcookie('first', 'one');\n"
                                        "setcookie('second', 'two words', 0, '/app');\n"
                                        "header('Content-Type: text/plain; charset=utf-8');\n"
                                        "echo \"hello body\\n\";\n";
  // With -n no php.ini is read, so php-cgi keeps its default redirect check and answers only when
  // REDIRECT_STATUS is set. expose_php=0 keeps the X-Powered-By header out, so the entries can be
  // compared whole.
  std::string command = "REDIRECT_STATUS=1 REQUEST_METHOD=GET SCRIPT_FILENAME=" + (folder / "page.php").string() +
                        " php-cgi -n -d expose_php=0";
  std::string output;
  // When popen fails, output stays empty and the expectations below fail on it.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    pclose(pipe);
  }
  // The folder is removed before any check runs.
  std::filesystem::remove_all(folder);

  Parsed parsed = Parse(output);
  EXPECT_FALSE(parsed.more) << output;
  // Everything past consumed must be exactly the script's echo, which shows the empty line was
  // counted in.
  EXPECT_EQ(output.substr(parsed.consumed), "hello body\n");
  // setcookie writes the value URL-encoded, with the space as %20. Both cookies are kept, listed
  // in name order.
  EXPECT_EQ(parsed.entries, (Pairs{{"Content-Type", "text/plain; charset=utf-8"},
                                   {"Set-Cookie", "first=one"},
                                   {"Set-Cookie", "second=two%20words; path=/app"},
                                   {"Status", "201 Created"}}));
  // Read as the bytes arrive, each time from the start of the block: every prefix before the empty
  // line asks for more, and the first that holds it completes the block at the same place.
  size_t headerSize = output.size() - std::string("hello body\n").size();
  // Each prefix is parsed afresh into empty headers, as a caller re-reading from the block's start
  // would do.
  for (size_t end = 1; end <= headerSize; ++end) {
    HTTPHeaderMultimap headers;
    kelp::VSize consumed = 0;
    bool more = WEB_PopulateArraysFromHttpHeaders(output.data(), output.data() + end, headers, &consumed);
    if (end < headerSize) {
      ASSERT_TRUE(more || consumed == 0) << end;  // false only before the first colon, with nothing read
    } else {
      EXPECT_FALSE(more);
      EXPECT_EQ(consumed, headerSize);
    }
  }
}

TEST(HTTPHeaderTables, MimeTypeAndCharset) {
  struct Case {
    const char* text;
    bool changed;
    const char* type;
    const char* charSet;  // name whose code is expected, or "" for 0
  } cases[] = {
      {"text/html; charset=UTF-8", true, "text/html", "UTF-8"},
      {"text/xml;CHARSET= iso-8859-1 ", true, "text/xml", "ISO-8859-1"},
      {"application/json", false, "application/json", ""},
      {"text/plain; charset=no-such-set", true, "text/plain", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    VString type;
    kelp::sLONG charSet = -1;
    // charSet starts at -1, so an expected 0 shows the function wrote it. Expected codes come from
    // GetCharSetFromName, so the table holds names, not numbers.
    EXPECT_EQ(ExtractMimeTypeAndCharset(VString(c.text), type, charSet), c.changed) << c.text;
    EXPECT_EQ(type.ToUTF8(), c.type) << c.text;
    EXPECT_EQ(charSet, *c.charSet ? kelp::VTextConverters::GetCharSetFromName(VString(c.charSet)) : 0) << c.text;
  }
  // These pin the exact spelling and case of texts that are written on the wire.
  EXPECT_EQ(CONST_STRING_SOAP_ACTION.ToUTF8(), "SoapAction");
  EXPECT_EQ(CONST_STRING_X_STATUS.ToUTF8(), "X-STATUS");
  EXPECT_EQ(CONST_STRING_HTTP_VERSION_0_9.ToUTF8(), "HTTP/0.9");
}

}  // namespace
