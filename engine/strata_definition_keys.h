// The key texts the engine reads and writes in structure definitions and property bags.
//
// They are the texts of the program's bag-key table (structure/strata_bag_keys.h), which the engine
// cannot include; a test there checks that every text here is one of its keys with the same text.
#pragma once

namespace strata_keys {

// --- elements of a structure definition
inline constexpr char kBase[] = "base";
inline constexpr char kBaseExtra[] = "base_extra";
inline constexpr char kTable[] = "table";
inline constexpr char kTableExtra[] = "table_extra";
inline constexpr char kField[] = "field";
inline constexpr char kFieldExtra[] = "field_extra";
inline constexpr char kRelation[] = "relation";
inline constexpr char kRelationExtra[] = "relation_extra";
inline constexpr char kRelatedField[] = "related_field";
inline constexpr char kFieldRef[] = "field_ref";
inline constexpr char kTableRef[] = "table_ref";
inline constexpr char kIndex[] = "index";
inline constexpr char kIndexRef[] = "index_ref";
inline constexpr char kPrimaryKey[] = "primary_key";
inline constexpr char kSchema[] = "schema";

// --- attributes of the base
inline constexpr char kUUID[] = "uuid";
inline constexpr char kName[] = "name";
inline constexpr char kID[] = "id";
inline constexpr char kCollationLocale[] = "collation_locale";
inline constexpr char kCollatorIgnoresMiddleWildChar[] = "collator_ignores_middle_wildchar";
inline constexpr char kConsiderOnlyDeadCharsForKeywords[] = "consider_only_dead_chars_for_keywords";

// --- attributes of a table
inline constexpr char kPreventJournaling[] = "prevent_journaling";
inline constexpr char kHideInREST[] = "hide_in_REST";
inline constexpr char kKeepRecordStamps[] = "keep_record_stamps";      // default true
inline constexpr char kKeepRecordSyncInfo[] = "keep_record_sync_info";
inline constexpr char kLeaveTagOnDelete[] = "leave_tag_on_delete";
inline constexpr char kSQLSchemaID[] = "sql_schema_id";                 // default 1
inline constexpr char kTrashed[] = "trashed";                           // in the table's extra bag

// --- attributes of a field
inline constexpr char kType[] = "type";
inline constexpr char kLimitingLength[] = "limiting_length";
inline constexpr char kNeverNull[] = "never_null";
inline constexpr char kNotNull[] = "not_null";
inline constexpr char kUnique[] = "unique";
inline constexpr char kAutosequence[] = "autosequence";
inline constexpr char kAutogenerate[] = "autogenerate";
inline constexpr char kStoreAsUTF8[] = "store_as_utf8";
inline constexpr char kStoreAsUUID[] = "store_as_UUID";
inline constexpr char kStyledText[] = "styled_text";
inline constexpr char kOutsideBlob[] = "outside_blob";
inline constexpr char kTextSwitchSize[] = "text_switch_size";
inline constexpr char kBlobSwitchSize[] = "blob_switch_size";
inline constexpr char kCompressed[] = "compressed";

// --- attributes of a relation and of its related fields
inline constexpr char kNameNto1[] = "name_Nto1";
inline constexpr char kName1toN[] = "name_1toN";
inline constexpr char kState[] = "state";
inline constexpr char kAutoLoadNto1[] = "auto_load_Nto1";
inline constexpr char kAutoLoad1toN[] = "auto_load_1toN";
inline constexpr char kIntegrity[] = "integrity";                       // default "none"
inline constexpr char kForeignKey[] = "foreign_key";
inline constexpr char kKind[] = "kind";                                 // "source" or "destination"

// --- attributes of an index
inline constexpr char kUniqueKeys[] = "unique_keys";

// --- property bags the engine itself reads
inline constexpr char kDataFilePath[] = "data_file_path";

}  // namespace strata_keys
