// Method attributes: the object of a method read, changed and read back with the record's bytes at
// their offsets; the defaults; the SOAP and WSDL rules; the REST publication; group names both
// ways; values of the wrong type or out of range ignored; a refused lock storing nothing.
#include "commands/methods/method_attributes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/support/commands/method_test_database.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_parser.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"

using kelp::VJSONObject;
using kelp::VRefPtr;
using kelp::VString;

namespace method_attributes_test {

// Fixture on the method test database. Read and Write go through the path-based functions with an
// error context installed, so raised language errors are counted instead of propagating. Write
// also keeps the path parameter of the last error in fLastError.
class MethodAttributes : public method_test::MethodDatabase {
 protected:
  static VRefPtr<VJSONObject> Parse(const std::string& json) {
    kelp::VJSONValue value;
    // A parse failure is reported with the JSON text itself.
    EXPECT_EQ(kelp::VJSONImporter::ParseString(VString(json.c_str()), value), kelp::VE_OK) << json;
    return VRefPtr<VJSONObject>(value.GetObject());
  }
  static std::string Text(const VJSONObject* object) {
    VString text;
    // The expected texts in the tests depend on the order in which the code under test set each
    // key.
    kelp::VJSONValue(const_cast<VJSONObject*>(object)).Stringify(text);
    return text.ToUTF8();
  }
  int32_t AddContact() const { return fDatabase->GetMethodIDFromName(VString("AddContact")); }
  // The stored bytes of the record of method id in the list.
  std::vector<uint8_t> StoredRecord(int32_t id) const {
    std::vector<uint8_t> list;
    fDatabase->GetMethodList()->GetResourceData(list);
    // The list is read as an 8-byte head followed by 76-byte records, with the method number as 4
    // bytes at offset 32 of each. For example, the second record spans bytes 84 to 159 and its
    // number is at 116. No match gives an empty vector.
    for (size_t at = 8; at + 76 <= list.size(); at += 76) {
      int32_t number = 0;
      std::memcpy(&number, &list[at + 32], 4);
      if (number == id) return std::vector<uint8_t>(list.begin() + long(at), list.begin() + long(at + 76));
    }
    return {};
  }
  // The attributes of path in the command form.
  std::string Read(const char* path, bool withAccess = true, int16_t* raised = nullptr) {
    VCodeDescriptorSearchContext context(fDatabase.Get());
    auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    kelp::StErrorContextInstaller errors(false);
    // withFolder is always true here; raised is 0 when no error was recorded, otherwise the error
    // count.
    GetAttributes(&fLink, VString(path), context, object.Get(), withAccess, true);
    if (raised) *raised = int16_t(errors.GetContext().IsEmpty() ? 0 : errors.GetContext().GetCount());
    return Text(object.Get());
  }
  // Sets the attributes of path; the number of errors raised and the last one's code.
  size_t Write(const char* path, const std::string& json, uint32_t options = 0) {
    VCodeDescriptorSearchContext context(fDatabase.Get());
    // options go to the lock; the fixture passes 0 unless a test asks otherwise.
    VMethodResourcesUserLock locks(fDatabase.Get(), options);
    kelp::StErrorContextInstaller errors(false);
    SetAttributes(&fLink, VString(path), context, locks, Parse(json).Get(), true);
    // Tests compare this with the path text they passed in, which is how an error is tied to its
    // method.
    fLastError = errors.GetContext().IsEmpty() ? std::string() : errors.GetContext().GetLast()->GetParameter(VString("path")).ToUTF8();
    return errors.GetContext().GetCount();
  }
  procrec Record() const {
    auto info = VRefPtr<VMethodInfo_resource>::Adopt(fDatabase->RetainMethodInfo(AddContact()));
    return info->GetRecord();
  }

  std::string fLastError;
};

TEST_F(MethodAttributes, AMethodReadChangedAndReadBack) {
  // No "access", "owner" or "folder": the method starts with no groups and in no explorer folder.
  EXPECT_EQ(Read("AddContact"),
            "{\"invisible\":false,\"publishedWeb\":false,\"publishedSoap\":false,\"publishedWsdl\":false,"
            "\"shared\":false,\"publishedSql\":false,\"executedOnServer\":false,\"preemptive\":\"indifferent\","
            "\"publishedQ7Mobile\":{\"scope\":\"none\"}}");
  const std::vector<uint8_t> before = StoredRecord(AddContact());
  ASSERT_EQ(before.size(), 76u);

  // Unknown keys and the keys SetAttributes leaves ("access", "owner", "folder", "lang") change
  // nothing.
  EXPECT_EQ(Write("AddContact",
                  R"({"invisible":true,"publishedWeb":true,"publishedSoap":true,"publishedWsdl":true,"shared":true,)"
                  R"("publishedSql":true,"executedOnServer":true,"preemptive":"capable",)"
                  R"("publishedQ7Mobile":{"scope":"currentSelection","table":"invoices"},)"
                  R"("access":"Designer","owner":"x","folder":"Tools","lang":"fr","colour":"red"})"),
            0u);
  // "invoices" was found and stored as a table number, and the table's own name "Invoices" is
  // written back.
  EXPECT_EQ(Read("AddContact"),
            "{\"invisible\":true,\"publishedWeb\":true,\"publishedSoap\":true,\"publishedWsdl\":true,"
            "\"shared\":true,\"publishedSql\":true,\"executedOnServer\":true,\"preemptive\":\"capable\","
            "\"publishedQ7Mobile\":{\"scope\":\"currentSelection\",\"table\":\"Invoices\"}}");
  const std::vector<uint8_t> after = StoredRecord(AddContact());
  ASSERT_EQ(after.size(), 76u);
  // Bytes 44 to 55 are the only ones that may change. Among them are the 2 that "capable" maps to
  // and the 3 of currentSelection; byte 50 is the one ARefusedLockStoresNothing later reads for
  // "shared".
  const std::pair<size_t, uint8_t> bytes[] = {{44, 1}, {45, 1}, {46, 1}, {47, 1}, {48, 0}, {49, 2},
                                              {50, 1}, {51, 1}, {52, 1}, {53, 3}, {54, 2}, {55, 0}};
  for (auto [offset, value] : bytes) EXPECT_EQ(after[offset], value) << offset;
  // Name, number, owner and access stay as they were.
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 44, after.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 56, before.end(), after.begin() + 56));

  // The code-line form writes only what differs from the defaults.
  auto line = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  // Built directly from the method number, without a path.
  auto method = VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(fDatabase.Get(), AddContact()));
  ASSERT_EQ(GetCodeLineAttributes(method.Get(), line.Get()), kelp::VE_OK);
  // The code-line order puts "shared" before "publishedWeb", unlike the command form.
  EXPECT_EQ(Text(line.Get()),
            "{\"invisible\":true,\"shared\":true,\"publishedWeb\":true,\"publishedSoap\":true,\"publishedWsdl\":true,"
            "\"publishedSql\":true,\"executedOnServer\":true,\"preemptive\":\"capable\","
            "\"publishedQ7Mobile\":{\"scope\":\"currentSelection\",\"table\":\"Invoices\"}}");

  // Back to the defaults: the code-line form is then empty.
  auto defaults = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  AddDefaultAttributes(defaults.Get());
  EXPECT_EQ(Text(defaults.Get()),
            "{\"access\":\"\",\"owner\":\"\",\"invisible\":false,\"shared\":false,\"publishedWeb\":false,"
            "\"publishedSoap\":false,\"publishedWsdl\":false,\"publishedSql\":false,\"executedOnServer\":false,"
            "\"preemptive\":\"indifferent\",\"publishedQ7Mobile\":{\"scope\":\"none\"}}");
  // Writing the defaults restores the record byte for byte. This shows the defaults equal the
  // method's initial values, while "access":"" is ignored because SetAttributes passes withAccess
  // false.
  EXPECT_EQ(Write("AddContact", Text(defaults.Get())), 0u);
  EXPECT_EQ(StoredRecord(AddContact()), before);
  line = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  ASSERT_EQ(GetCodeLineAttributes(method.Get(), line.Get()), kelp::VE_OK);
  EXPECT_EQ(Text(line.Get()), "{}");
  // Keys present keep their values.
  auto partial = Parse(R"({"shared":true,"preemptive":"capable"})");
  // Only absent keys are filled; present ones keep their values.
  AddDefaultAttributes(partial.Get());
  EXPECT_EQ(partial->GetProperty(VString("shared")).GetBool(), true);
  EXPECT_EQ(partial->GetProperty(VString("preemptive")).GetStringView(), u"capable");
}

TEST_F(MethodAttributes, TheRulesOfTheRecordFields) {
  procrec base{};
  // prepare seeds the record before the call; expect checks fields folded into one number. For
  // example, restMode * 100 + restTable of 102 means mode 1 with table 2, and publishedSoap * 10 +
  // publishedWsdl of 10 means SOAP kept and WSDL cleared.
  struct Case {
    const char* json;
    void (*prepare)(procrec&);
    void (*expect)(const procrec&);
  } cases[] = {
      // WSDL only with SOAP; SOAP false clears WSDL.
      {R"({"publishedWsdl":true})", nullptr, [](const procrec& r) { EXPECT_EQ(r.publishedWsdl, 0); }},
      {R"({"publishedSoap":true,"publishedWsdl":true})", nullptr,
       [](const procrec& r) { EXPECT_EQ(r.publishedSoap + r.publishedWsdl, 2); }},
      {R"({"publishedSoap":false})", [](procrec& r) { r.publishedSoap = r.publishedWsdl = 1; },
       [](const procrec& r) { EXPECT_EQ(r.publishedSoap + r.publishedWsdl, 0); }},
      {R"({"publishedWsdl":false})", [](procrec& r) { r.publishedSoap = r.publishedWsdl = 1; },
       [](const procrec& r) { EXPECT_EQ(r.publishedSoap * 10 + r.publishedWsdl, 10); }},
      // The REST publication.
      {R"({"publishedQ7Mobile":{"scope":"table"}})", nullptr,
       [](const procrec& r) { EXPECT_EQ(r.restMode * 100 + r.restTable, 0); }},
      {R"({"publishedQ7Mobile":{"scope":"table","table":"Invoices"}})", nullptr,
       [](const procrec& r) { EXPECT_EQ(r.restMode * 100 + r.restTable, 102); }},
      {R"({"publishedQ7Mobile":{"table":"Customers"}})", [](procrec& r) { r.restMode = 2; },
       [](const procrec& r) { EXPECT_EQ(r.restMode * 100 + r.restTable, 201); }},
      {R"({"publishedQ7Mobile":{"scope":"none","table":"Invoices"}})", [](procrec& r) { r.restMode = 3, r.restTable = 1; },
       [](const procrec& r) { EXPECT_EQ(r.restMode * 100 + r.restTable, 0); }},
      {R"({"publishedQ7Mobile":{"scope":"everything","table":"Invoices"}})", [](procrec& r) { r.restMode = 3, r.restTable = 1; },
       [](const procrec& r) { EXPECT_EQ(r.restMode * 100 + r.restTable, 301); }},
      {R"({"publishedQ7Mobile":{"scope":"table","table":"Archive"}})", nullptr,
       [](const procrec& r) { EXPECT_EQ(r.restMode * 100 + r.restTable, 0); }},
      {R"({"publishedQ7Mobile":{"scope":"table","table":"Nowhere"}})", nullptr,
       [](const procrec& r) { EXPECT_EQ(r.restMode * 100 + r.restTable, 0); }},
      {R"({"publishedQ7Mobile":"table"})", nullptr, [](const procrec& r) { EXPECT_EQ(r.restMode, 0); }},
      {R"({"publishedQ7Mobile":{"scope":1,"table":"Invoices"}})", [](procrec& r) { r.restMode = 2; },
       [](const procrec& r) { EXPECT_EQ(r.restMode * 100 + r.restTable, 202); }},
      // Wrong types and texts that do not fit change nothing.
      {R"({"invisible":"yes","shared":1,"publishedSql":null})", [](procrec& r) { r.shared = 1; },
       [](const procrec& r) { EXPECT_EQ(r.invisible * 10 + r.shared + r.publishedSql, 1); }},
      {R"({"preemptive":"sometimes"})", [](procrec& r) { r.preemptive = 1; },
       [](const procrec& r) { EXPECT_EQ(r.preemptive, 1); }},
      {R"({"preemptive":2})", nullptr, [](const procrec& r) { EXPECT_EQ(r.preemptive, 0); }},
      {R"({"preemptive":"Incapable"})", nullptr, [](const procrec& r) { EXPECT_EQ(r.preemptive, 1); }},
      {R"({"preemptive":"indifferent"})", [](procrec& r) { r.preemptive = 2; },
       [](const procrec& r) { EXPECT_EQ(r.preemptive, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Each case starts from the zero record, so cases cannot affect one another; all run with
    // withAccess true.
    procrec record = base;
    if (c.prepare) c.prepare(record);
    EXPECT_EQ(UpdateLegacyInfosWithAttributes(Parse(c.json).Get(), fDatabase.Get(), record, true), kelp::VE_OK);
    c.expect(record);
  }
  // A null database fails even with an empty object.
  EXPECT_NE(UpdateLegacyInfosWithAttributes(Parse("{}").Get(), nullptr, base, false), kelp::VE_OK);
}

TEST_F(MethodAttributes, GroupNamesBothWays) {
  VSecurityManager* security = fDatabase->GetSecurityManager();
  ASSERT_NE(security, nullptr);
  VGroup* sales = security->GetPositiveSide()->GetGroups()->Create(VString("Sales"));
  VGroup* admins = security->GetPositiveSide()->GetGroups()->Create(VString("Admins"));
  ASSERT_TRUE(sales && admins);
  procrec record = Record();
  // "sales" in lower case finds the group "Sales".
  ASSERT_EQ(UpdateLegacyInfosWithAttributes(Parse(R"({"access":"sales","owner":"Admins"})").Get(), fDatabase.Get(),
                                            record, true),
            kelp::VE_OK);
  EXPECT_EQ(record.access, sales->GetID());
  EXPECT_EQ(record.owner, admins->GetID());
  // A name no group has leaves the group; the empty name clears it; without the access flag nothing.
  ASSERT_EQ(UpdateLegacyInfosWithAttributes(Parse(R"({"access":"Salse","owner":""})").Get(), fDatabase.Get(),
                                            record, true),
            kelp::VE_OK);
  // The misspelt "Salse" leaves access as it was, while the empty owner clears it to 0.
  EXPECT_EQ(record.access, sales->GetID());
  EXPECT_EQ(record.owner, 0);
  // With withAccess false the empty access is not read, so access keeps the Sales id.
  ASSERT_EQ(UpdateLegacyInfosWithAttributes(Parse(R"({"access":""})").Get(), fDatabase.Get(), record, false),
            kelp::VE_OK);
  EXPECT_EQ(record.access, sales->GetID());
  record.owner = admins->GetID();
  // Stored without a lock so the read below sees both groups.
  ASSERT_TRUE(fDatabase->GetMethodList()->SetMethodLegacyInfo(AddContact(), record, nullptr));
  std::string read = Read("AddContact");
  // access and owner come first and carry the group names as the groups spell them.
  EXPECT_EQ(read.rfind("{\"access\":\"Sales\",\"owner\":\"Admins\",\"invisible\":false,", 0), 0u) << read;
  EXPECT_EQ(Read("AddContact", false).find("access"), std::string::npos);
}

TEST_F(MethodAttributes, OtherCodeAndMissingMethods) {
  int16_t raised = -1;
  // A trigger path adds nothing and raises nothing, whereas an unknown method raises one error.
  EXPECT_EQ(Read("[trigger]/Customers", true, &raised), "{}");
  EXPECT_EQ(raised, 0);
  EXPECT_EQ(Read("Missing", true, &raised), "{}");
  EXPECT_EQ(raised, 1);
  // A database method is not a project method: no change, no error.
  EXPECT_EQ(Write("[databaseMethod]/onStartup", R"({"shared":true})"), 0u);
  EXPECT_EQ(Write("Missing", R"({"shared":true})"), 1u);
  EXPECT_EQ(fLastError, "Missing");
  auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  // 4242 is not in the method list, so there is no method info. Neither failing call writes to
  // object.
  auto absent = VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(fDatabase.Get(), 4242));
  EXPECT_NE(GetAttributes(absent.Get(), object.Get(), true, true), kelp::VE_OK);
  EXPECT_NE(GetAttributes(nullptr, object.Get(), true, true), kelp::VE_OK);
  EXPECT_TRUE(object->IsEmpty());

  // A REST table deleted since: no publication written.
  procrec record = Record();
  // Table 9 does not exist in the host database, so the read leaves out the REST key entirely.
  record.restMode = kMethodRESTMode_Table;
  record.restTable = 9;
  ASSERT_TRUE(fDatabase->GetMethodList()->SetMethodLegacyInfo(AddContact(), record, nullptr));
  EXPECT_EQ(Read("AddContact").find("publishedQ7Mobile"), std::string::npos);
}

TEST_F(MethodAttributes, ARefusedLockStoresNothing) {
  const std::vector<uint8_t> before = StoredRecord(AddContact());
  {
    // The other process holds the project method list, so Write's lock is refused and one error
    // carrying the path is raised.
    method_test::OtherProcess other(fDatabase.Get());
    ASSERT_TRUE(other.Holds());
    EXPECT_EQ(Write("AddContact", R"({"shared":true})"), 1u);
    EXPECT_EQ(fLastError, "AddContact");
  }
  // The refused write stored nothing. Once the other process has released the list, the same write
  // stores "shared" at byte 50.
  EXPECT_EQ(StoredRecord(AddContact()), before);
  EXPECT_EQ(Write("AddContact", R"({"shared":true})"), 0u);
  EXPECT_EQ(StoredRecord(AddContact())[50], 1);
}

TEST(MethodRESTScopes, BothWays) {
  const char* scopes[] = {"none", "table", "currentRecord", "currentSelection"};
  for (int mode = 0; mode < 4; ++mode) {
    // Initialised to a mode other than the expected one, so the check proves the conversion wrote
    // it.
    EMethodRESTMode back = kMethodRESTMode_Selection;
    ASSERT_TRUE(RESTScopeAttributeToRESTMode(VString(scopes[mode]), back));
    EXPECT_EQ(int(back), mode);
    VString text;
    ASSERT_TRUE(RESTModeToRESTScopeAttribute(EMethodRESTMode(mode), text));
    EXPECT_EQ(text.ToUTF8(), scopes[mode]);
  }
  EMethodRESTMode mode = kMethodRESTMode_Table;
  // A failed conversion leaves the previous mode, and below the previous text, untouched.
  EXPECT_FALSE(RESTScopeAttributeToRESTMode(VString("record"), mode));
  EXPECT_EQ(mode, kMethodRESTMode_Table);
  VString text("kept");
  EXPECT_FALSE(RESTModeToRESTScopeAttribute(EMethodRESTMode(4), text));
  EXPECT_EQ(text.ToUTF8(), "kept");
}

}  // namespace method_attributes_test
