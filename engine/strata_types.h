// The engine's shared vocabulary: the interface classes it declares, the field types and their
// storage, the open flags and the relation states that the program passes and reads.
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vvalue.h"

namespace kelp {
class VBagLoader;
class VFile;
class VFolder;
class VStream;
class VString;
class VUUID;
class VValueBag;
class VProgressIndicator;
class VSyncEvent;
class VJSONValue;
class VFileDesc;
}  // namespace kelp

class CStrataManager;
class CStrataBase;
class CStrataTable;
class CStrataField;
class CStrataRelation;
class CStrataContext;
class CStrataBaseContext;
class CStrataRecord;
class CStrataAutoSequence;
class CStrataSelection;
class CStrataSet;
class CStrataSortingCriteria;
class CStrataColumnFormula;
class CStrataQuery;
class CStrataQueryOptions;
class CStrataQueryResult;
class CStrataCollectionQuery;
class CStrataIndex;
class CStrataSubTableValue;
class CStrataFieldCacheCollection;
class CStrataJournalParser;
class CStrataJournalData;
class CStrataRemoteRecordCache;
class StrataTriggerManager;
// Opaque to the engine: kept in the signature of RetainManager for the engine's own messages.
class VQ7LocalizationManager;

// Field types: CStrataField::GetType and the "type" key of a field definition. 11 and 13 are value
// kinds only (a BLOB value, a UUID value), never the type of a field: a BLOB field is type 18.
enum EStrataFieldType : kelp::sLONG {
  kStrataField_Boolean = 1,
  kStrataField_Byte = 2,
  kStrataField_Word = 3,     // 16-bit integer
  kStrataField_Long = 4,     // 32-bit integer
  kStrataField_Long8 = 5,    // 64-bit integer
  kStrataField_Real = 6,
  kStrataField_Float = 7,
  kStrataField_Time = 8,     // date and time; dates are stored as UTC midnight
  kStrataField_Duration = 9,
  kStrataField_String = 10,  // alpha (declared length 1..255) or UUID-stored (sub-kind 13)
  kStrataField_Picture = 12,
  kStrataField_Text = 14,
  kStrataField_SubTable = 15,     // no column: its sub-records live in another table
  kStrataField_SubTableKey = 16,  // the link of a sub-record to its master record
  kStrataField_Blob = 18,
  kStrataField_Object = 21,
};

// The text sub-kind of a string field stored as a 16-byte UUID (CStrataField::GetTextSubKind).
constexpr kelp::sLONG kStrataTextSubKind_UUID = 13;

// The storage of each field type: the value kind of the record's value object and the SQLite
// column. This is the one table the engine keeps of that mapping.
struct StrataFieldStorage {
  EStrataFieldType fType;
  kelp::ValueKind fValueKind;  // the kind of CStrataRecord::GetFieldValue
  const char* fColumnType;     // the declared type of the column; null for a type without column
};

// The storage of a field type, or null for a number that is not a field type.
const StrataFieldStorage* GetStrataFieldStorage(kelp::sLONG type);

// Flags of CStrataManager::OpenBase and CStrataBase::OpenData. The engine keeps their values and
// reads only kStrataOpen_AllowNewerVersion: conversion (0x20), catalog files (0x180) and the
// damaged-data attempt (0x08) have nothing to do on these files.
constexpr kelp::uLONG kStrataOpen_Normal = 0x02;
constexpr kelp::uLONG kStrataOpen_DamagedData = 0x08;
constexpr kelp::uLONG kStrataOpen_Convert = 0x20;
constexpr kelp::uLONG kStrataOpen_Catalog = 0x180;
constexpr kelp::uLONG kStrataOpen_AllowNewerVersion = 0x800;

// Relation auto-load states asked per context (3 = as the structure says).
enum EStrataRelationAutoLoad : kelp::sLONG {
  kStrataRelation_Automatic = 1,
  kStrataRelation_Manual = 2,
  kStrataRelation_AsStructure = 3,
};

// Temporary folder selectors (CStrataBase::SetTemporaryFolderSelector).
constexpr kelp::sLONG kStrataTempFolder_Data = 0;       // beside the data file
constexpr kelp::sLONG kStrataTempFolder_Structure = 2;  // beside the structure file
constexpr kelp::sLONG kStrataTempFolder_System = 3;     // the system's temporary folder
constexpr kelp::sLONG kStrataTempFolder_Custom = 4;     // the custom path

// IsValidName kinds. The program passes 1; the engine also checks field names with 2.
constexpr kelp::sLONG kStrataName_Table = 1;
constexpr kelp::sLONG kStrataName_Field = 2;
