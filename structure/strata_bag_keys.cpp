// The program's bag keys: their texts, types and defaults, and the element ordering table.
#include "structure/strata_bag_keys.h"

using namespace kelp;

// Answers a null VUUID when the bag is null or lacks the attribute, the stored UUID itself when
// the value is of UUID kind, and otherwise the value's text parsed as a UUID, so an attribute that
// arrives as a string yields the same id as one stored by Set.
kelp::VUUID StBagKeyUUIDWithDefault::Get(const VValueBag* bag) const {
  VUUID id;
  const VValueSingle* value = bag ? bag->GetAttribute(fName) : nullptr;
  if (!value) return id;
  if (value->GetValueKind() == VK_UUID) return static_cast<const VUUID&>(*value);
  VString text;
  value->GetString(text);
  // A failed parse is replaced by a fresh VUUID, so malformed text gives the same result as a
  // missing attribute, whatever FromString left in id.
  if (!id.FromString(text)) id = VUUID();
  return id;
}

// Mirrors Get: a null UUID removes the attribute instead of storing it, so Get on that bag then
// takes its missing-attribute path and answers a null VUUID again; a null bag is ignored.
void StBagKeyUUIDWithDefault::Set(VValueBag* bag, const VUUID& value) const {
  if (!bag) return;
  if (value.IsNull())
    bag->RemoveAttribute(fName);
  else
    bag->SetAttribute(fName, static_cast<const VValueSingle&>(value));
}

// These texts are matched verbatim, underscores included, so changing one changes which attribute
// or element every reader and writer of a bag finds.
const StBagKeyElement kObjectUnicKey("____objectunic");
const StBagKeyElement kCharacterDataKey("__CDATA");

namespace j6 {
// Each constant binds one fixed text to a C++ name; a bag is searched by the text, as
// GetAttribute(fName) in Get shows, so renaming a constant leaves stored bags readable while
// changing its text does not.
const StBagKeyElement name("name");
const StBagKeyElement type("type");
const StBagKeyElement kind("kind");
const StBagKeyElement dbInfo("dbInfo");
const StBagKeyElement relationship("relationship");
const StBagKeyElement relationPath("relationPath");
const StBagKeyElement sourceTable("sourceTable");
const StBagKeyElement sourceColumn("sourceColumn");
const StBagKeyElement destinationTable("destinationTable");
const StBagKeyElement destinationColumn("destinationColumn");
const StBagKeyElement columnName("columnName");
const StBagKeyElement fieldPos("fieldPos");
const StBagKeyElement readOnly("readOnly");
const StBagKeyElement script("script");
const StBagKeyElement scriptKind("scriptKind");
const StBagKeyElement path("path");
const StBagKeyElement reversePath("reversePath");
const StBagKeyElement foreignKey("foreignKey");
const StBagKeyElement primKey("primKey");
const StBagKeyElement indexKind("indexKind");
const StBagKeyElement indexed("indexed");
const StBagKeyElement identifying("identifying");
const StBagKeyElement multiLine("multiLine");
const StBagKeyElement simpleDate("simpleDate");
const StBagKeyElement onGet("onGet");
const StBagKeyElement onSet("onSet");
const StBagKeyElement onQuery("onQuery");
const StBagKeyElement onSort("onSort");
const StBagKeyElement dataClasses("dataClasses");
const StBagKeyElement dataSource("dataSource");
const StBagKeyElement extends("extends");
const StBagKeyElement attributes("attributes");
const StBagKeyElement defaultTopSize("defaultTopSize");
const StBagKeyElement identifyingAttribute("identifyingAttribute");
const StBagKeyElement key("key");
// Here, as for most keys in this namespace, the constant's name equals its text letter for letter,
// double n included; the text is what bags match.
const StBagKeyElement optionnal("optionnal");
const StBagKeyElement uuid("uuid");
const StBagKeyElement tablePos("tablePos");
const StBagKeyElement singleEntityName("singleEntityName");
const StBagKeyElement className("className");
const StBagKeyElement collectionName("collectionName");
const StBagKeyElement matchTable("matchTable");
const StBagKeyElement matchColumn("matchColumn");
const StBagKeyElement noEdit("noEdit");
const StBagKeyElement noSave("noSave");
const StBagKeyElement allow("allow");
const StBagKeyElement publishAsJSGlobal("publishAsJSGlobal");
const StBagKeyElement allowOverrideStamp("allowOverrideStamp");
const StBagKeyElement queryStatement("queryStatement");
const StBagKeyElement applyToModel("applyToModel");
const StBagKeyElement restrictingQuery("restrictingQuery");
const StBagKeyElement top("top");
const StBagKeyElement orderBy("orderBy");
const StBagKeyElement methods("methods");
const StBagKeyElement source("source");
const StBagKeyElement from("from");
const StBagKeyElement applyTo("applyTo");
const StBagKeyElement parameter("parameter");
const StBagKeyElement returnType("returnType");
const StBagKeyElement scope("scope");
const StBagKeyElement serverOnly("serverOnly");
const StBagKeyElement userDefined("userDefined");
const StBagKeyElement allowedOnHTTPGET("allowedOnHTTPGET");
const StBagKeyElement enumeration("enumeration");
const StBagKeyElement item("item");
const StBagKeyElement value("value");
const StBagKeyElement minValue("minValue");
const StBagKeyElement maxValue("maxValue");
const StBagKeyElement defaultValue("defaultValue");
const StBagKeyElement pattern("pattern");
const StBagKeyElement fixedLength("fixedLength");
const StBagKeyElement minLength("minLength");
const StBagKeyElement maxLength("maxLength");
const StBagKeyElement autoComplete("autoComplete");
const StBagKeyElement cacheDuration("cacheDuration");
// The only typed key in this namespace: declared with bool and a default of false, while every
// other key here is a plain element.
const kelp::StBagKeyWithDefault<bool> textAsBlob("textAsBlob", false);
const StBagKeyElement defaultFormat("defaultFormat");
const StBagKeyElement locale("locale");
const StBagKeyElement format("format");
const StBagKeyElement presentation("presentation");
const StBagKeyElement sliderMin("sliderMin");
const StBagKeyElement sliderMax("sliderMax");
const StBagKeyElement sliderInc("sliderInc");
// And, Or and Not are capitalised in name and text alike; the lowercase and, or and not are C++
// alternative tokens and cannot name constants.
const StBagKeyElement And("And");
const StBagKeyElement Or("Or");
const StBagKeyElement Not("Not");
const StBagKeyElement subquery("subquery");
// The texts start with two underscores but the constants use a sys_ prefix, since C++ reserves
// identifiers that contain a double underscore or start with an underscore and a capital.
const StBagKeyElement sys_KEY("__KEY");
const StBagKeyElement sys_ENTITIES("__ENTITIES");
const StBagKeyElement sys_RECID("__RECID");
const StBagKeyElement sys_STAMP("__STAMP");
const StBagKeyElement sys_ERROR("__ERROR");
const StBagKeyElement sys_deferred("__deferred");
const StBagKeyElement image("image");
const StBagKeyElement uri("uri");
const StBagKeyElement dataURI("dataURI");
const StBagKeyElement mediatype("mediatype");
const StBagKeyElement height("height");
const StBagKeyElement width("width");
const StBagKeyElement ID("ID");
const StBagKeyElement permissions("permissions");
const StBagKeyElement action("action");
const StBagKeyElement group("group");
const StBagKeyElement groupID("groupID");
const StBagKeyElement resource("resource");
const StBagKeyElement temporaryForcePermissions("temporaryForcePermissions");
const StBagKeyElement entityModelPerm("entityModelPerm");
const StBagKeyElement read("read");
const StBagKeyElement update("update");
// delete is a C++ keyword, so the constant is named delete_ while its text stays "delete".
const StBagKeyElement delete_("delete");
const StBagKeyElement create("create");
const StBagKeyElement execute("execute");
const StBagKeyElement write("write");
const StBagKeyElement extraProperties("extraProperties");
const StBagKeyElement events("events");
const StBagKeyElement customCatalogs("customCatalogs");
const StBagKeyElement outsideCatalogs("outsideCatalogs");
const StBagKeyElement outsideStores("outsideStores");
const StBagKeyElement user("user");
const StBagKeyElement password("password");
}  // namespace j6

namespace StrataBagKeys {
// In this namespace every constant's name equals its text, so a text found in a bag maps to the
// constant of the same name; name, uuid and path are typed keys with declared defaults here but
// plain elements in j6, while value, kind, type and format are plain in both.
const StBagKeyElement missing_datatable("missing_datatable");
const StBagKeyElement matching_datatable("matching_datatable");
const StBagKeyElement datatable_num("datatable_num");
const StBagKeyElement table_num("table_num");
const StBagKeyElement value("value");
const StBagKeyElement record("record");
const StBagKeyElement datatable("datatable");
const StBagKeyElement records_count("records_count");
const StBagKeyElement table_name("table_name");
const kelp::StBagKeyWithDefault<kelp::VString> name("name", kelp::VString(""));
// uuid and client_uid use the UUID key class defined above, so both read through its Get: a
// missing or unparsable attribute gives a null VUUID, and setting a null one removes the
// attribute.
const StBagKeyUUIDWithDefault uuid("uuid");
const kelp::StBagKeyWithDefault<kelp::sLONG> id("id", 0);
const StBagKeyElement kind("kind");
const StBagKeyElement type("type");
const StBagKeyElement state("state");
const StBagKeyElement base("base");
const StBagKeyElement base_extra("base_extra");
const StBagKeyElement editor_base_info("editor_base_info");
const StBagKeyElement relation("relation");
const StBagKeyElement relation_extra("relation_extra");
const StBagKeyElement editor_relation_info("editor_relation_info");
const StBagKeyElement schema("schema");
const StBagKeyElement table("table");
const StBagKeyElement table_extra("table_extra");
const StBagKeyElement editor_table_info("editor_table_info");
const StBagKeyElement field("field");
const StBagKeyElement field_extra("field_extra");
const StBagKeyElement editor_field_info("editor_field_info");
const StBagKeyElement journal_file("journal_file");
const StBagKeyElement journal_file_enabled("journal_file_enabled");
// Like name, these text keys declare their default as a VString; integrity's declared default is
// the word "none" and multi_line's is "default".
const kelp::StBagKeyWithDefault<kelp::VString> name_Nto1("name_Nto1", kelp::VString(""));
const kelp::StBagKeyWithDefault<kelp::VString> name_1toN("name_1toN", kelp::VString(""));
const kelp::StBagKeyWithDefault<bool> entry_autofill("entry_autofill", false);
const kelp::StBagKeyWithDefault<bool> entry_wildchar("entry_wildchar", false);
const kelp::StBagKeyWithDefault<bool> entry_create("entry_create", false);
const kelp::StBagKeyWithDefault<kelp::VString> integrity("integrity", kelp::VString("none"));
const StBagKeyElement tip("tip");
// comment is listed in two rows of the ordering table below, after table_extra and after
// field_extra, so one key serves both.
const StBagKeyElement comment("comment");
const StBagKeyElement format("format");
const kelp::StBagKeyWithDefault<bool> auto_load_Nto1("auto_load_Nto1", false);
const kelp::StBagKeyWithDefault<bool> auto_load_1toN("auto_load_1toN", false);
const kelp::StBagKeyWithDefault<bool> foreign_key("foreign_key", false);
const kelp::StBagKeyWithDefault<kelp::sLONG> choice_field("choice_field", 0);
const StBagKeyElement related_field("related_field");
const StBagKeyElement index("index");
const StBagKeyElement field_ref("field_ref");
const StBagKeyElement table_ref("table_ref");
const StBagKeyElement index_ref("index_ref");
const StBagKeyElement primary_key("primary_key");
const StBagKeyElement field_name("field_name");
const StBagKeyElement field_uuid("field_uuid");
const kelp::StBagKeyWithDefault<bool> prevent_journaling("prevent_journaling", false);
const kelp::StBagKeyWithDefault<bool> hide_in_REST("hide_in_REST", false);
const kelp::StBagKeyWithDefault<bool> styled_text("styled_text", false);
const kelp::StBagKeyWithDefault<bool> outside_blob("outside_blob", false);
// enterable, modifiable, visible, keep_record_stamps and source_code_available are the only bool
// keys in this namespace declared true; every other bool key here is declared false.
const kelp::StBagKeyWithDefault<bool> enterable("enterable", true);
const kelp::StBagKeyWithDefault<bool> modifiable("modifiable", true);
const kelp::StBagKeyWithDefault<bool> mandatory("mandatory", false);
// enumeration_id is the only sLONG key here with a negative declared default, -1; the others are
// declared 0 except sql_schema_id and picture_format, declared 1, and font_size, declared 10.
const kelp::StBagKeyWithDefault<kelp::sLONG> enumeration_id("enumeration_id", -1);
const kelp::StBagKeyWithDefault<bool> visible("visible", true);
const kelp::StBagKeyWithDefault<bool> trashed("trashed", false);
const kelp::StBagKeyWithDefault<bool> never_null("never_null", false);
const kelp::StBagKeyWithDefault<bool> not_null("not_null", false);
const kelp::StBagKeyWithDefault<bool> unique("unique", false);
const kelp::StBagKeyWithDefault<bool> unique_keys("unique_keys", false);
const kelp::StBagKeyWithDefault<bool> autosequence("autosequence", false);
const kelp::StBagKeyWithDefault<bool> autogenerate("autogenerate", false);
const kelp::StBagKeyWithDefault<bool> store_as_utf8("store_as_utf8", false);
const kelp::StBagKeyWithDefault<bool> store_as_UUID("store_as_UUID", false);
const kelp::StBagKeyWithDefault<kelp::sLONG> limiting_length("limiting_length", 0);
const kelp::StBagKeyWithDefault<kelp::sLONG> text_switch_size("text_switch_size", 0);
const kelp::StBagKeyWithDefault<kelp::sLONG> blob_switch_size("blob_switch_size", 0);
const kelp::StBagKeyWithDefault<bool> compressed("compressed", false);
const kelp::StBagKeyWithDefault<kelp::VString> multi_line("multi_line", kelp::VString("default"));
const kelp::StBagKeyWithDefault<kelp::sLONG> reused_count("reused_count", 0);
const kelp::StBagKeyWithDefault<kelp::sLONG> position("position", 0);
// coordinates is a plain element and appears in the ordering table only after editor_table_info.
const StBagKeyElement coordinates("coordinates");
const kelp::StBagKeyWithDefault<bool> trigger_load("trigger_load", false);
const kelp::StBagKeyWithDefault<bool> trigger_delete("trigger_delete", false);
const kelp::StBagKeyWithDefault<bool> trigger_update("trigger_update", false);
const kelp::StBagKeyWithDefault<bool> trigger_insert("trigger_insert", false);
const kelp::StBagKeyWithDefault<kelp::sLONG> fields_ordering("fields_ordering", 0);
const kelp::StBagKeyWithDefault<bool> leave_tag_on_delete("leave_tag_on_delete", false);
const kelp::StBagKeyWithDefault<bool> keep_record_stamps("keep_record_stamps", true);
const kelp::StBagKeyWithDefault<bool> keep_record_sync_info("keep_record_sync_info", false);
// Declared with 1 rather than the 0 most sLONG keys here use; sql_schema_name below is declared
// with "DEFAULT_SCHEMA".
const kelp::StBagKeyWithDefault<kelp::sLONG> sql_schema_id("sql_schema_id", 1);
const kelp::StBagKeyWithDefault<kelp::VString> sql_schema_name("sql_schema_name", kelp::VString("DEFAULT_SCHEMA"));
// color is listed in three rows of the ordering table, after editor_base_info, editor_table_info
// and editor_field_info, so one key serves all three.
const StBagKeyElement color("color");
const StBagKeyElement qt_spatial_settings("qt_spatial_settings");
const StBagKeyElement wedd("wedd");
const StBagKeyElement data_file_path("data_file_path");
const kelp::StBagKeyWithDefault<bool> structure_opener("structure_opener", false);
const kelp::StBagKeyWithDefault<kelp::sLONG> resman_stamp("resman_stamp", 0);
// resman_marker is the only key declared with sLONG8, so its default 0 is a 64-bit value, unlike
// resman_stamp's sLONG.
const kelp::StBagKeyWithDefault<kelp::sLONG8> resman_marker("resman_marker", 0);
const kelp::StBagKeyWithDefault<bool> source_code_available("source_code_available", true);
const kelp::StBagKeyWithDefault<kelp::sLONG> source_code_stamp("source_code_stamp", 0);
const kelp::StBagKeyWithDefault<kelp::sLONG> intel_code_stamp("intel_code_stamp", 0);
const kelp::StBagKeyWithDefault<kelp::sLONG> intel64_code_stamp("intel64_code_stamp", 0);
const kelp::StBagKeyWithDefault<kelp::sLONG> last_opening_mode("last_opening_mode", 0);
const kelp::StBagKeyWithDefault<kelp::VString> package_name("package_name", kelp::VString(""));
const kelp::StBagKeyWithDefault<kelp::VString> structure_file_name("structure_file_name", kelp::VString(""));
const kelp::StBagKeyWithDefault<kelp::sLONG> picture_format("picture_format", 1);
const kelp::StBagKeyWithDefault<kelp::VString> picture_name("picture_name", kelp::VString(""));
const kelp::StBagKeyWithDefault<kelp::VString> font_name("font_name", kelp::VString("Arial"));
const kelp::StBagKeyWithDefault<kelp::sLONG> font_size("font_size", 10);
const kelp::StBagKeyWithDefault<bool> collapsed("collapsed", false);
const kelp::StBagKeyWithDefault<kelp::sLONG> displayable_fields_count("displayable_fields_count", 0);
const StBagKeyElement collation_locale("collation_locale");
const kelp::StBagKeyWithDefault<bool> collator_ignores_middle_wildchar("collator_ignores_middle_wildchar", false);
const kelp::StBagKeyWithDefault<bool> consider_only_dead_chars_for_keywords("consider_only_dead_chars_for_keywords", false);
const StBagKeyElement temp_folder("temp_folder");
const kelp::StBagKeyWithDefault<kelp::VString> folder_selector("folder_selector", kelp::VString("data"));
const kelp::StBagKeyWithDefault<kelp::VString> path("path", kelp::VString(""));
const kelp::StBagKeyWithDefault<kelp::sLONG> open_data_one_version_more_recent_mode("open_data_one_version_more_recent_mode", 0);
const kelp::StBagKeyWithDefault<kelp::sLONG> task_id("task_id", 0);
const kelp::StBagKeyWithDefault<kelp::VString> user_name("user_name", kelp::VString(""));
const kelp::StBagKeyWithDefault<kelp::sLONG> userq7_id("userq7_id", 0);
const kelp::StBagKeyWithDefault<kelp::VString> host_name("host_name", kelp::VString(""));
const kelp::StBagKeyWithDefault<kelp::VString> task_name("task_name", kelp::VString(""));
// Read like uuid above, so an absent or malformed client id reads as a null VUUID rather than
// failing.
const StBagKeyUUIDWithDefault client_uid("client_uid");
const kelp::StBagKeyWithDefault<bool> is_remote_context("is_remote_context", false);
const kelp::StBagKeyWithDefault<kelp::sLONG> client_version("client_version", 0);

// Each row holds a head key followed by the keys listed for it in order; nullptr pads each row,
// and the last row is all nullptr. Rows chain: base lists table, relation, index and base_extra;
// base_extra's own row lists temp_folder, journal_file and editor_base_info, whose row lists
// color. schema's row lists nothing after its head. With 13 rows of up to 11 entries given,
// kOrderingRows must be at least 13 and kOrderingColumns at least 11; any extra entries are
// zero-initialised to nullptr.
const StBagKeyElement* const ordering[kOrderingRows][kOrderingColumns] = {
    {&base, &table, &relation, &index, &base_extra, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {&base_extra, &temp_folder, &journal_file, &editor_base_info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {&editor_base_info, &color, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {&schema, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {&table, &field, &table_extra, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {&table_extra, &comment, &editor_table_info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {&editor_table_info, &color, &coordinates, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {&field, &index_ref, &field_extra, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {&field_extra, &qt_spatial_settings, &tip, &comment, &editor_field_info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {&editor_field_info, &color, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {&relation, &related_field, &relation_extra, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {&related_field, &field_ref, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
}  // namespace StrataBagKeys

namespace LogFileBagKey {
// journal_file repeats the text of StrataBagKeys::journal_file in its own namespace, so a bag
// cannot tell which of the two constants wrote it; the other four keys here appear only in this
// namespace.
const StBagKeyElement journal_file("journal_file");
const StBagKeyElement datalink("datalink");
const StBagKeyElement filepath("filepath");
const StBagKeyElement next_filepath("next_filepath");
const StBagKeyElement sequence_number("sequence_number");
}  // namespace LogFileBagKey
