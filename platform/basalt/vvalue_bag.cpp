// Value bags: attribute and element storage, deep copy and comparison, and the binary stream form.
#include "platform/basalt/vvalue_bag.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_single.h"

namespace kelp {

namespace {

// Every stream form opens with these four signature bytes and then the version. ReadFromStream
// refuses anything else.
constexpr char kSignature[4] = {'V', 'B', 'A', 'G'};
constexpr sLONG kVersion = 1;
// This is the only bit defined in an attribute's flag byte. ReadBag refuses a byte with any other
// bit set.
constexpr uBYTE kFlagNull = 1;

// The bag's bytes are little-endian whatever the caller set on the stream; the caller's setting comes
// back when the bag is done.
class StLittleEndianStream {
 public:
  // The stream's swap setting is saved before little-endian is forced. The destructor restores it
  // on every return path, error returns included.
  explicit StLittleEndianStream(VStream& stream) : fStream(stream), fNeedSwap(stream.NeedSwap()) {
    stream.SetLittleEndian();
  }
  StLittleEndianStream(const StLittleEndianStream&) = delete;
  StLittleEndianStream& operator=(const StLittleEndianStream&) = delete;
  ~StLittleEndianStream() { fStream.SetNeedSwap(fNeedSwap); }

 private:
  VStream& fStream;
  bool fNeedSwap;
};

// Pushes VE_STREAM_BAD_DATA with a word on what was wrong, for whoever reads the error stack.
VError BadData(const char* reason) {
  StThrowError err(VE_STREAM_BAD_DATA);
  err.SetParameter("reason", reason);
  return err.GetError();
}

// Same kind, same null flag and the same flat bytes: what a round trip must preserve.
bool SameValue(const VValueSingle& a, const VValueSingle& b) {
  // Two nulls of the same kind are equal whatever they hold. Otherwise the flat bytes decide.
  if (a.GetValueKind() != b.GetValueKind() || a.IsNull() != b.IsNull()) return false;
  if (a.IsNull()) return true;
  VSize size = a.GetSpace();
  if (size != b.GetSpace()) return false;
  std::vector<uBYTE> bytesA(size), bytesB(size);
  StErrorContextInstaller quiet(false);
  // A value with no flat form returns null from WriteToPtr, so it never compares equal, not even
  // to a copy of itself. The quiet context keeps those errors out of the caller's error stack.
  if (!a.WriteToPtr(bytesA.data()) || !b.WriteToPtr(bytesB.data())) return false;
  return bytesA == bytesB;
}

}  // namespace

VValueBag::VValueBag() = default;

VValueBag::~VValueBag() = default;

// Rebuilding the indexes over empty lists leaves both maps empty.
void VValueBag::Clear() {
  fAttributes.clear();
  fElements.clear();
  fAttributeIndex.Rebuild(fAttributes);
  fElementIndex.Rebuild(fElements);
}

// ---------------------------------------------------------------------------------------------
// Name index

template <class Entries>
size_t VValueBag::NameIndex::Find(const Entries& entries, const VString& name) const {
  // A list of at most kScanLimit entries is scanned in order and its map stays empty. A longer
  // list is looked up in the map, which Appended and Rebuild keep in step with the list.
  if (entries.size() > kScanLimit) {
    auto it = fPositions.find(name);
    return it == fPositions.end() ? kNotFound : it->second;
  }
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].fName == name) return i;
  return kNotFound;
}

template <class Entries>
void VValueBag::NameIndex::Appended(const Entries& entries) {
  // When the list first reaches kScanLimit + 1 entries, the map is still empty, so it must be
  // filled from every entry. After that, each append adds only its own position.
  if (entries.size() == kScanLimit + 1)
    Rebuild(entries);
  else if (entries.size() > kScanLimit)
    fPositions.emplace(entries.back().fName, entries.size() - 1);
}

template <class Entries>
void VValueBag::NameIndex::Rebuild(const Entries& entries) {
  // Erasing shifts the positions of later entries, so every erase is followed by a Rebuild.
  fPositions.clear();
  if (entries.size() <= kScanLimit) return;
  for (size_t i = 0; i < entries.size(); ++i) fPositions.emplace(entries[i].fName, i);
}

// ---------------------------------------------------------------------------------------------
// Attributes

VValueBag::Attribute* VValueBag::FindAttribute(const VString& name) {
  size_t i = fAttributeIndex.Find(fAttributes, name);
  return i == NameIndex::kNotFound ? nullptr : &fAttributes[i];
}

const VValueBag::Attribute* VValueBag::FindAttribute(const VString& name) const {
  return const_cast<VValueBag*>(this)->FindAttribute(name);
}

const VValueSingle* VValueBag::GetNthAttribute(VIndex index, VString* outName) const {
  // An out-of-range index returns null and empties outName, so the caller never keeps a stale
  // name.
  if (index < 0 || index >= GetAttributesCount()) {
    if (outName) outName->Clear();
    return nullptr;
  }
  const Attribute& a = fAttributes[size_t(index)];
  if (outName) *outName = a.fName;
  return a.fValue.get();
}

const VValueSingle* VValueBag::GetAttribute(const VString& name) const {
  const Attribute* a = FindAttribute(name);
  return a ? a->fValue.get() : nullptr;
}

VValueSingle* VValueBag::GetAttribute(const VString& name) {
  Attribute* a = FindAttribute(name);
  return a ? a->fValue.get() : nullptr;
}

void VValueBag::SetAdoptedAttribute(const VString& name, std::unique_ptr<VValueSingle> value) {
  // An existing name keeps its position and takes the new value, and the old one is deleted. A new
  // name goes at the end. Names therefore stay unique, in the order each was first set.
  if (Attribute* a = FindAttribute(name)) {
    a->fValue = std::move(value);
    return;
  }
  fAttributes.push_back({name, std::move(value)});
  fAttributeIndex.Appended(fAttributes);
}

void VValueBag::SetAttribute(const VString& name, bool value) {
  SetAdoptedAttribute(name, std::make_unique<VBoolean>(value));
}

void VValueBag::SetAttribute(const VString& name, sLONG value) {
  SetAdoptedAttribute(name, std::make_unique<VLong>(value));
}

void VValueBag::SetAttribute(const VString& name, sLONG8 value) {
  SetAdoptedAttribute(name, std::make_unique<VLong8>(value));
}

void VValueBag::SetAttribute(const VString& name, Real value) {
  SetAdoptedAttribute(name, std::make_unique<VReal>(value));
}

void VValueBag::SetAttribute(const VString& name, const VString& value) {
  SetAdoptedAttribute(name, std::make_unique<VStringValue>(value));
}

void VValueBag::SetAttribute(const VString& name, const VValueSingle& value) {
  // The bag stores a clone, so the caller's value stays its own.
  SetAdoptedAttribute(name, std::unique_ptr<VValueSingle>(value.Clone()));
}

bool VValueBag::RemoveAttribute(const VString& name) {
  size_t i = fAttributeIndex.Find(fAttributes, name);
  if (i == NameIndex::kNotFound) return false;
  fAttributes.erase(fAttributes.begin() + std::ptrdiff_t(i));
  fAttributeIndex.Rebuild(fAttributes);
  return true;
}

// When the attribute is missing, out is left untouched and the result is false. A present
// attribute is converted through its scalar reader, so a null one returns true with its empty
// content.
bool VValueBag::GetBool(const VString& name, bool& out) const {
  const VValueSingle* v = GetAttribute(name);
  if (v) out = v->GetBoolean();
  return v != nullptr;
}

bool VValueBag::GetLong(const VString& name, sLONG& out) const {
  const VValueSingle* v = GetAttribute(name);
  if (v) out = v->GetLong();
  return v != nullptr;
}

bool VValueBag::GetLong8(const VString& name, sLONG8& out) const {
  const VValueSingle* v = GetAttribute(name);
  if (v) out = v->GetLong8();
  return v != nullptr;
}

bool VValueBag::GetReal(const VString& name, Real& out) const {
  const VValueSingle* v = GetAttribute(name);
  if (v) out = v->GetReal();
  return v != nullptr;
}

bool VValueBag::GetString(const VString& name, VString& out) const {
  const VValueSingle* v = GetAttribute(name);
  if (v) v->GetString(out);
  return v != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Elements

VValueBag::ElementGroup* VValueBag::FindGroup(const VString& name) {
  size_t i = fElementIndex.Find(fElements, name);
  return i == NameIndex::kNotFound ? nullptr : &fElements[i];
}

const VValueBag::ElementGroup* VValueBag::FindGroup(const VString& name) const {
  return const_cast<VValueBag*>(this)->FindGroup(name);
}

// An out-of-range index gives an empty name and a null array.
VString VValueBag::GetNthElementName(VIndex index, const VBagArray** outElements) const {
  if (index < 0 || index >= GetElementNamesCount()) {
    if (outElements) *outElements = nullptr;
    return {};
  }
  const ElementGroup& g = fElements[size_t(index)];
  if (outElements) *outElements = &g.fBags;
  return g.fName;
}

const VBagArray* VValueBag::GetElements(const VString& name) const {
  const ElementGroup* g = FindGroup(name);
  return g ? &g->fBags : nullptr;
}

VIndex VValueBag::GetElementsCount(const VString& name) const {
  const ElementGroup* g = FindGroup(name);
  return g ? VIndex(g->fBags.size()) : 0;
}

const VValueBag* VValueBag::GetUniqueElement(const VString& name) const {
  const ElementGroup* g = FindGroup(name);
  // AddElement never creates an empty group, and RemoveElement removes a group with its last bag,
  // so front() has a bag. When several bags share the name, the first is returned.
  return g ? g->fBags.front().Get() : nullptr;
}

VValueBag* VValueBag::GetUniqueElement(const VString& name) {
  ElementGroup* g = FindGroup(name);
  return g ? g->fBags.front().Get() : nullptr;
}

// A created bag ends up held by its group. The extra Retain gives the caller a reference of its
// own whether the bag was found or created. With create false and no such group, the result is
// null.
VValueBag* VValueBag::RetainUniqueElement(const VString& name, bool create) {
  VValueBag* bag = GetUniqueElement(name);
  if (!bag && create) {
    auto fresh = VRefPtr<VValueBag>::Adopt(new VValueBag());
    AddElement(name, fresh.Get());
    bag = fresh.Get();
  }
  if (bag) bag->Retain();
  return bag;
}

VError VValueBag::AddElement(const VString& name, VValueBag* bag) {
  // Refuses null and the bag itself. Deeper cycles are caught only by the depth limit when the bag
  // is written.
  if (!bag || bag == this) return _ThrowError(VE_INVALID_PARAMETER);
  if (ElementGroup* g = FindGroup(name)) {
    // The same bag may be added more than once under one name.
    g->fBags.emplace_back(bag);
  } else {
    fElements.push_back({name, VBagArray{VRefPtr<VValueBag>(bag)}});
    fElementIndex.Appended(fElements);
  }
  return VE_OK;
}

bool VValueBag::RemoveElements(const VString& name) {
  size_t i = fElementIndex.Find(fElements, name);
  if (i == NameIndex::kNotFound) return false;
  fElements.erase(fElements.begin() + std::ptrdiff_t(i));
  fElementIndex.Rebuild(fElements);
  return true;
}

// Only the first entry pointing to bag is removed. A group left empty is removed with it, which
// keeps GetUniqueElement's front() valid.
bool VValueBag::RemoveElement(const VString& name, const VValueBag* bag) {
  size_t i = fElementIndex.Find(fElements, name);
  if (i == NameIndex::kNotFound || !bag) return false;
  VBagArray& bags = fElements[i].fBags;
  for (auto it = bags.begin(); it != bags.end(); ++it) {
    if (it->Get() != bag) continue;
    bags.erase(it);
    if (bags.empty()) {
      fElements.erase(fElements.begin() + std::ptrdiff_t(i));
      fElementIndex.Rebuild(fElements);
    }
    return true;
  }
  return false;
}

// ordering is a table of rows of columns keys. A row's first key names an element, and the rest
// list the names of its child groups in the wanted order. A row with a null first key ends the
// table.
void VValueBag::SortElements(const VString& elementName, const StBagKeyNoDefault<VString>* const* ordering,
                             size_t columns) {
  if (!ordering || columns == 0) return;
  const StBagKeyNoDefault<VString>* const* row = ordering;
  while (row[0] && !(row[0]->GetName() == elementName)) row += columns;
  if (row[0] && !fElements.empty()) {
    std::vector<ElementGroup> sorted;
    sorted.reserve(fElements.size());
    std::vector<bool> taken(fElements.size(), false);
    // A null key ends the row early. Names that are not here, and names already taken, are
    // skipped. For example, groups a, c, b with the row {this, "b", "a"} become b, a, c.
    for (size_t column = 1; column < columns && row[column]; ++column) {
      size_t i = fElementIndex.Find(fElements, row[column]->GetName());
      if (i == NameIndex::kNotFound || taken[i]) continue;
      taken[i] = true;
      sorted.push_back(std::move(fElements[i]));
    }
    // Unlisted groups keep their relative order after the listed ones.
    for (size_t i = 0; i < fElements.size(); ++i)
      if (!taken[i]) sorted.push_back(std::move(fElements[i]));
    fElements = std::move(sorted);
    fElementIndex.Rebuild(fElements);
  }
  // The recursion runs even when no row matched, so every nested bag is sorted by its own group
  // name.
  for (ElementGroup& group : fElements)
    for (const VRefPtr<VValueBag>& bag : group.fBags) bag->SortElements(group.fName, ordering, columns);
}

// ---------------------------------------------------------------------------------------------
// Whole bags

VValueBag* VValueBag::Clone() const {
  // Every attribute value and every child bag is cloned, so the copy shares nothing with this bag.
  // A bag added twice becomes two separate copies.
  auto copy = VRefPtr<VValueBag>::Adopt(new VValueBag());
  copy->fAttributes.reserve(fAttributes.size());
  for (const Attribute& a : fAttributes)
    copy->fAttributes.push_back({a.fName, std::unique_ptr<VValueSingle>(a.fValue->Clone())});
  copy->fElements.reserve(fElements.size());
  for (const ElementGroup& g : fElements) {
    ElementGroup& target = copy->fElements.emplace_back();
    target.fName = g.fName;
    for (const auto& child : g.fBags) target.fBags.push_back(VRefPtr<VValueBag>::Adopt(child->Clone()));
  }
  // Names and positions are the same, so the indexes can be copied instead of rebuilt.
  copy->fAttributeIndex = fAttributeIndex;
  copy->fElementIndex = fElementIndex;
  // The caller receives the single reference the copy holds.
  return copy.Forget();
}

bool VValueBag::Equals(const VValueBag& other) const {
  if (this == &other) return true;
  // Names are unique and the counts match, so finding each name of this bag in the other covers
  // both bags. Attribute and group order do not matter, but bags within a group are compared by
  // position.
  if (fAttributes.size() != other.fAttributes.size() || fElements.size() != other.fElements.size()) return false;
  for (const Attribute& a : fAttributes) {
    const VValueSingle* b = other.GetAttribute(a.fName);
    if (!b || !SameValue(*a.fValue, *b)) return false;
  }
  for (const ElementGroup& g : fElements) {
    const ElementGroup* h = other.FindGroup(g.fName);
    if (!h || h->fBags.size() != g.fBags.size()) return false;
    for (size_t i = 0; i < g.fBags.size(); ++i)
      if (!g.fBags[i]->Equals(*h->fBags[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// XML form

namespace {

// The XML character set, taken over single UTF-16 code units. Callers deal with surrogates
// themselves.
bool IsXMLChar(UniChar c) { return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF); }

bool IsNameStart(UniChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u':' || c >= 0xC0;
}

bool IsNameChar(UniChar c) { return IsNameStart(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.' || c == 0xB7; }

void AppendName(VString& out, const VString& name) {
  // An empty name becomes "_", so the output still has a name.
  if (name.IsEmpty()) {
    out += u'_';
    return;
  }
  for (VIndex i = 0; i < name.GetLength(); ++i) {
    UniChar c = name[i];
    // A surrogate pair is copied without the name checks.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.GetLength() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      out += c;
      out += name[++i];
      continue;
    }
    // Anything not allowed at its place becomes '_', lone surrogates included. For example, "2nd
    // item" becomes "_nd_item".
    bool ok = (i == 0 ? IsNameStart(c) : IsNameChar(c)) && IsXMLChar(c) && (c < 0xD800 || c > 0xDFFF);
    out += ok ? c : u'_';
  }
}

// An attribute value between double quotes.
void AppendEscaped(VString& out, const VString& text) {
  const UniChar* p = text.GetCPointer();
  for (VIndex i = 0; i < text.GetLength(); ++i) {
    UniChar c = p[i];
    // A surrogate stands only as half of a pair.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < text.GetLength() && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
        out += c;
        out += p[++i];
      }
      continue;
    }
    // A low surrogate that is not preceded by a high one is dropped.
    if (c >= 0xDC00 && c <= 0xDFFF) continue;
    switch (c) {
      case u'&': out.AppendUTF8("&amp;"); break;
      case u'<': out.AppendUTF8("&lt;"); break;
      case u'>': out.AppendUTF8("&gt;"); break;
      case u'"': out.AppendUTF8("&quot;"); break;
      // Tab, line feed and carriage return are written as character references, so an XML reader's
      // attribute normalisation does not turn them into spaces.
      case 0x9: out.AppendUTF8("&#9;"); break;
      case 0xA: out.AppendUTF8("&#10;"); break;
      case 0xD: out.AppendUTF8("&#13;"); break;
      default:
        // Other non-XML characters, such as U+0001, are dropped.
        if (IsXMLChar(c)) out += c;
    }
  }
}

}  // namespace

void VValueBag::DumpXML(VString& out, const VString& elementName, bool indent) const {
  DumpElement(out, elementName, indent, 0);
}

void VValueBag::DumpElement(VString& out, const VString& elementName, bool indent, sLONG depth) const {
  // depth gives the number of leading tabs. Without indent, the whole tree comes out on one line.
  if (indent)
    for (sLONG i = 0; i < depth; ++i) out += u'\t';
  out += u'<';
  AppendName(out, elementName);
  for (const Attribute& attribute : fAttributes) {
    out += u' ';
    AppendName(out, attribute.fName);
    out.AppendUTF8("=\"");
    // A null attribute is written as an empty string, the same as empty text.
    if (!attribute.fValue->IsNull()) {
      VString text;
      attribute.fValue->GetString(text);
      AppendEscaped(out, text);
    }
    out += u'"';
  }
  // A bag without elements becomes a self-closing tag.
  if (fElements.empty()) {
    out.AppendUTF8("/>");
    if (indent) out += u'\n';
    return;
  }
  out += u'>';
  if (indent) out += u'\n';
  for (const ElementGroup& group : fElements)
    for (const VRefPtr<VValueBag>& bag : group.fBags) bag->DumpElement(out, group.fName, indent, depth + 1);
  if (indent)
    for (sLONG i = 0; i < depth; ++i) out += u'\t';
  out.AppendUTF8("</");
  AppendName(out, elementName);
  out += u'>';
  if (indent) out += u'\n';
}

// ---------------------------------------------------------------------------------------------
// Stream form

VError VValueBag::WriteToStream(VStream* stream) const {
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  // This order holds until WriteToStream returns, and covers every nested value's stream form.
  StLittleEndianStream order(*stream);
  if (VError err = stream->PutData(kSignature, sizeof kSignature)) return err;
  if (VError err = stream->PutLong(kVersion)) return err;
  return WriteBag(*stream, 0);
}

VError VValueBag::WriteBag(VStream& stream, sLONG depth) const {
  // A bag the reader would refuse must not be written (this also stops a bag that contains itself).
  if (depth > kMaxDepth) return _ThrowError(VE_CANNOT_FLATTEN);
  if (fAttributes.size() > size_t(kMaxCount) || fElements.size() > size_t(kMaxCount))
    return _ThrowError(VE_CANNOT_FLATTEN);

  // Each attribute is written as its name, its kind as a 16-bit word and its flag byte. A value
  // that is not null follows in its stream form.
  if (VError err = stream.PutLong(sLONG(fAttributes.size()))) return err;
  for (const Attribute& a : fAttributes) {
    const VValueSingle& value = *a.fValue;
    if (VError err = stream.PutString(a.fName)) return err;
    if (VError err = stream.PutWord(sWORD(value.GetValueKind()))) return err;
    if (VError err = stream.PutByte(value.IsNull() ? kFlagNull : 0)) return err;
    if (!value.IsNull())
      if (VError err = value.WriteToStream(&stream)) return err;
  }

  // Each group is written as its name, its bag count and then each bag, the bags one depth deeper.
  if (VError err = stream.PutLong(sLONG(fElements.size()))) return err;
  for (const ElementGroup& g : fElements) {
    if (g.fBags.size() > size_t(kMaxCount)) return _ThrowError(VE_CANNOT_FLATTEN);
    if (VError err = stream.PutString(g.fName)) return err;
    if (VError err = stream.PutLong(sLONG(g.fBags.size()))) return err;
    for (const auto& child : g.fBags)
      if (VError err = child->WriteBag(stream, depth + 1)) return err;
  }
  return VE_OK;
}

VError VValueBag::ReadFromStream(VStream* stream) {
  // Clearing comes first, so every failure, even a null stream, leaves the bag empty.
  Clear();
  if (!stream) return _ThrowError(VE_INVALID_PARAMETER);
  StLittleEndianStream order(*stream);
  char signature[sizeof kSignature];
  if (VError err = stream->GetData(signature, sizeof signature)) return err;
  if (std::memcmp(signature, kSignature, sizeof signature) != 0) return BadData("not a bag");
  sLONG version = 0;
  if (VError err = stream->GetLong(version)) return err;
  if (version != kVersion) return BadData("unknown bag version");
  VError err = ReadBag(*stream, 0);
  // A nested failure may have left some attributes and elements read, so they are dropped here.
  if (err != VE_OK) Clear();
  return err;
}

// Reads into this bag, which the caller empties on failure.
VError VValueBag::ReadBag(VStream& stream, sLONG depth) {
  // The same limit WriteBag keeps, so anything it writes reads back.
  if (depth > kMaxDepth) return BadData("bags nested too deeply");

  sLONG attributeCount = 0;
  if (VError err = stream.GetLong(attributeCount)) return err;
  // The count is checked before the loop, so a damaged count cannot start an endless read.
  if (attributeCount < 0 || attributeCount > kMaxCount) return BadData("bad attribute count");
  for (sLONG i = 0; i < attributeCount; ++i) {
    VString name;
    if (VError err = stream.GetString(name)) return err;
    sWORD kind = 0;
    if (VError err = stream.GetWord(kind)) return err;
    uBYTE flags = 0;
    if (VError err = stream.GetByte(flags)) return err;
    if (flags & ~kFlagNull) return BadData("bad attribute flags");
    // A kind that NewValueFromKind refuses (pictures, objects, reserved kinds and unknown numbers)
    // fails the whole read.
    std::unique_ptr<VValueSingle> value(VValue::NewValueFromKind(ValueKind(kind)));
    if (!value) return BadData("unknown value kind");
    if (flags & kFlagNull) {
      value->SetNull(true);
    } else if (VError err = value->ReadFromStream(&stream)) {
      return err;
    }
    // If a name appears twice in the stream, the later value replaces the earlier one at its first
    // position.
    SetAdoptedAttribute(name, std::move(value));
  }

  sLONG groupCount = 0;
  if (VError err = stream.GetLong(groupCount)) return err;
  if (groupCount < 0 || groupCount > kMaxCount) return BadData("bad element count");
  for (sLONG i = 0; i < groupCount; ++i) {
    VString name;
    if (VError err = stream.GetString(name)) return err;
    sLONG count = 0;
    if (VError err = stream.GetLong(count)) return err;
    if (count < 0 || count > kMaxCount) return BadData("bad element count");
    for (sLONG j = 0; j < count; ++j) {
      auto child = VRefPtr<VValueBag>::Adopt(new VValueBag());
      // A failed child goes away with child, and the error reaches ReadFromStream, which clears
      // the bag.
      if (VError err = child->ReadBag(stream, depth + 1)) return err;
      // A group name that appears twice in the stream merges into the existing group.
      AddElement(name, child.Get());
    }
  }
  return VE_OK;
}

}  // namespace kelp
