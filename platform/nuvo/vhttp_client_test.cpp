// The HTTP client against a loopback peer written with Python's http.server (statuses, redirects,
// Basic and Digest challenges, a proxy, compression, broken and endless bodies, kept connections) and
// against the framework's own HTTP server over TLS with a test CA; the Digest response values of the
// standards' examples; the challenge parser.
#include "platform/nuvo/vhttp_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/nuvo/vhttp_server.h"
#include "testing/support/components/http/http_test_support.h"
#include "testing/support/platform/nuvo/http_peer.h"

using namespace kelp;

namespace {

// Called on every use, so the proxy environment is cleared before the static peer is first built
// and again before each test that shares it; the peer itself starts once and serves all the tests
// that follow.
http_peer::Peer& SharedPeer() {
  http_peer::ClearProxyEnvironment();
  static http_peer::Peer peer;
  return peer;
}

// What one Fetch leaves behind: Send's result, the answer's status (0 when no answer came) and a
// copy of the body, taken before the connection is closed.
struct Answer {
  sLONG error;
  sLONG status;
  std::string body;
};

// Runs one request from Init to Send. Init's result is ignored on purpose: a refused URL must
// still reach Send, whose result the tests then check. The two unused flags get false and true.
// Without keepAlive the connection is closed after the copy, so the next Fetch on the same client
// opens a new one.
Answer Fetch(VHTTPClient& client, const std::string& url, sLONG method = HTTP_GET, bool keepAlive = false,
             bool withCredentials = true) {
  client.Init(VString(url), VString(), false, keepAlive, true, withCredentials);
  sLONG error = client.Send(method);
  Answer answer{error, client.GetResponseStatusCode(), client.GetResponseBody()};
  if (!keepAlive) client.CloseConnection();
  return answer;
}

// A loopback port nobody listens on.
int ClosedPort() {
  // Binding to port 0 lets the system pick a free loopback port; getsockname reads that port back,
  // and closing the socket leaves nobody listening on it, so a connection there is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

// Only 400 to 599 become errors, and the error equals the status. 301 and 302 end on 200 because
// redirects are followed by default. 204 and the "?empty" variant check that an empty body stays
// empty.
TEST(HTTPClient, StatusesBecomeResultsOrErrors) {
  auto& peer = SharedPeer();
  ASSERT_GT(peer.Port(), 0);
  struct Case {
    const char* path;
    sLONG error, status;
    const char* body;
  };
  for (const Case& c : {Case{"/status/200", 0, 200, "status 200"}, Case{"/status/204", 0, 204, ""},
                        Case{"/status/301", 0, 200, "status 200"}, Case{"/status/302", 0, 200, "status 200"},
                        Case{"/status/401", 401, 401, "status 401"}, Case{"/status/404", 404, 404, "status 404"},
                        Case{"/status/500", 500, 500, "status 500"}, Case{"/status/500?empty", 500, 500, ""}}) {
    SCOPED_TRACE(c.path);
    VHTTPClient client;
    Answer answer = Fetch(client, peer.URL(c.path));
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.error) {
      // rfind with position 0 is a prefix test: for a status error, the error text must start with
      // the status line.
      EXPECT_EQ(client.GetLastErrorText().ToUTF8().rfind("HTTP/1.", 0), 0u) << client.GetLastErrorText().ToUTF8();
    }
  }
  VHTTPClient client;
  Fetch(client, peer.URL("/text/utf-8"));
  VString type;
  // The name is asked for in lower case; the test expects the value to be found with it.
  EXPECT_TRUE(client.GetResponseHeaderValue(VString("content-type"), type));
  EXPECT_EQ(type.ToUTF8(), "text/plain; charset=utf-8");
  EXPECT_EQ(client.GetResponseStatusLine().ToUTF8(), "HTTP/1.1 200 OK");
}

// With a limit of 2, two hops arrive and a third fails. An endless loop hits the same limit. A
// redirect to ftp: is refused like an ftp: URL given to Init. With following off, the 302 itself
// is the answer and counts as success, since 3xx is outside 400 to 599.
TEST(HTTPClient, RedirectsAreFollowedUpToTheLimit) {
  auto& peer = SharedPeer();
  VHTTPClient client;
  client.SetMaxRedirect(2);
  EXPECT_EQ(Fetch(client, peer.URL("/redirect/2")).body, "arrived");
  EXPECT_EQ(Fetch(client, peer.URL("/redirect/3")).error, kHTTPClientTooManyRedirects);
  EXPECT_EQ(Fetch(client, peer.URL("/loop")).error, kHTTPClientTooManyRedirects);
  EXPECT_EQ(Fetch(client, peer.URL("/to?u=ftp://127.0.0.1/x")).error, kHTTPClientNoExchange);
  client.SetFollowRedirect(false);
  Answer answer = Fetch(client, peer.URL("/redirect/1"));
  EXPECT_EQ(answer.error, 0);
  EXPECT_EQ(answer.status, 302);
}

// ANY answers either scheme. A fixed method that differs from the server's challenge gets 401 even
// with the right password, as does a wrong password. /digest-unknown is expected to fail even with
// the right password.
TEST(HTTPClient, BasicAndDigestCredentials) {
  auto& peer = SharedPeer();
  struct Case {
    const char* path;
    const char* password;
    sLONG method;
    sLONG error;
  };
  for (const Case& c : {Case{"/basic", "s3cret", AUTH_METHOD_ANY, 0}, Case{"/basic", "s3cret", AUTH_METHOD_BASIC, 0},
                        Case{"/basic", "wrong", AUTH_METHOD_ANY, 401}, Case{"/basic", "s3cret", AUTH_METHOD_DIGEST, 401},
                        Case{"/digest", "s3cret", AUTH_METHOD_ANY, 0}, Case{"/digest", "s3cret", AUTH_METHOD_DIGEST, 0},
                        Case{"/digest", "wrong", AUTH_METHOD_ANY, 401}, Case{"/digest", "s3cret", AUTH_METHOD_BASIC, 401},
                        Case{"/digest-unknown", "s3cret", AUTH_METHOD_ANY, 401}}) {
    SCOPED_TRACE(std::string(c.path) + " " + c.password + " " + std::to_string(c.method));
    VHTTPClient client;
    client.Init(VString(peer.URL(c.path)), VString(), false, false, true, true);
    client.SetAuthenticationValues(VString("ann"), VString(c.password), c.method, false);
    EXPECT_EQ(client.Send(HTTP_GET), c.error);
    if (!c.error) {
      // The peer's protected pages start with "hello" once the credentials are accepted.
      EXPECT_EQ(client.GetResponseBody().rfind("hello", 0), 0u);
    }
  }
  // Without the permission to answer challenges, the credentials stay unused.
  VHTTPClient client;
  // The last Init argument is withCredentials false, so the credentials set below are never sent
  // and the challenge's 401 comes back.
  client.Init(VString(peer.URL("/digest")), VString(), false, false, true, false);
  client.SetAuthenticationValues(VString("ann"), VString("s3cret"), AUTH_METHOD_ANY, false);
  EXPECT_EQ(client.Send(HTTP_GET), 401);
}

// The callback runs only when the client has no credentials for the challenge. It fills the record
// and the retry succeeds. The realm it sees comes from the peer's challenge.
TEST(HTTPClient, TheAuthenticationCallbackIsAskedOnce) {
  auto& peer = SharedPeer();
  VHTTPClient client;
  int calls = 0;
  VString realmSeen;
  client.SetAuthenticationCallback([&](VAuthInfos& record, bool forProxy) {
    ++calls;
    EXPECT_FALSE(forProxy);
    realmSeen = record.GetRealm();
    record.SetUser(VString("ann"));
    record.SetPassword(VString("s3cret"));
  });
  EXPECT_EQ(Fetch(client, peer.URL("/digest")).error, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(realmSeen.ToUTF8(), "peer");
  // A callback that gives nothing leaves the 401.
  client.SetAuthenticationCallback([&](VAuthInfos&, bool) { ++calls; });
  EXPECT_EQ(Fetch(client, peer.URL("/basic")).error, 401);
  EXPECT_EQ(calls, 2);
}

// /to?u= redirects to the URL it is given. The echo page lists the headers it received, so the
// word "authorization" in its body shows whether Basic credentials went along.
TEST(HTTPClient, CredentialsStayWithTheirHost) {
  auto& peer = SharedPeer();
  VHTTPClient client;
  // 127.0.0.1 and localhost are different hosts to the credentials.
  std::string elsewhere = "http://localhost:" + std::to_string(peer.Port()) + "/echo";
  client.Init(VString(peer.URL("/to?u=" + elsewhere)), VString(), false, false, true, true);
  client.SetAuthenticationValues(VString("ann"), VString("s3cret"), AUTH_METHOD_BASIC, false);
  ASSERT_EQ(client.Send(HTTP_GET), 0);
  EXPECT_EQ(client.GetResponseBody().find("authorization"), std::string::npos) << client.GetResponseBody();
  // Same host: kept.
  client.Init(VString(peer.URL("/to?u=/echo")), VString(), false, false, true, true);
  client.SetAuthenticationValues(VString("ann"), VString("s3cret"), AUTH_METHOD_BASIC, false);
  ASSERT_EQ(client.Send(HTTP_GET), 0);
  EXPECT_NE(client.GetResponseBody().find("authorization"), std::string::npos) << client.GetResponseBody();
}

// All requests go to the peer acting as proxy, so far.example is never resolved by the client.
// Without proxy credentials the answer is 407, which is an error like any status from 400 to 599.
TEST(HTTPClient, ProxyWithCredentials) {
  auto& peer = SharedPeer();
  VHTTPClient client;
  client.SetProxy(VString(peer.URL("")));
  EXPECT_EQ(Fetch(client, "http://far.example/page").error, 407);
  // Init keeps the proxy setting. The credentials given with forProxy true answer the 407, and the
  // peer reports the absolute URL it was asked to fetch.
  client.Init(VString("http://far.example/page"), VString(), false, false, true, true);
  client.SetAuthenticationValues(VString("pat"), VString("pw"), AUTH_METHOD_BASIC, true);
  EXPECT_EQ(client.Send(HTTP_GET), 0);
  EXPECT_EQ(client.GetResponseBody(), "via proxy: http://far.example/page");
}

TEST(HTTPClient, MethodsHeadersAndBodies) {
  auto& peer = SharedPeer();
  VHTTPClient client;
  // The content type passed to Init becomes the request's Content-Type, as the echo confirms
  // below.
  client.Init(VString(peer.URL("/echo")), VString("text/plain"), false, false, true, false);
  EXPECT_TRUE(client.AddHeader(VString("X-One"), VString("1")));
  EXPECT_FALSE(client.AddHeader(VString("Bad Name"), VString("1")));
  EXPECT_FALSE(client.AddHeader(VString("X-Two"), VString("a\r\nX-Injected: 1")));
  EXPECT_TRUE(client.SetCustomMethod(VString("PATCH")));
  // A refused name leaves the earlier PATCH in place, which is what Send uses with HTTP_CUSTOM.
  EXPECT_FALSE(client.SetCustomMethod(VString("NO PE")));
  client.SetRequestBody("payload", 7);
  ASSERT_EQ(client.Send(HTTP_CUSTOM), 0);
  const std::string& echo = client.GetResponseBody();
  EXPECT_NE(echo.find("\"method\": \"PATCH\""), std::string::npos) << echo;
  // The echo shows header names in lower case with "-" turned into "_".
  EXPECT_NE(echo.find("\"x_one\": \"1\""), std::string::npos) << echo;
  EXPECT_EQ(echo.find("Injected"), std::string::npos) << echo;
  EXPECT_NE(echo.find("\"body\": \"payload\""), std::string::npos) << echo;
  EXPECT_NE(echo.find("\"content_type\": \"text/plain\""), std::string::npos) << echo;
  // A body without a content type goes without curl's form type.
  client.Init(VString(peer.URL("/echo")), VString(), false, false, true, false);
  client.SetRequestBody("x=1", 3);
  ASSERT_EQ(client.Send(HTTP_POST), 0);
  // With no content type set, the body is posted without the form type curl would otherwise add.
  EXPECT_EQ(client.GetResponseBody().find("urlencoded"), std::string::npos) << client.GetResponseBody();
  // HEAD gets no body, whatever the page would send to GET.
  EXPECT_EQ(Fetch(client, peer.URL("/blob"), HTTP_HEAD).body, "");
}

// 50 copies of a non-ASCII UTF-8 text. The body must come back equal both without and with
// compression offered. When offered, the Content-Encoding header stays visible in the answer.
TEST(HTTPClient, CompressionWhenAsked) {
  auto& peer = SharedPeer();
  std::string text;
  for (int i = 0; i < 50; ++i) text += "Grüße, déjà vu";
  VHTTPClient client;
  EXPECT_EQ(Fetch(client, peer.URL("/gzip")).body, text);
  client.SetUseCompression(true);
  EXPECT_EQ(Fetch(client, peer.URL("/gzip")).body, text);
  VString coding;
  EXPECT_TRUE(client.GetResponseHeaderValue(VString("Content-Encoding"), coding));
}

// keepAlive true keeps Fetch from closing, so three requests share one connection. After an
// explicit close, the next request opens a second one.
TEST(HTTPClient, KeptConnectionsAreReused) {
  auto& peer = SharedPeer();
  VHTTPClient client;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Fetch(client, peer.URL("/status/200"), HTTP_GET, true).error, 0);
  EXPECT_EQ(client.GetConnectionCount(), 1);
  client.CloseConnection();
  ASSERT_EQ(Fetch(client, peer.URL("/status/200"), HTTP_GET, true).error, 0);
  EXPECT_EQ(client.GetConnectionCount(), 2);
}

// Init refuses ftp: and file: URLs. Each URL in the loop must fail at Send with
// kHTTPClientNoExchange and some error text. The .invalid name never resolves, and the port from
// ClosedPort refuses the connection.
TEST(HTTPClient, BadRequestsAndBadAnswersFailClearly) {
  auto& peer = SharedPeer();
  VHTTPClient client;
  EXPECT_FALSE(client.Init(VString("ftp://127.0.0.1/x"), VString(), false, false, true, false));
  EXPECT_FALSE(client.Init(VString("file:///etc/passwd"), VString(), false, false, true, false));
  for (const std::string& url : {std::string("not a url"), std::string("ftp://127.0.0.1/x"),
                                 std::string("file:///etc/passwd"), std::string("http://no-such-host.invalid/"),
                                 "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"}) {
    SCOPED_TRACE(url);
    Answer answer = Fetch(client, url);
    EXPECT_EQ(answer.error, kHTTPClientNoExchange);
    EXPECT_FALSE(client.GetLastErrorText().IsEmpty());
  }
  client.SetMaxResponseSize(100000);
  // /endless sends more than the 100000-byte limit. The failure's text must name that limit.
  EXPECT_EQ(Fetch(client, peer.URL("/endless")).error, kHTTPClientBadResponse);
  EXPECT_NE(client.GetLastErrorText().ToUTF8().find("100000"), std::string::npos);
  EXPECT_EQ(Fetch(client, peer.URL("/badchunk")).error, kHTTPClientBadResponse);
  // A silent server: the receive time-out ends the wait.
  client.SetReceiveTimeout(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Fetch(client, peer.URL("/slow?s=4")).error, kHTTPClientNoExchange);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(HTTPClient, TheProgressCallbackRunsDuringWaitsAndCanStop) {
  auto& peer = SharedPeer();
  VHTTPClient client;
  int calls = 0;
  // Returns true (keep going) until a million calls. The 1-second wait must call it more than 10
  // times and still deliver the late body.
  client.SetProgressCallback([&] { return ++calls < 1000000; });
  EXPECT_EQ(Fetch(client, peer.URL("/slow?s=1")).body, "late");
  EXPECT_GT(calls, 10);
  // Answering false at once cancels the same slow request with kHTTPClientCancelled.
  client.SetProgressCallback([&] { return false; });
  EXPECT_EQ(Fetch(client, peer.URL("/slow?s=1")).error, kHTTPClientCancelled);
}

TEST(HTTPClient, ServersAreVerifiedOverTLS) {
  namespace fs = std::filesystem;
  // The process id in the folder name keeps parallel runs apart; the folder is removed at the end.
  fs::path folder = fs::temp_directory_path() / ("q7-http-client-tls-" + std::to_string(getpid()));
  fs::create_directories(folder);
  auto path = [&](const char* name) { return (folder / name).string(); };
  // A CA, and a server certificate it signs for the address 127.0.0.1 only.
  http_test::Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=TestCA -keyout " + path("ca.key") +
                   " -out " + path("ca.pem"));
  http_test::Shell("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + path("key.pem") + " -out " +
                   path("server.csr"));
  std::ofstream(folder / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
  http_test::Shell("openssl x509 -req -days 1 -in " + path("server.csr") + " -CA " + path("ca.pem") + " -CAkey " +
                   path("ca.key") + " -CAcreateserial -extfile " + path("ext.cnf") + " -out " + path("cert.pem"));
  // The server's private key is made readable and writable by its owner only.
  fs::permissions(folder / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
  VHTTPServerSettings settings;
  settings.listeningAddress = "127.0.0.1";
  // Port 0 for both ports lets the system choose; the chosen HTTPS port is read back after Start.
  settings.httpPort = 0;
  settings.tlsEnabled = true;
  settings.httpsPort = 0;
  settings.certificatesFolder = folder.string();
  VHTTPServer server;
  std::string message;
  std::string downgrade = SharedPeer().URL("/echo");
  ASSERT_EQ(server.Start(settings, [&](const VHTTPServerRequest& request, VHTTPServerResponse& response) {
              // /down sends a TLS client to the peer's plain HTTP echo page, on another port of
              // the same host. Every other target reports whether the request came over TLS.
              if (request.target == "/down") {
                response.status = 302;
                response.headers.emplace_back("Location", downgrade);
                return;
              }
              response.body = request.secured ? "secured" : "plain";
            }, &message), 0) << message;
  std::string port = std::to_string(server.GetHTTPSPort());
  VHTTPClient client;
  // The test CA is not in the system store, so verification fails; naming the CA file on the next
  // line makes it pass.
  EXPECT_EQ(Fetch(client, "https://127.0.0.1:" + port + "/").error, kHTTPClientNoExchange);  // system store only
  client.SetCAFile(path("ca.pem"));
  Answer answer = Fetch(client, "https://127.0.0.1:" + port + "/");
  EXPECT_EQ(answer.error, 0) << client.GetLastErrorText().ToUTF8();
  EXPECT_EQ(answer.body, "secured");
  EXPECT_EQ(Fetch(client, "https://localhost:" + port + "/").error, kHTTPClientNoExchange);  // not its name
  // From HTTPS down to HTTP (another port of the same host), the credentials stay behind.
  client.Init(VString("https://127.0.0.1:" + port + "/down"), VString(), false, false, true, true);
  client.SetAuthenticationValues(VString("ann"), VString("s3cret"), AUTH_METHOD_BASIC, false);
  ASSERT_EQ(client.Send(HTTP_GET), 0) << client.GetLastErrorText().ToUTF8();
  EXPECT_NE(client.GetResponseBody().find("\"path\": \"/echo\""), std::string::npos) << client.GetResponseBody();
  // The echo page was reached, but no authorization header came with the request, because the
  // redirect went from HTTPS down to HTTP.
  EXPECT_EQ(client.GetResponseBody().find("authorization"), std::string::npos) << client.GetResponseBody();
  client.CloseConnection();
  // With verification off, even the name mismatch with localhost is accepted.
  client.SetVerifyServer(false);
  EXPECT_EQ(Fetch(client, "https://localhost:" + port + "/").error, 0);
  server.Stop();
  fs::remove_all(folder);
}

TEST(HTTPClient, DigestResponsesOfTheStandardsExamples) {
  VString out;
  // RFC 2617, 3.5.
  EXPECT_TRUE(CalcDigestPasswordChallenge(VString("Mufasa"), VString("Circle Of Life"), VString("testrealm@host.com"),
                                          VString("dcd98b7102dd2f0e8b11d0f600bfb0c093"), VString("/dir/index.html"),
                                          VString("GET"), VString("auth"), VString("00000001"), VString("0a4f113b"),
                                          VString(""), out));
  EXPECT_EQ(out.ToUTF8(), "6629fae49393a05397450978507c4ef1");
  // RFC 7616, 3.9.1, SHA-256.
  EXPECT_TRUE(CalcDigestPasswordChallenge(VString("Mufasa"), VString("Circle of Life"), VString("http-auth@example.org"),
                                          VString("7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"),
                                          VString("/dir/index.html"), VString("GET"), VString("auth"),
                                          VString("00000001"), VString("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"),
                                          VString("SHA-256"), out));
  EXPECT_EQ(out.ToUTF8(), "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
  // An unknown algorithm returns false and empties out. qop auth-int is refused too.
  EXPECT_FALSE(CalcDigestPasswordChallenge(VString("a"), VString("b"), VString("r"), VString("n"), VString("/"),
                                           VString("GET"), VString("auth"), VString("00000001"), VString("c"),
                                           VString("SHA-999"), out));
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_FALSE(CalcDigestPasswordChallenge(VString("a"), VString("b"), VString("r"), VString("n"), VString("/"),
                                           VString("GET"), VString("auth-int"), VString("00000001"), VString("c"),
                                           VString("MD5"), out));
}

TEST(HTTPClient, ChallengesAreParsed) {
  // A comma inside quotes does not split challenges, and an escaped quote is unescaped. The quoted
  // qop list stays one value, a bare token works as a value, and Bearer with no parameters still
  // makes a third challenge. All schemes come back in lower case.
  auto list = ParseHTTPChallenges(
      R"(Basic realm="a, b", Digest realm="r\"q", qop="auth,auth-int", nonce=abc, algorithm=MD5, Bearer)");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].scheme, "basic");
  EXPECT_EQ(list[0].Param("realm"), "a, b");
  EXPECT_EQ(list[1].scheme, "digest");
  EXPECT_EQ(list[1].Param("realm"), "r\"q");
  EXPECT_EQ(list[1].Param("qop"), "auth,auth-int");
  EXPECT_EQ(list[1].Param("nonce"), "abc");
  EXPECT_EQ(list[2].scheme, "bearer");
  // The unclosed quote makes the text malformed from the first challenge on, so the list is empty.
  EXPECT_EQ(ParseHTTPChallenges(R"(Digest realm="open)").size(), 0u);
  // A scheme followed by a token value, not by name=value pairs, still yields its scheme.
  EXPECT_EQ(ParseHTTPChallenges("Negotiate abc==").front().scheme, "negotiate");
}
