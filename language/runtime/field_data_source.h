// The field data sources: VDataSource_field binds a form object, a list box column or a command
// parameter to one field of the current record of a table context, and VDataSource_field_qbe stands
// for a field of a query-by-example form, holding the criterion the user types instead of a value.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "language/runtime/data_source.h"
#include "platform/basalt/vstring.h"

class VDBTableContext;
class VStrataTableProxy;

// A field of the current record of a table context. Every access goes through the context's current
// record object (the null record when nothing is loaded: reads give the empty value of the field's
// kind, whole-value writes are ignored), so it always sees the record the process is on, a new record
// not yet saved included. The value kind comes from the structure, not from the record.
class VDataSource_field : public VDataSource {
 public:
  // table is borrowed: the table context outlives the sources made on it.
  VDataSource_field(VDBTableContext* table, int16_t field, uint32_t options);
  ~VDataSource_field() override;

  EDataSourceError GetString(kelp::VString& out) override;
  EDataSourceError SetString(const kelp::VString& value) override;
  // Takes the handle (freed here, whatever the answer); null writes an empty BLOB.
  EDataSourceError SetBlob(char** handle) override;
  EDataSourceError SetBlobData(const void* bytes, uint64_t size) override;
  EDataSourceError GetBlobSize(uint64_t* size) override;
  EDataSourceError SetBlobSize(uint64_t size, bool fill, char fillByte) override;
  // The field's value object as JSON. With kDSOption_JSONLocalTime a date-time's stored parts are
  // shown as local time. -2, -3 or -4 (and undefined) when it cannot be given.
  EDataSourceError GetJSONValue(kelp::VJSONValue& out) override;
  // kind (unless 12) must suit the field (-2 otherwise); a JSON null sets the field to null. Without a
  // current record nothing changes and the answer is 0.
  EDataSourceError SetJSONValue(const kelp::VJSONValue& value, uint8_t kind) override;
  EDataSourceError GetVValueVolatile(const kelp::VValueSingle** out, bool* owned) override;
  EDataSourceError SetVValue(const kelp::VValueSingle* value, uint32_t flags) override;
  EDataSourceError GetStringLength(int32_t* length, bool unicode) override;
  // Same table context, field and options; its cache empty.
  VDataSource* Clone() const override;
  // The record makes a new value; the source keeps it until its next read and lends it.
  EDataSourceError GetValue(ChampVar* cell) override;
  // The record converts it to the field's kind when needed and marks the field modified. A handed-over
  // payload that is the cache's own is forgotten by the cache, since the record has taken it.
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  // The mapped field kind of the structure: an alpha field is a string of its declared length (24),
  // a legacy picture a picture (10), a float a real (1).
  uint8_t GetValueKind(int16_t* declaredLength = nullptr) override;
  // A new field pointer to the field (the caller's).
  VQ7Pointer* RetainSourcePointer() override;
  // The language context attached to the engine context that owns the table context's engine base
  // context; null when any link is missing.
  VDBLanguageContext* GetLanguageContext() override;
  // The field's stamp in the current record (it changes with the current record too).
  uint32_t GetStamp() override;
  void TouchStamp() override;
  // A formula of the one field operand (the caller's).
  calcrec** CreateFormula() override;

  // Sets the cell's kind (and declared length) to the mapped field kind, without a value.
  void InitCV(ChampVar* cell);
  VDBTableContext* GetTableContext() const { return fTable; }
  int16_t GetField() const { return fField; }

 private:
  VStrataTableProxy* Table() const;

  VDBTableContext* fTable;  // borrowed from the process's data context
  int16_t fField;           // 1-based within the table
  ChampVar fCache;          // the value last read, owned; kind 5 when none
};

// A field of a query-by-example form: the criterion typed for it. A boolean field keeps a three-state
// number (0 false, 1 true, 2 either; 2 at first) read as a longint; every other field a text, read as
// Unicode text. The options word is the query flag (0 or 1).
class VDataSource_field_qbe : public VDataSource {
 public:
  // table is borrowed: a proxy lives as long as its structure.
  VDataSource_field_qbe(VStrataTableProxy* table, int16_t field, bool options);
  ~VDataSource_field_qbe() override;

  // -2 on a boolean field; the criterion otherwise.
  EDataSourceError SetString(const kelp::VString& value) override;
  // Same proxy and field, an empty criterion and the three-state number 2.
  VDataSource* Clone() const override;
  EDataSourceError GetValue(ChampVar* cell) override;
  // A number or boolean into the three-state number of a boolean field, a text into the criterion of
  // the others; -2 when the value does not convert. A handed-over payload is freed after the copy.
  EDataSourceError SetValue(const ChampVar& value, uint32_t flags) override;
  // 9 (longint) for a boolean field, else 33 (Unicode text); no declared length.
  uint8_t GetValueKind(int16_t* declaredLength = nullptr) override;
  uint32_t GetStamp() override { return 0; }

  VStrataTableProxy* GetTable() const { return fTable; }
  int16_t GetField() const { return fField; }
  // What query by example reads back.
  const kelp::VString& GetCriterion() const { return fCriterion; }
  int32_t GetThreeState() const { return fThreeState; }

 private:
  bool IsBooleanField() const;
  // Forgets the cache's payload when value shares it (the caller hands it over), else frees value's
  // payload when flags hand it over.
  void DisposeHandedOverValue(const ChampVar& value, uint32_t flags);

  VStrataTableProxy* fTable;   // borrowed
  int16_t fField;
  kelp::VString fCriterion;    // what the user typed; empty at first
  int32_t fThreeState = 2;     // boolean fields: 0 false, 1 true, 2 either
  ChampVar fCache;             // the text last lent by GetValue, owned
};
