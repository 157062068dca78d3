// Raw data read into an answer, URLs made ready for opening, and the web server's options by
// selector.
#include "web/web_answer_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "components/http/http_server_component.h"
#include "platform/nuvo/vhttp_server.h"
#include "web/web_server_commands.h"
#include "web/web_settings.h"

namespace {

kelp::VRefPtr<IHTTPResponse> NewResponse() {
  kelp::VHTTPServerRequest raw;
  raw.method = "GET";
  raw.target = "/";
  raw.requestLine = "GET / HTTP/1.1";
  auto request = kelp::VRefPtr<IHTTPRequest>::Adopt(new IHTTPRequest(raw));
  return kelp::VRefPtr<IHTTPResponse>::Adopt(new IHTTPResponse(request.Get()));
}

std::string Header(IHTTPResponse* response, const char* name) {
  kelp::VString value;
  response->GetResponseHeader().GetHeaderValue(kelp::VString(name), value);
  return value.ToUTF8();
}

TEST(WebRawData, StatusLineHeadersAndBodyAreTakenApart) {
  struct Case {
    const char* data;
    int status;             // the answer's status afterwards (200 untouched)
    HTTPVersion version;    // the answer's version afterwards
    const char* header;     // the value of X-A afterwards
    const char* body;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nX-A: 1\r\nX-B: 2\r\n\r\nbody", 404, VERSION_1_1, "1", "body"},
      {"http/1.0 201\r\nX-A: 1\r\n\r\nbody", 201, VERSION_1_0, "1", "body"},
      // Another version sets nothing, but its status line is still no header.
      {"HTTP/2 404\r\nX-A: 2\r\n\r\nbody", 200, VERSION_1_1, "2", "body"},
      // Without a header block, or with a line that is no header, the data is all body.
      {"X-A: 3\r\nno header here\r\n\r\nbody", 200, VERSION_1_1, "", "X-A: 3\r\nno header here\r\n\r\nbody"},
      {"just bytes", 200, VERSION_1_1, "", "just bytes"},
      // A header line that would split the answer refuses the whole block.
      {"X-A: 4\r\nX-C: a\rb\r\n\r\nbody", 200, VERSION_1_1, "", "X-A: 4\r\nX-C: a\rb\r\n\r\nbody"},
      // Too short for a status line: 8 bytes and no more.
      {"HTTP/1.1", 200, VERSION_1_1, "", "HTTP/1.1"},
      {"X-A: 5\r\n\r\n", 200, VERSION_1_1, "5", ""},
  };
  for (const Case& c : cases) {
    auto response = NewResponse();
    std::string data(c.data);
    ASSERT_EQ(_HTTPAwareSendData(response.Get(), data.data(), data.size(), false), 0) << c.data;
    EXPECT_EQ(response->GetResponseStatusCode(), c.status) << c.data;
    EXPECT_EQ(response->GetResponseHTTPVersion(), c.version) << c.data;
    EXPECT_EQ(Header(response.Get(), "X-A"), c.header) << c.data;
    EXPECT_EQ(response->GetResponseBody(), c.body) << c.data;
    EXPECT_TRUE(response->IsSendingRawData());
    EXPECT_TRUE(response->GetForceCloseConnection()) << "raw data ends with the connection";
  }
}

TEST(WebRawData, LaterDataIsSentAsItIs) {
  auto response = NewResponse();
  response->SetResponseBody(std::string("earlier page"));
  std::string first = "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\npart one, ";
  std::string second = "HTTP/1.1 500 Not a status line now\r\n\r\n";
  _HTTPAwareSendData(response.Get(), first.data(), first.size(), true);
  _HTTPAwareSendData(response.Get(), second.data(), second.size(), true);
  EXPECT_EQ(response->GetResponseBody(), "part one, " + second);
  EXPECT_EQ(response->GetResponseStatusCode(), 200);
}

TEST(WebURLs, ConvertedForOpening) {
  std::string file = testing::TempDir() + "/q7 url test.txt";
  std::FILE* made = std::fopen(file.c_str(), "w");
  ASSERT_NE(made, nullptr);
  std::fclose(made);
  struct Case {
    std::string url;
    bool noEncoding;
    std::string expected;
  };
  const Case cases[] = {
      // Only the scheme and its separator change case.
      {"HTTP://Example.com/A Path?q=1&r=%41", false, "http://Example.com/A%20Path?q=1&r=%41"},
      {"HTTP://Example.com/A Path", true, "http://Example.com/A Path"},
      {"MailTo:Ann Smith <ann@example.com>", false, "mailto:Ann Smith <ann@example.com>"},
      {"no scheme here", false, "no%20scheme%20here"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConvertURLForCmd(kelp::VString(c.url), c.noEncoding, false), c.expected) << c.url;
  }
  // A "file" URL naming an existing file keeps its path, encoded as a URL.
  EXPECT_EQ(ConvertURLForCmd(kelp::VString("FILE://" + file), false, false), "file://" + EncodeURLText(file, false));
  std::remove(file.c_str());
}

TEST(WebOptions, ReadBackAsTheSettingsKeepThem) {
  VWebSettings& settings = VWebSettings::Get();
  auto number = [](kelp::sLONG selector) { return ReadWebOption(selector, false).number; };
  auto text = [](kelp::sLONG selector) { return ReadWebOption(selector, true).text; };
  auto write = [](kelp::sLONG selector, kelp::sLONG value) { WriteWebOption(selector, WebOptionValue{false, value, {}}); };
  auto writeText = [](kelp::sLONG selector, const char* value) { WriteWebOption(selector, WebOptionValue{true, 0, value}); };

  write(72, 5);
  EXPECT_EQ(number(72), 5);
  EXPECT_EQ(settings.GetSessionTimeout(), 300) << "minutes are stored as seconds";
  EXPECT_EQ(number(73), 0) << "a text option read as a number";
  EXPECT_EQ(text(73), settings.GetSessionCookieName().ToUTF8());
  EXPECT_EQ(text(72), "") << "a numeric option read as a text";

  writeText(17, "ISO-8859-1");
  EXPECT_EQ(text(17), "ISO-8859-1");
  EXPECT_EQ(number(17), 4) << "its IANA MIBenum";
  write(17, 0);
  EXPECT_EQ(number(17), 4) << "an unknown character set changes nothing";
  write(17, 106);
  EXPECT_EQ(text(17), "UTF-8");

  write(16, 16777343);  // 127.0.0.1 with its bytes reversed
  EXPECT_EQ(text(16), "127.0.0.1");
  EXPECT_EQ(number(16), 16777343);
  writeText(23, "::1");
  EXPECT_EQ(number(23), 0) << "not an IPv4 address";
  writeText(16, "");

  write(18, 3);
  EXPECT_EQ(number(18), 10) << "the settings' own bound";
  write(70, 7);
  EXPECT_EQ(number(70), 0) << "only 1 writes true";
  write(70, 1);
  EXPECT_EQ(number(70), 1);
  write(999, 5);
  EXPECT_EQ(number(999), 0);
  EXPECT_EQ(number(100), 0);
}

}  // namespace
