// The HTTP client commands run for real against a loopback peer written with Python's http.server:
// answers into texts (by header and by sniffing), objects, pictures and BLOBs, statuses as errors,
// header arrays both ways, request bodies by kind, methods, options, credentials for the server and
// a proxy, kept connections, the certificates folder, a cooperative process that keeps others
// running while it waits; the method names and media type kinds.
#include "web/http_client_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/basalt/vstring.h"
#include "process/task_manager.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"
#include "testing/support/platform/nuvo/http_peer.h"
#include "testing/support/web/http_peer_commands_test.h"
#include "testing/support/process/process_test_support.h"
#include "web/http_client_services.h"
#include "web/web_settings.h"

namespace {

using kelp::VString;

// Each Run answer is compared as "value | error" text: "undefined" when $0 was not set, "none"
// when no error was raised.
class HTTPClientCommands : public HTTPPeerCommandsTest {};

// The expected value as Var shows a text, quotes included.
const char* const kText = "'Grüße, déjà vu'";

TEST_F(HTTPClientCommands, TextsByHeaderAndBySniffing) {
  for (const char* path : {"/text/utf-8", "/text/iso-8859-1", "/text/utf-16", "/sniff/iso-8859-1", "/sniff/utf-8"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Run(std::string("Declare text(t)\n$0:=HTTP get(base+\"") + path + "\"; t)"), "200 | none");
    // Paths under "/text" must give the exact text. The sniffed answers are HTML, so only their
    // decoded body is searched for.
    if (std::string(path).rfind("/text", 0) == 0) {
      EXPECT_EQ(Var("t"), kText);
    } else {
      EXPECT_NE(Var("t").find("<body>Grüße, déjà vu</body>"), std::string::npos) << Var("t");
    }
  }
}

TEST_F(HTTPClientCommands, AnswersIntoObjectsPicturesAndBlobs) {
  EXPECT_EQ(Run("Declare object(o)\n$0:=HTTP get(base+\"/json\"; o)\nn:=o.n\nname:=o.name"), "200 | none");
  // Var shows numbers read from the object as reals, hence "7r".
  EXPECT_EQ(Var("n"), "7r");
  EXPECT_EQ(Var("name"), kText);
  // Invalid JSON leaves the object, without an error.
  EXPECT_EQ(Run("o:=New object(\"keep\"; 1)\n$0:=HTTP get(base+\"/badjson\"; o)\nkeep:=o.keep"), "200 | none");
  EXPECT_EQ(Var("keep"), "1r");
  // The BLOB receives all the bytes whatever the answer's media type.
  EXPECT_EQ(Run("Declare BLOB(b)\n$0:=HTTP get(base+\"/blob\"; b)\nsize:=BLOB size(b)"), "200 | none");
  EXPECT_EQ(Var("size"), "1024");
  // A PNG: into a picture, and sent back as one with its type; never into a text.
  EXPECT_EQ(Run("Declare picture(p)\nDeclare object(echo)\n$0:=HTTP get(base+\"/png\"; p)\n"
                "HTTP request(\"POST\"; base+\"/echo\"; p; echo)\nsent:=echo.length\nkind:=echo.headers.content_type"),
            "200 | none");
  // All 73 bytes of the PNG are sent back, with the "image/png" type the client chose for them.
  EXPECT_EQ(Var("sent"), "73r");
  EXPECT_EQ(Var("kind"), "'image/png'");
  // The get into a text raises 54 and leaves t as it was. The get into a BLOB that follows still
  // runs and receives the 73 bytes.
  EXPECT_EQ(Run("Declare BLOB(b)\nDeclare text(t)\nt:=\"left\"\nHTTP get(base+\"/png\"; t)\nHTTP get(base+\"/png\"; b)\n"
                "size:=BLOB size(b)"),
            "undefined | 54@M5:4");
  EXPECT_EQ(Var("t"), "'left'");
  EXPECT_EQ(Var("size"), "73");
}

TEST_F(HTTPClientCommands, StatusesAboveFourHundredAreErrors) {
  // The 404 becomes language error 404, and the command's result is not stored.
  EXPECT_EQ(Run("Declare text(t)\nHTTP get(base+\"/status/404\"; t)"), "undefined | 404@M1:2");
  EXPECT_EQ(Run("Declare text(t)\nt:=\"left\"\nHTTP request(\"GET\"; base+\"/status/500?empty\"; \"\"; t)\n$0:=t"),
            "'left' | 500@M2:3");
  // A 204 is not an error: its status is the result.
  EXPECT_EQ(Run("Declare text(t)\n$0:=HTTP get(base+\"/status/204\"; t)"), "204 | none");
  // The redirect is followed by default, so the result is 200 and the text comes from the final
  // page.
  EXPECT_EQ(Run("Declare text(t)\ns:=HTTP get(base+\"/status/302\"; t)\n$0:=Value to text(s)+t"), "'200status 200' | none");
  // An unsupported scheme and an unknown host both give the client's error -10021.
  EXPECT_EQ(Run("Declare text(t)\nHTTP get(\"ftp://127.0.0.1/x\"; t)"), "undefined | -10021@M5:2");
  EXPECT_EQ(Run("Declare text(t)\nHTTP get(\"http://no-such-host.invalid/\"; t)"), "undefined | -10021@M6:2");
}

TEST_F(HTTPClientCommands, HeaderArraysBothWays) {
  // The arrays are declared in the harness before each Run, so the code can resize and fill them.
  harness.DefineArray("names", kCV_TextArray, 0);
  harness.DefineArray("values", kCV_TextArray, 0);
  // "X-Empty" has no value, so it must not be sent. The Content-Type of the answer must appear
  // among the names the command fills in.
  EXPECT_EQ(Run("Declare object(echo)\nMake text array(names; 2)\nMake text array(values; 2)\n"
                "names{1}:=\"X-One\"\nvalues{1}:=\"1\"\nnames{2}:=\"X-Empty\"\n"
                "$0:=HTTP request(\"PATCH\"; base+\"/echo\"; \"\"; echo; names; values)\n"
                "method:=echo.method\nsent:=echo.names\ngiven:=echo.headers.x_one\n"
                "type:=Find in array(names; \"Content-Type\")"),
            "200 | none");
  EXPECT_EQ(Var("method"), "'PATCH'");
  EXPECT_NE(Var("sent").find("x_one"), std::string::npos) << Var("sent");
  EXPECT_EQ(Var("sent").find("x_empty"), std::string::npos) << Var("sent");
  EXPECT_EQ(Var("given"), "'1'");
  EXPECT_NE(Var("type"), "-1");
  // The lower-case name still goes out as "GET", since the method is sent by its code.
  EXPECT_EQ(Run("Declare object(echo)\nHTTP request(\"get\"; base+\"/echo\"; \"\"; echo)\n$0:=echo.method"),
            "'GET' | none");
  // Sizes 2 and 3: error 74 and nothing sent.
  EXPECT_EQ(Run("Declare text(t)\nMake text array(names; 2)\nMake text array(values; 3)\nt:=\"left\"\n"
                "HTTP get(base+\"/status/200\"; t; names; values)"),
            "undefined | 74@M3:5");
  EXPECT_EQ(Var("t"), "'left'");
  // A failed get empties its arrays.
  EXPECT_EQ(Run("Declare text(t)\nMake text array(names; 1)\nMake text array(values; 1)\n"
                "HTTP get(base+\"/status/404\"; t; names; values)\n$0:=Size of array(names)"),
            "0r | 404@M4:4");
}

TEST_F(HTTPClientCommands, RequestBodiesByKind) {
  harness.DefineArray("names", kCV_TextArray, 0);
  harness.DefineArray("values", kCV_TextArray, 0);
  // The result is undefined only because $0 is never set here.
  EXPECT_EQ(Run("Declare object(echo)\nHTTP request(\"PUT\"; base+\"/echo\"; \"déjà\"; echo)\nbody:=echo.body\n"
                "type:=echo.headers.content_type\nmethod:=echo.method"),
            "undefined | none");
  EXPECT_EQ(Var("type"), "'text/plain; charset=UTF-8'");
  EXPECT_EQ(Var("body"), "'d\xC3\x83\xC2\xA9j\xC3\x83\xC2\xA0'");  // the UTF-8 bytes, as the peer shows them
  EXPECT_EQ(Var("method"), "'PUT'");
  EXPECT_EQ(Run("Declare object(echo)\nHTTP request(\"POST\"; base+\"/echo\"; New object(\"a\"; \"é\"); echo)\n"
                "body:=echo.body\ntype:=echo.headers.content_type"),
            "undefined | none");
  EXPECT_EQ(Var("type"), "'application/json; charset=UTF-8'");
  // The peer shows each UTF-8 byte as one character, so "é" appears as "Ã©".
  EXPECT_NE(Var("body").find("\"a\": \"Ã©\""), std::string::npos) << Var("body");
  // A given character set is kept and the JSON encoded in it.
  EXPECT_EQ(Run("Declare object(echo)\nMake text array(names; 1)\nMake text array(values; 1)\n"
                "names{1}:=\"Content-Type\"\nvalues{1}:=\"application/json; charset=ISO-8859-1\"\n"
                "HTTP request(\"POST\"; base+\"/echo\"; New object(\"a\"; \"é\"); echo; names; values)\n"
                "body:=echo.body\ntype:=echo.headers.content_type"),
            "undefined | none");
  EXPECT_EQ(Var("type"), "'application/json; charset=ISO-8859-1'");
  EXPECT_NE(Var("body").find("\"a\": \"é\""), std::string::npos) << Var("body");
  // Three bytes of 65 give the body "AAA".
  EXPECT_EQ(Run("Declare object(echo)\nDeclare BLOB(b)\nSet BLOB size(b; 3; 65)\n"
                "HTTP request(\"POST\"; base+\"/echo\"; b; echo)\nbody:=echo.body\n"
                "type:=echo.headers.content_type"),
            "undefined | none");
  EXPECT_EQ(Var("body"), "'AAA'");
  EXPECT_EQ(Var("type"), "'application/octet-stream'");
  // A body of a kind no request takes.
  EXPECT_EQ(Run("Declare text(t)\nHTTP request(\"POST\"; base+\"/echo\"; 12; t)"), "undefined | 54@M5:2");
}

TEST_F(HTTPClientCommands, OptionsAsSetAndRead) {
  struct Case {
    int selector, value, read;
  };
  // Each case is {selector, value set, value read back}. Flags read back 1 only after a 1, and the
  // unknown selector 9 reads 0.
  for (const Case& c : {Case{1, 30, 30}, Case{2, 0, 0}, Case{2, 1, 1}, Case{2, 5, 0}, Case{3, 7, 7}, Case{4, 1, 1},
                        Case{4, 5, 0}, Case{5, 1, 1}, Case{5, 0, 0}, Case{6, 1, 1}, Case{6, 2, 0}, Case{9, 4, 0}}) {
    SCOPED_TRACE(std::to_string(c.selector) + " " + std::to_string(c.value));
    EXPECT_EQ(Run("Declare longint(v)\nv:=-1\nHTTP set option(" + std::to_string(c.selector) + "; " +
                  std::to_string(c.value) + ")\nHTTP get option(" + std::to_string(c.selector) + "; v)\n$0:=v"),
              std::to_string(c.read) + " | none");
  }
  // Redirects: not followed when turned off.
  EXPECT_EQ(Run("Declare text(t)\nHTTP set option(2; 0)\n$0:=HTTP get(base+\"/redirect/1\"; t)"), "302 | none");
  // A maximum of one redirect against a two-step chain fails with -10023.
  EXPECT_EQ(Run("Declare text(t)\nHTTP set option(2; 1)\nHTTP set option(3; 1)\n$0:=HTTP get(base+\"/redirect/2\"; t)"),
            "undefined | -10023@M14:4");
  // Compression: the gzip answer arrives decoded.
  EXPECT_EQ(Run("Declare text(t)\nHTTP set option(6; 1)\n$0:=HTTP get(base+\"/gzip\"; t)\nsize:=Text length(t)"), "200 | none");
  EXPECT_EQ(Var("size"), "700");
}

TEST_F(HTTPClientCommands, CredentialsForTheServerAndAProxy) {
  // Without a login the digest page answers 401 as an error.
  EXPECT_EQ(Run("Declare text(t)\nHTTP get(base+\"/digest\"; t)"), "undefined | 401@M1:2");
  // The login's default method ("any") is enough to answer the Digest challenge.
  EXPECT_EQ(Run("Declare text(t)\nHTTP set login(\"ann\"; \"s3cret\")\n$0:=HTTP get(base+\"/digest\"; t)"), "200 | none");
  EXPECT_EQ(Var("t"), "'hello digest'");
  EXPECT_EQ(Run("Declare text(t)\nHTTP set login(\"ann\"; \"s3cret\"; 1)\n$0:=HTTP get(base+\"/basic\"; t)"), "200 | none");
  // With option 5 the credentials serve one request.
  EXPECT_EQ(Run("Declare text(t)\nHTTP set option(5; 1)\nHTTP set login(\"ann\"; \"s3cret\")\n"
                "$0:=HTTP get(base+\"/basic\"; t)\nHTTP get(base+\"/basic\"; t)"),
            "200 | 401@M4:5");
  // The dialog asked for by option 4 has no display here: the request fails with its 401.
  EXPECT_EQ(Run("Declare text(t)\nHTTP set option(5; 0)\nHTTP set option(4; 1)\nHTTP get(base+\"/basic\"; t)"),
            "undefined | 401@M5:4");
  // A proxy from the environment, with its own credentials (the star).
  setenv("http_proxy", sPeer->URL("").c_str(), 1);
  EXPECT_EQ(Run("Declare text(t)\nHTTP get(\"http://far.example/page\"; t)"), "undefined | 407@M6:2");
  EXPECT_EQ(Run("Declare text(t)\nHTTP set login(\"pat\"; \"pw\"; *)\n$0:=HTTP get(\"http://far.example/page\"; t)"),
            "200 | none");
  unsetenv("http_proxy");
  // The variable still holds what the last Run stored, even after the environment is restored.
  EXPECT_EQ(Var("t"), "'via proxy: http://far.example/page'");
}

TEST_F(HTTPClientCommands, TheStarKeepsTheConnection) {
  // The peer's connection count is read before and after three plain requests, with or without the
  // star.
  auto connections = [&](const char* star) {
    Run(std::string("Declare text(t)\nHTTP get(base+\"/connections\"; t)\nfirst:=Text to number(t)\n"
                    "HTTP get(base+\"/status/200\"; t") + star + ")\nHTTP get(base+\"/status/200\"; t" + star +
        ")\nHTTP get(base+\"/status/200\"; t" + star + ")\nHTTP get(base+\"/connections\"; t)\n$0:=Text to number(t)-first");
    return harness.Result();
  };
  // The three kept requests and the last one (which closes it) share one connection.
  EXPECT_EQ(connections("; *"), "1r");
  // Without the star, the three requests and the last count each open their own connection.
  EXPECT_EQ(connections(""), "4r");
}

TEST_F(HTTPClientCommands, TheCertificatesFolder) {
  namespace fs = std::filesystem;
  // The process id keeps the folder name apart from that of other test runs.
  fs::path folder = fs::temp_directory_path() / ("q7-http-certificates-" + std::to_string(getpid()));
  fs::create_directories(folder);
  Set("folder", test_cells::Text(folder.string().c_str()));
  // The folder is answered with a trailing separator, which RunExchange relies on when it builds
  // the "ca.pem" path.
  EXPECT_EQ(Run("HTTP set certificates folder(folder)\n$0:=HTTP get certificates folder"),
            "'" + folder.string() + "/' | none");
  // A missing folder raises -120 and leaves the earlier folder active.
  EXPECT_EQ(Run("HTTP set certificates folder(folder+\"/missing\")\n$0:=HTTP get certificates folder"),
            "'" + folder.string() + "/' | -120@M2:1");
  fs::remove_all(folder);
}

TEST_F(HTTPClientCommands, ACooperativeProcessWaitingForAnAnswerLetsOthersRun) {
  // Ticker counts while <>done is 0. Fetcher notes the count before and after a request that the
  // peer answers slowly, then ends both loops.
  ASSERT_TRUE(harness.AddMethods(
      "=== Ticker\n"
      "While (<>done=0)\n"
      "<>ticks:=<>ticks+1\n"
      "Delay process(Current process number; 1)\n"
      "End while\n"
      "=== Fetcher\n"
      "Declare text(t)\n"
      "<>before:=<>ticks\n"
      "<>status:=HTTP get(<>base+\"/slow?s=2\"; t)\n"
      "<>after:=<>ticks\n"
      "<>done:=1\n"));
  Set("<>base", test_cells::Text(sPeer->URL("").c_str()));
  Set("<>done", test_cells::Real(0));
  Set("<>ticks", test_cells::Real(0));
  auto ticker = process_test::Launch(harness, "Ticker", process_test::kContexts);
  // The ticker must be running before the fetcher starts, or no tick could be counted during the
  // wait.
  ASSERT_TRUE(process_test::WaitUntil([&] { return harness.Var("<>ticks") != "0r"; }));
  auto fetcher = process_test::Launch(harness, "Fetcher", process_test::kContexts);
  ASSERT_TRUE(process_test::WaitUntil([&] { return harness.Var("<>done") == "1r"; }, 20));
  EXPECT_EQ(harness.Var("<>status"), "200");
  double moved = std::stod(harness.Var("<>after")) - std::stod(harness.Var("<>before"));
  // More than 20 ticks during the request show that the progress callback yields to the other
  // process.
  EXPECT_GT(moved, 20) << "the ticker did not run while the request waited";
  // Both processes must have ended before the test returns.
  process_test::WaitUntil([&] { return ticker->GetTask()->IsDead() && fetcher->GetTask()->IsDead(); });
}

TEST(HTTPClientNames, MethodNamesAndMediaTypeKinds) {
  struct Method {
    const char* name;
    int32_t code;
  };
  // ASCII case is ignored, and any other name, the empty one included, is custom (-1).
  for (const Method& m : {Method{"get", 0}, Method{"GET", 0}, Method{"Head", 1}, Method{"post", 2}, Method{"PUT", 3},
                          Method{"delete", 4}, Method{"trace", 5}, Method{"OPTIONS", 6}, Method{"PATCH", -1},
                          Method{"", -1}, Method{"gets", -1}})
    EXPECT_EQ(GetHTTPMethod(VString(m.name)), m.code) << m.name;
  struct Kind {
    const char* type;
    int32_t kind;
  };
  // Image types read 3 and text-like types, JSON, XML and form data included, read 2. The "+json"
  // suffix, binary types, the empty type and malformed types read 1.
  for (const Kind& k : {Kind{"image/png", 3}, Kind{"IMAGE/SVG+XML", 3}, Kind{"TEXT/HTML", 2},
                        Kind{"text/plain; charset=utf-8", 2}, Kind{"application/json", 2},
                        Kind{"application/problem+json", 1}, Kind{"application/javascript", 2},
                        Kind{"message/http", 2}, Kind{"application/xml", 2}, Kind{"application/atom+xml", 2},
                        Kind{"application/soap+xml; charset=utf-8", 2}, Kind{"application/x-www-form-urlencoded", 2},
                        Kind{"application/octet-stream", 1}, Kind{"application/pdf", 1}, Kind{"", 1},
                        Kind{"xml", 1}, Kind{"video/text/", 1}})
    EXPECT_EQ(GetMimeTypeKind(VString(k.type)), k.kind) << k.type;
}

}  // namespace
