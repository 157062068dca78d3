// Language arrays handed to the engine: as the set of values of a query criterion ("field equal to
// one of the elements", StrataArrayOfValues) and as the columns of a transfer between a selection
// and arrays (StrataCollectionManager).
//
// VStrataDataSourceArray_cv ('dscv') keeps a private, sorted copy of the array in its native layout
// when the array kind matches the field kind (IsCompatibleKind); VStrataDataSourceArray_vvalue
// ('dsvv') keeps a sorted list of platform values for every other pairing. Both copy the array once
// at creation and are read-only afterwards, so the engine may read them from the thread that runs
// the query. Their stream forms (PutInto, read back by the creators) are described with
// StrataArrayOfValues (engine/strata_callbacks.h); readers check every count against the bytes left
// and a maximum before allocating.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/value/champvar.h"
#include "engine/strata_callbacks.h"
#include "engine/strata_selection.h"
#include "language/runtime/data_source.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VIntlMgr;
class VCollator;
}  // namespace kelp
class CStrataField;
class CStrataManager;
class VDataSource_array;
struct FieldAndSourceArray;

// The most elements an array read from a stream may hold.
constexpr int32_t kMaxStreamedArrayCount = 16 * 1024 * 1024;

// ------------------------------------------------------------------------------------------------
// The native copy

class VStrataDataSourceArray_cv : public kelp::VObject, public StrataArrayOfValues {
 public:
  // Whether an array of arrayKind (a language array kind) is kept natively for a field of fieldKind
  // (an engine value kind): reals with 6, integers with 3, longints with 4 and 9, dates with 8,
  // booleans with 1, 64-bit integers with 5, text arrays with every kind.
  static bool IsCompatibleKind(uint8_t fieldKind, uint8_t arrayKind);

  // A sorted copy of the elements 1 to n of array (texts as Unicode text), compared as targetKind.
  VStrataDataSourceArray_cv(const VDataSource_array& array, uint8_t targetKind, kelp::VCollator* collator);

  // Rebuilds a native array from its stream form (registered as 'dscv'): null for a missing stream,
  // one already in error, or a form that cannot be read (outErr then holds the error).
  static StrataArrayOfValues* Creator(kelp::OsType kind, kelp::VStream* stream, kelp::VError& outErr);

  // ----- StrataArrayOfValues
  bool Find(const kelp::VValueSingle& value, const StrataCompareOptions& options) const override;
  kelp::sLONG Count() const override { return fCount; }
  kelp::VError PutInto(kelp::VStream& stream) const override;
  kelp::OsType GetSignature() const override { return kStrataArrayOfValues_Native; }

  // The same search with the value as raw data of the target kind (a byte for booleans, native
  // integers and reals, 64-bit milliseconds for times and durations).
  bool FindWithDataPtr(const void* data, const StrataCompareOptions& options) const;
  // The first value's raw data (see the class comment of the source file), or null.
  const void* GetFirstPtr() const { return fFirst; }
  bool IsAllNull() const { return false; }
  bool AtLeastOneNull() const { return false; }
  // Whether a sorted index can serve the search: always, except for texts holding a wildcard
  // anywhere but at their end.
  bool CanBeUsedWithIndex(kelp::VIntlMgr* intl) const;
  void* ToJSON() const { return nullptr; }

  uint8_t GetTargetKind() const { return fTargetKind; }
  uint8_t GetArrayKind() const { return fArrayKind; }
  // The sorted copy (borrowed).
  const ChampVar& GetArray() const { return fArray; }

 protected:
  ~VStrataDataSourceArray_cv() override;

 private:
  VStrataDataSourceArray_cv() = default;
  // Reads the stream form; the error of the read (count 0 then).
  kelp::VError ReadFrom(kelp::VStream& stream);
  // Builds the derived vectors and the first-value pointer from the sorted copy.
  void BuildFirstPointer();
  bool FindLong8(int64_t value) const;
  bool FindReal(double value, double epsilon) const;

  uint8_t fTargetKind = 0;          // engine value kind the values are compared as
  int32_t fCount = 0;               // elements 1 to fCount
  uint8_t fArrayKind = 0;           // language array kind of fArray
  ChampVar fArray{};                // private sorted copy, owned; kind 5 when none
  const void* fFirst = nullptr;     // raw data handed to the engine
  uint8_t fHasTrue[2] = {0, 0};     // booleans: has-true, has-false
  std::vector<int64_t> fStamps;     // dates: UTC midnight in milliseconds
  std::vector<int64_t> fDurations;  // longints compared with durations: milliseconds
  std::vector<kelp::VString> fTexts;  // texts: elements 0 to fCount
};

// ------------------------------------------------------------------------------------------------
// The value list

class VStrataDataSourceArray_vvalue : public kelp::VObject, public StrataArrayOfValues {
 public:
  // The elements 1 to n of array as platform values (as durations for targetKind 9), sorted; empty
  // when one element cannot be read.
  VStrataDataSourceArray_vvalue(const VDataSource_array& array, uint8_t targetKind);

  // Rebuilds a value list from its stream form (registered as 'dsvv').
  static StrataArrayOfValues* Creator(kelp::OsType kind, kelp::VStream* stream, kelp::VError& outErr);

  // ----- StrataArrayOfValues
  bool Find(const kelp::VValueSingle& value, const StrataCompareOptions& options) const override;
  kelp::sLONG Count() const override { return kelp::sLONG(fValues.size()); }
  kelp::VError PutInto(kelp::VStream& stream) const override;
  kelp::OsType GetSignature() const override { return kStrataArrayOfValues_Values; }

  // Whether an element equals value (with beginsWith: begins with it); like: '@' is a wildcard.
  bool Find(const kelp::VValueSingle& value, bool beginsWith, bool like) const;
  const void* GetFirstPtr() const { return nullptr; }
  const void* GetLastPtr() const { return nullptr; }
  const void* GetNextPtr() const { return nullptr; }
  // The smallest and largest values (borrowed); null for an empty list.
  const kelp::VValueSingle* GetFirst() const { return fValues.empty() ? nullptr : fValues.front().get(); }
  const kelp::VValueSingle* GetLast() const { return fValues.empty() ? nullptr : fValues.back().get(); }
  bool IsAllNull() const { return false; }
  bool AtLeastOneNull() const { return false; }
  bool CanBeUsedWithIndex(kelp::VIntlMgr* intl) const;
  void* ToJSON() const { return nullptr; }

 protected:
  ~VStrataDataSourceArray_vvalue() override = default;

 private:
  VStrataDataSourceArray_vvalue() = default;
  void Sort();

  std::vector<std::unique_ptr<kelp::VValueSingle>> fValues;  // sorted ascending
};

// ------------------------------------------------------------------------------------------------
// The collection of arrays

class VCollection_ArraySources : public kelp::VObject, public StrataCollectionManager {
 public:
  // Over columns (borrowed: the caller keeps the description and its arrays for the transfer); each
  // column's engine field is taken from its table (field 0: the table's primary key, or, with
  // recordNumbers, no field, so that the engine moves the record numbers). options are the
  // conversion options of every element write.
  VCollection_ArraySources(std::vector<FieldAndSourceArray>& columns, uint32_t options, bool recordNumbers = false);
  ~VCollection_ArraySources() override;

  // ----- StrataCollectionManager
  kelp::VError SetCollectionSize(kelp::sLONG8 n, bool unused = true) override;
  kelp::sLONG8 GetCollectionSize() const override;
  kelp::sLONG GetNumberOfColumns() const override;
  CStrataField* GetColumnRef(kelp::sLONG column) const override;
  void GetColumnAttributeRef(kelp::sLONG, kelp::VString&) const override {}
  kelp::VError SetNthElement(kelp::sLONG8 row, kelp::sLONG column, const kelp::VValueSingle& value) override;
  bool TakeNthText(kelp::sLONG8 row, kelp::sLONG column, kelp::VString& text) override;
  kelp::VError GetNthElement(kelp::sLONG8 row, kelp::sLONG column, const kelp::VValueSingle*& outValue,
                             bool& outOwned) const override;
  kelp::VError AddOneElement(kelp::sLONG column, const kelp::VValueSingle& value) override;

  // ----- Raw elements (values of the engine value kind in their flat form)
  bool AcceptRawData() const { return true; }
  // Bytes of the element's raw form; outNotHandled for kinds without one.
  kelp::VSize GetNthElementSpace(kelp::sLONG8 row, kelp::sLONG column, kelp::ValueKind kind, bool& outNotHandled,
                                 kelp::VError& outErr) const;
  // Writes the element's raw form at destination; the byte after it (destination when not handled).
  void* WriteNthElementToPtr(kelp::sLONG8 row, kelp::sLONG column, void* destination, kelp::ValueKind kind,
                             bool& outNotHandled, kelp::VError& outErr) const;
  // Stores raw data of kind into the element (null data clears it).
  kelp::VError SetNthElementRawData(kelp::sLONG8 row, kelp::sLONG column, const void* data, kelp::ValueKind kind,
                                    bool& outNotHandled);
  kelp::OsType GetSignature() const { return kelp::MakeOsType("caso"); }
  // A collection never crosses to a server: ('dbmg', 1091).
  kelp::VError PutInto(kelp::VStream& stream) const;

  // Turns a data-source answer about column into the collection's error: -2 raises the language
  // error -10533 with the field's name, -3 ('kelp', 100), any other failure ('kelp', 1).
  kelp::VError CheckDataSourceError(EDataSourceError code, kelp::sLONG column) const;

 private:
  VDataSource_array* Array(kelp::sLONG column) const;

  std::vector<FieldAndSourceArray>& fColumns;  // borrowed
  std::vector<CStrataField*> fFields;          // one reference each, or null
  std::vector<uint8_t> fFieldKinds;            // engine value kind of each column's field
  uint32_t fOptions;
};

// Registers the creators of the program's arrays of values ('dsvv', 'dscv') and of its language
// expressions with the engine manager, once at start-up; answers the expression registration's
// result.
kelp::VError DidLoadStrataComponent(CStrataManager* manager);
