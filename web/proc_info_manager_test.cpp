// Published method prototypes: declarations analysed into arguments, the 'PrTo' resource written and
// read back (and refused when damaged), the table's lookups, and readers on other threads while
// methods change.
#include "web/proc_info_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "language/syntax/tokens/method_tokens.h"
#include "app/shell/application_database.h"
#include "components/http/http_server_component.h"
#include "platform/nuvo/vhttp_server.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/structure/method_list_test_support.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

std::vector<std::string> Describe(const VProcInfoCell& cell) {
  std::vector<std::string> out;
  for (const auto& argument : cell.GetArguments())
    out.push_back(argument->getSoapName().ToUTF8() + " " + argument->getq7Name().ToUTF8() + " #" +
                  std::to_string(argument->fNumber) + (argument->fOutput ? " OUT " : " IN ") +
                  std::to_string(argument->fKind) + (argument->isRealArgument() ? " real" : ""));
  return out;
}

class PublishedMethods : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-published-methods");
    database_builder::Description description;
    description.projectMethods = {
        {"Add", "Declare longint($1)\rDeclare text($0)\r$0:=String($1)"},
        {"Plain", "$0:=1"},
        {"LongNameOfThirtyOneCharactersXY", "Declare longint($1)"},
    };
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Published", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fManager = std::make_unique<VProcInfoManager>(fDatabase.Get());
  }
  void TearDown() override {
    fManager.reset();
    Soap_InitProcInfoManager(nullptr);
    if (VQ7Database::GetApplicationDatabase() == fDatabase.Get()) VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  std::vector<std::string> Analyse(const char* text) {
    auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(fDatabase.Get(), nullptr, false, nullptr, VString(text)));
    VProcInfoCell cell(1, fDatabase.Get(), VString("M"));
    if (tokens) VProcInfoManager::AnalyzeTokens(cell, *tokens);
    return Describe(cell);
  }
  int32_t Publish(const char* name, bool wsdl = true) {
    int32_t id = fDatabase->GetMethodIDFromName(VString(name));
    EXPECT_TRUE(method_list_test::ChangeMethod(fDatabase.Get(), id, [wsdl](procrec& record) {
      record.publishedSoap = 1;
      record.publishedWsdl = wsdl ? 1 : 0;
    }));
    return id;
  }

  std::string fFolder;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VProcInfoManager> fManager;
};

TEST_F(PublishedMethods, DeclarationsAnalysedIntoArguments) {
  using List = std::vector<std::string>;
  EXPECT_EQ(Analyse("Declare longint($1)\rDeclare text($0)"),
            (List{"Qseven_arg1 $1 #1 IN 9 real", "Qseven_arg0 $0 #0 OUT 33"}));
  // An alias from the SOAP declaration; a later type declaration changes the kind, keeps the alias.
  EXPECT_EQ(Analyse("Web service declare argument($1;9;1;\"count\")"), (List{"count $1 #1 IN 9 real"}));
  EXPECT_EQ(Analyse("Web service declare argument($1;9;1;\"count\")\rDeclare real($1)"),
            (List{"count $1 #1 IN 1 real"}));
  // A process variable as an output: never a real argument.
  EXPECT_EQ(Analyse("Web service declare argument(vTotal;1;2;\"total\")"), (List{"total vTotal #-1 OUT 1"}));
  // Two variables without alias are two arguments; $100 is not a parameter of a prototype.
  EXPECT_EQ(Analyse("Web service declare argument(vA;33;1)\rWeb service declare argument(vB;33;1)"),
            (List{"vA vA #-1 IN 33", "vB vB #-1 IN 33"}));
  EXPECT_EQ(Analyse("Declare longint($100)\rDeclare date($2;$3)"),
            (List{"Qseven_arg2 $2 #2 IN 4 real", "Qseven_arg3 $3 #3 IN 4 real"}));
  EXPECT_EQ(Analyse("$0:=1\rALERT(\"x\")"), List{});
}

TEST_F(PublishedMethods, PrototypeResourcesReadBackOrAreRefused) {
  VProcInfoCell cell(77, fDatabase.Get(), VString("M"));
  VProcInfoArgument* input = cell.GetOrCreateArgById(1);
  input->fKind = 9;
  input->fNumber = 1;
  VProcInfoArgument* variable = cell.GetOrCreateArgByName(VString("r\xC3\xA9sultat"));
  variable->fSoapName = VString("r\xC3\xA9sultat");
  variable->setq7Name(VString("vR\xC3\xA9sultat"));
  variable->fOutput = 1;
  variable->fKind = 33;
  VProcInfoCell* zero = &cell;
  zero->GetOrCreateArgById(0)->fOutput = 1;
  std::string bytes = cell.GetResourceBytes();
  EXPECT_EQ(bytes.substr(0, 20), std::string("IN\0Qseven_arg1\0$1\0" "9\0", 20));

  VProcInfoCell read(77, fDatabase.Get(), VString("M"));
  ASSERT_TRUE(read.ReadResourceBytes(bytes.data(), bytes.size()));
  EXPECT_EQ(Describe(read), Describe(cell));

  // Saved into the structure's resources and loaded by another cell.
  ASSERT_TRUE(cell.SaveInResource());
  VProcInfoCell loaded(77, fDatabase.Get(), VString("M"));
  ASSERT_TRUE(loaded.LoadOneResource());
  EXPECT_EQ(Describe(loaded), Describe(cell));

  const std::string damaged[] = {
      bytes.substr(0, bytes.size() - 1),           // no final zero
      bytes.substr(0, 10),                         // cut inside an argument
      std::string("IN\0a\0$1\0" "9x\0\0", 12),     // a kind that is no number
      std::string("IN\0a\0$1\0" "999\0\0", 13),    // a kind out of range
      std::string("OUT\0a\0", 6),                  // fields missing
      std::string(),
  };
  for (const std::string& forged : damaged) {
    VProcInfoCell refused(77, fDatabase.Get(), VString("M"));
    EXPECT_FALSE(refused.ReadResourceBytes(forged.data(), forged.size())) << forged.size();
    EXPECT_TRUE(refused.GetArguments().empty());
  }
}

TEST_F(PublishedMethods, TheTableFollowsTheMethods) {
  int32_t add = Publish("Add");
  fManager->AnalyzeMethod(add, true);
  VProcInfoCellRef cell = fManager->findPrototype(fDatabase.Get(), add);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->getNbRealArgs(), 1);
  ASSERT_NE(cell->GetArgumentByName(VString("QSEVEN_ARG1")), nullptr);
  EXPECT_EQ(cell->GetArgumentByName(VString("Qseven_arg0")), nullptr);  // an output
  EXPECT_EQ(fManager->findPrototypeByName(VString("add")), cell);
  EXPECT_EQ(fManager->findPrototypeByName(VString("Plain")), nullptr);  // not offered

  // 31 characters are found by name; 32 never are.
  int32_t longName = Publish("LongNameOfThirtyOneCharactersXY");
  fManager->AnalyzeMethod(longName, false);
  EXPECT_TRUE(fManager->findPrototypeByName(VString("LongNameOfThirtyOneCharactersXY")));
  EXPECT_EQ(fManager->findPrototypeByName(VString("LongNameOfThirtyOneCharactersXYZ")), nullptr);

  // The saved prototype is loaded by a new manager without analysing anything.
  VProcInfoManager reloaded(fDatabase.Get());
  reloaded.LoadAllResources();
  ASSERT_TRUE(reloaded.findPrototype(fDatabase.Get(), add));
  EXPECT_EQ(Describe(*reloaded.findPrototype(fDatabase.Get(), add)), Describe(*cell));
  ASSERT_TRUE(reloaded.findPrototype(fDatabase.Get(), longName));  // never saved: no arguments
  EXPECT_TRUE(reloaded.findPrototype(fDatabase.Get(), longName)->GetArguments().empty());
  // A forged resource publishes nothing for its method.
  const char forged[] = "IN\0x\0$1\0" "12";
  ASSERT_EQ(fDatabase->GetResourceManager()->GetCurFile()->AddResData(forged, sizeof forged - 1, kPrototypeResourceType,
                                                                     longName, nullptr, nullptr, false),
            0);
  VProcInfoManager forgedLoad(fDatabase.Get());
  {
    kelp::StErrorContextInstaller errors(false);
    forgedLoad.LoadAllResources();
    ASSERT_EQ(errors.GetContext().GetCount(), 1u);
    EXPECT_EQ(errors.GetContext().GetLast()->GetError(), VE_SOAP_PROTOTYPE_DAMAGED);
  }
  EXPECT_TRUE(forgedLoad.findPrototype(fDatabase.Get(), add));
  EXPECT_FALSE(forgedLoad.findPrototype(fDatabase.Get(), longName));

  // A method no longer offered loses its prototype; a reader still holding it keeps a whole cell.
  ASSERT_TRUE(method_list_test::ChangeMethod(fDatabase.Get(), add, [](procrec& record) { record.publishedSoap = 0; }));
  fManager->AnalyzeMethod(add, false);
  EXPECT_FALSE(fManager->findPrototype(fDatabase.Get(), add));
  EXPECT_EQ(cell->GetArguments().size(), 2u);

  // Cells of one bucket: removing the head leaves the others findable.
  for (int32_t id : {5, 5 + 43, 5 + 86}) fManager->AddPrototype(std::make_unique<VProcInfoCell>(id, fDatabase.Get(), VString("B")));
  fManager->ReleaseMethod(fDatabase.Get(), 5 + 86);
  EXPECT_TRUE(fManager->findPrototype(fDatabase.Get(), 5));
  EXPECT_TRUE(fManager->findPrototype(fDatabase.Get(), 5 + 43));
  fManager->ReleaseMethod(fDatabase.Get(), 12345);  // absent: nothing happens

  // The kinds of the WSDL methods' arguments, each once, in the order met; a method without a
  // prototype adds none; no naming error.
  Publish("Add");
  Publish("Plain");
  fManager->AnalyzeMethod(add, false);
  std::vector<uint8_t> kinds;
  VString errors("left over");
  EXPECT_FALSE(fManager->FindErrors(kinds, errors));
  EXPECT_TRUE(errors.IsEmpty());
  EXPECT_EQ(kinds, (std::vector<uint8_t>{9, 33}));
}

// Web processes read prototypes while a method is saved again and again: every cell a reader got stays
// whole (the sanitizers of the test build report any use of a freed one).
TEST_F(PublishedMethods, ReadersNeverSeeAFreedPrototype) {
  int32_t add = Publish("Add");
  fManager->AnalyzeMethod(add, false);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        if (VProcInfoCellRef cell = fManager->findPrototype(fDatabase.Get(), add)) {
          for (const auto& argument : cell->GetArguments()) (void)argument->getSoapName().GetLength();
          EXPECT_EQ(cell->GetArguments().size(), 2u);
        }
        ++reads;
      }
    });
  // The saves start once a reader reads (on a loaded machine the readers may start late).
  while (reads.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 300; ++i) {
    auto cell = std::make_unique<VProcInfoCell>(add, fDatabase.Get(), VString("Add"));
    cell->GetOrCreateArgById(1)->fKind = 9;
    cell->GetOrCreateArgById(0)->fOutput = 1;
    fManager->AddPrototype(std::move(cell));
    if (i % 50 == 0) fManager->ReleaseMethod(fDatabase.Get(), add);
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(reads.load(), 0);
}

TEST(SoapCompression, AskedByTheClientsHeaders) {
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    bool compress;
  } const cases[] = {
      {{{"User-Agent", "Q7_HTTP_CLIENT/1.0"}}, true},
      {{{"X-Q7WS-Compression", "Deflate"}}, true},
      {{{"Accept-Encoding", "gzip, br"}}, true},
      {{{"Accept-Encoding", "identity"}, {"User-Agent", "curl/7.88"}}, false},
      {{}, false},
  };
  for (const auto& row : cases) {
    kelp::VHTTPServerRequest raw;
    raw.headers = row.headers;
    auto request = VRefPtr<IHTTPRequest>::Adopt(new IHTTPRequest(raw));
    auto response = VRefPtr<IHTTPResponse>::Adopt(new IHTTPResponse(request.Get()));
    EXPECT_EQ(SOAP_UseHTTPCompression(response.Get()), row.compress)
        << (row.headers.empty() ? "no headers" : row.headers[0].second);
  }
  EXPECT_FALSE(SOAP_UseHTTPCompression(nullptr));
}

}  // namespace
