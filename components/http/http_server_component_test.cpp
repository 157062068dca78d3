// The HTTP server component against real clients on loopback: curl, Python's http.client and
// openssl s_client, and raw requests written to a socket.
#include "components/http/http_server_component.h"
#include "testing/support/components/http/http_test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/basalt/vtext_converters.h"

using namespace kelp;

namespace {

using namespace http_test;

// Hashes the bytes with 64-bit FNV-1a and prints the hash as 16 zero-padded hex digits, so a large
// binary upload can be compared in one short token: the handler and the test hash the same bytes
// with this function, and equal bytes give equal text.
std::string Hex64(std::string_view bytes) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  // Sixteen hex digits plus the terminating NUL that snprintf writes.
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Answers with one line per thing the request shows.
struct EchoHandler : IHTTPRequestHandler {
  // The pattern matches every path that begins with /echo, such as /echo/digest or /echo/déjà vu,
  // so one handler serves most tests.
  std::vector<VString> GetPatterns() const override { return {"^/echo"}; }
  VError HandleRequest(IHTTPResponse* response) override {
    IHTTPRequest& r = *response->GetRequest();
    std::string out;
    // Appends one "key=value" line; the tests look for these lines, often several in a row, in the
    // answer text.
    auto line = [&](const std::string& key, const VString& value) { out += key + "=" + value.ToUTF8() + "\n"; };
    line("method", r.GetRequestMethodName());
    line("path", r.GetURLPath());
    line("query", r.GetURLQuery());
    line("version", r.GetRequestHTTPVersionString());
    line("peer", r.GetPeerIP());
    line("local", r.GetLocalIP());
    line("secured", VString(r.IsSecured() ? "1" : "0"));
    VString uuid;
    // The UUID is written into a string that the caller supplies, and then printed like the other
    // values.
    r.GetConnectionUUID().GetString(uuid);
    line("connection", uuid);
    const IAuthenticationInfos& auth = r.GetAuthenticationInfos();
    // The method is printed as its number; the tests expect 2 for curl --basic and 3 for curl
    // --digest.
    out += "auth=" + std::to_string(auth.GetAuthenticationMethod()) + "\n";
    line("user", auth.GetUserName());
    line("password", auth.GetPassword());
    // One line per Digest field the request carried, such as digest.realm or digest.nc.
    for (const auto& [name, value] : auth.GetDigestFields()) line("digest." + name.ToUTF8(), value);
    for (const auto& [name, value] : r.GetCookies()) line("cookie." + name.ToUTF8(), value);
    VString header;
    // The line appears only when the header was sent, so its absence in an answer is meaningful.
    if (r.GetHTTPHeaders().GetHeaderValue(VString("X-Test"), header)) line("header.X-Test", header);
    // The form can be null. For a GET the query parameters also show up here, for example y=a+b
    // becomes form.y=a b.
    if (const VMIMEMessage* form = r.GetHTMLForm()) {
      for (const VMIMEMessagePart& part : form->GetMIMEParts()) {
        out += "form." + part.GetName().ToUTF8() + "=";
        // File parts print name, media type, size and hash rather than their content, so binary
        // bytes never enter the text answer.
        if (part.IsFile())
          out += "file:" + part.GetFileName().ToUTF8() + ":" + part.GetMediaType().ToUTF8() + ":" +
                 std::to_string(part.GetData().size()) + ":" + Hex64(part.GetData());
        else
          out += part.GetData();
        // The number after "|kind" comes from GetMediaTypeKind and is compared as is by the tests
        // (1 for plain fields and the binary file, 2 for the text/plain part).
        out += "|kind" + std::to_string(part.GetMediaTypeKind()) + "\n";
      }
    }
    // The body size is always the last line, and OpenServedConnection waits for "body=0\n" to know
    // an answer is complete.
    out += "body=" + std::to_string(r.GetRequestBody().size()) + "\n";
    response->SetResponseBody(out);
    response->SetContentTypeHeader("text/plain", VTextConverters::GetCharSetFromName("UTF-8"));
    return 0;
  }
};

// Tries to smuggle a header through a value, then answers.
struct InjectingHandler : IHTTPRequestHandler {
  std::vector<VString> GetPatterns() const override { return {"^/inject"}; }
  VError HandleRequest(IHTTPResponse* response) override {
    // Each of the four calls puts CR LF into a different place: a named header's value, a header
    // set by code, a header name, and a cookie value.
    bool byName = response->AddResponseHeaderByName("X-Note", "a\r\nX-Injected: yes");
    bool byCode = response->AddResponseHeader(HEADER_LOCATION, "/x\r\nX-Injected: yes");
    bool name = response->AddResponseHeaderByName("X-Injected: yes\r\nX-B", "1");
    bool cookie = response->AddCookie("s", "1\r\nX-Injected: yes", "", "", "/", false, false, -1);
    // The body is "accepted" if any single call returned true; the test expects "refused", meaning
    // every call returned false.
    response->SetResponseBody(std::string(byName || byCode || name || cookie ? "accepted" : "refused"));
    return 0;
  }
};

struct FailingHandler : IHTTPRequestHandler {
  std::vector<VString> GetPatterns() const override { return {"^/fail"}; }
  // The handler's error becomes the response status, which the bad-request test expects to be 503.
  VError HandleRequest(IHTTPResponse*) override { return MakeHTTPStatusError(503); }
};

// Challenges for Digest until the client sends Digest credentials (checking them is not this layer's).
struct DigestManager : IAuthenticationManager {
  VError CheckAuthentication(IHTTPResponse* response) override {
    // Only URLs under /echo/digest are challenged; every other request passes with 0.
    if (!response->GetRequestURL().BeginsWith("/echo/digest")) return 0;
    // Any Digest credentials pass without the response hash being checked, so the handler sees
    // what curl sent on its second try.
    if (response->GetRequest()->GetAuthenticationInfos().GetAuthenticationMethod() == AUTH_DIGEST) return 0;
    // The realm "q7 test" is what curl echoes back, and the Digest test looks for it in
    // digest.realm.
    response->SetAuthenticationChallenge(AUTH_DIGEST, "q7 test", response->GetRequestURL());
    return MakeHTTPStatusError(401);
  }
};

// Each test gets a fresh project with the three handlers and the Digest manager. Listening starts
// only in Start, so a test can change settings first.
class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fProject = VRefPtr<IHTTPServerProject>::Adopt(new IHTTPServerProject());
    IHTTPServerProjectSettings* settings = fProject->GetSettings();
    settings->SetListeningAddress("127.0.0.1");
    // Port 0 asks for any free port; Start reads back the port actually in use, so test runs do
    // not collide on a fixed port.
    settings->SetListeningPort(0);
    settings->SetListeningSSLPort(0);
    for (IHTTPRequestHandler* handler : {static_cast<IHTTPRequestHandler*>(new EchoHandler()),
                                         static_cast<IHTTPRequestHandler*>(new InjectingHandler()),
                                         static_cast<IHTTPRequestHandler*>(new FailingHandler())}) {
      fProject->AddRequestHandler(handler);
      // The creation reference is dropped right after adding, so the handler lives on only through
      // whatever reference AddRequestHandler keeps.
      handler->Release();
    }
    auto manager = VRefPtr<IAuthenticationManager>::Adopt(new DigestManager());
    // The local reference ends with SetUp, so the manager lives on only through what
    // SetAuthenticationManager keeps.
    fProject->SetAuthenticationManager(manager.Get());
  }
  // This also runs after tests that stopped the server themselves, so a second stop is expected to
  // be accepted.
  void TearDown() override { fProject->StopListening(); }

  void Start() {
    std::string message;
    // A failed ASSERT in this helper returns only from Start, not from the test, so the test body
    // goes on running with fPort still 0.
    ASSERT_EQ(fProject->StartListening(&message), 0) << message;
    fPort = fProject->GetListeningPort();
    fBase = "http://127.0.0.1:" + std::to_string(fPort);
  }

  VRefPtr<IHTTPServerProject> fProject;
  uint16_t fPort = 0;
  std::string fBase;
};

TEST_F(HTTPServerTest, CurlSeesWhatTheRequestShows) {
  Start();
  // The escaped path d%C3%A9j%C3%A0%20vu must come out as the UTF-8 text "déjà vu". The query
  // stays undecoded in query= but is decoded in form.y.
  std::string get = Shell("curl -s -H 'X-Test: hello' -b 'a=1; b=\"two\"' '" + fBase + "/echo/d%C3%A9j%C3%A0%20vu?x=1&y=a+b'");
  EXPECT_NE(get.find("method=GET\n"), std::string::npos) << get;
  EXPECT_NE(get.find("path=/echo/déjà vu\n"), std::string::npos) << get;
  EXPECT_NE(get.find("query=x=1&y=a+b\n"), std::string::npos) << get;
  EXPECT_NE(get.find("form.y=a b|kind1\n"), std::string::npos) << get;
  EXPECT_NE(get.find("version=HTTP/1.1\n"), std::string::npos) << get;
  EXPECT_NE(get.find("peer=127.0.0.1\nlocal=127.0.0.1\nsecured=0\n"), std::string::npos) << get;
  EXPECT_NE(get.find("cookie.a=1\ncookie.b=two\n"), std::string::npos) << get;
  EXPECT_NE(get.find("header.X-Test=hello\n"), std::string::npos) << get;

  // The body is split on & before percent-decoding. That is why a+b%26c becomes the single value
  // "a b&c" instead of being split at the decoded &.
  std::string post = Shell("curl -s --data 'name=J%C3%BCrg&note=a+b%26c' " + fBase + "/echo/form");
  EXPECT_NE(post.find("method=POST\n"), std::string::npos) << post;
  EXPECT_NE(post.find("form.name=Jürg|kind1\nform.note=a b&c|kind1\n"), std::string::npos) << post;

  // curl splits -u at the first colon, so the password "se:cret" keeps its colon, and the server
  // must split the same way to print it whole.
  std::string basic = Shell("curl -s --basic -u 'ann:se:cret' " + fBase + "/echo/basic");
  EXPECT_NE(basic.find("auth=2\nuser=ann\npassword=se:cret\n"), std::string::npos) << basic;

  std::string old = Shell("curl -s --http1.0 " + fBase + "/echo/old");
  EXPECT_NE(old.find("version=HTTP/1.0\n"), std::string::npos) << old;

  // Two requests of one curl run share the connection: the second needs no new connect.
  std::string connects = Shell("curl -s -o /dev/null -o /dev/null -w '%{num_connects}\\n' " + fBase + "/echo/1 " + fBase + "/echo/2");
  EXPECT_EQ(connects, "1\n0\n");
  // The six requests above are the minimum; "at least" leaves room for any other requests counted.
  EXPECT_GE(fProject->GetHitsCount(), 6);
}

TEST_F(HTTPServerTest, CurlMultipartWithABinaryFile) {
  Start();
  // The process id in the folder name keeps parallel runs from writing the same file.
  auto folder = std::filesystem::temp_directory_path() / ("q7_http_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::string bytes;
  // Because the multiplier is odd, each run of 256 bytes holds every byte value once, including
  // NUL, CR and LF.
  for (int i = 0; i < 70000; ++i) bytes.push_back(char((i * 7919) & 0xFF));
  // The trailing CRLF and dashes look like a boundary line but are not the real one, so the parser
  // must not end the part there.
  bytes += "\r\n--not-the-boundary\r\n";
  std::ofstream(folder / "blob.bin", std::ios::binary) << bytes;
  // "note=<-" reads the part's content from curl's standard input, which is redirected from
  // /dev/null, so the note part is sent with empty data and the text/plain type.
  std::string answer = Shell("curl -s -F 'title=Ünïcode' -F 'file=@" + (folder / "blob.bin").string() +
                           ";type=application/octet-stream' -F 'note=<-;type=text/plain; charset=utf-8' " + fBase +
                           "/echo/upload < /dev/null");
  // The folder is removed as soon as curl has read the file; the expected hash is computed from
  // the in-memory copy.
  std::filesystem::remove_all(folder);
  EXPECT_NE(answer.find("form.title=Ünïcode|kind1\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("form.file=file:blob.bin:application/octet-stream:" + std::to_string(bytes.size()) + ":" +
                        Hex64(bytes) + "|kind1\n"),
            std::string::npos)
      << answer;
  // The empty note is printed as an empty value followed by its kind number, 2.
  EXPECT_NE(answer.find("form.note=|kind2\n"), std::string::npos) << answer;
}

TEST_F(HTTPServerTest, CurlDigestCredentialsReachTheRequestWhole) {
  Start();
  // The first request gets DigestManager's 401 challenge; curl answers it with Digest credentials,
  // which then pass and reach EchoHandler.
  std::string answer = Shell("curl -s --digest -u 'bob:pw' '" + fBase + "/echo/digest?q=1'");
  // Digest sends no password, so password= is empty while user= is taken from the credentials.
  EXPECT_NE(answer.find("auth=3\nuser=bob\npassword=\n"), std::string::npos) << answer;
  // Fields ending in "=" are only checked for presence, since curl makes their values fresh on
  // each run; nc is 00000001 because the nonce is used for the first time.
  for (const char* field : {"digest.username=bob\n", "digest.realm=q7 test\n", "digest.uri=/echo/digest?q=1\n",
                            "digest.qop=auth\n", "digest.nc=00000001\n", "digest.cnonce=", "digest.response=",
                            "digest.nonce=", "digest.opaque="})
    EXPECT_NE(answer.find(field), std::string::npos) << field << "\n" << answer;
}

TEST_F(HTTPServerTest, PythonHTTPClientKeepsItsConnection) {
  Start();
  std::string script =
      "import http.client\n"
      "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(fPort) + ")\n"
      "c.request('POST', '/echo/py', body=b'k=v&w=%41', headers={'Content-Type': 'application/x-www-form-urlencoded', 'X-Test': 'py'})\n"
      "r = c.getresponse(); a = r.read().decode(); s = c.sock\n"
      "c.request('GET', '/missing'); r2 = c.getresponse(); r2.read()\n"
      "print(r.status, r2.status, c.sock is s)\n"
      "print(a)\n";
  // The script uses only single quotes, so it survives being wrapped in the shell's double quotes.
  std::string answer = Shell("python3 -c \"" + script + "\"");
  // "200 404 True" means the POST was answered, /missing got 404 from having no handler, and the
  // same socket served both requests, so a 404 does not end the connection.
  EXPECT_TRUE(answer.starts_with("200 404 True\n")) << answer;
  // The body "k=v&w=%41" is 9 bytes, and %41 decodes to "A" in the form field.
  EXPECT_NE(answer.find("form.k=v|kind1\nform.w=A|kind1\nbody=9\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("header.X-Test=py\n"), std::string::npos) << answer;
}

TEST_F(HTTPServerTest, BadRequestsAreRefusedAndTheServerGoesOn) {
  // The limits are set so the oversize cases exceed them: a 100000000 Content-Length and a
  // 2000-byte chunk (7d0 in hex) are above 1000, and a 4000-byte header is above 2048.
  fProject->GetSettings()->SetMaxIncomingDataSize(1000);
  fProject->GetSettings()->SetMaxRequestHeaderSize(2048);
  Start();
  const std::string host = "Host: x\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;  // 0: the connection is closed without an answer
  } cases[] = {
      {"request line without version", "GET /echo\r\n\r\n", 400},
      {"request line with a bad method", "G(T /echo HTTP/1.1\r\n" + host + "\r\n", 400},
      {"unknown version", "GET /echo HTTP/2.5\r\n" + host + "\r\n", 400},
      {"header without colon", "GET /echo HTTP/1.1\r\n" + host + "NoColonHere\r\n\r\n", 400},
      {"NUL in a header value", std::string("GET /echo HTTP/1.1\r\nX-Test: a\0b\r\n\r\n", 36), 400},
      {"invalid percent escape", "GET /echo/%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"truncated percent escape", "GET /echo/%4 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"NUL by escape", "GET /echo/a%00b HTTP/1.1\r\n" + host + "\r\n", 400},
      {"overlong UTF-8", "GET /echo/%C0%AF HTTP/1.1\r\n" + host + "\r\n", 400},
      {"UTF-8 surrogate", "GET /echo/%ED%A0%80 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"bad Content-Length", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 12x\r\n\r\n", 400},
      {"two Content-Lengths", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"Content-Length with chunked", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked then Content-Length", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
      {"unknown transfer coding", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"bad chunk size", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"body above the limit, unsent", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 100000000\r\n\r\n", 413},
      {"chunked body above the limit", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'a') + "\r\n0\r\n\r\n", 413},
      {"header block above the limit", "GET /echo HTTP/1.1\r\n" + host + "X-Big: " + std::string(4000, 'b') + "\r\n\r\n", 431},
      {"TRACE not enabled", "TRACE /echo HTTP/1.1\r\n" + host + "\r\n", 405},
      {"TLS client hello on the HTTP port", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(40, '\x01'), 400},
      {"multipart without its end", "POST /echo HTTP/1.1\r\n" + host + "Content-Type: multipart/form-data; boundary=XX\r\nContent-Length: 50\r\n\r\n--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n", 400},
      {"no handler", "GET /nothing HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404},
      {"handler error", "GET /fail HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 503},
  };
  // Each case is sent on its own through RawExchange, so one refused request cannot affect how the
  // next one is read.
  for (const Case& c : cases) {
    std::string answer = RawExchange(fPort, c.request);
    EXPECT_EQ(StatusOf(answer), c.status) << c.what << "\n" << answer.substr(0, 200);
    // For these refusals the request framing cannot be trusted, so the answer must also announce
    // that the connection will be closed.
    if (c.status == 400 || c.status == 413 || c.status == 431 || c.status == 501) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
    }
    // "body=" is written only by EchoHandler, so finding it would mean a handler ran on a request
    // that should have been refused.
    EXPECT_EQ(answer.find("body="), std::string::npos) << c.what << ": a handler saw it";
  }
  // After every bad case, one good request shows the server is still serving.
  std::string after = RawExchange(fPort, "GET /echo/after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(after), 200) << after;
  EXPECT_NE(after.find("path=/echo/after"), std::string::npos);
}

TEST_F(HTTPServerTest, LargeBodyIsRefusedBeforeItIsSent) {
  fProject->GetSettings()->SetMaxIncomingDataSize(1000);
  Start();
  // With "Expect: 100-continue" the client waits: the server must answer 413 instead of 100.
  std::string answer = Shell("bash -c \"head -c 5000 /dev/zero | curl -s -o /dev/null -w '%{http_code}' -H 'Expect: 100-continue' --data-binary @- " + fBase + "/echo\"");
  EXPECT_EQ(answer, "413");
  // A body within the limit after 100-continue is read.
  std::string small = Shell("bash -c \"head -c 900 /dev/zero | curl -s -H 'Expect: 100-continue' --data-binary @- " + fBase + "/echo\"");
  EXPECT_NE(small.find("body=900\n"), std::string::npos) << small;
}

TEST_F(HTTPServerTest, SlowClientIsDroppedAtTheHeaderTimeOut) {
  fProject->GetSettings()->SetHeaderReadTimeOut(400);
  Start();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(fPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "GET /echo HTTP/1.1\r\nHost: x\r\nX-Test: slowly sent\r\n\r\n";
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  // The 52-byte request is sent one byte at a time with up to 100 ms of polling after each byte,
  // about 5 seconds in all. Finishing in under 2 seconds therefore shows the 400 ms header timeout
  // cut the connection short.
  for (char c : request) {
    // Once the server has closed, send fails; MSG_NOSIGNAL turns the SIGPIPE that would end the
    // test process into an error return.
    if (send(fd, &c, 1, MSG_NOSIGNAL) < 0) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buffer[256];
      // A zero or negative return means the server closed or reset; any bytes it sent before
      // closing are read and dropped.
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) {
        closed = true;
        break;
      }
    }
  }
  close(fd);
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(closed);
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  // Dropping the slow client must not stop the server from answering others.
  EXPECT_EQ(StatusOf(RawExchange(fPort, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
}

TEST_F(HTTPServerTest, HeaderValuesWithLineBreaksAreRefused) {
  Start();
  std::string answer = RawExchange(fPort, "GET /inject HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  // The body follows the blank line directly, so "refused" is the whole body and every header call
  // returned false.
  EXPECT_NE(answer.find("\r\n\r\nrefused"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("X-Injected"), std::string::npos) << answer;
}

// A connection the server has taken on as a session: a first request on it is answered and the
// connection is kept open. A connection the server closes unanswered (its sessions from earlier
// clients may still be ending on a loaded machine) is tried again for up to 10 seconds.
int OpenServedConnection(uint16_t port) {
  // Keeps retrying for up to 10 seconds; each failed try closes its socket and waits 50 ms.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < until;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // No Connection: close is sent, so a served connection stays open after its answer and keeps
      // counting against the server's limit.
      std::string request = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", answer;
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
           std::chrono::steady_clock::now() < deadline && answer.find("body=0\n") == std::string::npos;) {
        pollfd p{fd, POLLIN, 0};
        // A quiet poll only rechecks the 3-second deadline.
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        answer.append(buffer, size_t(count));
      }
      // The descriptor is returned still open; the caller must close it.
      if (StatusOf(answer) == 200 && answer.find("body=0\n") != std::string::npos) return fd;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

TEST_F(HTTPServerTest, ConnectionAndKeepAliveLimitsComeFromTheSettings) {
  fProject->GetSettings()->SetMaxConnections(2);
  // At most 2 connections, and each kept-alive connection serves at most 2 requests.
  fProject->GetSettings()->SetKeepAliveMaxRequests(2);
  Start();
  // Every third request of one curl run needs a new connection.
  std::string connects = Shell("curl -s -o /dev/null -o /dev/null -o /dev/null -w '%{num_connects}\\n' " + fBase + "/echo/1 " +
                               fBase + "/echo/2 " + fBase + "/echo/3");
  // "1\n0\n1\n": the third URL needs a new connect because the first connection reached its
  // 2-request maximum.
  EXPECT_EQ(connects, "1\n0\n1\n");
  // Two connections the server serves and keeps open fill it.
  int first = OpenServedConnection(fPort);
  int second = OpenServedConnection(fPort);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // With both slots held, the third connection gets nothing within the 1000 ms wait.
  std::string third = RawExchange(fPort, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 1000);
  EXPECT_EQ(third, "") << "a connection beyond the limit is closed unanswered";
  close(first);
  close(second);
  // Once the server has seen both close, a new connection is answered again (a loaded machine may
  // take a while to get there).
  int status = 0;
  // The server may take time to notice both closes, so the test retries every 50 ms for up to 10
  // seconds.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       status != 200 && std::chrono::steady_clock::now() < until;) {
    status = StatusOf(RawExchange(fPort, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

size_t CountEntries(const char* folder) {
  size_t count = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

TEST_F(HTTPServerTest, StartAndStopAHundredTimesLeaksNothing) {
  Start();
  EXPECT_EQ(StatusOf(RawExchange(fPort, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
  fProject->StopListening();
  // The baseline is taken after a full start and stop, so anything the first start set up once and
  // keeps is excluded from the comparison.
  size_t descriptors = CountEntries("/proc/self/fd");
  size_t threads = CountEntries("/proc/self/task");
  int started = 0, stopped = 0;
  fProject->GetSignal_DidStart().Connect(&started, [&](IHTTPServerProject*) { ++started; });
  fProject->GetSignal_DidStop().Connect(&stopped, [&](IHTTPServerProject*) { ++stopped; });
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(fProject->StartListening(), 0);
    ASSERT_TRUE(fProject->IsListening());
    // Ten of the hundred runs leave a keep-alive connection open with a 100 ms wait, so
    // StopListening must also end open sessions.
    if (i % 10 == 0)  // some runs with a connection open when the server stops
      RawExchange(fProject->GetListeningPort(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", 100);
    fProject->StopListening();
    ASSERT_FALSE(fProject->IsListening());
  }
  EXPECT_EQ(started, 100);
  EXPECT_EQ(stopped, 100);
  // Equal descriptor and thread counts after 100 cycles mean each start's sockets and threads were
  // released by its stop.
  EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}

TEST_F(HTTPServerTest, ListensOnADescriptorGivenToIt) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  // The zeroed address gives port 0, so bind picks a free port on ::1, and Start reads it back
  // from the project.
  address.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fProject->SetHTTPSocketDescriptor(fd);
  Start();
  // -g turns off curl's URL globbing, so the brackets of the IPv6 literal reach the URL parser.
  std::string answer = Shell("curl -s -g 'http://[::1]:" + std::to_string(fPort) + "/echo/v6'");
  EXPECT_NE(answer.find("peer=::1\n"), std::string::npos) << answer;
}

class HTTPSServerTest : public HTTPServerTest {
 protected:
  void SetUp() override {
    HTTPServerTest::SetUp();
    // A per-process folder holds the key and certificate that SetUp makes with openssl.
    fFolder = std::filesystem::temp_directory_path() / ("q7_https_" + std::to_string(getpid()));
    std::filesystem::create_directories(fFolder);
    // A throwaway certificate for 127.0.0.1, made for this test only.
    Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (fFolder / "key.pem").string() + " -out " + (fFolder / "cert.pem").string());
    IHTTPServerProjectSettings* settings = fProject->GetSettings();
    settings->SetAllowSSL(true);
    settings->SetSSLCertificatesFolderPath(VString(fFolder.string()));
  }
  void TearDown() override {
    // The server is stopped before its certificate folder is deleted.
    HTTPServerTest::TearDown();
    std::filesystem::remove_all(fFolder);
  }
  std::string SClient(const std::string& options) {
    // Connection: close makes the server end the session after answering, so s_client exits;
    // timeout 10 ends it anyway if the handshake hangs.
    return Shell("printf 'GET /echo/tls HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | timeout 10 openssl s_client -quiet -connect 127.0.0.1:" +
               std::to_string(fProject->GetListeningSSLPort()) + " " + options);
  }
  std::filesystem::path fFolder;
};

TEST_F(HTTPSServerTest, ServesTLS12And13AndRefusesOlderByDefault) {
  Start();
  std::string https = "https://127.0.0.1:" + std::to_string(fProject->GetListeningSSLPort());
  // --cacert trusts the self-made certificate, whose subjectAltName matches the IP in the URL.
  std::string answer = Shell("curl -s --cacert " + (fFolder / "cert.pem").string() + " " + https + "/echo/secure");
  EXPECT_NE(answer.find("secured=1\n"), std::string::npos) << answer;
  EXPECT_NE(SClient("-tls1_2").find("secured=1\n"), std::string::npos);
  EXPECT_NE(SClient("-tls1_3").find("secured=1\n"), std::string::npos);
  // SECLEVEL=0 lets the client offer TLS 1.1, so a missing answer shows the server refused it on
  // its own side.
  EXPECT_EQ(SClient("-tls1_1 -cipher DEFAULT@SECLEVEL=0").find("secured="), std::string::npos);
  // Plain HTTP on the HTTPS port is closed; both ports go on serving.
  std::string plain = RawExchange(fProject->GetListeningSSLPort(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(plain.find("body="), std::string::npos) << plain;
  EXPECT_NE(Shell("curl -s --cacert " + (fFolder / "cert.pem").string() + " " + https + "/echo/again").find("secured=1\n"),
            std::string::npos);
  EXPECT_NE(Shell("curl -s " + fBase + "/echo/plain").find("secured=0\n"), std::string::npos);
}

TEST_F(HTTPSServerTest, OlderTLSWhenTheSettingAsksForIt) {
  // Lowering the minimum lets the same TLS 1.1 client that was refused by default be served.
  fProject->GetSettings()->SetSSLMinVersion(TLS_1_1);
  Start();
  EXPECT_NE(SClient("-tls1_1 -cipher DEFAULT@SECLEVEL=0").find("secured=1\n"), std::string::npos);
}

TEST_F(HTTPSServerTest, CertificatesThatDoNotLoadTurnOnlyTLSOff) {
  // The breakages add up: in the second round the key is still missing and the certificate is
  // garbage as well.
  for (const char* broken : {"missing key", "garbage certificate"}) {
    if (std::string(broken) == "missing key") {
      std::filesystem::remove(fFolder / "key.pem");
    } else {
      std::ofstream(fFolder / "cert.pem") << "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n";
    }
    std::string message;
    // A TLS setup failure does not fail the start; plain HTTP comes up, the SSL port reads 0, and
    // a reason is recorded.
    ASSERT_EQ(fProject->StartListening(&message), 0) << broken << ": " << message;
    EXPECT_TRUE(fProject->IsListening());
    EXPECT_EQ(fProject->GetListeningSSLPort(), 0) << broken;
    EXPECT_FALSE(fProject->GetTLSFailureReason().empty()) << broken;
    EXPECT_NE(Shell("curl -s http://127.0.0.1:" + std::to_string(fProject->GetListeningPort()) + "/echo/plain")
                  .find("secured=0\n"),
              std::string::npos)
        << broken;
    // Stopping lets the next round load the changed files on a fresh start.
    fProject->StopListening();
  }
  // After the last round, the recorded reason names cert.pem.
  EXPECT_NE(fProject->GetTLSFailureReason().find("cert.pem"), std::string::npos);
}

}  // namespace
