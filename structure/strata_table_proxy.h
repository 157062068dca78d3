// VStrataTableProxy: the program's handle on one table of a database, as the language's token lines,
// formulas and name resolution see it: the table's number and name, its virtual name, its trashed
// mark, and its fields (name, virtual name, language kind, alphanumeric length, visibility, the
// "exists" mark of a deleted field, and the subtable a subtable field holds).
#pragma once

#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

// The language kind of a subtable field.
constexpr uint8_t kFieldKindSubTable = 7;

// Shared between whoever names the table (a formula cache key, a calcblock's default table); the
// structure keeps one proxy per table and hands out references.
class VStrataTableProxy : public kelp::IRefCountable {
 public:
  // A proxy for table number tableNumber (from 1) named name.
  VStrataTableProxy(kelp::sWORD tableNumber, const kelp::VString& name);

  kelp::sWORD GetTableNumber() const { return fTableNumber; }
  // The table's name as the structure holds it.
  void GetName(kelp::VString& outName) const { outName = fName; }
  // The name shown through the virtual structure (the real name when none was given).
  void GetVirtualTableName(kelp::VString& outName) const { outName = fVirtualName.IsEmpty() ? fName : fVirtualName; }
  void SetVirtualName(const kelp::VString& name) { fVirtualName = name; }
  bool IsTrashed() const { return fTrashed; }
  void SetTrashed(bool trashed) { fTrashed = trashed; }

  // --- fields, numbered from 1
  // Appends a field and answers its number. kind is the language kind; length the maximum length of
  // an alphanumeric field (0 for other kinds). A subtable field (kind 7) holds subtable.
  kelp::sWORD AddField(const kelp::VString& name, uint8_t kind, kelp::sLONG length = 0,
                       VStrataTableProxy* subtable = nullptr);
  // The highest field number (deleted fields still count).
  kelp::sWORD GetFieldCount() const { return kelp::sWORD(fFields.size()); }
  // Whether field n is in range and not deleted.
  bool FieldExists(kelp::sWORD field) const;
  void SetFieldDeleted(kelp::sWORD field, bool deleted);
  void SetFieldVirtualName(kelp::sWORD field, const kelp::VString& name);
  void SetFieldVisible(kelp::sWORD field, bool visible);
  bool IsFieldVisible(kelp::sWORD field) const;
  // The field's name (empty outside the range).
  void GetFieldName(kelp::sWORD field, kelp::VString& outName) const;
  // The name shown through the virtual structure (the real name when none was given).
  void GetVirtualFieldName(kelp::sWORD field, kelp::VString& outName) const;
  // The proxy of the subtable field n holds; null for other fields (not retained).
  VStrataTableProxy* GetSubTable(kelp::sWORD field) const;

  // Whether field of table holds a subtable; false for a null table or a field out of range.
  static bool IsFieldSubTable(const VStrataTableProxy* table, kelp::sWORD field);
  // The language kind of field (from 1) of table; an alphanumeric field's maximum length goes to
  // outLength (0 for other kinds). A null table or a number outside 1 to the field count writes 0 and
  // answers 5.
  static uint8_t GetFieldKind(const VStrataTableProxy* table, kelp::sWORD field, kelp::sLONG& outLength, bool flag);

 protected:
  ~VStrataTableProxy() override = default;

 private:
  struct Field {
    kelp::VString fName;
    kelp::VString fVirtualName;
    uint8_t fKind = 0;
    kelp::sLONG fLength = 0;
    bool fExists = true;
    bool fVisible = true;
    kelp::VRefPtr<VStrataTableProxy> fSubTable;
  };
  const Field* GetField(kelp::sWORD field) const;

  kelp::sWORD fTableNumber;   // the table's number in its database, from 1
  kelp::VString fName;        // the table's name
  kelp::VString fVirtualName;  // empty: the real name
  bool fTrashed = false;
  std::vector<Field> fFields;  // field n at n - 1
};

// The proxy of the subtable that field of table holds; null when the field is no subtable.
VStrataTableProxy* GetCritHandle(const VStrataTableProxy* table, kelp::sWORD field);
// The table's number; 0 for null.
kelp::sWORD GetTableNo(const VStrataTableProxy* table);
