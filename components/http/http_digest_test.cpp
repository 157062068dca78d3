// Digest access authentication: the response values of RFC 7616's examples, the nonce checks
// (unknown, stale, replayed, not as challenged), and curl answering the server's challenge on loopback.
#include "components/http/http_digest.h"

#include <gtest/gtest.h>

#include "components/http/http_server_component.h"
#include "testing/support/components/http/http_test_support.h"

using namespace kelp;

namespace {

// Runs the fields through the same parser a request's Authorization header goes through, with the
// "Digest " scheme put in front, so the tests see exactly the fields a server would.
IAuthenticationInfos Credentials(const std::string& fields) {
  IAuthenticationInfos infos;
  infos.FromAuthorizationHeader(VString("Digest " + fields));
  return infos;
}

// RFC 7616, 3.9.1: user Mufasa, password "Circle of Life".
std::string Example(const std::string& algorithm, const std::string& response) {
  // Only the algorithm and the response vary between cases; realm, URI, nonce, count 00000001,
  // client nonce and qop=auth stay fixed, so each case isolates what the algorithm changes.
  return "username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", algorithm=" + algorithm +
         ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", nc=00000001, "
         "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", qop=auth, response=\"" + response + "\"";
}

}  // namespace

// For each algorithm the computed value must equal the expected one, and it must stop matching
// when the password differs only in one letter's case or when the method differs, since both enter
// the hash.
TEST(HTTPDigest, ResponseValuesOfTheStandardsExamples) {
  struct Case {
    const char* algorithm;
    const char* response;
  };
  for (const Case& each : {Case{"MD5", "8c394555b5408d43c0606ceb935e2548"},
                           Case{"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}}) {
    // Labels any failure inside the loop with the algorithm, so a mismatch says which of the two
    // cases broke.
    SCOPED_TRACE(each.algorithm);
    IAuthenticationInfos infos = Credentials(Example(each.algorithm, each.response));
    EXPECT_EQ(CalcDigestResponse(infos, VString("Circle of Life"), VString("GET")).ToUTF8(), each.response);
    EXPECT_TRUE(IsDigestResponseRight(infos, VString("Circle of Life"), VString("GET")));
    EXPECT_FALSE(IsDigestResponseRight(infos, VString("Circle of life"), VString("GET")));
    EXPECT_FALSE(IsDigestResponseRight(infos, VString("Circle of Life"), VString("POST")));
  }
  // An algorithm or protection this server does not offer gives no value at all.
  EXPECT_TRUE(CalcDigestResponse(Credentials(Example("SHA-512-256", "x")), VString("p"), VString("GET")).IsEmpty());
  // MD5-sess is refused even though the response carries the plain MD5 value: a session variant is
  // not one this server computes.
  EXPECT_FALSE(IsDigestResponseRight(Credentials(Example("MD5-sess", "8c394555b5408d43c0606ceb935e2548")),
                                     VString("Circle of Life"), VString("GET")));
}

// Check never looks at the response value ("00" here); it only judges where the nonce came from,
// whether it is fresh and the count, plus the fields the challenge fixed.
TEST(HTTPDigest, NoncesAreCheckedForOriginFreshnessAndReplay) {
  VDigestNonces nonces;
  VString realm("Shop"), target("/q7stats?x=1");
  auto fields = [&](const std::string& nonce, const std::string& nc, const std::string& more = std::string()) {
    return Credentials("username=\"bob\", realm=\"Shop\", uri=\"/q7stats?x=1\", nonce=\"" + nonce + "\", nc=" + nc +
                       ", cnonce=\"c\", qop=auth, response=\"00\"" + more);
  };
  // Issue gives 128 random bits as two hex digits per byte, hence 32 characters.
  std::string nonce = nonces.Issue().ToUTF8();
  ASSERT_EQ(nonce.size(), 32u);
  // A well-formed nonce this object never issued is unknown, not malformed.
  EXPECT_EQ(nonces.Check(fields("0123456789abcdef0123456789abcdef", "00000001"), realm, target), EDigestCheck::kUnknown);
  // Counts only have to rise: 1 is accepted, 1 again is a replay, 3 skips 2 and is accepted, and
  // then 2 is a replay because it is below the highest seen.
  EXPECT_EQ(nonces.Check(fields(nonce, "00000001"), realm, target), EDigestCheck::kValid);
  EXPECT_EQ(nonces.Check(fields(nonce, "00000001"), realm, target), EDigestCheck::kReplayed);
  EXPECT_EQ(nonces.Check(fields(nonce, "00000003"), realm, target), EDigestCheck::kValid);
  EXPECT_EQ(nonces.Check(fields(nonce, "00000002"), realm, target), EDigestCheck::kReplayed);
  // Not as this server asked: another realm or URI, another protection, an unknown algorithm, a
  // hashed user name, a malformed count, no user.
  EXPECT_EQ(nonces.Check(fields(nonce, "00000004"), VString("Other"), target), EDigestCheck::kMalformed);
  // The URI is compared with the target as received, query included, so the bare path does not
  // match "/q7stats?x=1".
  EXPECT_EQ(nonces.Check(fields(nonce, "00000004"), realm, VString("/q7stats")), EDigestCheck::kMalformed);
  EXPECT_EQ(nonces.Check(Credentials("username=\"bob\", realm=\"Shop\", uri=\"/q7stats?x=1\", nonce=\"" + nonce +
                                     "\", nc=00000004, cnonce=\"c\", qop=auth-int, response=\"00\""),
                         realm, target),
            EDigestCheck::kMalformed);
  EXPECT_EQ(nonces.Check(fields(nonce, "00000004", ", algorithm=SHA-512-256"), realm, target), EDigestCheck::kMalformed);
  EXPECT_EQ(nonces.Check(fields(nonce, "00000004", ", userhash=true"), realm, target), EDigestCheck::kMalformed);
  // A count of "4" is refused even though 4 is above the last count 3, so the count's written form
  // matters and not just its value.
  EXPECT_EQ(nonces.Check(fields(nonce, "4"), realm, target), EDigestCheck::kMalformed);
  EXPECT_EQ(nonces.Check(Credentials("username=\"\", realm=\"Shop\", uri=\"/q7stats?x=1\", nonce=\"" + nonce +
                                     "\", nc=00000004, cnonce=\"c\", qop=auth, response=\"00\""),
                         realm, target),
            EDigestCheck::kMalformed);
  // SHA-256 named explicitly is accepted, and this first acceptance of count 4 shows the refusals
  // above left it unused.
  EXPECT_EQ(nonces.Check(fields(nonce, "00000004", ", algorithm=SHA-256"), realm, target), EDigestCheck::kValid);
  // Expired: stale once, then forgotten.
  nonces.AgeForTest(VDigestNonces::kDigestNonceLifetime + std::chrono::seconds(1));
  // Once aged past the lifetime the nonce is reported stale a single time; the next check finds it
  // forgotten and so unknown.
  EXPECT_EQ(nonces.Check(fields(nonce, "00000005"), realm, target), EDigestCheck::kStale);
  EXPECT_EQ(nonces.Check(fields(nonce, "00000006"), realm, target), EDigestCheck::kUnknown);
}

namespace {

// Challenges every request without valid Digest credentials for user bob, password "pw".
struct CheckingManager : IAuthenticationManager {
  // Accepts only when all three hold, in this order: Digest credentials, a valid nonce check for
  // this realm and URL, and the right response for "pw". A valid nonce check records its count
  // before the password is tested, so even a wrong password uses up that count.
  VError CheckAuthentication(IHTTPResponse* response) override {
    const IAuthenticationInfos& infos = response->GetRequest()->GetAuthenticationInfos();
    if (infos.GetAuthenticationMethod() == AUTH_DIGEST &&
        response->GetProject()->GetDigestNonces().Check(infos, VString("q7 test"), response->GetRequestedURL()) ==
            EDigestCheck::kValid &&
        IsDigestResponseRight(infos, VString("pw"), response->GetRequest()->GetRequestMethodName()))
      return 0;
    // No challenge is set here; the server adds one through SetAuthorizationHeader because the
    // answer is a 401 without WWW-Authenticate.
    return MakeHTTPStatusError(401);
  }
  VError SetAuthorizationHeader(IHTTPResponse* response) override {
    // The realm must be the one CheckAuthentication passes to Check, or every answer to this
    // challenge would be refused as malformed.
    return response->SetAuthenticationChallenge(AUTH_DIGEST, VString("q7 test"), response->GetRequestURL());
  }
};

// The pattern "^/" matches every path, so this handler takes every request that passes
// authentication.
struct HelloHandler : IHTTPRequestHandler {
  std::vector<VString> GetPatterns() const override { return {VString("^/")}; }
  VError HandleRequest(IHTTPResponse* response) override {
    response->SetResponseBody(std::string("hello"));
    return 0;
  }
};

}  // namespace

// Port 0 lets the system pick a free port; GetListeningPort then reads the one actually bound.
TEST(HTTPDigest, CurlAnswersTheChallengeOfTheServer) {
  auto project = VRefPtr<IHTTPServerProject>::Adopt(new IHTTPServerProject());
  project->GetSettings()->SetListeningAddress(VString("127.0.0.1"));
  project->GetSettings()->SetListeningPort(0);
  auto handler = VRefPtr<IHTTPRequestHandler>::Adopt(new HelloHandler());
  project->AddRequestHandler(handler.Get());
  auto manager = VRefPtr<IAuthenticationManager>::Adopt(new CheckingManager());
  project->SetAuthenticationManager(manager.Get());
  std::string message;
  ASSERT_EQ(project->StartListening(&message), 0) << message;
  std::string base = "http://127.0.0.1:" + std::to_string(project->GetListeningPort());
  // Two challenges, SHA-256 first, sharing the project's nonce; curl takes the first.
  std::string challenge = http_test::Shell("curl -s -D - -o /dev/null '" + base + "/x'");
  // The SHA-256 challenge must come first, and both carry qop "auth" and a nonce from the
  // project's list.
  EXPECT_NE(challenge.find("WWW-Authenticate: Digest realm=\"q7 test\", algorithm=SHA-256, qop=\"auth\", nonce=\""),
            std::string::npos)
      << challenge;
  EXPECT_NE(challenge.find("WWW-Authenticate: Digest realm=\"q7 test\", algorithm=MD5,"), std::string::npos) << challenge;
  // The query is part of the URI curl sends and of the URL the manager checks, so both sides must
  // agree on it for the nonce check to pass.
  EXPECT_EQ(http_test::Shell("curl -s --digest -u bob:pw '" + base + "/x?a=1'"), "hello");
  // The nonce check passes but the response is wrong, so the manager refuses and the server
  // answers 401.
  EXPECT_EQ(http_test::Shell("curl -s -o /dev/null -w '%{http_code}' --digest -u bob:wrong '" + base + "/x'"), "401");
  project->StopListening();
}
