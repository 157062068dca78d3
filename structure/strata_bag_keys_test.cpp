/*
 * Checks the bag-key table against the engine's definition keys and against the key contract. One
 * test pairs each engine key text with the program key for the same role and checks three
 * defaults. Others check that a null or empty bag reads every key's default, and that writing the
 * default removes the attribute, UUID keys included; a UUID stored as dashed text still reads
 * back. The last two check that keys whose texts are not identifiers keep those texts, and the
 * shape of the ordering table. Each test builds its own bags through Bag(), so no state passes
 * between tests.
 */
#include "structure/strata_bag_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/strata_definition_keys.h"

using namespace kelp;

namespace {

// Adopt takes over the reference the new bag is created with, so the bag is freed when the VRefPtr
// goes, with no extra retain to balance.
VRefPtr<VValueBag> Bag() { return VRefPtr<VValueBag>::Adopt(new VValueBag); }

// Every key text the engine reads and writes is a key of the program's table with the same text.
TEST(StrataBagKeys, EngineTextsAreTheProgramsKeys) {
  using namespace strata_keys;
  namespace K = StrataBagKeys;
  // Each pair holds the engine's text and the address of the program key's name; the key is a
  // program-wide constant, so the pointer stays valid for the whole test.
  const std::pair<const char*, const VString*> pairs[] = {
      {kBase, &K::base.GetName()},
      {kBaseExtra, &K::base_extra.GetName()},
      {kTable, &K::table.GetName()},
      {kTableExtra, &K::table_extra.GetName()},
      {kField, &K::field.GetName()},
      {kFieldExtra, &K::field_extra.GetName()},
      {kRelation, &K::relation.GetName()},
      {kRelationExtra, &K::relation_extra.GetName()},
      {kRelatedField, &K::related_field.GetName()},
      {kFieldRef, &K::field_ref.GetName()},
      {kTableRef, &K::table_ref.GetName()},
      {kIndex, &K::index.GetName()},
      {kIndexRef, &K::index_ref.GetName()},
      {kPrimaryKey, &K::primary_key.GetName()},
      {kSchema, &K::schema.GetName()},
      {kUUID, &K::uuid.GetName()},
      {kName, &K::name.GetName()},
      {kID, &K::id.GetName()},
      {kCollationLocale, &K::collation_locale.GetName()},
      {kCollatorIgnoresMiddleWildChar, &K::collator_ignores_middle_wildchar.GetName()},
      {kConsiderOnlyDeadCharsForKeywords, &K::consider_only_dead_chars_for_keywords.GetName()},
      {kPreventJournaling, &K::prevent_journaling.GetName()},
      {kHideInREST, &K::hide_in_REST.GetName()},
      {kKeepRecordStamps, &K::keep_record_stamps.GetName()},
      {kKeepRecordSyncInfo, &K::keep_record_sync_info.GetName()},
      {kLeaveTagOnDelete, &K::leave_tag_on_delete.GetName()},
      {kSQLSchemaID, &K::sql_schema_id.GetName()},
      {kTrashed, &K::trashed.GetName()},
      {kType, &K::type.GetName()},
      {kLimitingLength, &K::limiting_length.GetName()},
      {kNeverNull, &K::never_null.GetName()},
      {kNotNull, &K::not_null.GetName()},
      {kUnique, &K::unique.GetName()},
      {kAutosequence, &K::autosequence.GetName()},
      {kAutogenerate, &K::autogenerate.GetName()},
      {kStoreAsUTF8, &K::store_as_utf8.GetName()},
      {kStoreAsUUID, &K::store_as_UUID.GetName()},
      {kStyledText, &K::styled_text.GetName()},
      {kOutsideBlob, &K::outside_blob.GetName()},
      {kTextSwitchSize, &K::text_switch_size.GetName()},
      {kBlobSwitchSize, &K::blob_switch_size.GetName()},
      {kCompressed, &K::compressed.GetName()},
      {kNameNto1, &K::name_Nto1.GetName()},
      {kName1toN, &K::name_1toN.GetName()},
      {kState, &K::state.GetName()},
      {kAutoLoadNto1, &K::auto_load_Nto1.GetName()},
      {kAutoLoad1toN, &K::auto_load_1toN.GetName()},
      {kIntegrity, &K::integrity.GetName()},
      {kForeignKey, &K::foreign_key.GetName()},
      {kKind, &K::kind.GetName()},
      {kUniqueKeys, &K::unique_keys.GetName()},
      {kDataFilePath, &K::data_file_path.GetName()},
  };
  // Streaming the engine text into the failure message names the mismatching pair, since a bare
  // failure shows only the two strings.
  for (const auto& [engineText, programText] : pairs) EXPECT_EQ(VString(engineText), *programText) << engineText;
  // The defaults the engine applies to the keys it reads with one.
  EXPECT_TRUE(K::keep_record_stamps.GetDefault());
  // sql_schema_id's default is 1, not 0, so a bag without the key reads as schema 1 on both sides.
  EXPECT_EQ(K::sql_schema_id.GetDefault(), 1);
  EXPECT_EQ(K::integrity.GetDefault(), VString("none"));
}

TEST(StrataBagKeys, DefaultsOfAMissingBag) {
  namespace K = StrataBagKeys;
  VRefPtr<VValueBag> empty = Bag();
  // The null pointer exercises the keys' null-bag guard and the empty bag the missing-attribute
  // path; both must answer the same defaults. The casts give the initializer list a single element
  // type.
  for (const VValueBag* bag : {static_cast<const VValueBag*>(nullptr), static_cast<const VValueBag*>(empty.Get())}) {
    for (const auto* key : {&K::enterable, &K::modifiable, &K::visible, &K::keep_record_stamps, &K::source_code_available})
      EXPECT_TRUE(key->Get(bag)) << key->GetName().ToUTF8();
    for (const auto* key : {&K::trashed, &K::mandatory, &K::unique, &K::structure_opener, &K::is_remote_context,
                            &K::trigger_insert, &K::collapsed, &K::entry_wildchar})
      EXPECT_FALSE(key->Get(bag)) << key->GetName().ToUTF8();
    // These defaults are not zero or empty, so reading them proves the default is used rather than
    // a zero-initialised value.
    EXPECT_EQ(K::enumeration_id.Get(bag), -1);
    EXPECT_EQ(K::sql_schema_id.Get(bag), 1);
    EXPECT_EQ(K::picture_format.Get(bag), 1);
    EXPECT_EQ(K::font_size.Get(bag), 10);
    // resman_marker is an sLONG8 key; its default reads as 0.
    EXPECT_EQ(K::resman_marker.Get(bag), 0);
    EXPECT_EQ(K::multi_line.Get(bag), VString("default"));
    EXPECT_EQ(K::sql_schema_name.Get(bag), VString("DEFAULT_SCHEMA"));
    EXPECT_EQ(K::folder_selector.Get(bag), VString("data"));
    EXPECT_EQ(K::font_name.Get(bag), VString("Arial"));
    // UUID keys answer the null UUID from StBagKeyUUIDWithDefault::Get for both the null and the
    // empty bag.
    EXPECT_TRUE(K::uuid.Get(bag).IsNull());
    EXPECT_TRUE(K::client_uid.Get(bag).IsNull());
  }
  // textAsBlob is the only j6 key declared with a default, here false.
  EXPECT_FALSE(j6::textAsBlob.Get(nullptr));
}

TEST(StrataBagKeys, WritingTheDefaultRemovesTheKey) {
  namespace K = StrataBagKeys;
  VRefPtr<VValueBag> bag = Bag();
  // true differs from trashed's default false, so Set stores an attribute that Get then reads
  // back.
  K::trashed.Set(bag.Get(), true);
  EXPECT_TRUE(bag->AttributeExists("trashed"));
  EXPECT_TRUE(K::trashed.Get(bag.Get()));
  // Writing false, the default, removes the attribute instead of storing false.
  K::trashed.Set(bag.Get(), false);
  EXPECT_FALSE(bag->AttributeExists("trashed"));

  VUUID id;
  // Regenerate gives a non-null UUID; a null one would be removed by Set and could not be told
  // apart from a missing key.
  id.Regenerate();
  K::uuid.Set(bag.Get(), id);
  EXPECT_EQ(K::uuid.Get(bag.Get()), id);
  // The null UUID is the UUID keys' default, so writing it removes the attribute just as false
  // does for a bool key.
  K::uuid.Set(bag.Get(), VUUID());
  EXPECT_FALSE(bag->AttributeExists("uuid"));
  // A UUID written as text, as a bag read from XML holds it, reads the same.
  VString text;
  // The dashed form is one of the text forms StBagKeyUUIDWithDefault::Get parses.
  id.GetDashedString(text);
  // The attribute is written by its raw name, not through the key, so client_uid.Get must parse
  // text rather than read a stored UUID.
  bag->SetAttribute("client_uid", text);
  EXPECT_EQ(K::client_uid.Get(bag.Get()), id);
}

TEST(StrataBagKeys, GroupsAndTexts) {
  // Texts that are not identifiers keep their text under their own names.
  EXPECT_EQ(j6::delete_.GetName(), VString("delete"));
  // Names starting with "__" are kept as sys_ identifiers, and "delete", a C++ keyword, as
  // delete_.
  EXPECT_EQ(j6::sys_KEY.GetName(), VString("__KEY"));
  EXPECT_EQ(j6::sys_deferred.GetName(), VString("__deferred"));
  EXPECT_EQ(kObjectUnicKey.GetName(), VString("____objectunic"));
  EXPECT_EQ(LogFileBagKey::next_filepath.GetName(), VString("next_filepath"));
  EXPECT_EQ(StrataBagKeys::hide_in_REST.GetName(), VString("hide_in_REST"));
}

TEST(StrataBagKeys, OrderingTable) {
  using StrataBagKeys::ordering;
  // A null cell becomes an empty string, so the text comparisons never dereference null.
  auto text = [](const StBagKeyElement* key) { return key ? key->GetName().ToUTF8() : std::string(); };
  EXPECT_EQ(text(ordering[0][0]), "base");
  EXPECT_EQ(text(ordering[0][4]), "base_extra");
  // Row 0 is base followed by four child keys, base_extra last; the null in column 5 ends the row.
  EXPECT_EQ(ordering[0][5], nullptr);
  EXPECT_EQ(text(ordering[3][0]), "schema");
  // The schema row has no children, so its first child cell is already null.
  EXPECT_EQ(ordering[3][1], nullptr);
  EXPECT_EQ(text(ordering[7][1]), "index_ref");
  EXPECT_EQ(text(ordering[8][4]), "editor_field_info");
  EXPECT_EQ(text(ordering[11][1]), "field_ref");
  // Twelve element rows, each naming a distinct element, then the null row that ends the table.
  std::set<std::string> elements;
  // A repeated element in column 0 would shrink the set below 12.
  for (int row = 0; row < 12; ++row) elements.insert(text(ordering[row][0]));
  EXPECT_EQ(elements.size(), 12u);
  // Row 12, the last of kOrderingRows, must be null in every column, since readers stop at that
  // row.
  for (int column = 0; column < StrataBagKeys::kOrderingColumns; ++column) EXPECT_EQ(ordering[12][column], nullptr);
}

}  // namespace
