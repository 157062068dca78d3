// Field and relation attributes, comments and names over the engine's extra-properties bags.
#include "structure/field_attributes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "engine/strata_errors.h"
#include "platform/basalt/vfolder.h"
#include "structure/decorated_names.h"
#include "structure/strata_bag_keys.h"
#include "structure/strata_table_proxy.h"
#include "testing/support/core/text/localization_test_host.h"
#include "testing/support/structure/structure_test_doubles.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::sLONG;
using kelp::sWORD;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;
using structure_test::TestDatabase;

namespace {

VRefPtr<VValueBag> NewBag() { return VRefPtr<VValueBag>::Adopt(new VValueBag); }

// Customers: 1 Name (alpha 80), 2 Notes (text), 3 Code (longint, unique), 5 Region (field 4
// deleted); Invoices: 1 Customer, many-to-one to Customers' Code with the choice field given.
VRefPtr<VValueBag> Structure(sLONG choiceField) {
  // Region is given number 5, so number 4 is a gap in Customers, which the tests use as an invalid
  // field. The relation from Invoices' Customer carries choice_field and entry_create in its extra
  // properties.
  auto bag = structure_test::MakeStructureBag(
      {{"Customers",
        {{"Name", kStrataField_String, 80},
         {"Notes", kStrataField_Text},
         {"Code", kStrataField_Long},
         {"Region", kStrataField_Long, 0, nullptr, 5}}},
       {"Invoices", {{"Customer", kStrataField_Long}, {"Total", kStrataField_Real}}}});
  auto extra = NewBag();
  StrataBagKeys::choice_field.Set(extra.Get(), choiceField);
  StrataBagKeys::entry_create.Set(extra.Get(), true);
  bag->AddElement("relation", structure_test::MakeRelation("Invoices", "Customer", "Customers", "Code", extra.Get()).Get());
  return bag;
}

class FieldAttributes : public ::testing::Test {
 protected:
  // Choice field 1 is Customers' Name.
  FieldAttributes() : fDb(Structure(1), true) {}
  void SetUp() override { ASSERT_TRUE(fDb.IsReady()) << fDb.GetStructureError(); }

  // Gives field n of Customers the extra properties set by fill.
  template <class Fill>
  void SetExtra(sWORD n, Fill fill) {
    auto bag = NewBag();
    fill(bag.Get());
    // Each call replaces the field's whole extra properties, so keys set by an earlier SetExtra do
    // not carry over.
    ASSERT_EQ(fDb.EngineField("Customers", n)->SetExtraProperties(bag.Get()), kelp::VE_OK);
  }

  VStrataTableProxy* Customers() const { return fDb.Table("Customers"); }
  TestDatabase fDb;
};

}  // namespace

TEST_F(FieldAttributes, DefaultsAndTheLegacyWord) {
  VStrataTableProxy* customers = Customers();
  // Field 1 has no properties set, so each key answers its default.
  EXPECT_TRUE(IsFieldEnterable(customers, 1));
  EXPECT_TRUE(IsFieldModifiable(customers, 1));
  EXPECT_TRUE(IsFieldVisible(customers, 1));
  EXPECT_FALSE(IsFieldMandatory(customers, 1));
  EXPECT_FALSE(IsFieldMultiLine(customers, 1));
  EXPECT_TRUE(IsFieldMultiLine(customers, 2));  // a text field
  sLONG id = 0;
  EXPECT_FALSE(IsFieldEnumerated(customers, 1, &id));
  EXPECT_EQ(id, -1);
  VString tip("x");
  EXPECT_FALSE(GetFieldTipText(customers, 1, tip));
  EXPECT_TRUE(tip.IsEmpty());
  EXPECT_FALSE(IsFieldStyledText(customers, 2));
  // 0x0C00 is 0x0400 for enterable plus 0x0800 for modifiable; a visible field sets no visibility
  // bit.
  EXPECT_EQ(GetFieldLegacyAttributes(customers, 1), 0x0C00);

  SetExtra(1, [](VValueBag* bag) { StrataBagKeys::visible.Set(bag, false); });
  EXPECT_FALSE(IsFieldVisible(customers, 1));
  // Invisible adds 0x0100: 0x0C00 | 0x0100 = 0x0D00.
  EXPECT_EQ(GetFieldLegacyAttributes(customers, 1), 0x0D00);
  SetExtra(1, [](VValueBag* bag) {
    StrataBagKeys::enumeration_id.Set(bag, 7);
    StrataBagKeys::mandatory.Set(bag, true);
    StrataBagKeys::enterable.Set(bag, false);
    StrataBagKeys::entry_autofill.Set(bag, true);
  });
  EXPECT_TRUE(IsFieldEnumerated(customers, 1, &id));
  EXPECT_EQ(id, 7);
  // The new bag replaced the earlier one, so visible is back to its default and 0x0100 is gone.
  // Enterable false drops 0x0400, while the default modifiable keeps 0x0800.
  EXPECT_EQ(GetFieldLegacyAttributes(customers, 1), 0x0001 | 0x0800 | 0x1000 | 0x2000);

  // A null proxy or an invalid field answers the defaults.
  for (sWORD n : {sWORD(0), sWORD(4), sWORD(6), sWORD(-1)}) {
    EXPECT_TRUE(IsFieldEnterable(customers, n)) << n;
    EXPECT_TRUE(IsFieldVisible(customers, n)) << n;
    EXPECT_EQ(GetFieldLegacyAttributes(customers, n), 0x0C00) << n;
  }
  EXPECT_EQ(GetFieldLegacyAttributes(nullptr, 1), 0x0C00);
  EXPECT_FALSE(IsFieldMultiLine(nullptr, 1));

  // Unique and indexed come from the engine field.
  auto table = VRefPtr<structure_test::TestDoubleStrataTable>::Adopt(new structure_test::TestDoubleStrataTable(1, "T"));
  table->AddField("a", kStrataField_Long)->fUnique = true;
  table->Field(1)->fIndexed = true;
  // The proxy wraps the test double directly, so unique and indexed come from the double's flags.
  auto proxy = VRefPtr<VStrataTableProxy>::Adopt(new VStrataTableProxy(nullptr, table.Get()));
  EXPECT_EQ(GetFieldLegacyAttributes(proxy.Get(), 1), 0x0C00 | 0x4000 | 0x8000);
}

TEST_F(FieldAttributes, MultiLineAndTips) {
  VStrataTableProxy* customers = Customers();
  struct Case {
    sWORD field;
    const char* value;
    bool multiLine;
  };
  // Field 1 is alpha and field 2 is text, so "default" follows the kind. "TRUE" matches
  // case-insensitively, and "yes" is not "true".
  for (const Case& c : {Case{1, "true", true}, Case{2, "false", false}, Case{2, "default", true},
                        Case{1, "default", false}, Case{1, "TRUE", true}, Case{1, "yes", false}}) {
    SetExtra(c.field, [&](VValueBag* bag) { bag->SetAttribute(StrataBagKeys::multi_line.GetName(), c.value); });
    EXPECT_EQ(IsFieldMultiLine(customers, c.field), c.multiLine) << c.field << " " << c.value;
  }
  SetExtra(1, [](VValueBag* bag) {
    auto tip = NewBag();
    tip->SetAttribute(kCharacterDataKey.GetName(), "The customer's name");
    bag->AddElement(StrataBagKeys::tip.GetName(), tip.Get());
  });
  VString tip;
  EXPECT_TRUE(GetFieldTipText(customers, 1, tip));
  EXPECT_EQ(tip.ToUTF8(), "The customer's name");
  // An element without character data counts as no tip.
  SetExtra(1, [](VValueBag* bag) { bag->AddElement(StrataBagKeys::tip.GetName(), NewBag().Get()); });
  EXPECT_FALSE(GetFieldTipText(customers, 1, tip));  // an element without text
}

TEST_F(FieldAttributes, RelationsTheirDestinationAndChoiceField) {
  VStrataTableProxy* invoices = fDb.Table("Invoices");
  VStrataTableProxy* table = nullptr;
  sWORD field = -1;
  EXPECT_TRUE(GetFieldLinkDestination(invoices, 1, &table, &field));
  EXPECT_EQ(table, Customers());
  // Field 3 is Customers' Code, the relation's destination.
  EXPECT_EQ(field, 3);
  EXPECT_TRUE(IsFieldLinkAutoCreate(invoices, 1));
  EXPECT_FALSE(IsFieldLinkAutoWildChar(invoices, 1));
  EXPECT_FALSE(IsFieldLinkAutoFill(invoices, 1));
  // Choice field 1, set by the fixture, resolves in the destination table.
  EXPECT_TRUE(GetFieldLinkChoiceField(invoices, 1, &table, &field));
  EXPECT_EQ(table, Customers());
  EXPECT_EQ(field, 1);
  // No relation from Total: every answer is the empty one.
  EXPECT_EQ(RetainManyToOneStrataRelation(invoices, 2), nullptr);
  EXPECT_FALSE(GetFieldLinkExtraProperties(invoices, 2));
  EXPECT_FALSE(GetFieldLinkDestination(invoices, 2, &table, &field));
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(field, 0);
  EXPECT_FALSE(GetFieldLinkChoiceField(invoices, 2, &table, &field));
  // The relation overload also accepts null.
  EXPECT_FALSE(GetFieldLinkChoiceField(static_cast<CStrataRelation*>(nullptr), &table, &field));
  EXPECT_FALSE(IsFieldLinkAutoCreate(nullptr, 1));
}

TEST(FieldAttributesChoice, AChoiceFieldNamingADeletedFieldIsNone) {
  // Field 4 of Customers is a deleted number.
  TestDatabase db(Structure(4), true);
  ASSERT_TRUE(db.IsReady());
  VStrataTableProxy* table = nullptr;
  sWORD field = -1;
  // Choice field 4 names the gap, so the choice field fails while the destination, Code, still
  // resolves.
  EXPECT_FALSE(GetFieldLinkChoiceField(db.Table("Invoices"), 1, &table, &field));
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(field, 0);
  EXPECT_TRUE(GetFieldLinkDestination(db.Table("Invoices"), 1, &table, &field));
}

TEST_F(FieldAttributes, CommentsSetTwiceKeepOneOfEachFormat) {
  VStrataTableProxy* customers = Customers();
  VString comment("x");
  EXPECT_FALSE(GetTableComment(customers, comment));
  EXPECT_TRUE(comment.IsEmpty());
  EXPECT_EQ(SetTableComment(customers, VString("{\\rtf one}"), VString("one"), nullptr), kelp::VE_OK);
  // The second set must replace the elements, not add to them.
  EXPECT_EQ(SetTableComment(customers, VString("{\\rtf two}"), VString("two"), nullptr), kelp::VE_OK);
  EXPECT_TRUE(GetTableComment(customers, comment));
  EXPECT_EQ(comment.ToUTF8(), "{\\rtf two}");
  auto bag = VRefPtr<VValueBag>::Adopt(fDb.EngineTable("Customers")->RetainExtraProperties());
  const kelp::VBagArray* comments = bag->GetElements(StrataBagKeys::comment.GetName());
  ASSERT_TRUE(comments);
  // Exactly one element per format after two writes.
  ASSERT_EQ(comments->size(), 2u);
  std::string formats;
  for (const auto& element : *comments) {
    VString format, text;
    element->GetString(StrataBagKeys::format.GetName(), format);
    element->GetString(kCharacterDataKey.GetName(), text);
    formats += format.ToUTF8() + "=" + text.ToUTF8() + ";";
  }
  // WithComments puts rtf before text, so that order is expected here.
  EXPECT_EQ(formats, "rtf={\\rtf two};text=two;");

  // A field comment keeps the field's other properties.
  SetExtra(2, [](VValueBag* b) { StrataBagKeys::mandatory.Set(b, true); });
  EXPECT_EQ(SetFieldComment(customers, 2, VString("{\\rtf n}"), VString("n"), nullptr), kelp::VE_OK);
  EXPECT_TRUE(GetFieldComment(customers, 2, comment));
  EXPECT_EQ(comment.ToUTF8(), "{\\rtf n}");
  EXPECT_TRUE(IsFieldMandatory(customers, 2));
  EXPECT_FALSE(GetFieldComment(customers, 1, comment));

  // Nothing to write to: an error, nothing written.
  EXPECT_NE(SetFieldComment(customers, 4, VString("r"), VString("t"), nullptr), kelp::VE_OK);
  EXPECT_NE(SetTableComment(nullptr, VString("r"), VString("t"), nullptr), kelp::VE_OK);
}

TEST(FieldAttributesComments, OneWriteAndTheEngineRefusalAnswered) {
  auto table = VRefPtr<structure_test::TestDoubleStrataTable>::Adopt(new structure_test::TestDoubleStrataTable(1, "T"));
  structure_test::TestDoubleStrataField* field = table->AddField("a", kStrataField_Text);
  auto proxy = VRefPtr<VStrataTableProxy>::Adopt(new VStrataTableProxy(nullptr, table.Get()));
  EXPECT_EQ(SetFieldComment(proxy.Get(), 1, VString("r"), VString("t"), nullptr), kelp::VE_OK);
  // Both comment formats arrive in a single write of the properties.
  EXPECT_EQ(field->fExtra.fWrites, 1);
  EXPECT_EQ(SetTableComment(proxy.Get(), VString("r"), VString("t"), nullptr), kelp::VE_OK);
  EXPECT_EQ(table->fExtra.fWrites, 1);
  field->fExtra.fRefuseWrites = true;
  table->fExtra.fRefuseWrites = true;
  // With writes refused, the double answers VE_INVALID_PARAMETER, which the setters pass through
  // unchanged.
  EXPECT_EQ(SetFieldComment(proxy.Get(), 1, VString("r2"), VString("t2"), nullptr), kelp::VE_INVALID_PARAMETER);
  EXPECT_EQ(SetTableComment(proxy.Get(), VString("r2"), VString("t2"), nullptr), kelp::VE_INVALID_PARAMETER);
  VString comment;
  EXPECT_TRUE(GetFieldComment(proxy.Get(), 1, comment));
  // The refused write left the bag from the first call in place, so comment "r" is still whole.
  EXPECT_EQ(comment.ToUTF8(), "r");  // the earlier comment, whole
}

TEST_F(FieldAttributes, TableNamesRenameAndKindNames) {
  VStrataTableProxy* customers = Customers();
  EXPECT_TRUE(IsGoodTableName(VString("Clients"), false, nullptr));
  // The name is held by the other table, while Customers is accepted below when its own proxy is
  // passed.
  EXPECT_FALSE(IsGoodTableName(VString("Invoices"), false, nullptr));  // used
  EXPECT_TRUE(IsGoodTableName(VString("Customers"), false, customers));  // its own name
  EXPECT_FALSE(IsGoodTableName(VString(" Leading space"), false, nullptr));
  EXPECT_FALSE(IsGoodTableName(VString(""), false, nullptr));
  // Without alert nothing is shown; with it the two refusals are (headless: to the log).
  testing::internal::CaptureStderr();
  IsGoodTableName(VString("Invoices"), false, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  IsGoodTableName(VString("Invoices"), true, nullptr);
  IsGoodTableName(VString(""), true, nullptr);
  // The fallback text shows the numbered strings were not read: the used name gives 550/4 and the
  // empty name gives 550/3, in call order.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "alert 550/4\nalert 550/3\n");

  EXPECT_EQ(SetTableName(customers, VString("Clients"), fDb.Structure(), nullptr), kelp::VE_OK);
  VString name;
  VStrataTableProxy::GetName(customers, name);
  EXPECT_EQ(name.ToUTF8(), "Clients");
  // With structure and context both null, SetName runs with no context, and the engine's name-used
  // refusal comes back as is.
  EXPECT_EQ(SetTableName(customers, VString("Invoices"), nullptr, nullptr), VE_DB_NAME_ALREADY_USED);
  // A null proxy answers VE_UNIMPLEMENTED before the engine is reached.
  EXPECT_EQ(SetTableName(nullptr, VString("X"), nullptr, nullptr), kelp::VE_UNIMPLEMENTED);

  FixedLocalizationHost host;
  const char* root = std::getenv("Q7_SOURCE_DIR");
  auto folder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(
      kelp::VFilePath(VString(std::string(root && *root ? root : "..") + "/resources/"))));
  host.fManager = VRefPtr<VQ7LocalizationManager>::Adopt(
      VQ7LocalizationManager::Create(nullptr, kelp::DC_ENGLISH_US, folder.Get()));
  IQ7LocalizationHost* previous = GetQ7LocalizationHost();
  // The previous host is kept so it can be restored after the loop and later tests see the same
  // host.
  SetQ7LocalizationHost(&host);
  struct Case {
    uint8_t kind;
    const char* name;
  };
  // Kinds 5 and 99 are not in the switch and leave the name as given.
  for (const Case& c : {Case{0, "Alphanumeric"}, Case{24, "Alphanumeric"}, Case{33, "Text"}, Case{9, "Long Integer"},
                        Case{10, "Picture"}, Case{38, "Object"}, Case{25, "Integer 64 bits"}, Case{5, "unchanged"},
                        Case{99, "unchanged"}}) {
    VString kindName("unchanged");
    GetFieldKindName(c.kind, kindName);
    EXPECT_EQ(kindName.ToUTF8(), c.name) << int(c.kind);
  }
  SetQ7LocalizationHost(previous);
  VString kindName("unchanged");
  // Kind 1 is in the switch, so the unchanged name here comes from the unreadable string group,
  // not from an unknown kind.
  GetFieldKindName(1, kindName);  // no localization: unchanged
  EXPECT_EQ(kindName.ToUTF8(), "unchanged");
}
