// The SOAP envelope parser: requests and replies of both versions from fixtures, structures it does
// not take, too many arguments, the any-type second pass, and documents that must be refused without
// reading a file or reaching the network.
#include "web/soap_context.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Tests drive the first pass, SOAP_ParseXML over bytes with a limits configuration, and check the
// result through the context's getters; Parse adopts the one reference the call returns, so each
// context is released when its test ends. Fixtures come from web/testdata/soap under
// Q7_SOURCE_DIR, or under the working directory when it is unset, and a missing file reads as an
// empty string. Value and Items give empty results for an absent argument, value holder or item
// list. Envelope11 wraps a body in a SOAP 1.1 request for method m:Do. A Python script produces
// client-library requests, and a loopback socket shows whether a parse opened a connection.
std::string Fixture(const char* name) {
  const char* dir = std::getenv("Q7_SOURCE_DIR");
  std::ifstream in(std::string(dir ? dir : ".") + "/web/testdata/soap/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// limits is taken by value and only its address is passed, so it lives just for the call. The
// default {} is a default-constructed configuration, whose own size and depth bounds the size test
// relies on.
VRefPtr<VSOAPContext> Parse(const std::string& bytes, kelp::VXMLUntrustedLimits limits = {}) {
  return VRefPtr<VSOAPContext>::Adopt(SOAP_ParseXML(bytes.data(), bytes.size(), &limits));
}

std::string Value(const VSOAPContext& context, int32_t index) {
  VSOAPArgument* argument = context.getArg(index);
  VString text;
  if (argument && argument->value) argument->value->GetString(text);
  return text.ToUTF8();
}

std::vector<std::string> Items(const VSOAPContext& context, int32_t index) {
  std::vector<std::string> items;
  if (VSOAPArgument* argument = context.getArg(index); argument && argument->items)
    for (const VString& item : *argument->items) items.push_back(item.ToUTF8());
  return items;
}

// Each top-level element of body becomes one argument of Do in namespace urn:q7, and the xsi
// prefix is declared so that a body element can carry xsi:type.
std::string Envelope11(const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><s:Body><m:Do xmlns:m=\"urn:q7\">" +
         body + "</m:Do></s:Body></s:Envelope>";
}

TEST(SoapContext, RpcEncodedRequestOfSoap11) {
  auto context = Parse(Fixture("rpc_encoded_11.xml"));
  EXPECT_EQ(context->GetErrorState(), 0) << context->GetErrorText();
  EXPECT_EQ(context->GetSoapVersion(), 0);
  EXPECT_EQ(context->GetMethodName().ToUTF8(), "AddInvoice");
  EXPECT_EQ(context->GetMethodNamespace().ToUTF8(), "http://www.example.com/namespace/default");
  ASSERT_EQ(context->GetArgumentCount(), 6);
  // The expected kinds are the parser's codes for the types written in the fixture. The table
  // covers only the first four arguments, in envelope order, since an argument's index is its
  // position.
  struct {
    const char* name;
    uint8_t kind;
    const char* value;
  } const scalars[] = {{"customer", 33, "Dupont & fils"}, {"total", 1, "1234.5"}, {"due", 4, "2024-03-05"},
                       {"paid", 6, "false"}};
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(context->getArg(i)->name.ToUTF8(), scalars[i].name);
    EXPECT_EQ(context->getArg(i)->kind, scalars[i].kind) << scalars[i].name;
    EXPECT_EQ(Value(*context, i), scalars[i].value);
  }
  // The href of "lines" is filled by the multi-reference element of id1, typed by its arrayType.
  EXPECT_EQ(context->getArg(4)->name.ToUTF8(), "lines");
  EXPECT_EQ(context->getArg(4)->kind, 16);
  EXPECT_EQ(Items(*context, 4), (std::vector<std::string>{"7", "11"}));
  // Three items declared, a fourth appended.
  EXPECT_TRUE(context->getArg(5)->isArray);
  EXPECT_EQ(Items(*context, 5), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// The first pass skips the content of the any-type element but still counts it as argument 2. It
// records that element's name under that index so the second pass can fill it.
TEST(SoapContext, DocumentLiteralRequestOfSoap12WithAnAnyTypeArgument) {
  std::string bytes = Fixture("document_literal_12.xml");
  auto context = Parse(bytes);
  EXPECT_EQ(context->GetErrorState(), 0) << context->GetErrorText();
  EXPECT_EQ(context->GetSoapVersion(), 1);
  EXPECT_EQ(context->GetMethodName().ToUTF8(), "AddInvoice");
  ASSERT_EQ(context->GetArgumentCount(), 4);
  EXPECT_EQ(Value(*context, 0), "Dupont");
  EXPECT_EQ(Value(*context, 1), "12.25");
  // The argument after the any-type one is still an argument of the method.
  EXPECT_EQ(context->getArg(3)->name.ToUTF8(), "count");
  EXPECT_EQ(Value(*context, 3), "3");
  // at(2) would throw if index 2 were missing, so it runs only after the size check. The recorded
  // name is the qualified name, unprefixed here.
  ASSERT_EQ(context->GetAnyTypeArguments().size(), 1u);
  EXPECT_EQ(context->GetAnyTypeArguments().at(2).ToUTF8(), "p");

  // The second pass is given the same bytes as the first; null block and response are the client's
  // form of the call.
  EXPECT_TRUE(SOAP_ParseXML(context.Get(), bytes.data(), bytes.size(), nullptr, nullptr));
  EXPECT_EQ(context->getArg(2)->kind, 36);
  // The value is the element's own XML text, with its attributes and nested markup, and the two
  // UTF-8 bytes of é kept as they are.
  EXPECT_EQ(Value(*context, 2), "<p lang=\"fr\">caf\xC3\xA9 <b>noir</b></p>");
}

// The bytes two SOAP client libraries (Debian's python3-suds and python3-zeep) write for one call.
TEST(SoapContext, RequestsWrittenByClientLibraries) {
  // The script writes both requests into out. It needs /usr/bin/python3 with both libraries, and
  // any non-zero status, a missing interpreter included, stops the test before a parse.
  const char* dir = std::getenv("Q7_SOURCE_DIR");
  std::string out = (std::filesystem::temp_directory_path() / "q7-soap-requests").string();
  std::filesystem::create_directories(out);
  // Debian's interpreter, where the packages are installed.
  std::string command = "/usr/bin/python3 '" + std::string(dir ? dir : ".") +
                        "/web/testdata/make_soap_requests.py' '" + out + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // The first letter tells the files apart: 's' is the suds request, SOAP 1.1 RPC/encoded; the
  // other is zeep's, SOAP 1.2 document/literal.
  for (const char* name : {"suds_rpc_encoded_11.xml", "zeep_document_literal_12.xml"}) {
    std::ifstream in(out + "/" + name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto context = Parse(bytes);
    SCOPED_TRACE(name);
    EXPECT_EQ(context->GetErrorState(), 0) << context->GetErrorText();
    EXPECT_EQ(context->GetSoapVersion(), name[0] == 's' ? 0 : 1);
    EXPECT_EQ(context->GetMethodName().ToUTF8(), "AddInvoice");
    EXPECT_EQ(context->GetMethodNamespace().ToUTF8(), "http://www.example.com/namespace/default");
    ASSERT_EQ(context->GetArgumentCount(), 5);
    const char* names[] = {"customer", "total", "due", "paid", "count"};
    const char* values[] = {"Dupont & fils", "1234.5", "2024-03-05", "false", "7"};
    // RPC/encoded types every argument; document/literal leaves them to the method's prototype.
    const uint8_t kinds[] = {33, 1, 4, 6, 9};
    for (int32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(context->getArg(i)->name.ToUTF8(), names[i]);
      EXPECT_EQ(Value(*context, i), values[i]);
      // zeep's arguments are expected to stay at 5, the kind an argument has while its type is
      // unknown.
      EXPECT_EQ(context->getArg(i)->kind, name[0] == 's' ? kinds[i] : 5) << names[i];
    }
  }
  std::filesystem::remove_all(out);
}

TEST(SoapContext, FaultsOfBothVersions) {
  auto fault11 = Parse(Fixture("fault_11.xml"));
  // The fixture's client faultcode maps to kSOAPFault_Client and its faultstring is kept whole.
  EXPECT_EQ(fault11->GetParsingResult().faultKind, kSOAPFault_Client);
  EXPECT_EQ(fault11->GetParsingResult().faultString.ToUTF8(), "Method not found");
  auto fault12 = Parse(Fixture("fault_12.xml"));
  EXPECT_EQ(fault12->GetParsingResult().faultKind, kSOAPFault_Server);
  // Only a substring is required, so the SOAP 1.2 reason may hold text around it.
  EXPECT_NE(fault12->GetParsingResult().faultString.ToUTF8().find("Database busy"), std::string::npos);

  VString code;
  // Version 1 uses SOAP 1.2 words, so Client is written as Sender.
  VSOAPContext::getFaultKindString(kSOAPFault_Client, 1, code);
  EXPECT_EQ(code.ToUTF8(), "SOAP-ENV:Sender");
  // UnknownEncoding is only read from replies; when the server writes it, it becomes Server.
  VSOAPContext::getFaultKindString(kSOAPFault_UnknownEncoding, 0, code);
  EXPECT_EQ(code.ToUTF8(), "SOAP-ENV:Server");
}

TEST(SoapContext, WhatIsNotAnEnvelopeOfAKnownVersion) {
  // Not SOAP: nothing read, no error.
  auto plain = Parse("<a><b>1</b></a>");
  EXPECT_EQ(plain->GetErrorState(), 0);
  EXPECT_TRUE(plain->GetMethodName().IsEmpty());
  // Another envelope namespace: nothing read, and the version fault ready for the reply.
  auto other = Parse("<e:Envelope xmlns:e=\"urn:soap-3\"><e:Body><m/></e:Body></e:Envelope>");
  EXPECT_EQ(other->GetErrorState(), 0);
  EXPECT_TRUE(other->GetMethodName().IsEmpty());
  EXPECT_EQ(other->GetFaultCode().ToUTF8(), "SOAP-ENV:VersionMismatch");
  // Not XML.
  auto broken = Parse(Envelope11("<a>1</b>"));
  EXPECT_EQ(broken->GetErrorState(), VSOAPContext::kNotWellFormed);
  // rfind from position 0 matches only at the start, so this checks that the message begins with
  // the line and column prefix.
  EXPECT_EQ(broken->GetErrorText().rfind("error at line 1, column ", 0), 0u) << broken->GetErrorText();
  // Without a reader configuration nothing is parsed.
  std::string bytes = Envelope11("<a>1</a>");
  // With null limits a context is still returned, since the test dereferences it, but its method
  // name stays empty.
  auto unparsed = VRefPtr<VSOAPContext>::Adopt(SOAP_ParseXML(bytes.data(), bytes.size(), nullptr));
  EXPECT_TRUE(unparsed->GetMethodName().IsEmpty());
}

TEST(SoapContext, StructuresAreRefused) {
  // An argument with a child element is refused with kUnsupported and a message ending in CRLF.
  // The second argument, b, then gets no text.
  auto complex = Parse(Envelope11("<a><x>1</x></a><b>2</b>"));
  EXPECT_EQ(complex->GetErrorState(), VSOAPContext::kUnsupported);
  EXPECT_EQ(complex->GetErrorText(), "Complex types are not parsed in this version.\r\n");
  EXPECT_EQ(Value(*complex, 1), "");  // the rest of the envelope's text is ignored
  auto nested = Parse(Envelope11("<a><x><y>1</y></x></a>"));
  // Two levels of elements inside one argument give the other message.
  EXPECT_EQ(nested->GetErrorText(), "Struct and bidimensionnals Arrays are not supported in this version.\r\n");
  // An unknown type reads as text.
  auto unknown = Parse(Envelope11("<a xsi:type=\"xsd:gYearMonth\">2024-03</a>"));
  // gYearMonth is not a type the parser knows, so the argument gets kind 2 and its text unchanged.
  EXPECT_EQ(unknown->getArg(0)->kind, 2);
  EXPECT_EQ(Value(*unknown, 0), "2024-03");
}

TEST(SoapContext, MoreThanAHundredArgumentsAreRefusedWithAClientFault) {
  std::string body;
  // This builds arguments a0 to a99, each holding its own index as text and carrying no xsi:type.
  for (int i = 0; i < 100; ++i) body += "<a" + std::to_string(i) + ">" + std::to_string(i) + "</a" + std::to_string(i) + ">";
  // Exactly kSOAPMaxArguments arguments are accepted: there is no error, no flag, and argument 99
  // is read.
  auto hundred = Parse(Envelope11(body));
  EXPECT_EQ(hundred->GetErrorState(), 0);
  EXPECT_FALSE(hundred->HasTooManyArguments());
  EXPECT_EQ(hundred->GetArgumentCount(), 100);
  EXPECT_EQ(Value(*hundred, 99), "99");

  // The 101st argument sets the flag, error state 2 and a client fault. The fault is named Client
  // because the envelope is SOAP 1.1.
  auto more = Parse(Envelope11(body + "<extra xsi:type=\"xsd:int\">5</extra>"));
  EXPECT_TRUE(more->HasTooManyArguments());
  EXPECT_EQ(more->GetErrorState(), VSOAPContext::kUnsupported);
  EXPECT_EQ(more->GetFaultCode().ToUTF8(), "SOAP-ENV:Client");
  // The last argument is left as it was sent.
  EXPECT_EQ(more->getArg(99)->name.ToUTF8(), "a99");
  // a99 had no xsi:type, so it keeps kind 5, and the typed extra element changes nothing in it.
  EXPECT_EQ(more->getArg(99)->kind, 5);
  EXPECT_EQ(Value(*more, 99), "99");
  EXPECT_EQ(more->GetArgumentCount(), 100);
}

// A loopback port that counts the connections made to it.
class WatchedPort {
 public:
  // The zeroed address has port 0, so bind takes a free loopback port that getsockname then reads
  // back. Listening with a backlog of 8 lets the kernel complete connections even though nothing
  // accepts them.
  WatchedPort() {
    fSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fSocket, 8);
    socklen_t length = sizeof address;
    getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length);
    fPort = ntohs(address.sin_port);
  }
  ~WatchedPort() { close(fSocket); }
  int Port() const { return fPort; }
  // A listening socket polls readable while a connection is pending. Because none is ever
  // accepted, one check after all parses sees any connection made earlier, waiting up to 200 ms.
  bool Reached() const {
    pollfd watch{fSocket, POLLIN, 0};
    return poll(&watch, 1, 200) > 0;
  }

 private:
  int fSocket = -1;
  int fPort = 0;
};

TEST(SoapContext, EntityAttacksAreRefusedBeforeAnythingIsRead) {
  std::string secret = (std::filesystem::temp_directory_path() / "q7-soap-secret.txt").string();
  // The file's content would show up in argument 0 if an external entity were ever read.
  std::ofstream(secret) << "TOP-SECRET";
  WatchedPort watched;
  std::string url = "http://127.0.0.1:" + std::to_string(watched.Port());
  // Ten references to the level below on each of ten levels.
  std::string laughs = "<!ENTITY l0 \"ha\">";
  // l1 to l10 each hold ten references to the level below. &l10; would therefore expand to 10^10
  // copies of "ha", which is 2×10^10 characters.
  for (int i = 1; i <= 10; ++i) {
    std::string refs;
    for (int j = 0; j < 10; ++j) refs += "&l" + std::to_string(i - 1) + ";";
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + refs + "\">";
  }
  // Five documents each declare entities, a parameter entity or an external DTD, through a
  // document type placed before the envelope.
  struct {
    const char* what;
    std::string doctype;
    std::string reference;
  } const attacks[] = {
      {"file entity", "<!DOCTYPE s:Envelope [<!ENTITY x SYSTEM \"file://" + secret + "\">]>", "&x;"},
      {"http entity", "<!DOCTYPE s:Envelope [<!ENTITY x SYSTEM \"" + url + "/x\">]>", "&x;"},
      {"parameter entity", "<!DOCTYPE s:Envelope [<!ENTITY % p SYSTEM \"" + url + "/p.dtd\"> %p;]>", "&x;"},
      {"external DTD", "<!DOCTYPE s:Envelope SYSTEM \"" + url + "/soap.dtd\">", "1"},
      {"billion laughs", "<!DOCTYPE s:Envelope [" + laughs + "]>", "&l10;"},
  };
  for (const auto& attack : attacks) {
    std::string bytes = attack.doctype + Envelope11("<a>" + attack.reference + "</a>");
    auto context = Parse(bytes);
    // The error text must name the document type declaration, so the refusal comes at the DOCTYPE,
    // before any entity could be resolved or fetched.
    EXPECT_EQ(context->GetErrorState(), VSOAPContext::kNotWellFormed) << attack.what;
    EXPECT_NE(context->GetErrorText().find("document type declaration"), std::string::npos)
        << attack.what << ": " << context->GetErrorText();
    // Argument 0 has no text, so neither the file's content nor the expansion reached it.
    EXPECT_EQ(Value(*context, 0), "") << attack.what;
    // The second pass, asked for anyway, refuses the same bytes.
    std::string xml;
    // The element extraction of the any-type pass is called directly for element a on the same
    // bytes, and it must refuse them too.
    EXPECT_FALSE(kelp::ExtractUntrustedElement(bytes, u"a", xml)) << attack.what;
  }
  // After all five documents, no connection has reached the port.
  EXPECT_FALSE(watched.Reached());
  // Without a document type an entity cannot even be named.
  auto undeclared = Parse(Envelope11("<a>&x;</a>"));
  EXPECT_EQ(undeclared->GetErrorState(), VSOAPContext::kNotWellFormed);
  // The secret file is removed after all checks, whether they passed or failed.
  std::filesystem::remove(secret);
}

TEST(SoapContext, SizeAndDepthAreBounded) {
  // Ten megabytes of nesting: refused before the parser sees a byte.
  std::string deep;
  // 10 << 20 is 10,485,760 bytes. Appending three bytes at a time takes 3,495,254 opening tags,
  // which ends at 10,485,762 bytes.
  deep.reserve(10 << 20);
  while (deep.size() < (10u << 20)) deep += "<a>";
  auto huge = Parse(Envelope11(deep));
  EXPECT_EQ(huge->GetErrorState(), VSOAPContext::kNotWellFormed);
  EXPECT_NE(huge->GetErrorText().find("larger than"), std::string::npos);
  // Within the size, nesting stops at the depth bound.
  std::string nested;
  // 100,000 opening tags make 300,000 bytes, well under the size bound, so the depth bound is what
  // refuses them.
  for (int i = 0; i < 100000; ++i) nested += "<a>";
  auto tooDeep = Parse(Envelope11(nested));
  EXPECT_EQ(tooDeep->GetErrorState(), VSOAPContext::kNotWellFormed);
  EXPECT_NE(tooDeep->GetErrorText().find("nested too deeply"), std::string::npos) << tooDeep->GetErrorText();
  // A smaller bound given by the caller (the web settings' largest request) holds too.
  kelp::VXMLUntrustedLimits small;
  // Even the envelope's opening tag is longer than 64 bytes, so this request is refused by size.
  small.fMaxBytes = 64;
  EXPECT_EQ(Parse(Envelope11("<a>1</a>"), small)->GetErrorState(), VSOAPContext::kNotWellFormed);
}

TEST(SoapContext, ArgumentsAndFaults) {
  auto argument = VRefPtr<VSOAPArgument>::Adopt(new VSOAPArgument);
  // The value holder is absent until it is asked for with create set.
  EXPECT_EQ(argument->GetStringOrBlob(false), nullptr);
  EXPECT_NE(argument->GetStringOrBlob(true), nullptr);
  // A negative count still makes the item list, just with no items in it.
  argument->NewArrayOfStrings(34, -1);
  ASSERT_TRUE(argument->items);
  EXPECT_TRUE(argument->items->empty());
  // Clear sets kind back to 5 and drops the item list.
  argument->Clear();
  EXPECT_EQ(argument->kind, 5);
  EXPECT_FALSE(argument->items);

  auto context = VRefPtr<VSOAPContext>::Adopt(new VSOAPContext);
  // Index 100 is outside 0 to 99, so it gives null.
  EXPECT_EQ(context->getArg(100), nullptr);
  // An empty text leaves the fault unset, so the code stays empty.
  context->setFault(kSOAPFault_Client, VString());
  EXPECT_TRUE(context->GetFaultCode().IsEmpty());
  context->SetSoapVersion(1);
  // The version is read when the fault is set, so setting it to 1 first gives the SOAP 1.2 word
  // Sender.
  context->setFault(kSOAPFault_Client, VString("bad"));
  EXPECT_EQ(context->GetFaultCode().ToUTF8(), "SOAP-ENV:Sender");
  // The two-string form stores the code exactly as given, with no prefix added.
  context->setFault(VString("x:Code"), VString("text"));
  EXPECT_EQ(context->GetFaultCode().ToUTF8(), "x:Code");
}

}  // namespace
