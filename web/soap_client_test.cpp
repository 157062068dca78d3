// The web service client commands run for real: against the loopback peer written with Python's
// http.server (the envelope it received sent back as a result, replies of every kind, faults, replies
// a client cannot use, credentials, redirections, compression) and against PHP's SoapServer under
// PHP's built-in web server (RPC/encoded calls, arrays, Base64, SOAP 1.2, a header, a fault).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"
#include "testing/support/platform/nuvo/http_peer.h"
#include "testing/support/web/http_peer_commands_test.h"
#include "web/soap_commands.h"
#include "web/soap_values.h"

extern char** environ;

namespace {

class SOAPClientTest : public HTTPPeerCommandsTest {};

// Calls the peer's echo; the envelope it received goes into "sent", the Content-Type into "type".
const char* const kEcho =
    "Web service call(base+\"/soap/echo\"; \"urn:act\"; \"echo<\"; \"urn:a\\\"b\")\nok:=OK\n"
    "Declare text(sent; type; action; coding)\nWeb service get result(sent; \"request\")\n"
    "Web service get result(type; \"type\")\nWeb service get result(action; \"action\")\n"
    "Web service get result(coding; \"coding\"; *)\n";

// Each type of parameter must come out with its matching xsi:type, and XML escaping must apply to
// values, to the method name and to the namespace. The method "echo<" becomes the element
// "mns:echo&lt;" and the namespace urn:a"b becomes urn:a&quot;b. The three BLOB bytes of 255 come
// out as "////" because three bytes of all ones fill four Base64 digits of value 63.
TEST_F(SOAPClientTest, RPCEnvelopeOfEveryKindWithNamesEscaped) {
  // The arrays are defined through the harness so that the script can size and fill them and then
  // pass them as parameters.
  harness.DefineArray("words", kCV_TextArray, 0);
  harness.DefineArray("numbers", kCV_LongintArray, 0);
  EXPECT_EQ(Run("Declare text(s)\nDeclare longint(n)\nDeclare real(r)\nDeclare boolean(b)\nDeclare date(d)\n"
                "Declare BLOB(blob)\ns:=\"a <b> & 'c'\"\nn:=42\nr:=2.5\nb:=True\nd:=!2024-03-05!\n"
                "Make text array(words; 2)\nwords{1}:=\"x\"\nwords{2}:=\"y&z\"\nMake longint array(numbers; 2)\n"
                "numbers{1}:=7\nnumbers{2}:=8\nSet BLOB size(blob; 3; 255)\n"
                "Web service add parameter(\"s\"; s)\nWeb service add parameter(\"n\"; n)\n"
                "Web service add parameter(\"r\"; r)\nWeb service add parameter(\"b\"; b)\n"
                "Web service add parameter(\"d\"; d)\nWeb service add parameter(\"blob\"; blob)\n"
                "Web service add parameter(\"words\"; words)\nWeb service add parameter(\"numbers\"; numbers)\n"
                "Web service add parameter(\"typed\"; n; \"unsignedLong\")\n" +
                std::string(kEcho)),
            "undefined | none");
  // OK is 1 after the call because the echo peer answered with a usable reply.
  EXPECT_EQ(Var("ok"), "1");
  std::string sent = Var("sent");
  // Each fragment only has to appear somewhere in the envelope, not in a set order. The last
  // fragment ends in a quote because Var prints text values quoted.
  for (const char* part :
       {"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SOAP-ENV:Envelope SOAP-ENV:encodingStyle=",
        "<SOAP-ENV:Body>\n<mns:echo&lt; xmlns:mns=\"urn:a&quot;b\">\n", "<s xsi:type=\"xsd:string\">a &lt;b&gt; &amp; &apos;c&apos;</s>\n",
        "<n xsi:type=\"xsd:int\">42</n>\n", "<r xsi:type=\"xsd:double\">2.5</r>\n", "<b xsi:type=\"xsd:boolean\">1</b>\n",
        "<d xsi:type=\"xsd:date\">2024-03-05</d>\n", "<blob xsi:type=\"xsd:base64Binary\">////</blob>\n",
        "<words SOAP-ENC:arrayType=\"xsd:string[2]\">\n\t<item1>x</item1>\n\t<item2>y&amp;z</item2>\n</words>\n",
        "<numbers SOAP-ENC:arrayType=\"xsd:int[2]\">\n\t<item1>7</item1>\n\t<item2>8</item2>\n</numbers>\n",
        "<typed xsi:type=\"xsd:unsignedLong\">42</typed>\n", "</mns:echo&lt;>\n</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>'"})
    EXPECT_NE(sent.find(part), std::string::npos) << part << "\nin " << sent;
  // With the default SOAP version the action is not part of the content type; the peer reports it
  // in a header of its own, wrapped in double quotes.
  EXPECT_EQ(Var("type"), "'text/xml; charset=UTF-8'");
  EXPECT_EQ(Var("action"), "'\"urn:act\"'");

  // SOAP 1.2: the action in the content type, items without numbers; no parameter: an empty method.
  EXPECT_EQ(Run("Web service set option(3; 1)\nWeb service add parameter(\"words\"; words)\n" + std::string(kEcho)),
            "undefined | none");
  // Option 3 was set to 1 in this same script, so the array is written with itemType and arraySize
  // and its items carry no numbers.
  sent = Var("sent");
  EXPECT_NE(sent.find("<words SOAP-ENC:itemType=\"xsd:string\" SOAP-ENC:arraySize=\"2\">\n\t<item>x</item>\n"),
            std::string::npos) << sent;
  // In this mode the encodingStyle attribute sits on the method element and uses the 2003
  // soap-encoding URI.
  EXPECT_NE(sent.find("<mns:echo&lt; SOAP-ENV:encodingStyle=\"http://www.w3.org/2003/05/soap-encoding\""),
            std::string::npos) << sent;
  // Under option 3 set to 1, the action is carried inside the application/soap+xml content type.
  EXPECT_EQ(Var("type"), "'application/soap+xml; action=\"urn:act\"; charset=UTF-8'");
  // This script adds no parameter, so the method element is empty. This shows that the words
  // parameter was consumed by the previous call and that option 3 set back to 0 restores the first
  // layout.
  EXPECT_EQ(Run("Web service set option(3; 0)\n" + std::string(kEcho)), "undefined | none");
  EXPECT_NE(Var("sent").find("<mns:echo&lt; xmlns:mns=\"urn:a&quot;b\">\n</mns:echo&lt;>\n"), std::string::npos)
      << Var("sent");
}

// The peer's "kinds" reply is read back into a variable of each type and into arrays. The count of
// 5 works out as 3 ints plus 2 words: reading ints{3} and words{2} requires at least that many,
// and the sum fixes them exactly.
TEST_F(SOAPClientTest, ResultsIntoTypedVariablesAndArrays) {
  harness.DefineArray("ints", kCV_LongintArray, 0);
  harness.DefineArray("words", kCV_TextArray, 0);
  EXPECT_EQ(Run("Declare longint(n)\nDeclare real(r)\nDeclare boolean(b)\nDeclare date(d)\nDeclare BLOB(blob)\n"
                "Declare text(s; blobText; missing)\nDeclare time(t)\n"
                "Web service call(base+\"/soap/kinds\"; \"\"; \"kinds\"; \"urn:peer\")\n"
                "Web service get result(t; \"t\")\ntimeText:=Value to text(t)\n"
                "Web service get result(n; \"n\")\nWeb service get result(r; \"R\")\nWeb service get result(b; \"b\")\n"
                "Web service get result(d; \"d\")\nWeb service get result(blob; \"blob\")\n"
                "Web service get result(blobText; \"blob\")\nWeb service get result(s; \"s\")\n"
                "Web service get result(ints; \"ints\")\nWeb service get result(words; \"words\")\n"
                "size:=BLOB size(blob)\nlast:=blob{3}\ncount:=Array element count(ints)+Array element count(words)\n"
                "third:=ints{3}\nsecond:=words{2}\nday:=Day of date(d)"),
            "undefined | none");
  // The reply's negative integer must survive the conversion into a longint.
  EXPECT_EQ(Var("n"), "-42");
  // Var prints reals with an "r" suffix.
  EXPECT_EQ(Var("r"), "2.5r");
  EXPECT_EQ(Var("b"), "true");
  EXPECT_EQ(Var("day"), "5");
  EXPECT_EQ(Var("timeText"), "'01:01:01'");
  // The decoded blob has four bytes and its last byte is 255.
  EXPECT_EQ(Var("size"), "4");
  EXPECT_EQ(Var("last"), "255");
  EXPECT_EQ(Var("blobText"), "''");  // a Base64 result into a text is left empty
  EXPECT_EQ(Var("s"), "'café & <tea>'");
  EXPECT_EQ(Var("count"), "5");
  EXPECT_EQ(Var("third"), "3");
  EXPECT_EQ(Var("second"), "'b c'");
  // Base64 that does not decode, a result the reply lacks, an array into a scalar: 9914 each; the
  // unnamed request takes the first result and forgets the reply.
  EXPECT_EQ(Run("Declare BLOB(blob)\nDeclare longint(n)\nDeclare text(t)\n"
                "Web service call(base+\"/soap/kinds\"; \"\"; \"kinds\"; \"urn:peer\")\n"
                "Web service get result(blob; \"bad\")\nok1:=OK\nWeb service get result(t; \"none\")\n"
                "Web service get result(n; \"ints\")\nWeb service get result(n)\nok2:=OK\n"
                "Web service get result(n; \"n\")\ncode:=Web service error info(0)"),
            "undefined | 9914@M2:5, 9914@M2:7, 9914@M2:8, 9914@M2:11");
  EXPECT_EQ(Var("ok1"), "0");
  EXPECT_EQ(Var("ok2"), "1");
  EXPECT_EQ(Var("n"), "-42");
  // Error info 0 returns the last error code as text.
  EXPECT_EQ(Var("code"), "'9914'");
}

// A table drives the checks: each path of the peer is called once, and the test compares the error
// list, the four error info fields and OK.
TEST_F(SOAPClientTest, FaultsAndRepliesThatCannotBeUsed) {
  // A path, the value for option 3, the expected error list, and the expected info fields, where
  // an empty string skips the info check.
  struct Case {
    const char* path;
    const char* version;
    const char* errors;
    const char* info;  // error info 0 to 3, joined by "|"
  };
  // The fields of a "|" list; "*" in the expected list matches anything.
  auto fields = [](std::string text) {
    std::vector<std::string> out;
    // The loop cuts at each bar, then erases through it. For example, "9911|*|500|" yields "9911",
    // "*", "500" and a last empty field, and an empty text yields one empty field.
    for (size_t bar; (bar = text.find('|')) != std::string::npos; text.erase(0, bar + 1)) out.push_back(text.substr(0, bar));
    out.push_back(text);
    return out;
  };
  // From the cases: a SOAP fault gives 9910, a reply that is not a usable SOAP envelope gives
  // 9911, and an HTTP status other than success gives 9912. The 302 case reports the redirect's
  // target in info 1. A reply that is XML but not SOAP raises no error and leaves code 0 with
  // status 200.
  const Case cases[] = {
      {"/soap/fault", "0", "9910@M1:2", "9910|no such thing|500|Client Fault"},
      {"/soap/fault?v=12", "1", "9910@M2:2", "9910|no such thing|500|Sender Fault"},
      {"/soap/notxml", "0", "9911@M3:2", ""},
      {"/soap/struct", "0", "9911@M4:2", ""},
      {"/soap/empty500", "0", "9911@M5:2", "9911|*|500|"},
      {"/to?u=/moved", "0", "9912@M6:2", "9912|/moved|302|"},
      {"/status/404", "0", "9912@M7:2", ""},
      {"/soap/notsoap", "0", "none", "0||200|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The path is spliced into the script as a quoted literal. Each case runs as a new script, so
    // the error marker's run number rises by one per case.
    std::string result = Run(std::string("Web service set option(3; ") + c.version + ")\nWeb service call(base+\"" +
                             c.path + "\"; \"\"; \"m\"; \"urn:x\")\nok:=OK\n$0:=Web service error info(0)+\"|\"+" +
                             "Web service error info(1)+\"|\"+Web service error info(2)+\"|\"+Web service error info(3)");
    // Run returns the value of $0, then " | ", then the error list, so the part after the
    // separator is the error list.
    EXPECT_EQ(result.substr(result.find(" | ") + 3), c.errors);
    if (*c.info) {
      // This takes the quoted $0 text between its quotes. If the separator sits at index k,
      // substr(1, k-2) drops the leading quote at 0 and the trailing quote at k-1.
      std::string info = result.substr(1, result.find(" | ") - 2);
      std::vector<std::string> got = fields(info), want = fields(c.info);
      // The counts must match first so that the indexed comparison below stays inside both
      // vectors.
      ASSERT_EQ(got.size(), want.size()) << info;
      for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != "*") {
          EXPECT_EQ(got[i], want[i]) << info;
        }
    }
    // OK must be 1 exactly when the call raised no error.
    EXPECT_EQ(Var("ok"), std::string(c.errors) == "none" ? "1" : "0");
  }
  // After a fault, a result request only sets the code; parameters given before a failed call are gone.
  EXPECT_EQ(Run("Declare text(t)\nWeb service add parameter(\"t\"; t)\n"
                "Web service call(base+\"/soap/fault\"; \"\"; \"m\"; \"urn:x\")\nWeb service get result(t)\n"
                "code:=Web service error info(0)\n" + std::string(kEcho)),
            "undefined | 9910@M9:3");
  EXPECT_EQ(Var("code"), "'9910'");
  // The echo call that follows sends an empty method, which shows that the parameter t added
  // before the faulting call did not carry over.
  EXPECT_NE(Var("sent").find("<mns:echo&lt; xmlns:mns=\"urn:a&quot;b\">\n</mns:echo&lt;>"), std::string::npos);
  // Nothing listens, and a reply whose deflate coding does not inflate: the call could not be made.
  EXPECT_EQ(Run("Web service call(\"http://127.0.0.1:1/x\"; \"\"; \"m\"; \"urn:x\")\nWeb service set option(6; 1)\n"
                "Web service call(base+\"/soap/baddeflate\"; \"\"; \"m\"; \"urn:x\")\nok:=OK"),
            "undefined | 9913@M10:1, 9913@M10:3");
  // The baddeflate call runs with option 6 set to 1 and fails like the port that does not listen,
  // so OK ends at 0.
  EXPECT_EQ(Var("ok"), "0");
}

// Basic and digest logins are used against the peer's protected paths, both for a single call and
// kept across calls.
TEST_F(SOAPClientTest, CredentialsForOneCallOrKept) {
  const std::string basic = "Web service call(base+\"/basic?soap\"; \"\"; \"m\"; \"urn:x\")\nok:=OK\n";
  const std::string digest = "Web service call(base+\"/digest?soap\"; \"\"; \"m\"; \"urn:x\")\nok:=OK\n";
  EXPECT_EQ(Run("Web service set login(\"ann\"; \"s3cret\")\n" + basic), "undefined | none");
  EXPECT_EQ(Var("ok"), "1");
  // Forgotten after the call by default: the server's 401 is not usable.
  EXPECT_EQ(Run(basic + "$0:=Web service error info(2)"), "'401' | 9912@M2:1");
  // The third argument 2 selects the mode that the digest path accepts.
  EXPECT_EQ(Run("Web service set login(\"ann\"; \"s3cret\"; 2)\n" + digest), "undefined | none");
  EXPECT_EQ(Var("ok"), "1");
  EXPECT_EQ(Run("Web service set login(\"ann\"; \"wrong\"; 2)\n" + digest), "undefined | 9912@M4:2");
  // Kept from call to call when they are not reset.
  EXPECT_EQ(Run("Web service set option(5; 0)\nWeb service set login(\"ann\"; \"s3cret\")\n" + basic + basic),
            "undefined | none");
  EXPECT_EQ(Var("ok"), "1");
}

// The connection count is read before and after the calls; the second read adds one connection of
// its own. Two calls that do not keep the connection give 1 plus 2 equals 3. Three calls with the
// star share one connection, giving 1 plus 1 equals 2. The result is a real, hence "3r" and "2r".
TEST_F(SOAPClientTest, StarKeepsTheConnectionBetweenCalls) {
  // Each "HTTP get" opens a connection of its own: kept SOAP calls add one between two counts,
  // calls that do not keep it add one each.
  const std::string count = "HTTP get(base+\"/connections\"; t)\n";
  const std::string call = "Web service call(base+\"/soap/echo\"; \"\"; \"m\"; \"urn:x\"; *)\n";
  const std::string once = "Web service call(base+\"/soap/echo\"; \"\"; \"m\"; \"urn:x\")\n";
  EXPECT_EQ(Run("Declare text(t)\n" + count + "before:=Text to number(t)\n" + once + once + count + "$0:=Text to number(t)-before"),
            "3r | none");
  EXPECT_EQ(Run("Declare text(t)\n" + count + "before:=Text to number(t)\n" + call + call + call + count + "$0:=Text to number(t)-before"),
            "2r | none");
}

// The text is 300 repetitions of "word " (1500 characters), so the request body is big enough to
// be compressed.
TEST_F(SOAPClientTest, CompressionHoldsForOneCall) {
  EXPECT_EQ(Run("Declare text(big)\nbig:=\"\"\nFor ($i; 1; 300)\nbig:=big+\"word \"\nEnd for\n"
                "Web service set option(6; 1)\nWeb service add parameter(\"big\"; big)\n" +
                std::string(kEcho) + "first:=coding\nfound:=Find in text(big; sent)\n" + kEcho),
            "undefined | none");
  // The first echo ran with option 6 set to 1, and the peer saw the request sent with deflate
  // coding.
  EXPECT_EQ(Var("first"), "'deflate'");
  // The peer could still read the request body, since the echoed envelope contains the whole text.
  EXPECT_NE(Var("found"), "0");
  // The second echo in the same script sends no coding, so the option lapses after one call.
  EXPECT_EQ(Var("coding"), "''");
}

TEST_F(SOAPClientTest, HeadersAndDocumentBodiesByDOMReference) {
  // SOAP 1.2 replies name their result in a first "rpc:result" element: the result is asked by name.
  EXPECT_EQ(Run("Web service set option(3; 0)\nroot:=XML new tree(\"auth\")\nXML set element value(root; \"tok<en\")\n"
                "Web service set option(2; root)\nDeclare text(doc)\ndoc:=\"<q:ask xmlns:q='urn:q'>hi</q:ask>\"\n"
                "Web service add parameter(\"doc\"; doc)\n"
                "Web service call(base+\"/soap/echo\"; \"urn:act\"; \"\"; \"\"; 3)\nDeclare text(reply)\n"
                "Web service get result(reply)\nXML close tree(root)"),
            "undefined | none");
  // Mode 3: the whole response element, standing alone with the namespaces it uses.
  std::string reply = Var("reply");
  // rfind with a start position of 0 can only match at the start, so this checks that the reply
  // begins with the response element itself.
  EXPECT_EQ(reply.rfind("'<ns:echoResponse xmlns:ns=\"urn:peer\"", 0), 0u) << reply;
  EXPECT_NE(reply.find("xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""), std::string::npos) << reply;
  // The header is escaped twice. The value "tok<en" becomes "tok&lt;en" in the sent envelope, and
  // the echo returns that envelope as a string, which escapes it again.
  EXPECT_NE(reply.find("&lt;SOAP-ENV:Header&gt;\n&lt;auth&gt;tok&amp;lt;en&lt;/auth&gt;\n&lt;/SOAP-ENV:Header&gt;"),
            std::string::npos) << reply;
  // The doc text is placed in the body as it is, since the method name and namespace are empty,
  // and nothing is written between it and the closing Body tag.
  EXPECT_NE(reply.find("&lt;SOAP-ENV:Body&gt;\n&lt;q:ask xmlns:q=&apos;urn:q&apos;&gt;hi&lt;/q:ask&gt;&lt;/SOAP-ENV:Body&gt;"),
            std::string::npos) << reply;
}

TEST_F(SOAPClientTest, ReplyLargerThanTheLimitFails) {
  // Adopt takes over the reference returned by the Retain call, which is the same client the
  // scripts use.
  auto client = kelp::VRefPtr<VSOAPClient>::Adopt(RetainLanguageContextSOAPClient(harness.GetContext()));
  ASSERT_TRUE(client);
  // The "kinds" reply is larger than 300 bytes, so the call fails with 9913 as if it could not be
  // made.
  client->SetMaxReplySize(300);
  EXPECT_EQ(Run("Web service call(base+\"/soap/kinds\"; \"\"; \"kinds\"; \"urn:peer\")\nok:=OK"), "undefined | 9913@M1:1");
  // The limit goes back to 64 MiB, 64 shifted left by 20, which is 67108864 bytes, and the same
  // call then succeeds.
  client->SetMaxReplySize(uint64_t(64) << 20);
  EXPECT_EQ(Run("Web service call(base+\"/soap/kinds\"; \"\"; \"kinds\"; \"urn:peer\")\nok:=OK"), "undefined | none");
}


// PHP's SoapServer (RPC/encoded, no WSDL) under PHP's built-in web server on a free loopback port,
// started for the suite and stopped at its end.
constexpr char kPHPServer[] = R"PHP(<?php
$seen = "";
function auth($token) { global $seen; $seen = $token; }
function whoAmI() { global $seen; return $seen; }
function add($a, $b) { return $a + $b; }
function half($x) { return $x / 2; }
function negate($b) { return !$b; }
function upper($s) { return strtoupper($s); }
function blobLength($data) { return strlen($data); }
function blobBack($data) { return new SoapVar($data . "!", XSD_BASE64BINARY); }
function sum($numbers) { return array_sum($numbers); }
function squares($n) { $out = []; for ($i = 1; $i <= $n; $i++) $out[] = $i * $i; return $out; }
function words($n) { $out = []; for ($i = 1; $i <= $n; $i++) $out[] = "w" . $i; return $out; }
function dateBack($d) { return new SoapVar($d, XSD_DATE); }
function fail() { throw new SoapFault("Server", "it failed", null, "the detail"); }
$server = new SoapServer(null, ['uri' => 'urn:php']);
$server->addFunction(SOAP_FUNCTIONS_ALL);
$server->handle();
)PHP";

// The class writes the PHP script into a temporary folder named after this process's pid, spawns
// "php -S" on a free loopback port serving that folder, and kills the process and deletes the
// folder when it is destroyed.
class PHPSoapServer {
 public:
  PHPSoapServer() {
    // Using the pid in the name keeps concurrent test processes from sharing a folder.
    fFolder = std::filesystem::temp_directory_path() / ("q7-php-soap-" + std::to_string(getpid()));
    std::filesystem::create_directories(fFolder);
    std::ofstream(fFolder / "server.php") << kPHPServer;
    fPort = FreePort();
    std::string address = "127.0.0.1:" + std::to_string(fPort);
    std::string folder = fFolder.string();
    // argv must be mutable char pointers ending in nullptr. The strings address and folder stay
    // alive until posix_spawnp returns.
    std::vector<char*> argv{const_cast<char*>("php"), const_cast<char*>("-S"), address.data(), const_cast<char*>("-t"),
                            folder.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // PHP's output on descriptors 1 and 2 goes to /dev/null so that it does not mix with the test
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // If the spawn fails, fPid is set to -1; the readiness loop below then skips waiting, and
    // Ready reports false.
    if (posix_spawnp(&fPid, "php", &actions, nullptr, argv.data(), environ) != 0) fPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it accepts a connection; given up after ten seconds.
    for (int i = 0; i < 100 && fPid > 0 && !Accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // SIGTERM stops the server, and waitpid reaps it so that no zombie process remains.
  ~PHPSoapServer() {
    if (fPid > 0) {
      kill(fPid, SIGTERM);
      int status = 0;
      waitpid(fPid, &status, 0);
    }
    // The overload that takes an error_code reports failure there instead of throwing from the
    // destructor.
    std::error_code error;
    std::filesystem::remove_all(fFolder, error);
  }
  // The pid is checked first, and the connection is tried again on every call.
  bool Ready() const { return fPid > 0 && Accepts(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(fPort) + "/server.php"; }

 private:
  // Binding to port 0 (sin_port is zeroed by the value initialization) lets the kernel choose a
  // port, and getsockname reads which port it chose. If either call fails, the result is 0.
  static int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    close(s);
    return port;
  }
  // A fresh socket is opened for each attempt, since a socket whose connect has failed is not
  // reused. It is closed whatever the outcome.
  bool Accepts() const {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(fPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return connected;
  }

  std::filesystem::path fFolder;
  pid_t fPid = -1;
  int fPort = 0;
};

// The PHP server is started once for the whole suite. Every test in the suite fails at SetUp if
// the server is not accepting connections, and otherwise receives its URL in the script variable
// "php".
class SOAPClientWithPHP : public SOAPClientTest {
 protected:
  // The server is created in SetUpTestSuite and deleted in TearDownTestSuite, so the child process
  // and the folder last exactly as long as the suite.
  static void SetUpTestSuite() { sPHP = new PHPSoapServer; }
  static void TearDownTestSuite() {
    delete sPHP;
    sPHP = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sPHP->Ready()) << "php -S did not start (php8.2-cli and php8.2-soap)";
    // The URL is handed to the scripts as a text variable, so scripts call the server through
    // "php" rather than a literal address.
    Set("php", test_cells::Text(sPHP->URL().c_str()));
  }
  // Calls method of the PHP server with the parameters the lines added; its result into "result".
  std::string Call(const std::string& lines, const char* method, const char* declare) {
    // The SOAP action is "urn:php#" followed by the method. The declare line must come after the
    // call and before the result request so that "result" has the type being tested.
    return Run(lines + "\nWeb service call(php; \"urn:php#" + method + "\"; \"" + method + "\"; \"urn:php\")\n" + declare +
               "\nWeb service get result(result)");
  }
  static PHPSoapServer* sPHP;
};
PHPSoapServer* SOAPClientWithPHP::sPHP = nullptr;

// Each case adds its parameters and declares "result" with the type expected back from the PHP
// function.
TEST_F(SOAPClientWithPHP, RPCCallsWithEveryKindOfArgument) {
  harness.DefineArray("numbers", kCV_LongintArray, 0);
  harness.DefineArray("squared", kCV_LongintArray, 0);
  struct Case {
    const char* lines;
    const char* method;
    const char* declare;
    const char* result;
  };
  const Case cases[] = {
      {"Declare longint(a; b)\na:=40\nb:=2\nWeb service add parameter(\"a\"; a)\nWeb service add parameter(\"b\"; b)",
       "add", "Declare longint(result)", "42"},
      {"Declare real(x)\nx:=5\nWeb service add parameter(\"x\"; x)", "half", "Declare real(result)", "2.5r"},
      {"Declare boolean(b)\nb:=False\nWeb service add parameter(\"b\"; b)", "negate", "Declare boolean(result)", "true"},
      {"Declare text(s)\ns:=\"tea & <cake>\"\nWeb service add parameter(\"s\"; s)", "upper", "Declare text(result)",
       "'TEA & <CAKE>'"},
      {"Declare BLOB(blob)\nSet BLOB size(blob; 300; 0)\nWeb service add parameter(\"data\"; blob)", "blobLength",
       "Declare longint(result)", "300"},
      {"Declare date(d)\nd:=!2024-03-05!\nWeb service add parameter(\"d\"; d)", "dateBack", "Declare date(result)",
       "2024-03-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // add returns 40 plus 2, half returns 5 divided by 2, negate returns the inverse of False,
    // upper uppercases the text, and blobLength returns the length of the 300 zero bytes.
    EXPECT_EQ(Call(c.lines, c.method, c.declare), "undefined | none");
    std::string got = Var("result");
    // The date is checked through its year, month and day. Value to text does not pad, so the
    // expected text is "2024-3-5".
    if (std::string(c.method) == "dateBack") {
      EXPECT_EQ(Run("$0:=Value to text(Year of date(result))+\"-\"+Value to text(Month of date(result))+\"-\"+"
                    "Value to text(Day of date(result))"),
                "'2024-3-5' | none");
    } else {
      EXPECT_EQ(got, c.result);
    }
  }
  // A SOAP-ENC array both ways, and Base64 back into a BLOB.
  EXPECT_EQ(Run("Make longint array(numbers; 3)\nnumbers{1}:=1\nnumbers{2}:=2\nnumbers{3}:=39\n"
                "Web service add parameter(\"numbers\"; numbers)\nWeb service call(php; \"\"; \"sum\"; \"urn:php\")\n"
                "Declare longint(total)\nWeb service get result(total)\n$0:=total"),
            "42 | none");
  // squares(3) returns 1, 4 and 9, so the array gets three elements and its third element is 9.
  EXPECT_EQ(Run("Declare longint(n)\nn:=3\nWeb service add parameter(\"n\"; n)\n"
                "Web service call(php; \"\"; \"squares\"; \"urn:php\")\nWeb service get result(squared)\n"
                "$0:=Value to text(Array element count(squared))+\":\"+Value to text(squared{3})"),
            "'3:9' | none");
  // blobBack receives two bytes of 65 and returns them as Base64 with "!" appended, so the BLOB
  // holds three bytes.
  EXPECT_EQ(Run("Declare BLOB(two; back)\nSet BLOB size(two; 2; 65)\nWeb service add parameter(\"data\"; two)\n"
                "Web service call(php; \"\"; \"blobBack\"; \"urn:php\")\nWeb service get result(back)\n"
                "$0:=BLOB to text(back; 3)"),
            "'AA!' | none");
}

// SOAP 1.2 results are asked for by the name "return". The header element is passed to PHP's auth
// function, whose value whoAmI then returns. The fault's code name in info 3 depends on the
// version.
TEST_F(SOAPClientWithPHP, SOAP12AHeaderAndAFaultWithDetail) {
  harness.DefineArray("result", kCV_TextArray, 0);
  // words(2) returns "w1" and "w2", and the two elements are joined into "w1w2".
  EXPECT_EQ(Run("Web service set option(3; 1)\nDeclare longint(n)\nn:=2\nWeb service add parameter(\"n\"; n)\n"
                "Web service call(php; \"urn:php#words\"; \"words\"; \"urn:php\")\n"
                "Web service get result(result; \"return\")\n"
                "$0:=result{1}+result{2}"),
            "'w1w2' | none");
  // SOAP 1.2 replies name their result in a first "rpc:result" element: the result is asked by name.
  EXPECT_EQ(Run("Web service set option(3; 0)\nroot:=XML new tree(\"auth\")\nXML set element value(root; \"the token\")\n"
                "Web service set option(2; root)\nWeb service call(php; \"\"; \"whoAmI\"; \"urn:php\")\n"
                "Declare text(who)\nWeb service get result(who)\nXML close tree(root)\n$0:=who"),
            "'the token' | none");
  // The same Server fault is named "Server Fault" in SOAP 1.1 and "Receiver Fault" in SOAP 1.2,
  // while code 9910, the fault string and status 500 stay the same.
  for (const char* version : {"0", "1"}) {
    SCOPED_TRACE(version);
    std::string result = Run(std::string("Web service set option(3; ") + version +
                             ")\nWeb service call(php; \"\"; \"fail\"; \"urn:php\")\nok:=OK\n"
                             "$0:=Web service error info(0)+\"|\"+Web service error info(1)+\"|\"+"
                             "Web service error info(2)+\"|\"+Web service error info(3)");
    EXPECT_EQ(result.substr(0, result.find(" | ")),
              std::string("'9910|it failed|500|") + (*version == '0' ? "Server Fault'" : "Receiver Fault'"));
    EXPECT_EQ(Var("ok"), "0");
  }
}

}  // namespace
