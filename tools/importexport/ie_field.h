// IE_Field: one column of an import or export file with the table field or variable it is read from
// or written to, and the column of values that holds the field's value for every record of the
// current batch; the value-to-text conversions of each format and the text-to-value conversions of
// imports.
//
// The value column is a language array; element n + 1 holds the value of record n of the batch. It is
// made on first use (the batch size for the import paths, 200 for the export readers) as the array kind
// ConverType gives. "Values held" is the number of its elements that belong to the current batch: all
// of them unless SetArraySize says fewer (the short last batch).
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

struct datum;
class IE;
class IE_Item;
class VStrataTableProxy;

// The array kind of a column for values of kind: texts (0, 2) give 34, times (11) give 32, any other
// kind is answered as it is (the resize then picks the best array for it).
uint8_t ConverType(uint8_t kind);

class IE_Field : public kelp::VObject {
 public:
  explicit IE_Field(IE* engine);
  IE_Field(uint8_t kind, const kelp::VString& name, IE* engine);
  ~IE_Field() override;
  IE_Field(const IE_Field&) = delete;
  IE_Field& operator=(const IE_Field&) = delete;

  // --- virtual operations
  virtual int16_t GetDfltLen() const;
  // Keeps a copy of item as link item; the kind becomes the item's type.
  virtual void SetLinkItem(const IE_Item* item, bool clearColumn);
  virtual void ReLoadField() {}
  // The value of batch record n as text for the engine's format.
  virtual void GetFormattedValue(kelp::VString& out, int32_t n, bool asText, bool withBinary);
  virtual void GetXMLFormattedValue(kelp::VString& out, int32_t n, bool asText, bool withBinary);
  // The value cut or padded to the fixed length.
  virtual void GetFxValue(kelp::VString& out, int32_t n, bool asText);
  virtual int32_t GetStart(int32_t) const { return 0; }
  virtual void SetFieldPos(int32_t, int32_t, int32_t) {}
  // Export: reads the source's current value into element n + 1.
  virtual void SetValue(int32_t n);
  // Import: stores a text read from the file into element n + 1, converted to the target's kind;
  // answers 0 or the array operation's error.
  virtual int32_t SetValue(const kelp::VString& text, int32_t n, bool asText);

  // --- non-virtual operations
  void GetName(kelp::VString& out, bool decorated, bool withLength) const;
  void Get(VStrataTableProxy*& table, int16_t& field, kelp::VString& variable) const;
  const IE_Item* GetLinkItem() const { return fLinkItem; }
  void SetFxLen(int16_t length) { fFixedLength = length; }
  int16_t GetFxLen() const { return fFixedLength; }
  // The values held of the current batch (-1: every element of the column).
  void SetArraySize(int32_t count) { fValuesHeld = count; }
  int32_t GetValuesHeld() const;
  // Digits after the first "." of the display format of a real or float field; 0 otherwise.
  int32_t GetDecimal() const;

  // A copy of element n + 1 into value (released by the caller with effcv).
  int32_t GetValue(ChampVar& value, int32_t n) const;
  bool GetBoolValue(int32_t n) const;
  int32_t GetLongValue(int32_t n) const;
  double GetRealValue(int32_t n) const;
  void GetDateValue(int32_t n, datum* out) const;
  // Element n + 1 := value; -2 when the kinds do not convert.
  int32_t SetValue(const ChampVar* value, int32_t n);
  int32_t SetValueAsString(const ChampVar& value, int32_t n);
  int32_t SetBoolValue(int32_t n, bool value);
  int32_t SetDateValue(int32_t n, const datum& value);
  // Only for a field linked to a boolean table field: whether text reads as true.
  bool GetBoolFromString(const kelp::VString& text) const;

  // Makes the column undefined (it is built again at the next value).
  void ClearColumn();
  ChampVar& GetColumn() { return fColumn; }
  const ChampVar& GetColumn() const { return fColumn; }

  uint8_t GetKind() const { return fKind; }
  void SetKind(uint8_t kind) { fKind = kind; }
  const kelp::VString& GetDisplayFormat() const { return fDisplayFormat; }
  void SetDisplayFormat(const kelp::VString& format) { fDisplayFormat = format; }
  int16_t GetDisplayFormatNumber() const { return fDisplayFormatNumber; }
  void SetDisplayFormatNumber(int16_t number) { fDisplayFormatNumber = number; }
  const kelp::VString& GetFieldName() const { return fName; }
  IE* GetEngine() const { return fEngine; }

 protected:
  // The formatting core: the value of record n of the given kind as text.
  void _GetFormattedValue(uint8_t kind, const kelp::VString& format, kelp::VString& out, int32_t n, bool asText,
                          bool withBinary);
  // Makes the column, when undefined, an array for values of kind with count elements; 0 or an error.
  int32_t MakeColumn(uint8_t kind, int32_t count);
  bool HasValue(int32_t n) const;

  IE* fEngine;                  // not owned
  IE_Item* fLinkItem = nullptr;  // owned
  uint8_t fKind = 5;
  int16_t fFixedLength = 0;
  kelp::VString fDisplayFormat;
  kelp::VString fName;
  int16_t fDisplayFormatNumber = 0;
  ChampVar fColumn;
  int32_t fValuesHeld = -1;
  // The localized words of true and false, looked up once per run rather than once per value.
  const kelp::VString& BooleanWord(bool value) const;
  mutable kelp::VString fTrueWord, fFalseWord;
  mutable bool fBooleanWordsRead = false;
};

// A column found in an import file.
class IE_StreamField : public IE_Field {
 public:
  IE_StreamField(uint8_t kind, const kelp::VString& name, int16_t fixedLength, IE* engine);
  void SetLinkItem(const IE_Item* item, bool clearColumn) override;
  void ReLoadField() override { ClearColumn(); }
  void GetFormattedValue(kelp::VString& out, int32_t n, bool asText, bool withBinary) override;
};

// An export source: keeps item itself (owned) as link item.
class IE_BaseField : public IE_Field {
 public:
  IE_BaseField(IE_Item* item, IE* engine);
};

// A table field source: reads the field of the table's current record.
class IE_CritField : public IE_BaseField {
 public:
  using IE_BaseField::IE_BaseField;
  void SetValue(int32_t n) override;
  using IE_Field::SetValue;
};

// A variable source: reads the process variable; an undefined variable keeps the element as it was.
class IE_VarField : public IE_BaseField {
 public:
  using IE_BaseField::IE_BaseField;
  void SetValue(int32_t n) override;
  using IE_Field::SetValue;
};
