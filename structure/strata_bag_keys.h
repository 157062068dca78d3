// The program's table of bag keys: the key texts, value types and defaults of the property and
// definition bags that the program shares with the engine and with the documents the engine writes,
// and the order of the elements of a structure description.
//
// The keys are constants created when the program starts. Reading a key with a default from a
// missing bag, or a bag without the key, answers the default; writing a value equal to the default
// removes the key. Keys whose text is not a C++ identifier carry a name of their own: j6::delete_
// ("delete") and j6::sys_KEY... ("__KEY"...), and the global key kObjectUnicKey ("____objectunic").
#pragma once

#include "platform/basalt/vstring.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"

// A key whose default is a UUID. The platform's StBagKeyWithDefault holds bool, sLONG, sLONG8, Real
// and VString; this one has the same operations for a VUUID (the null UUID as default: setting it
// removes the key). It reads a UUID value or its text in either form.
class StBagKeyUUIDWithDefault {
 public:
  explicit StBagKeyUUIDWithDefault(const char* name) : fName(name) {}

  const kelp::VString& GetName() const { return fName; }
  kelp::VUUID GetDefault() const { return kelp::VUUID(); }
  // The attribute's UUID; the null UUID when bag is null, has no such attribute, or it is not a UUID.
  kelp::VUUID Get(const kelp::VValueBag* bag) const;
  void Set(kelp::VValueBag* bag, const kelp::VUUID& value) const;
  bool Has(const kelp::VValueBag* bag) const { return bag && bag->AttributeExists(fName); }
  void Remove(kelp::VValueBag* bag) const {
    if (bag) bag->RemoveAttribute(fName);
  }

 private:
  kelp::VString fName;
};

// Keys without a type (elements, and attributes whose type belongs to who reads them) are text keys
// without default: GetName() gives the text to use with the bag's element and attribute operations.
using StBagKeyElement = kelp::StBagKeyNoDefault<kelp::VString>;

// The global key.
extern const StBagKeyElement kObjectUnicKey;
// The character data of an element (the text of a "tip" or "comment" element), kept as an attribute
// of the element's bag under this name.
extern const StBagKeyElement kCharacterDataKey;

// Catalog keys, in order of definition. No code of the program reads them; their texts are kept.
namespace j6 {
extern const StBagKeyElement name;
extern const StBagKeyElement type;
extern const StBagKeyElement kind;
extern const StBagKeyElement dbInfo;
extern const StBagKeyElement relationship;
extern const StBagKeyElement relationPath;
extern const StBagKeyElement sourceTable;
extern const StBagKeyElement sourceColumn;
extern const StBagKeyElement destinationTable;
extern const StBagKeyElement destinationColumn;
extern const StBagKeyElement columnName;
extern const StBagKeyElement fieldPos;
extern const StBagKeyElement readOnly;
extern const StBagKeyElement script;
extern const StBagKeyElement scriptKind;
extern const StBagKeyElement path;
extern const StBagKeyElement reversePath;
extern const StBagKeyElement foreignKey;
extern const StBagKeyElement primKey;
extern const StBagKeyElement indexKind;
extern const StBagKeyElement indexed;
extern const StBagKeyElement identifying;
extern const StBagKeyElement multiLine;
extern const StBagKeyElement simpleDate;
extern const StBagKeyElement onGet;
extern const StBagKeyElement onSet;
extern const StBagKeyElement onQuery;
extern const StBagKeyElement onSort;
extern const StBagKeyElement dataClasses;
extern const StBagKeyElement dataSource;
extern const StBagKeyElement extends;
extern const StBagKeyElement attributes;
extern const StBagKeyElement defaultTopSize;
extern const StBagKeyElement identifyingAttribute;
extern const StBagKeyElement key;
extern const StBagKeyElement optionnal;
extern const StBagKeyElement uuid;
extern const StBagKeyElement tablePos;
extern const StBagKeyElement singleEntityName;
extern const StBagKeyElement className;
extern const StBagKeyElement collectionName;
extern const StBagKeyElement matchTable;
extern const StBagKeyElement matchColumn;
extern const StBagKeyElement noEdit;
extern const StBagKeyElement noSave;
extern const StBagKeyElement allow;
extern const StBagKeyElement publishAsJSGlobal;
extern const StBagKeyElement allowOverrideStamp;
extern const StBagKeyElement queryStatement;
extern const StBagKeyElement applyToModel;
extern const StBagKeyElement restrictingQuery;
extern const StBagKeyElement top;
extern const StBagKeyElement orderBy;
extern const StBagKeyElement methods;
extern const StBagKeyElement source;
extern const StBagKeyElement from;
extern const StBagKeyElement applyTo;
extern const StBagKeyElement parameter;
extern const StBagKeyElement returnType;
extern const StBagKeyElement scope;
extern const StBagKeyElement serverOnly;
extern const StBagKeyElement userDefined;
extern const StBagKeyElement allowedOnHTTPGET;
extern const StBagKeyElement enumeration;
extern const StBagKeyElement item;
extern const StBagKeyElement value;
extern const StBagKeyElement minValue;
extern const StBagKeyElement maxValue;
extern const StBagKeyElement defaultValue;
extern const StBagKeyElement pattern;
extern const StBagKeyElement fixedLength;
extern const StBagKeyElement minLength;
extern const StBagKeyElement maxLength;
extern const StBagKeyElement autoComplete;
extern const StBagKeyElement cacheDuration;
extern const kelp::StBagKeyWithDefault<bool> textAsBlob;
extern const StBagKeyElement defaultFormat;
extern const StBagKeyElement locale;
extern const StBagKeyElement format;
extern const StBagKeyElement presentation;
extern const StBagKeyElement sliderMin;
extern const StBagKeyElement sliderMax;
extern const StBagKeyElement sliderInc;
extern const StBagKeyElement And;
extern const StBagKeyElement Or;
extern const StBagKeyElement Not;
extern const StBagKeyElement subquery;
extern const StBagKeyElement sys_KEY;
extern const StBagKeyElement sys_ENTITIES;
extern const StBagKeyElement sys_RECID;
extern const StBagKeyElement sys_STAMP;
extern const StBagKeyElement sys_ERROR;
extern const StBagKeyElement sys_deferred;
extern const StBagKeyElement image;
extern const StBagKeyElement uri;
extern const StBagKeyElement dataURI;
extern const StBagKeyElement mediatype;
extern const StBagKeyElement height;
extern const StBagKeyElement width;
extern const StBagKeyElement ID;
extern const StBagKeyElement permissions;
extern const StBagKeyElement action;
extern const StBagKeyElement group;
extern const StBagKeyElement groupID;
extern const StBagKeyElement resource;
extern const StBagKeyElement temporaryForcePermissions;
extern const StBagKeyElement entityModelPerm;
extern const StBagKeyElement read;
extern const StBagKeyElement update;
extern const StBagKeyElement delete_;
extern const StBagKeyElement create;
extern const StBagKeyElement execute;
extern const StBagKeyElement write;
extern const StBagKeyElement extraProperties;
extern const StBagKeyElement events;
extern const StBagKeyElement customCatalogs;
extern const StBagKeyElement outsideCatalogs;
extern const StBagKeyElement outsideStores;
extern const StBagKeyElement user;
extern const StBagKeyElement password;
}  // namespace j6

// Engine property keys, in order of definition.
namespace StrataBagKeys {
extern const StBagKeyElement missing_datatable;
extern const StBagKeyElement matching_datatable;
extern const StBagKeyElement datatable_num;
extern const StBagKeyElement table_num;
extern const StBagKeyElement value;
extern const StBagKeyElement record;
extern const StBagKeyElement datatable;
extern const StBagKeyElement records_count;
extern const StBagKeyElement table_name;
extern const kelp::StBagKeyWithDefault<kelp::VString> name;
extern const StBagKeyUUIDWithDefault uuid;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> id;
extern const StBagKeyElement kind;
extern const StBagKeyElement type;
extern const StBagKeyElement state;
extern const StBagKeyElement base;
extern const StBagKeyElement base_extra;
extern const StBagKeyElement editor_base_info;
extern const StBagKeyElement relation;
extern const StBagKeyElement relation_extra;
extern const StBagKeyElement editor_relation_info;
extern const StBagKeyElement schema;
extern const StBagKeyElement table;
extern const StBagKeyElement table_extra;
extern const StBagKeyElement editor_table_info;
extern const StBagKeyElement field;
extern const StBagKeyElement field_extra;
extern const StBagKeyElement editor_field_info;
extern const StBagKeyElement journal_file;
extern const StBagKeyElement journal_file_enabled;
extern const kelp::StBagKeyWithDefault<kelp::VString> name_Nto1;
extern const kelp::StBagKeyWithDefault<kelp::VString> name_1toN;
extern const kelp::StBagKeyWithDefault<bool> entry_autofill;
extern const kelp::StBagKeyWithDefault<bool> entry_wildchar;
extern const kelp::StBagKeyWithDefault<bool> entry_create;
extern const kelp::StBagKeyWithDefault<kelp::VString> integrity;
extern const StBagKeyElement tip;
extern const StBagKeyElement comment;
extern const StBagKeyElement format;
extern const kelp::StBagKeyWithDefault<bool> auto_load_Nto1;
extern const kelp::StBagKeyWithDefault<bool> auto_load_1toN;
extern const kelp::StBagKeyWithDefault<bool> foreign_key;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> choice_field;
extern const StBagKeyElement related_field;
extern const StBagKeyElement index;
extern const StBagKeyElement field_ref;
extern const StBagKeyElement table_ref;
extern const StBagKeyElement index_ref;
extern const StBagKeyElement primary_key;
extern const StBagKeyElement field_name;
extern const StBagKeyElement field_uuid;
extern const kelp::StBagKeyWithDefault<bool> prevent_journaling;
extern const kelp::StBagKeyWithDefault<bool> hide_in_REST;
extern const kelp::StBagKeyWithDefault<bool> styled_text;
extern const kelp::StBagKeyWithDefault<bool> outside_blob;
extern const kelp::StBagKeyWithDefault<bool> enterable;
extern const kelp::StBagKeyWithDefault<bool> modifiable;
extern const kelp::StBagKeyWithDefault<bool> mandatory;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> enumeration_id;
extern const kelp::StBagKeyWithDefault<bool> visible;
extern const kelp::StBagKeyWithDefault<bool> trashed;
extern const kelp::StBagKeyWithDefault<bool> never_null;
extern const kelp::StBagKeyWithDefault<bool> not_null;
extern const kelp::StBagKeyWithDefault<bool> unique;
extern const kelp::StBagKeyWithDefault<bool> unique_keys;
extern const kelp::StBagKeyWithDefault<bool> autosequence;
extern const kelp::StBagKeyWithDefault<bool> autogenerate;
extern const kelp::StBagKeyWithDefault<bool> store_as_utf8;
extern const kelp::StBagKeyWithDefault<bool> store_as_UUID;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> limiting_length;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> text_switch_size;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> blob_switch_size;
extern const kelp::StBagKeyWithDefault<bool> compressed;
extern const kelp::StBagKeyWithDefault<kelp::VString> multi_line;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> reused_count;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> position;
extern const StBagKeyElement coordinates;
extern const kelp::StBagKeyWithDefault<bool> trigger_load;
extern const kelp::StBagKeyWithDefault<bool> trigger_delete;
extern const kelp::StBagKeyWithDefault<bool> trigger_update;
extern const kelp::StBagKeyWithDefault<bool> trigger_insert;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> fields_ordering;
extern const kelp::StBagKeyWithDefault<bool> leave_tag_on_delete;
extern const kelp::StBagKeyWithDefault<bool> keep_record_stamps;
extern const kelp::StBagKeyWithDefault<bool> keep_record_sync_info;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> sql_schema_id;
extern const kelp::StBagKeyWithDefault<kelp::VString> sql_schema_name;
extern const StBagKeyElement color;
extern const StBagKeyElement qt_spatial_settings;
extern const StBagKeyElement wedd;
extern const StBagKeyElement data_file_path;
extern const kelp::StBagKeyWithDefault<bool> structure_opener;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> resman_stamp;
extern const kelp::StBagKeyWithDefault<kelp::sLONG8> resman_marker;
extern const kelp::StBagKeyWithDefault<bool> source_code_available;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> source_code_stamp;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> intel_code_stamp;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> intel64_code_stamp;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> last_opening_mode;
extern const kelp::StBagKeyWithDefault<kelp::VString> package_name;
extern const kelp::StBagKeyWithDefault<kelp::VString> structure_file_name;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> picture_format;
extern const kelp::StBagKeyWithDefault<kelp::VString> picture_name;
extern const kelp::StBagKeyWithDefault<kelp::VString> font_name;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> font_size;
extern const kelp::StBagKeyWithDefault<bool> collapsed;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> displayable_fields_count;
extern const StBagKeyElement collation_locale;
extern const kelp::StBagKeyWithDefault<bool> collator_ignores_middle_wildchar;
extern const kelp::StBagKeyWithDefault<bool> consider_only_dead_chars_for_keywords;
extern const StBagKeyElement temp_folder;
extern const kelp::StBagKeyWithDefault<kelp::VString> folder_selector;
extern const kelp::StBagKeyWithDefault<kelp::VString> path;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> open_data_one_version_more_recent_mode;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> task_id;
extern const kelp::StBagKeyWithDefault<kelp::VString> user_name;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> userq7_id;
extern const kelp::StBagKeyWithDefault<kelp::VString> host_name;
extern const kelp::StBagKeyWithDefault<kelp::VString> task_name;
extern const StBagKeyUUIDWithDefault client_uid;
extern const kelp::StBagKeyWithDefault<bool> is_remote_context;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> client_version;

// The order of the elements of a structure description: rows of an element key followed by the keys
// of its child elements in the order they are written, the rest of the row null; the last row is
// entirely null.
constexpr int kOrderingRows = 13;
constexpr int kOrderingColumns = 11;
extern const StBagKeyElement* const ordering[kOrderingRows][kOrderingColumns];
}  // namespace StrataBagKeys

// Journal description keys.
namespace LogFileBagKey {
extern const StBagKeyElement journal_file;
extern const StBagKeyElement datalink;
extern const StBagKeyElement filepath;
extern const StBagKeyElement next_filepath;
extern const StBagKeyElement sequence_number;
}  // namespace LogFileBagKey
