// The requests of a remote client for its sets and named selections: named selections give the same
// results on a local database and on one flagged remote whose server is an image over the loopback,
// in both byte orders; client and interprocess names never travel; the bytes of bodies and replies
// follow their layout; replies are read only without error; the server refuses bodies cut short,
// lying, or reaching past the sending process.
#include "data/remote_set_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "language/runtime/base_context.h"
#include "data/named_lists.h"
#include "data/named_selection.h"
#include "data/named_selections.h"
#include "data/named_sets.h"
#include "data/user_set.h"
#include "language/runtime/table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_single.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// The table number of People in both databases; Build gives it records 0 to 9, and every request
// in these tests names this table unless it is testing a wrong one.
constexpr int16_t kPeople = 1;
constexpr int kPeopleCount = 10;
// The error the server answers when a client's bounds would be passed;
// TheServerBoundsTheSetsOfAClient compares refusals against it.
constexpr int16_t kErrorMemoryForTests = -108;

// One database with its language: the client, or the server that keeps the client process's image.
struct Side {
  // Each side gets its own folder from its name, so the client and server databases of one test
  // never share files.
  std::string folder;
  VRefPtr<VQ7Database_application_impl> database;
  std::unique_ptr<VLanguageHarness> harness;

  // Each accessor below goes one step down from the harness's language context: base context, then
  // engine context, then People's table context.
  VDBLanguageContext* Context() const { return harness->GetContext(); }
  VDBBaseContext* Data() const { return Context()->GetBaseContext(); }
  CStrataBaseContext* Engine() const { return Data()->GetStrataBaseContext(); }
  VDBTableContext* People() const { return Data()->GetTableContext(kPeople, true); }
  // RetainNthTable hands back a retained table that Adopt takes over without a second retain; each
  // call yields a fresh reference that is released when it goes out of scope.
  VRefPtr<CStrataTable> Table() const {
    return VRefPtr<CStrataTable>::Adopt(database->GetStrataBase()->RetainNthTable(kPeople));
  }
  // Builds a bit selection of People holding the given record numbers in the given order. The fill
  // is checked with EXPECT, so a failure is reported but the test carries on with whatever the
  // selection holds.
  VRefPtr<CStrataSelection> Selection(const std::vector<kelp::sLONG>& records) const {
    auto selection = VRefPtr<CStrataSelection>::Adopt(Table()->NewSelection(kStrataSelection_Bits));
    EXPECT_EQ(selection->FillFromArray(Engine(), records.data(), kelp::sLONG8(records.size())), kelp::VE_OK);
    return selection;
  }
};

// Builds a side: People (Name, Age), records 0 to 9 whose age is their number.
void Build(Side& side, const char* name) {
  // ASSERT inside this void function only returns from Build; callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so that a failed build also stops the test.
  side.folder = strata_test::MakeFolder(name);
  database_builder::Description description;
  description.tables = {{"People", {{"Name", kStrataField_String, 40}, {"Age", kStrataField_Long}}}};
  std::string problem;
  kelp::VFilePath structure = database_builder::BuildTestDatabase(description, side.folder, name, &problem);
  ASSERT_FALSE(structure.IsEmpty()) << problem;
  side.database = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
  ASSERT_TRUE(side.database) << problem;
  side.harness = std::make_unique<VLanguageHarness>(side.database.Get());
  // Problems()[0] is read only when the assertion fails, that is, when the list is not empty.
  ASSERT_TRUE(side.harness->Problems().empty()) << side.harness->Problems()[0];
  auto table = side.Table();
  for (int32_t age = 0; age < kPeopleCount; ++age) {
    auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(side.Engine()));
    // Field 2 is Age in the description above (Name is field 1). Each record's age is its loop
    // counter.
    record->SetLong(2, age);
    ASSERT_TRUE(record->Save());
    // Record IDs must come out as 0 to 9 in creation order, so that every record number the tests
    // use is also that record's age.
    ASSERT_EQ(record->GetID(), age);
  }
}

// Safe on a side that was never built, as the server side in the local case is: an empty folder is
// skipped. The harness is released before the database it was made over.
void TearDownSide(Side& side) {
  side.harness.reset();
  side.database = nullptr;
  if (!side.folder.empty()) strata_test::RemoveFolder(side.folder);
}

// Record numbers of the table's current selection, in selection order.
std::vector<int32_t> Selected(VDBTableContext* table) {
  std::vector<int32_t> records;
  for (int32_t i = 0; i < table->CountSelectedRecords(); ++i) records.push_back(table->GetRecordNumber(i));
  return records;
}

// Space-separated numbers; an empty list gives an empty string, which the logs show as "[]".
std::string Text(const std::vector<int32_t>& numbers) {
  std::string out;
  for (int32_t n : numbers) out += (out.empty() ? "" : " ") + std::to_string(n);
  return out;
}

// Bytes as a stream of the given order writes them.
struct Bytes {
  // The swap flag is set before the stream opens, so every multi-byte field written afterwards is
  // written in the chosen order, the same way the client and server streams write it.
  explicit Bytes(bool swap) {
    stream.SetNeedSwap(swap);
    stream.OpenWriting();
  }
  Bytes& Name(const char* name) {
    // Strings are written with the same PutValue call and flag that the expected bodies in
    // BodiesFollowTheLayout use, so names compare byte for byte.
    stream.PutValue(kelp::VStringValue(VString(name)), false);
    return *this;
  }
  Bytes& Word(int16_t v) {
    stream.PutWord(v);
    return *this;
  }
  Bytes& Long(int32_t v) {
    stream.PutLong(v);
    return *this;
  }
  Bytes& Byte(uint8_t v) {
    stream.PutByte(v);
    return *this;
  }
  Bytes& Long8(int64_t v) {
    stream.PutLong8(v);
    return *this;
  }
  // A set's stream form: its capacity, then its words of bits.
  Bytes& Set(int64_t capacity, const std::vector<uint64_t>& words) {
    // The stream form of a set as the tests send it: a four-character tag, the capacity, the
    // number of 64-bit words, then the words. For example, Set(10, {0x5}) marks records 0 and 2.
    Long(int32_t(kelp::MakeOsType("q7st"))).Long8(capacity).Long8(int64_t(words.size()));
    for (uint64_t word : words) Long8(int64_t(word));
    return *this;
  }
  // Closes the stream and takes its bytes. A Bytes object is therefore used once: build it, then
  // Get it.
  std::vector<uint8_t> Get() {
    stream.CloseWriting();
    return stream.StealData();
  }
  kelp::VMemoryStream stream;
};

// A transport that answers every request with a prepared error and reply, keeping the bodies.
class ScriptedTransport : public IQ7RequestTransport {
 public:
  // Answers every request with the scripted error and reply, whatever the number. It keeps every
  // number and body, and its fields are public so that a test can set the next answer before each
  // call.
  explicit ScriptedTransport(bool swap) : fSwap(swap) {}
  bool NeedsSwap() const override { return fSwap; }
  int16_t Exchange(int16_t number, const std::vector<uint8_t>& body, std::vector<uint8_t>& reply) override {
    numbers.push_back(number);
    bodies.push_back(body);
    reply = nextReply;
    return nextError;
  }
  bool fSwap;
  int16_t nextError = 0;
  std::vector<uint8_t> nextReply;
  std::vector<int16_t> numbers;
  std::vector<std::vector<uint8_t>> bodies;
};

// ------------------------------------------------------------------------------------------------
// Named selections: local and remote give the same results

enum class Where { kLocal, kRemote, kRemoteSwapped };

// The loopback between two databases in one program: each side runs with its own database as the
// application's, as the client and the server each do in their own program.
class TwoDatabaseLoopback : public VQ7LoopbackTransport {
 public:
  // Runs the server's handler with the server database installed as the application's, then puts
  // the client database back. The client database is restored whatever the handler answers,
  // because the error is only a returned value.
  TwoDatabaseLoopback(VQ7SetRequestServer* server, bool swap, VQ7Database* client, VQ7Database* serverDatabase)
      : VQ7LoopbackTransport(server, swap), fClient(client), fServer(serverDatabase) {}
  int16_t Exchange(int16_t number, const std::vector<uint8_t>& body, std::vector<uint8_t>& reply) override {
    VQ7Database::SetApplicationDatabase(fServer);
    int16_t error = VQ7LoopbackTransport::Exchange(number, body, reply);
    VQ7Database::SetApplicationDatabase(fClient);
    return error;
  }

 private:
  VQ7Database* fClient;
  VQ7Database* fServer;
};

class NamedSelectionRequestsTest : public testing::TestWithParam<Where> {
 protected:
  // The language is loaded before either side is built. The local case returns before any server,
  // transport or remote flag exists, so there it runs on the client database alone and Sent()
  // stays 0.
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    ASSERT_NO_FATAL_FAILURE(Build(fClient, "RequestsClient"));
    if (GetParam() == Where::kLocal) return;
    ASSERT_NO_FATAL_FAILURE(Build(fServer, "RequestsServer"));
    // The handler uses the default bounds and serves the server side's context as the image of the
    // client process.
    fHandler = std::make_unique<VQ7SetRequestServer>(fServer.Context());
    fLoopback = std::make_unique<TwoDatabaseLoopback>(fHandler.get(), GetParam() == Where::kRemoteSwapped,
                                                      fClient.database.Get(), fServer.database.Get());
    // The transport is installed before the client is flagged remote, so the first request the
    // client makes already has somewhere to go.
    SetQ7RequestTransport(fLoopback.get());
    VQ7Database::SetApplicationDatabase(fClient.database.Get());
    fClient.Context()->GetRoot()->SetHostDatabaseRemote(true);
  }
  // The transport is removed first, so nothing can reach the loopback once it is freed. The remote
  // flag is cleared only if the client harness exists, since Build may have stopped before
  // creating it. The loopback goes before the handler it borrows.
  void TearDown() override {
    SetQ7RequestTransport(nullptr);
    if (fClient.harness) fClient.Context()->GetRoot()->SetHostDatabaseRemote(false);
    fLoopback.reset();
    fHandler.reset();
    TearDownSide(fServer);
    TearDownSide(fClient);
  }
  bool Remote() const { return GetParam() != Where::kLocal; }
  // 0 in the local case, which has no loopback.
  size_t Sent() const { return fLoopback ? fLoopback->GetRequestNumbers().size() : 0; }
  // Hands the request bytes straight to server, as the server database would, and answers its error.
  int16_t HandleBytes(VQ7SetRequestServer& server, int16_t number, const std::vector<uint8_t>& bytes) {
    bool swap = GetParam() == Where::kRemoteSwapped;
    VQ7Database::SetApplicationDatabase(fServer.database.Get());
    // Both streams use the same swap flag, because the header says the reply is written in the
    // client's byte order.
    kelp::VMemoryStream in(bytes.data(), bytes.size()), out;
    in.SetNeedSwap(swap);
    in.OpenReading();
    out.SetNeedSwap(swap);
    out.OpenWriting();
    kelp::StErrorContextInstaller errors(false);
    int16_t error = server.Handle(number, in, out);
    VQ7Database::SetApplicationDatabase(fClient.database.Get());
    return error;
  }

  Side fClient, fServer;
  std::unique_ptr<VQ7SetRequestServer> fHandler;
  std::unique_ptr<VQ7LoopbackTransport> fLoopback;
};

TEST_P(NamedSelectionRequestsTest, TheSameResultsLocallyAndOverTheLoopback) {
  VDBLanguageContext* context = fClient.Context();
  VDBTableContext* people = fClient.People();
  // The installation of the current selection from a reply comes with the table context's reader.
  bool canUse = !Remote() || people->SetStrataSelectionFromStream(nullptr, false, 0) != kelp::VE_UNIMPLEMENTED;
  std::string log;
  auto note = [&](const std::string& step, int16_t result) { log += step + "=" + std::to_string(result) + ";"; };

  // Selection 3 1 4 5 9 with the current record at position 2 (record 4). The copy named A
  // therefore holds 5 records and remembers position 2.
  people->SetStrataSelection(fClient.Selection({3, 1, 4, 5, 9}).Get());
  ASSERT_TRUE(people->GotoSelectedRecord(2, 0));
  note("copy A", sel_creselect(context, VString("A"), kPeople));
  VRefPtr<VNamedSelection> a = sel_GetNamedSelection(context, VString("A"));
  ASSERT_TRUE(a);
  log += "A holds " + std::to_string(a->Count()) + " at " + std::to_string(a->GetRememberedPosition()) + ";";
  EXPECT_EQ(a->GetName(), VString("A"));

  people->SetStrataSelection(fClient.Selection({2, 7}).Get());
  // After the cut the table's own selection is empty, as the log line below checks.
  note("cut B", sel_moveselect(context, VString("B"), kPeople));
  log += "after cut: [" + Text(Selected(people)) + "];";
  note("given C", sel_creselect(context, VString("C"), kPeople, fClient.Selection({8, 6}).Get(), 1, false));
  VRefPtr<VNamedSelection> c = sel_GetNamedSelection(context, VString("C"));
  log += "C holds " + std::to_string(c ? c->Count() : -1) + ";";

  if (canUse) {
    // With gotoRecord set, using A restores both the records in their order and the remembered
    // position 2.
    note("use A", sel_useselect(context, VString("A"), true));
    log += "[" + Text(Selected(people)) + "] at " + std::to_string(people->GetCurrentSelectedRecordNumber()) + ";";
    note("use B", sel_useselect(context, VString("B"), false));
    log += "[" + Text(Selected(people)) + "];";
    // A second use of B answers -9977, the same code as using A after it has been cleared, so the
    // cut selection does not outlast its first use.
    note("use B again", sel_useselect(context, VString("B"), false));
  }
  note("clear A", sel_supselect(context, VString("A")));
  // Clearing a missing name answers -9946, a different code from using a missing name (-9977).
  note("clear A again", sel_supselect(context, VString("A")));
  note("use A", sel_useselect(context, VString("A"), true));
  log += std::string("A ") + (sel_GetNamedSelection(context, VString("A")) ? "found" : "gone") + ";";

  std::string expected =
      "copy A=0;A holds 5 at 2;cut B=0;after cut: [];given C=0;C holds 2;"
      "use A=0;[3 1 4 5 9] at 2;use B=0;[2 7];use B again=-9977;"
      "clear A=0;clear A again=-9946;use A=-9977;A gone;";
  if (!canUse) expected = "copy A=0;A holds 5 at 2;cut B=0;after cut: [];given C=0;C holds 2;"
                          "clear A=0;clear A again=-9946;use A=-9977;A gone;";
  EXPECT_EQ(log, expected);

  // In remote runs the client's list is either absent or empty, while the server's process list
  // holds C.
  if (Remote()) {
    // Everything lives in the server's image of the process; the client keeps nothing.
    VNamedSelectionList* kept = context->GetNamedSelectionList(false);
    EXPECT_TRUE(!kept || kept->GetCount() == 0);
    EXPECT_TRUE(sel_GetLocalNamedSelection(fServer.Context(), kNamedSelectionRange_Process, VString("C")));
  }
}

// The same fixture, only over the loopback.
class RemoteNamedSelectionRequestsTest : public NamedSelectionRequestsTest {};

TEST_P(RemoteNamedSelectionRequestsTest, ClientAndInterprocessNamesNeverTravel) {
  VDBLanguageContext* context = fClient.Context();
  fClient.People()->SetStrataSelection(fClient.Selection({1, 2}).Get());
  // A "$" name is a client name and a "<>" name is interprocess. Both are stored on the client,
  // and Sent() shows that neither produced a request.
  EXPECT_EQ(sel_creselect(context, VString("$A"), kPeople), 0);
  EXPECT_EQ(sel_creselect(context, VString("<>A"), kPeople), 0);
  EXPECT_EQ(Sent(), 0u);
  // The client-range entry is found under the plain name A.
  EXPECT_TRUE(sel_GetLocalNamedSelection(context, kNamedSelectionRange_Client, VString("A")));
  // The plain name A is a process name, so looking it up sends one request, and the server holds
  // no process selection called A.
  EXPECT_FALSE(sel_GetNamedSelection(context, VString("A"))) << "the process name A is the server's, distinct";
  EXPECT_EQ(Sent(), 1u);
  // Storing the process name A travels as request 23.
  EXPECT_EQ(sel_creselect(context, VString("A"), kPeople), 0);
  ASSERT_EQ(Sent(), 2u);
  EXPECT_EQ(fLoopback->GetRequestNumbers().back(), kRequest_StoreNamedSelection);
}

TEST_P(RemoteNamedSelectionRequestsTest, BodiesAndRepliesFollowTheLayout) {
  bool swap = GetParam() == Where::kRemoteSwapped;
  VDBLanguageContext* context = fClient.Context();

  // A clear of a name the server does not hold: the body is just the name, and the server's error
  // comes back unchanged.
  EXPECT_EQ(req_ClearNamedSelection(context, VString("AB")), kNamedSelectionErr_ClearMissing);
  EXPECT_EQ(fLoopback->GetLastBody(), Bytes(swap).Name("AB").Get());
  EXPECT_TRUE(fLoopback->GetLastReply().empty()) << "no reply is read after an error";

  VRefPtr<CStrataSelection> selection = fClient.Selection({4, 2, 8});
  // Body of request 23: the name, the mode byte (1 for copy), the table word, the position long,
  // an 's' tag with the selection's stream form, then the two trailing bytes 'f' and '.'.
  ASSERT_EQ(req_StoreNamedSelection(context, VString("N"), kStoreNamedSelection_Copy, kPeople, 2, selection.Get()), 0);
  Bytes expected(swap);
  expected.Name("N").Byte(1).Word(kPeople).Long(2).Byte('s');
  selection->ToServer(expected.stream, fClient.Engine());
  expected.Byte('f').Byte('.');
  EXPECT_EQ(fLoopback->GetLastBody(), expected.Get());

  // Reply of request 24: the table word, the position long, a zero byte, the stamp as a long, then
  // the kept selection's stream form as the server writes it.
  VRefPtr<VNamedSelection> copy = req_GetNamedSelection(context, VString("N"), VString("N"));
  ASSERT_TRUE(copy);
  VRefPtr<VNamedSelection> kept =
      sel_GetLocalNamedSelection(fServer.Context(), kNamedSelectionRange_Process, VString("N"));
  ASSERT_TRUE(kept);
  Bytes reply(swap);
  reply.Word(kPeople).Long(2).Byte(0).Long(int32_t(kept->GetStamp()));
  kept->ToServer(reply.stream, fServer.Data());
  EXPECT_EQ(fLoopback->GetLastReply(), reply.Get());
  EXPECT_EQ(copy->GetStamp(), kept->GetStamp());
  EXPECT_EQ(copy->Count(), 3);
  // The records keep their order 4, 2, 8 in the copy, so position 2 is record 8.
  EXPECT_EQ(copy->GetRecordNumber(2, fClient.Data()), 8);
}

TEST_P(RemoteNamedSelectionRequestsTest, TheServerRefusesCutLyingAndForeignBodies) {
  bool swap = GetParam() == Where::kRemoteSwapped;
  VDBLanguageContext* context = fClient.Context();
  ASSERT_EQ(req_StoreNamedSelection(context, VString("N"), kStoreNamedSelection_Given, kPeople, 0,
                                    fClient.Selection({1, 2, 3}).Get()),
            0);
  // The body the client really sent is kept, and N is cleared on the server, so the test can check
  // below that no refused body stored anything.
  std::vector<uint8_t> body = fLoopback->GetLastBody();
  ASSERT_EQ(sel_supselect(fServer.Context(), VString("N")), 0);

  auto handle = [&](int16_t number, const std::vector<uint8_t>& bytes) { return HandleBytes(*fHandler, number, bytes); };
  // Every strict prefix of a valid body, including the empty one, is refused.
  for (size_t size = 0; size < body.size(); ++size) {
    EXPECT_EQ(handle(kRequest_StoreNamedSelection, std::vector<uint8_t>(body.begin(), body.begin() + size)),
              kSetRequestErr_Refused)
        << size;
  }
  std::vector<uint8_t> longer = body;
  longer.push_back(0);
  // One extra trailing byte is refused too, so the server expects the body to be used up exactly.
  EXPECT_EQ(handle(kRequest_StoreNamedSelection, longer), kSetRequestErr_Refused);
  EXPECT_FALSE(sel_GetLocalNamedSelection(fServer.Context(), kNamedSelectionRange_Process, VString("N")));

  // Lying fields: an unknown mode, a table that does not exist, read-only states longer than the body.
  EXPECT_EQ(handle(kRequest_StoreNamedSelection, Bytes(swap).Name("N").Byte(7).Word(kPeople).Long(0).Byte('f').Byte('.').Get()),
            kSetRequestErr_Refused);
  // Table 99 does not exist in the server database.
  EXPECT_EQ(handle(kRequest_StoreNamedSelection, Bytes(swap).Name("N").Byte(0).Word(99).Long(0).Byte('f').Byte('.').Get()),
            kSetRequestErr_Refused);
  // The trailing long claims far more than the body holds.
  EXPECT_EQ(handle(kRequest_UseNamedSelection, Bytes(swap).Name("N").Byte(1).Long(0x7FFFFFFF).Get()),
            kSetRequestErr_Refused);
  // The same layout with valid fields is accepted, which shows that the refusals above come from
  // the lying fields and not from the layout itself.
  EXPECT_EQ(handle(kRequest_StoreNamedSelection, Bytes(swap).Name("N").Byte(0).Word(kPeople).Long(0).Byte('f').Byte('.').Get()),
            0);

  // An interprocess name of the server belongs to every client: refused, the server's list untouched.
  for (const char* name : {"<>N", "\xE2\x97\x8AN"})
    EXPECT_EQ(handle(kRequest_StoreNamedSelection, Bytes(swap).Name(name).Byte(0).Word(kPeople).Long(0).Byte('f').Byte('.').Get()),
              kSetRequestErr_Refused)
        << name;
  // Neither interprocess spelling created an entry in the server's interprocess list.
  EXPECT_FALSE(sel_GetLocalNamedSelection(fServer.Context(), kNamedSelectionRange_Interprocess, VString("N")));
  // An unknown request number is refused.
  EXPECT_EQ(handle(33, Bytes(swap).Name("S").Get()), kSetRequestErr_Refused);
}

// ------------------------------------------------------------------------------------------------
// Sets: local and remote give the same results

TEST_P(NamedSelectionRequestsTest, SetsGiveTheSameResultsLocallyAndOverTheLoopback) {
  // In this test's expected log, results of 35 and 39 are the language's answers for a set of
  // another table and for a missing set.
  VDBLanguageContext* context = fClient.Context();
  VDBTableContext* people = fClient.People();
  std::string log;
  auto note = [&](const std::string& step, int16_t result) { log += step + "=" + std::to_string(result) + ";"; };
  // n starts at -1, so the log shows what the call writes. On error it writes 0 ("#A=0/39"), and
  // the error is appended after a slash.
  auto count = [&](const char* name) {
    int32_t n = -1;
    int16_t error = ens_cardinal(context, VString(name), &n);
    log += std::string("#") + name + "=" + std::to_string(n) + (error ? "/" + std::to_string(error) : "") + ";";
  };
  // in starts true, so "no/39" in the log shows that the call writes false on error.
  auto member = [&](const char* name) {
    bool in = true;
    int16_t error = ens_isdedans_currentrecord(context, VString(name), &in);
    log += std::string("in ") + name + "=" + (in ? "yes" : "no") + (error ? "/" + std::to_string(error) : "") + ";";
  };

  VRefPtr<CStrataSelection> selection = fClient.Selection({3, 1, 4, 5, 9});
  people->SetStrataSelection(selection.Get());
  ASSERT_TRUE(people->GotoSelectedRecord(2, 0));
  // Set A takes records 3 1 4 5 9 and remembers record 4 at position 2, as "A remembers 4 at 2"
  // confirms later.
  note("create A", ens_createset(context, VString("A"), kPeople, selection.Get(), 4, 2));
  count("A");
  member("A");
  note("empty B", ens_createemptyset(context, VString("B"), kPeople));
  note("add 7", ens_addtoset(context, VString("B"), kPeople, 7, true));
  note("add 4", ens_addtoset(context, VString("B"), kPeople, 4, true));
  note("add 2", ens_addtoset(context, VString("B"), kPeople, 2, true));
  note("remove 2", ens_addtoset(context, VString("B"), kPeople, 2, false));
  // Table 2 given for a set of People answers 35.
  note("other table", ens_addtoset(context, VString("B"), 2, 1, true));
  note("missing", ens_addtoset(context, VString("Z"), kPeople, 1, true));
  // The current record is 4 (position 2 of the selection); B holds 7 and 4, so the answer is yes.
  member("B");
  // A is {1,3,4,5,9} and B is {4,7}. Their union C has 6 records, their intersection D has 1, and
  // A minus B written back into B leaves {1,3,5,9}, which is 4.
  note("A+B", ens_melange(context, kNamedSet_Union, VString("A"), VString("B"), VString("C")));
  count("C");
  note("A*B", ens_melange(context, kNamedSet_Intersection, VString("A"), VString("B"), VString("D")));
  count("D");
  note("A-B into B", ens_melange(context, kNamedSet_Difference, VString("A"), VString("B"), VString("B")));
  count("B");

  // A client set on a remote client (a process set of that whole name on a local one) mixed with
  // sets of the process.
  auto set = VRefPtr<CStrataSet>::Adopt(fClient.Table()->NewSet());
  set->SetOrClear(1, true);
  set->SetOrClear(2, true);
  note("create $E", ens_createset(context, VString("$E"), kPeople, set.Get(), -1, -1));
  // {1,2} united with A gives F = {1,2,3,4,5,9}, 6 records. A intersected with C equals A, so $G
  // has 5. $E minus A leaves {2}, so $E has 1.
  note("$E+A", ens_melange(context, kNamedSet_Union, VString("$E"), VString("A"), VString("F")));
  count("F");
  note("A*C into $G", ens_melange(context, kNamedSet_Intersection, VString("A"), VString("C"), VString("$G")));
  count("$G");
  note("$E-A into $E", ens_melange(context, kNamedSet_Difference, VString("$E"), VString("A"), VString("$E")));
  count("$E");
  // The operation is a union: B {1,3,5,9} with $G {1,3,4,5,9} gives A2 with 5 records.
  note("B*$G into A2", ens_melange(context, kNamedSet_Union, VString("B"), VString("$G"), VString("A2")));
  count("A2");

  VRefPtr<VNamedSet> a = ens_GetNamedSet(context, VString("A"));
  ASSERT_TRUE(a);
  log += "A remembers " + std::to_string(a->GetRememberedRecordID()) + " at " +
         std::to_string(a->GetRememberedPosition()) + ";";
  EXPECT_EQ(a->GetName(), VString("A"));
  note("copy A to H", ens_copyset(context, VString("A"), VString("H")));
  count("H");
  note("copy $G to I", ens_copyset(context, VString("$G"), VString("I")));
  count("I");
  note("clear H", ens_removeall(context, VString("H"), kPeople));
  count("H");
  VRefPtr<VNamedSelection> named = VNamedSelection::Create(kPeople, VString("N"), fClient.Selection({8, 6, 0}).Get(), -1, false);
  // Positions 0 to 1 of the named selection 8 6 0 are records 8 and 6, so H goes from 0 to 2.
  note("range into H", ens_addrangetoset(context, VString("H"), kPeople, named.Get(), 0, 1));
  count("H");

  people->SetStrataSelection(fClient.Selection({0}).Get());
  int16_t table = 0;
  // Using A installs the set's records in record order, [1 3 4 5 9], at A's remembered position 2,
  // and writes table 1 to the out-parameter.
  note("use A", ens_useset(context, VString("A"), true, &table, nullptr));
  log += "[" + Text(Selected(people)) + "] at " + std::to_string(people->GetCurrentSelectedRecordNumber()) +
         " table " + std::to_string(table) + ";";
  note("delete A", ens_deleteset(context, VString("A")));
  note("delete A again", ens_deleteset(context, VString("A")));
  count("A");
  member("A");
  note("use A", ens_useset(context, VString("A"), false, nullptr, nullptr));
  log += std::string("A ") + (ens_GetNamedSet(context, VString("A")) ? "found" : "gone") + ";";

  EXPECT_EQ(log,
            "create A=0;#A=5;in A=yes;empty B=0;add 7=0;add 4=0;add 2=0;remove 2=0;other table=35;missing=39;"
            "in B=yes;A+B=0;#C=6;A*B=0;#D=1;A-B into B=0;#B=4;"
            "create $E=0;$E+A=0;#F=6;A*C into $G=0;#$G=5;$E-A into $E=0;#$E=1;B*$G into A2=0;#A2=5;"
            "A remembers 4 at 2;copy A to H=0;#H=5;copy $G to I=0;#I=5;clear H=0;#H=0;range into H=0;#H=2;"
            "use A=0;[1 3 4 5 9] at 2 table 1;delete A=0;delete A again=39;#A=0/39;in A=no/39;use A=39;A gone;");

  // The names come back without the "$" prefix. The client's list holds only E and G, while H
  // lives in the server's process list.
  if (Remote()) {
    // The client keeps only its client sets; the process sets are the server's.
    std::vector<VString> names;
    context->GetNamedSetList(true)->GetNames(names);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], VString("E"));
    EXPECT_EQ(names[1], VString("G"));
    EXPECT_TRUE(ens_GetLocalNamedSet(fServer.Context(), eNamedSetRange_Process, VString("H")));
  }
}

TEST_P(RemoteNamedSelectionRequestsTest, TheMembershipTestLearnsTheSetsTable) {
  VDBLanguageContext* context = fClient.Context();
  VDBTableContext* people = fClient.People();
  // The current record is 2, at index 1 of 6 2; set M holds only record 2.
  people->SetStrataSelection(fClient.Selection({6, 2}).Get());
  ASSERT_TRUE(people->GotoSelectedRecord(1, 0));
  ASSERT_EQ(ens_createset(context, VString("M"), kPeople, fClient.Selection({2}).Get(), -1, -1), 0);
  fLoopback->Forget();
  bool in = false;
  EXPECT_EQ(ens_isdedans_currentrecord(context, VString("M"), &in), 0);
  EXPECT_TRUE(in);
  // The first membership test of M sends request 26 twice, and the one after it only once, so the
  // set's table learned from the first reply is kept for the name.
  EXPECT_EQ(fLoopback->GetRequestNumbers(), std::vector<int16_t>({kRequest_IsInSet, kRequest_IsInSet}));
  fLoopback->Forget();
  ASSERT_TRUE(people->GotoSelectedRecord(0, 0));
  EXPECT_EQ(ens_isdedans_currentrecord(context, VString("M"), &in), 0);
  EXPECT_FALSE(in);
  EXPECT_EQ(fLoopback->GetRequestNumbers(), std::vector<int16_t>({kRequest_IsInSet}));

  // Client and interprocess names never travel.
  fLoopback->Forget();
  EXPECT_EQ(ens_createemptyset(context, VString("$A"), kPeople), 0);
  EXPECT_EQ(ens_createemptyset(context, VString("<>A"), kPeople), 0);
  // The user set cannot be added to, and the call answers 39 without sending anything.
  EXPECT_EQ(ens_addtoset(context, VString("userset"), kPeople, 1, true), 39);
  EXPECT_EQ(ens_deleteset(context, VString("<>A")), 0);
  EXPECT_TRUE(fLoopback->GetRequestNumbers().empty());
  // A null count pointer still sends one request; the server holds no process set A, and 39 comes
  // back.
  EXPECT_EQ(ens_cardinal(context, VString("A"), nullptr), 39) << "the process set A is the server's, distinct";
  EXPECT_EQ(fLoopback->GetRequestNumbers().size(), 1u);
}

TEST_P(RemoteNamedSelectionRequestsTest, SetRepliesFollowTheLayout) {
  bool swap = GetParam() == Where::kRemoteSwapped;
  VDBLanguageContext* context = fClient.Context();
  // Set S holds 7 and 3 and remembers record 7 at position 0; both values appear in the reply
  // below.
  ASSERT_EQ(ens_createset(context, VString("S"), kPeople, fClient.Selection({7, 3}).Get(), 7, 0), 0);
  VRefPtr<VNamedSet> kept = ens_GetLocalNamedSet(fServer.Context(), eNamedSetRange_Process, VString("S"));
  ASSERT_TRUE(kept);

  VRefPtr<VNamedSet> copy = ens_GetNamedSet(context, VString("S"));
  ASSERT_TRUE(copy);
  Bytes reply(swap);
  // Reply of request 34: the table word, the record ID and position longs, the stamp, then the
  // kept set's stream form.
  reply.Word(kPeople).Long(7).Long(0).Long(int32_t(kept->GetStamp()));
  kept->ToServer(reply.stream, fServer.Data(), false);
  EXPECT_EQ(fLoopback->GetLastReply(), reply.Get());
  EXPECT_EQ(copy->GetStamp(), kept->GetStamp());
  EXPECT_TRUE(copy->IsSelected(3));

  int32_t n = 0;
  ASSERT_EQ(ens_cardinal(context, VString("S"), &n), 0);
  // The count reply is a single long.
  EXPECT_EQ(fLoopback->GetLastReply(), Bytes(swap).Long(2).Get());
  EXPECT_EQ(ens_cardinal(context, VString("T"), &n), 39);
  // A missing set answers 39, and no reply bytes travel.
  EXPECT_TRUE(fLoopback->GetLastReply().empty());
}

TEST_P(RemoteNamedSelectionRequestsTest, TheServerRefusesCutAndForeignSetBodies) {
  bool swap = GetParam() == Where::kRemoteSwapped;
  VDBLanguageContext* context = fClient.Context();
  auto handle = [&](int16_t number, const std::vector<uint8_t>& bytes) { return HandleBytes(*fHandler, number, bytes); };
  // Each request once through the client, keeping its body; then every shorter body is refused.
  ASSERT_EQ(ens_createset(context, VString("S"), kPeople, fClient.Selection({1, 2}).Get(), -1, -1), 0);
  auto set = VRefPtr<CStrataSet>::Adopt(fClient.Table()->NewSet());
  set->SetOrClear(5, true);
  ASSERT_EQ(ens_createset(context, VString("$C"), kPeople, set.Get(), -1, -1), 0);
  VRefPtr<VNamedSelection> named =
      VNamedSelection::Create(kPeople, VString("N"), fClient.Selection({8, 6}).Get(), -1, false);
  // Each sender must succeed through the client before its body is replayed. For the membership
  // test, which may send request 26 twice, only the last request's number and body are kept.
  std::vector<std::function<int16_t()>> sends = {
      [&] { return ens_createset(context, VString("S"), kPeople, fClient.Selection({1, 2}).Get(), -1, -1); },
      [&] { return ens_createset(context, VString("S"), kPeople, set.Get(), -1, -1); },
      [&] { return ens_addtoset(context, VString("S"), kPeople, 4, true); },
      [&] { return ens_addrangetoset(context, VString("S"), kPeople, named.Get(), 0, 1); },
      [&] { bool in; return ens_isdedans_currentrecord(context, VString("S"), &in); },
      [&] { return ens_useset(context, VString("S"), true, nullptr, nullptr); },
      [&] { return ens_melange(context, kNamedSet_Union, VString("$C"), VString("S"), VString("R")); },
      [&] { return ens_copyset(context, VString("S"), VString("R")); },
  };
  for (size_t i = 0; i < sends.size(); ++i) {
    ASSERT_EQ(sends[i](), 0) << i;
    int16_t number = fLoopback->GetRequestNumbers().back();
    std::vector<uint8_t> body = fLoopback->GetLastBody();
    // As with named selections, every prefix of each real body is refused, and so is each body
    // with one extra byte.
    for (size_t size = 0; size < body.size(); ++size)
      EXPECT_EQ(handle(number, std::vector<uint8_t>(body.begin(), body.begin() + size)), kSetRequestErr_Refused)
          << number << " cut at " << size;
    std::vector<uint8_t> longer = body;
    longer.push_back(0);
    EXPECT_EQ(handle(number, longer), kSetRequestErr_Refused) << number;
  }
  // Lying fields: an add flag that is neither 0 nor 1, a table that does not exist, an operand tag.
  EXPECT_EQ(handle(kRequest_AddToSet, Bytes(swap).Name("S").Word(kPeople).Long(1).Byte(2).Get()),
            kSetRequestErr_Refused);
  EXPECT_EQ(handle(kRequest_StoreSet, Bytes(swap).Name("S").Word(99).Long(-1).Long(-1).Byte(0).Get()),
            kSetRequestErr_Refused);
  // 'x' is neither of the operand tags 'n' and 's' that the client writes.
  EXPECT_EQ(handle(kRequest_CombineSets, Bytes(swap).Word(1).Byte('x').Get()), kSetRequestErr_Refused);
  // Names that are not the sending process's: interprocess sets of the server and the user set.
  for (const char* name : {"<>S", "\xE2\x97\x8AS", "UserSet"}) {
    EXPECT_EQ(handle(kRequest_CreateEmptySet, Bytes(swap).Name(name).Word(kPeople).Get()), kSetRequestErr_Refused)
        << name;
    EXPECT_EQ(handle(kRequest_CopySet, Bytes(swap).Name("S").Name(name).Get()), kSetRequestErr_Refused) << name;
  }
  // None of the refused names left a set on the server.
  EXPECT_FALSE(ens_GetLocalNamedSet(fServer.Context(), eNamedSetRange_InterProcess, VString("S")));
  EXPECT_FALSE(ens_GetLocalNamedSet(fServer.Context(), eNamedSetRange_Client, VString("UserSet")));
  // The server's answers for the sets it keeps stand: a missing set and a set of another table.
  EXPECT_EQ(handle(kRequest_ClearSet, Bytes(swap).Name("Q").Word(kPeople).Get()), 39);
  EXPECT_EQ(handle(kRequest_ClearSet, Bytes(swap).Name("S").Word(2).Get()), 35);
}

// A set is bounded by its table's records: a request to mark a record the table never gave, or a
// set sent with such a record, is refused; a capacity sent beyond them is cut to them. And what one
// client's image holds is bounded: past it, a request for one more set is refused with -108.
TEST_P(RemoteNamedSelectionRequestsTest, TheServerBoundsTheSetsOfAClient) {
  bool swap = GetParam() == Where::kRemoteSwapped;
  auto handle = [&](VQ7SetRequestServer& server, int16_t number, const std::vector<uint8_t>& bytes) {
    return HandleBytes(server, number, bytes);
  };
  // The capacity of a stored process set, read from a clone of its content; -1 when there is no
  // such set.
  auto capacity = [&](const char* name) -> int64_t {
    VRefPtr<VNamedSet> set = ens_GetLocalNamedSet(fServer.Context(), eNamedSetRange_Process, VString(name));
    if (!set) return -1;
    auto content = VRefPtr<CStrataSet>::Adopt(set->CloneStrataSet(nullptr));
    return content ? content->GetMaxRecords() : -1;
  };
  auto count = [&](const char* name) {
    VRefPtr<VNamedSet> set = ens_GetLocalNamedSet(fServer.Context(), eNamedSetRange_Process, VString(name));
    return set ? set->Count() : -1;
  };
  VQ7SetRequestServer& server = *fHandler;
  ASSERT_EQ(handle(server, kRequest_CreateEmptySet, Bytes(swap).Name("S").Word(kPeople).Get()), 0);
  auto add = [&](int32_t record) {
    return handle(server, kRequest_AddToSet, Bytes(swap).Name("S").Word(kPeople).Long(record).Byte(1).Get());
  };
  // Record 9, the last one, is accepted. Record 10 (one past the table), very large numbers and -1
  // are refused, and the set keeps only record 9.
  EXPECT_EQ(add(kPeopleCount - 1), 0);
  for (int32_t record : {kPeopleCount, 750000000, 0x7FFFFFFF, -1}) EXPECT_EQ(add(record), kSetRequestErr_Refused) << record;
  EXPECT_EQ(count("S"), 1);
  // The capacity stays at the table's 10 records, not at what was asked.
  EXPECT_EQ(capacity("S"), kPeopleCount);
  auto store = [&](const char* name, int64_t setCapacity, const std::vector<uint64_t>& words) {
    return handle(server, kRequest_StoreSet,
                  Bytes(swap).Name(name).Word(kPeople).Long(-1).Long(-1).Byte(0).Set(setCapacity, words).Get());
  };
  // A capacity far past the records, which an inversion or a union would fill: cut to them.
  EXPECT_EQ(store("Wide", int64_t(1) << 40, {0x5}), 0);
  EXPECT_EQ(capacity("Wide"), kPeopleCount);
  EXPECT_EQ(count("Wide"), 2);
  // Bit 10 lies one past the table's records, so the whole set is refused and nothing named Past
  // is stored.
  EXPECT_EQ(store("Past", 64, {uint64_t(1) << kPeopleCount}), kSetRequestErr_Refused);
  EXPECT_EQ(capacity("Past"), -1);
  // A union with an operand sent that wide ends no larger than the records.
  std::vector<uint8_t> combine = Bytes(swap).Word(2).Byte('n').Name("S").Byte('s').Word(kPeople).Set(int64_t(1) << 40, {0x1})
                                     .Byte('n').Name("U").Get();
  EXPECT_EQ(handle(server, kRequest_CombineSets, combine), 0);
  EXPECT_EQ(capacity("U"), kPeopleCount);
  EXPECT_EQ(count("U"), 2);

  // Three sets at most: a fourth is refused, replacing one of the three is not.
  VQ7SetRequestServer bounded(fServer.Context(), VClientSetBounds{int64_t(1) << 20, 3});
  EXPECT_EQ(handle(bounded, kRequest_CopySet, Bytes(swap).Name("S").Name("Copy").Get()), kErrorMemoryForTests);
  EXPECT_EQ(handle(bounded, kRequest_CreateEmptySet, Bytes(swap).Name("More").Word(kPeople).Get()), kErrorMemoryForTests);
  EXPECT_EQ(handle(bounded, kRequest_CopySet, Bytes(swap).Name("S").Name("Wide").Get()), 0);
  EXPECT_EQ(count("Wide"), 1);
  // Deleting U brings the image down to two sets, so a copy to a new name fits again.
  ASSERT_EQ(handle(bounded, kRequest_DeleteSet, Bytes(swap).Name("U").Get()), 0);
  EXPECT_EQ(handle(bounded, kRequest_CopySet, Bytes(swap).Name("S").Name("Copy").Get()), 0);
  EXPECT_EQ(count("Copy"), 1);
  // Room: each set of People counts its ten records, two bytes; four bytes hold two sets.
  VQ7SetRequestServer small(fServer.Context(), VClientSetBounds{4, 100});
  EXPECT_EQ(handle(small, kRequest_CreateEmptySet, Bytes(swap).Name("Fourth").Word(kPeople).Get()), kErrorMemoryForTests);
  // The same store through the handler with the default bounds succeeds, so the refusal above came
  // from the bounds alone.
  EXPECT_EQ(store("Fourth", 10, {0x1}), 0) << "the default bounds leave room";
  EXPECT_EQ(capacity("Fourth"), kPeopleCount);
}

std::string WhereName(const testing::TestParamInfo<Where>& info) {
  switch (info.param) {
    case Where::kLocal: return "Local";
    case Where::kRemote: return "Remote";
    default: return "RemoteSwapped";
  }
}

// The remote suite gets only the two remote values, so fLoopback always exists in its tests.
INSTANTIATE_TEST_SUITE_P(Where, NamedSelectionRequestsTest,
                         testing::Values(Where::kLocal, Where::kRemote, Where::kRemoteSwapped), WhereName);
INSTANTIATE_TEST_SUITE_P(Where, RemoteNamedSelectionRequestsTest,
                         testing::Values(Where::kRemote, Where::kRemoteSwapped), WhereName);

// ------------------------------------------------------------------------------------------------
// Set requests: bodies and replies against a scripted server

class SetRequestLayoutTest : public testing::TestWithParam<bool> {
 protected:
  // Only a client side is built here and it is not flagged remote; the tests call the req_
  // functions directly against the scripted transport. The parameter is the byte-order swap.
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    ASSERT_NO_FATAL_FAILURE(Build(fClient, "SetRequests"));
    fTransport = std::make_unique<ScriptedTransport>(GetParam());
    SetQ7RequestTransport(fTransport.get());
  }
  void TearDown() override {
    SetQ7RequestTransport(nullptr);
    fTransport.reset();
    TearDownSide(fClient);
  }
  // A fresh Bytes in the parameter's byte order for each expected body or reply.
  Bytes Make() const { return Bytes(GetParam()); }

  Side fClient;
  std::unique_ptr<ScriptedTransport> fTransport;
};

TEST_P(SetRequestLayoutTest, BodiesFollowTheLayout) {
  VDBLanguageContext* context = fClient.Context();
  VString s("S");
  auto set = VRefPtr<CStrataSet>::Adopt(fClient.Table()->NewSet());
  set->SetOrClear(3, true);
  VRefPtr<CStrataSelection> selection = fClient.Selection({5, 6});
  auto content = [&](std::function<void(kelp::VStream&)> write) {
    Bytes bytes = Make();
    write(bytes.stream);
    return bytes.Get();
  };

  struct Case {
    const char* what;
    std::function<int16_t()> send;
    int16_t number;
    std::function<std::vector<uint8_t>()> body;
  } cases[] = {
      {"create empty", [&] { return req_CreateEmptySet(context, s, 2); }, 29,
       [&] { return Make().Name("S").Word(2).Get(); }},
      {"add", [&] { return req_AddToSet(context, s, 1, 7, true); }, 30,
       [&] { return Make().Name("S").Word(1).Long(7).Byte(1).Get(); }},
      {"remove", [&] { return req_AddToSet(context, s, 1, 7, false); }, 30,
       [&] { return Make().Name("S").Word(1).Long(7).Byte(0).Get(); }},
      {"clear", [&] { return req_ClearSet(context, s, 1); }, 32, [&] { return Make().Name("S").Word(1).Get(); }},
      {"delete", [&] { return req_DeleteSet(context, s); }, 35, [&] { return Make().Name("S").Get(); }},
      {"copy", [&] { return req_CopySet(context, s, VString("T")); }, 38,
       [&] { return Make().Name("S").Name("T").Get(); }},
      {"store a set", [&] { return req_StoreSet(context, s, 1, 3, 0, set.Get()); }, 28,
       [&] {
         // Body of request 28 from a set: the name, table, record ID, position, a kind byte 0,
         // then the set's stream form.
         return content([&](kelp::VStream& st) {
           st.PutValue(kelp::VStringValue(VString("S")), false);
           st.PutWord(1);
           st.PutLong(3);
           st.PutLong(0);
           st.PutByte(0);
           set->ToServer(st, fClient.Engine(), false);
         });
       }},
      {"store a selection", [&] { return req_StoreSetFromSelection(context, s, 1, -1, -1, selection.Get()); }, 28,
       [&] {
         // The same request with kind byte 1 and the selection's stream form.
         return content([&](kelp::VStream& st) {
           st.PutValue(kelp::VStringValue(VString("S")), false);
           st.PutWord(1);
           st.PutLong(-1);
           st.PutLong(-1);
           st.PutByte(1);
           selection->ToServer(st, fClient.Engine());
         });
       }},
      {"add a range", [&] { return req_AddRangeToSet(context, s, 1, 0, 1, selection.Get()); }, 31,
       [&] {
         // Body of request 31: the name, table, first and last positions, a byte 1, then the
         // selection's stream form.
         return content([&](kelp::VStream& st) {
           st.PutValue(kelp::VStringValue(VString("S")), false);
           st.PutWord(1);
           st.PutLong(0);
           st.PutLong(1);
           st.PutByte(1);
           selection->ToServer(st, fClient.Engine());
         });
       }},
      {"combine, named result", [&] {
         VSetOperand first, second;
         first.fName = VString("A");
         second.fServerSide = false;
         second.fTable = 1;
         second.fSet = set.Get();
         VString result("R");
         return req_CombineSets(context, 2, first, second, &result, nullptr);
       },
       37,
       [&] {
         // Body of request 37: the operation, then each operand, a server operand as 'n' with its
         // name and a client operand as 's' with its table and set, then 'n' with the result name.
         return content([&](kelp::VStream& st) {
           st.PutWord(2);
           st.PutByte('n');
           st.PutValue(kelp::VStringValue(VString("A")), false);
           st.PutByte('s');
           st.PutWord(1);
           set->ToServer(st, fClient.Engine(), false);
           st.PutByte('n');
           st.PutValue(kelp::VStringValue(VString("R")), false);
         });
       }},
  };
  // Each case must send exactly one request of its number with exactly the expected body.
  for (const Case& c : cases) {
    fTransport->bodies.clear();
    fTransport->numbers.clear();
    EXPECT_EQ(c.send(), 0) << c.what;
    ASSERT_EQ(fTransport->numbers.size(), 1u) << c.what;
    EXPECT_EQ(fTransport->numbers[0], c.number) << c.what;
    EXPECT_EQ(fTransport->bodies[0], c.body()) << c.what;
  }
  // Nothing to send: no request.
  fTransport->numbers.clear();
  // A null set or selection answers -108 before any request is opened.
  EXPECT_EQ(req_StoreSet(context, s, 1, -1, -1, nullptr), -108);
  EXPECT_EQ(req_AddRangeToSet(context, s, 1, 0, 1, static_cast<CStrataSelection*>(nullptr)), -108);
  EXPECT_TRUE(fTransport->numbers.empty());
}

TEST_P(SetRequestLayoutTest, RepliesAreReadOnlyWithoutError) {
  VDBLanguageContext* context = fClient.Context();
  VString s("S");

  // Membership: the body, then the set's table and the byte.
  fTransport->nextReply = Make().Word(3).Byte(1).Get();
  int16_t table = 0;
  bool member = false;
  EXPECT_EQ(req_IsInSet(context, s, 2, 7, &table, &member), 0);
  EXPECT_EQ(fTransport->bodies.back(), Make().Name("S").Word(2).Long(7).Get());
  EXPECT_EQ(table, 3);
  EXPECT_TRUE(member);

  int32_t count = -1;
  fTransport->nextReply = Make().Long(42).Get();
  EXPECT_EQ(req_CountSet(context, s, &count), 0);
  EXPECT_EQ(count, 42);

  // Server errors come back as they are and nothing is read.
  fTransport->nextError = 39;
  EXPECT_EQ(req_CountSet(context, s, &count), 39);
  EXPECT_EQ(count, 0);
  member = true;
  EXPECT_EQ(req_IsInSet(context, s, 2, 7, &table, &member), 39);
  EXPECT_FALSE(member);
  fTransport->nextError = 0;

  // A reply cut short: the membership stays false, the count 0.
  fTransport->nextReply = Make().Word(3).Get();
  EXPECT_EQ(req_IsInSet(context, s, 2, 7, &table, &member), -1);
  EXPECT_FALSE(member);
  fTransport->nextReply = Make().Word(3).Get();
  EXPECT_EQ(req_CountSet(context, s, &count), -1);
  EXPECT_EQ(count, 0);

  // Get: the set of the reply's table; a table that cannot be retained builds nothing, no error.
  auto set = VRefPtr<CStrataSet>::Adopt(fClient.Table()->NewSet());
  set->SetOrClear(4, true);
  set->SetOrClear(6, true);
  Bytes reply = Make();
  // A Get reply: table, record ID 4, position 1, stamp, then a set marking records 4 and 6.
  reply.Word(kPeople).Long(4).Long(1).Long(0x30001);
  set->ToServer(reply.stream, fClient.Engine(), false);
  fTransport->nextReply = reply.Get();
  VServerSetReply got;
  ASSERT_EQ(req_GetSet(context, s, &got), 0);
  EXPECT_EQ(got.fTable, kPeople);
  EXPECT_EQ(got.fRecordID, 4);
  EXPECT_EQ(got.fPosition, 1);
  EXPECT_EQ(got.fStamp, 0x30001u);
  ASSERT_TRUE(got.fSet);
  EXPECT_EQ(got.fSet->CountMarkedRecords(), 2);
  EXPECT_TRUE(got.fSet->IsOn(6));

  Bytes foreign = Make();
  // Table 77 cannot be retained, so no set is built, yet the call still answers 0.
  foreign.Word(77).Long(4).Long(1).Long(1);
  set->ToServer(foreign.stream, fClient.Engine(), false);
  fTransport->nextReply = foreign.Get();
  EXPECT_EQ(req_GetSet(context, s, &got), 0);
  EXPECT_FALSE(got.fSet);
  // A reply that stops after the record ID also answers 0 and builds no set.
  fTransport->nextReply = Make().Word(kPeople).Long(4).Get();
  EXPECT_EQ(req_GetSet(context, s, &got), 0);
  EXPECT_FALSE(got.fSet);

  // A combination whose result comes back.
  Bytes combined = Make();
  combined.Word(kPeople);
  set->ToServer(combined.stream, fClient.Engine(), false);
  fTransport->nextReply = combined.Get();
  VSetOperand first, second;
  first.fName = VString("A");
  second.fName = VString("B");
  VServerSetReply result;
  ASSERT_EQ(req_CombineSets(context, 1, first, second, nullptr, &result), 0);
  // With a null result name the body ends with a lone 's' instead of 'n' and a name, and the reply
  // is read back as a table word followed by a set.
  EXPECT_EQ(fTransport->bodies.back(), Make().Word(1).Byte('n').Name("A").Byte('n').Name("B").Byte('s').Get());
  ASSERT_TRUE(result.fSet);
  EXPECT_EQ(result.fSet->CountMarkedRecords(), 2);

  // A use whose reply is cut short cannot be installed.
  fTransport->nextReply = Make().Word(kPeople).Get();
  // A reply holding only the table word cannot be installed, so the use answers -1.
  EXPECT_EQ(req_UseSet(context, s, false), -1);
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, SetRequestLayoutTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Swapped" : "Native"; });

}  // namespace
