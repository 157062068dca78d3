// VValueBag: a tree of named values (attributes) and named lists of child bags (elements), the keys
// that read and write its attributes with types and defaults, and its binary stream form.
//
// Bags carry settings, definitions and descriptions between the parts of the system and into files.
// Names are compared exactly (code unit by code unit). Attributes keep the order in which they were
// first set; element names keep the order in which they first appeared, and each name's bags keep the
// order in which they were added. Indexes count from 0.
//
// Stream form (version 1). The bag chooses its own byte order, little-endian, whatever the stream's
// setting (which it restores), so that the bytes are the same on every machine:
//   "VBAG" (4 bytes) · version (32-bit) · bag
//   bag       = attribute count (32-bit) · attributes · element name count (32-bit) · groups
//   attribute = name (string) · value kind (16-bit) · flags (byte: 1 = null) · the value's stream form
//               (absent when null)
//   group     = name (string) · bag count (32-bit) · bags
// where a string is a 32-bit count of UTF-16 units then the units (VStream::PutString).
#pragma once

#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VStream;
class VValueBag;
class VValueSingle;
template <class T>
class StBagKeyNoDefault;

using VBagArray = std::vector<VRefPtr<VValueBag>>;

class VValueBag : public IRefCountable {
 public:
  // Bags nested deeper than this, and lists longer than kMaxCount, are refused by the stream form.
  static constexpr sLONG kMaxDepth = 200;
  static constexpr sLONG kMaxCount = 1 << 24;

  VValueBag();
  VValueBag(const VValueBag&) = delete;
  VValueBag& operator=(const VValueBag&) = delete;

  bool IsEmpty() const { return fAttributes.empty() && fElements.empty(); }
  // Removes every attribute and element.
  void Clear();

  // --- attributes
  VIndex GetAttributesCount() const { return VIndex(fAttributes.size()); }
  // The value at index (null when out of range); outName (may be null) receives its name.
  const VValueSingle* GetNthAttribute(VIndex index, VString* outName = nullptr) const;
  // The value of the attribute (borrowed; valid until the attribute changes), or null.
  const VValueSingle* GetAttribute(const VString& name) const;
  VValueSingle* GetAttribute(const VString& name);
  bool AttributeExists(const VString& name) const { return GetAttribute(name) != nullptr; }

  // Sets an attribute, replacing the value of one of the same name in its place.
  void SetAttribute(const VString& name, bool value);
  void SetAttribute(const VString& name, sLONG value);
  void SetAttribute(const VString& name, sLONG8 value);
  void SetAttribute(const VString& name, Real value);
  void SetAttribute(const VString& name, const VString& value);
  // UTF-8 text (without this, a literal would silently pick the bool overload).
  void SetAttribute(const VString& name, const char* value) { SetAttribute(name, VString(value)); }
  // Stores a copy of value.
  void SetAttribute(const VString& name, const VValueSingle& value);
  // True when there was such an attribute.
  bool RemoveAttribute(const VString& name);

  // Typed reading: false (out untouched) when the attribute is missing; otherwise the value converted
  // to the type as the value's scalar readers do (a VStringValue "12" read as sLONG gives 12).
  bool GetBool(const VString& name, bool& out) const;
  bool GetLong(const VString& name, sLONG& out) const;
  bool GetLong8(const VString& name, sLONG8& out) const;
  bool GetReal(const VString& name, Real& out) const;
  bool GetString(const VString& name, VString& out) const;

  // --- elements
  // Distinct element names.
  VIndex GetElementNamesCount() const { return VIndex(fElements.size()); }
  // The name at index (empty when out of range); outElements (may be null) receives its bags.
  VString GetNthElementName(VIndex index, const VBagArray** outElements = nullptr) const;
  // The bags of that name (borrowed; valid until elements of that name change), or null when none.
  const VBagArray* GetElements(const VString& name) const;
  VIndex GetElementsCount(const VString& name) const;
  // The first bag of that name (borrowed), or null.
  const VValueBag* GetUniqueElement(const VString& name) const;
  VValueBag* GetUniqueElement(const VString& name);
  // The first bag of that name with a reference for the caller (VRefPtr::Adopt it); when there is none
  // and create is true, a new empty bag is added under that name first. Null otherwise.
  VValueBag* RetainUniqueElement(const VString& name, bool create);
  // Appends bag (retained) to the bags of that name. VE_INVALID_PARAMETER for a null bag or the bag
  // itself. The caller guarantees that bag does not contain this bag at any depth.
  VError AddElement(const VString& name, VValueBag* bag);
  // True when there were elements of that name.
  bool RemoveElements(const VString& name);
  // Removes that very bag object (identity, not equality) from the bags of that name; the name goes
  // when its last bag does. True when it was there.
  bool RemoveElement(const VString& name, const VValueBag* bag);

  // Puts the element lists of this bag, taken as an element named elementName, and of its child bags
  // at every depth, in the order an ordering table gives. The table is rows of `columns` keys: an
  // element name, then the names of its child elements in the order they are to come, the rest of
  // the row null; a row whose first key is null ends the table. Lists the row names come first, in the
  // row's order; the others follow in the order they had. Bags within a list keep their order.
  void SortElements(const VString& elementName, const StBagKeyNoDefault<VString>* const* ordering, size_t columns);

  // --- whole bags
  // A deep copy (values and child bags copied), with one reference owned by the caller.
  VValueBag* Clone() const;
  // Same attributes (names, kinds, null flags and contents; in any order) and the same elements (in
  // any order of names, in the same order within a name, equal bags).
  bool Equals(const VValueBag& other) const;

  // The XML form, appended to out: an element named elementName whose XML attributes are the bag's
  // attributes in order (each value's text; a null value gives an empty text) and whose children are
  // its bags, an element of its list's name each, lists in order. Texts are escaped ("&", "<", ">",
  // quotes; tabs and line ends as character references) and characters XML cannot carry are left
  // out; characters a name cannot hold become "_" (an empty name is "_"). With indent, every element
  // starts on a line of its own, one tab deeper than its parent, and the text ends with a line feed.
  void DumpXML(VString& out, const VString& elementName, bool indent) const;

  // The stream form described at the top of this file.
  VError WriteToStream(VStream* stream) const;
  // Replaces the content with a bag read from the stream. Bad or truncated input fails with a VError
  // (VE_STREAM_BAD_DATA, VE_STREAM_EOF...) and leaves the bag empty.
  VError ReadFromStream(VStream* stream);

 protected:
  ~VValueBag() override;

 private:
  struct Attribute {
    VString fName;
    std::unique_ptr<VValueSingle> fValue;  // never null
  };
  struct ElementGroup {
    VString fName;
    VBagArray fBags;  // never empty, never holds null
  };

  // Positions of entries by name: a scan while there are few, a hash index once there are many, so
  // that large bags (and forged streams) do not cost quadratic time. Only the bag's non-const
  // operations change it, so concurrent readers of a bag are safe.
  class NameIndex {
   public:
    static constexpr size_t kNotFound = size_t(-1);
    template <class Entries>
    size_t Find(const Entries& entries, const VString& name) const;
    // After appending to entries / after any other change to them.
    template <class Entries>
    void Appended(const Entries& entries);
    template <class Entries>
    void Rebuild(const Entries& entries);

   private:
    static constexpr size_t kScanLimit = 16;
    std::unordered_map<VString, size_t> fPositions;  // complete when entries.size() > kScanLimit
  };

  Attribute* FindAttribute(const VString& name);
  const Attribute* FindAttribute(const VString& name) const;
  ElementGroup* FindGroup(const VString& name);
  const ElementGroup* FindGroup(const VString& name) const;
  void SetAdoptedAttribute(const VString& name, std::unique_ptr<VValueSingle> value);

  VError WriteBag(VStream& stream, sLONG depth) const;
  void DumpElement(VString& out, const VString& elementName, bool indent, sLONG depth) const;
  VError ReadBag(VStream& stream, sLONG depth);

  std::vector<Attribute> fAttributes;  // in order of first setting; names unique
  std::vector<ElementGroup> fElements;  // in order of first appearance; names unique
  NameIndex fAttributeIndex;            // over fAttributes
  NameIndex fElementIndex;              // over fElements
};

// ---------------------------------------------------------------------------------------------
// Named keys: declared once as constants, they read and write one attribute with a type.
//   const StBagKeyWithDefault<sLONG> kWidth("width", 100);
//   sLONG w = kWidth.Get(bag);   // 100 when the bag has no "width"
//   kWidth.Set(bag, 100);        // removes "width": bags store only what differs from the default

namespace bag_key_detail {
inline bool Read(const VValueBag& bag, const VString& name, bool& out) { return bag.GetBool(name, out); }
inline bool Read(const VValueBag& bag, const VString& name, sLONG& out) { return bag.GetLong(name, out); }
inline bool Read(const VValueBag& bag, const VString& name, sLONG8& out) { return bag.GetLong8(name, out); }
inline bool Read(const VValueBag& bag, const VString& name, Real& out) { return bag.GetReal(name, out); }
inline bool Read(const VValueBag& bag, const VString& name, VString& out) { return bag.GetString(name, out); }

template <class T>
constexpr bool kIsKeyType = std::is_same_v<T, bool> || std::is_same_v<T, sLONG> || std::is_same_v<T, sLONG8> ||
                            std::is_same_v<T, Real> || std::is_same_v<T, VString>;
}  // namespace bag_key_detail

// A key without a default: reading a missing attribute says so.
template <class T>
class StBagKeyNoDefault {
  static_assert(bag_key_detail::kIsKeyType<T>, "bag keys hold bool, sLONG, sLONG8, Real or VString");

 public:
  explicit StBagKeyNoDefault(const char* name) : fName(name) {}

  const VString& GetName() const { return fName; }
  // False, out untouched, when bag is null or has no such attribute.
  bool Get(const VValueBag* bag, T& out) const { return bag && bag_key_detail::Read(*bag, fName, out); }
  void Set(VValueBag* bag, const T& value) const {
    if (bag) bag->SetAttribute(fName, value);
  }
  bool Has(const VValueBag* bag) const { return bag && bag->AttributeExists(fName); }
  void Remove(VValueBag* bag) const {
    if (bag) bag->RemoveAttribute(fName);
  }

 private:
  VString fName;
};

// A key with a default: a missing attribute reads as the default, and setting the default removes the
// attribute (callers rely on this to keep stored bags small and to let defaults change later).
template <class T>
class StBagKeyWithDefault {
  static_assert(bag_key_detail::kIsKeyType<T>, "bag keys hold bool, sLONG, sLONG8, Real or VString");

 public:
  StBagKeyWithDefault(const char* name, const T& defaultValue) : fName(name), fDefault(defaultValue) {}

  const VString& GetName() const { return fName; }
  const T& GetDefault() const { return fDefault; }
  // The attribute's value, or the default when bag is null or has no such attribute.
  T Get(const VValueBag* bag) const {
    T value = fDefault;
    if (bag) bag_key_detail::Read(*bag, fName, value);
    return value;
  }
  // Stores value, or removes the attribute when value equals the default (exact comparison).
  void Set(VValueBag* bag, const T& value) const {
    if (!bag) return;
    if (value == fDefault)
      bag->RemoveAttribute(fName);
    else
      bag->SetAttribute(fName, value);
  }
  bool Has(const VValueBag* bag) const { return bag && bag->AttributeExists(fName); }
  void Remove(VValueBag* bag) const {
    if (bag) bag->RemoveAttribute(fName);
  }

 private:
  VString fName;
  T fDefault;
};

}  // namespace kelp
