// TableImpl, FieldImpl, RelationImpl: the structure objects, their reads, their definitions and the
// changes that go through their base.
#include <string>

#include "engine/strata_definition_keys.h"
#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "platform/basalt/verror.h"

using namespace kelp;
using namespace strata_keys;

namespace strata_sqlite {

namespace {

using Locker = StLocker<VCriticalSection>;

// Field lookup by name compares through this one function, so whatever the Diacritical compare
// option treats as equal counts as the same name.
bool SameName(const VString& a, const VString& b) { return a.EqualTo(b, CompareOptions::Diacritical); }

// Returns null for a null or empty bag, otherwise a fresh clone owned by the returned pointer.
// Stored extras are therefore never empty: passing an empty bag to a setter clears the extra
// properties rather than storing an empty bag.
VRefPtr<VValueBag> CloneOrNull(const VValueBag* bag) {
  return bag && !bag->IsEmpty() ? VRefPtr<VValueBag>::Adopt(bag->Clone()) : VRefPtr<VValueBag>();
}

// Always hands back a new bag that the caller owns, even when nothing is stored. Readers of extra
// properties never get null and never share the stored bag.
VValueBag* RetainCopyOrEmpty(const VValueBag* bag) { return bag ? bag->Clone() : new VValueBag; }

// Builds SQL names from identity, not from the visible name: the prefix is joined to the UUID's
// string form. A column or data table therefore keeps its SQL name when the field or table is
// renamed.
std::string HexName(const char* prefix, const VUUID& id) {
  VString hex;
  id.GetString(hex);
  return prefix + hex.ToUTF8();
}

// Used when the owner chain reaches no base. It throws VE_DB_FILE_NOT_WRITABLE and returns it, so
// no change is attempted.
VError ThrowClosed() { return _ThrowError(VE_DB_FILE_NOT_WRITABLE); }

}  // namespace

// Returns VE_DB_INVALID_NAME or VE_OK. A valid name is non-empty, has no space at either end, has
// no control character, DEL, '[' or ']', has no unpaired surrogate, and is at most 31 characters.
// Example: 20 characters of which 12 lie outside the BMP take 32 UTF-16 units but count as 20, so
// the name passes.
VError CheckNameForm(const VString& name) {
  // The length counts characters: a character outside the Basic Multilingual Plane is one, though
  // it takes two UTF-16 units. A lone surrogate is no character: two names holding different ones
  // would read the same once written as UTF-8.
  VIndex length = name.GetLength();
  // The empty case returns first, so name[0] is never read on an empty string. Only U+0020 is
  // checked at the ends; other whitespace there is allowed.
  if (length == 0 || name[0] == u' ' || name[length - 1] == u' ') return VE_DB_INVALID_NAME;
  VIndex characters = 0;
  // The continue below still runs the increment expression, so a surrogate pair advances i twice
  // but adds only one to characters.
  for (VIndex i = 0; i < length; ++i, ++characters) {
    UniChar c = name[i];
    // A high surrogate must be followed by a low one; a high surrogate in the last position is
    // rejected too.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= length || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return VE_DB_INVALID_NAME;
      // Steps over the low half so the next iteration does not see it as a lone low surrogate.
      ++i;
      continue;
    }
    // A low surrogate reached here had no high surrogate before it.
    if (c >= 0xDC00 && c <= 0xDFFF) return VE_DB_INVALID_NAME;
    // '[' and ']' frame a table name in method text.
    if (c < 0x20 || c == 0x7F || c == u'[' || c == u']') return VE_DB_INVALID_NAME;
  }
  // Exactly 31 characters pass and 32 fail.
  return characters > 31 ? VE_DB_INVALID_NAME : VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Fields

FieldImpl::FieldImpl(TableImpl* owner, VRefPtr<CatalogLock> lock, VRefPtr<VValueBag> canonical, VRefPtr<VValueBag> extra,
                     sLONG stamp)
    : fOwner(owner),
      fLock(std::move(lock)),
      fUUID(strata_sqlite::GetUUID(*canonical, kUUID)),
      fCanonical(std::move(canonical)),
      fExtra(std::move(extra)),
      fStamp(stamp) {
  // Fills the atomic caches from the canonical bag, so type, sub-kind and number can be read
  // without taking the catalog lock.
  ReadCanonical();
}

// Both the constructor and Replace call this, so the cached values always follow the current
// canonical bag. GetNumber, GetType and GetTextSubKind read the cache with relaxed loads.
void FieldImpl::ReadCanonical() {
  fType = GetLong(*fCanonical, kFieldKeys, kType);
  // The UUID sub-kind needs both a string type and the StoreAsUUID flag; the flag has no effect on
  // other types.
  fTextSubKind = fType == kStrataField_String && strata_sqlite::GetBool(*fCanonical, kFieldKeys, kStoreAsUUID)
                     ? kStrataTextSubKind_UUID
                     : 0;
  // The stored ID is narrowed to sWORD for the cached field number.
  fNumber = sWORD(GetLong(*fCanonical, kFieldKeys, kID));
}

// Reads any boolean attribute of the field's canonical bag under the shared catalog lock.
bool FieldImpl::Flag(const char* key) const {
  Locker locker(fLock->fSection);
  return strata_sqlite::GetBool(*fCanonical, kFieldKeys, key);
}

sWORD FieldImpl::GetNumber() const { return fNumber.load(std::memory_order_relaxed); }

void FieldImpl::GetName(VString& outName) const {
  Locker locker(fLock->fSection);
  outName = GetString(*fCanonical, kFieldKeys, kName);
}

sLONG FieldImpl::GetStamp() const {
  Locker locker(fLock->fSection);
  return fStamp;
}

// May return null. Every writer in this file checks for null before reaching the base.
CStrataTable* FieldImpl::GetOwner() const { return fOwner.load(); }

sLONG FieldImpl::GetType() const { return fType.load(std::memory_order_relaxed); }

sLONG FieldImpl::GetTextSubKind() const { return fTextSubKind.load(std::memory_order_relaxed); }

sLONG FieldImpl::GetAlphaLength() const {
  Locker locker(fLock->fSection);
  return GetLong(*fCanonical, kFieldKeys, kLimitingLength);
}

// Decided by type alone. Sub-table, picture, blob and object fields are not indexable; every other
// type code, including one not listed in the storage table, is.
bool FieldImpl::IsIndexable() const {
  switch (GetType()) {
    case kStrataField_SubTable:
    case kStrataField_Picture:
    case kStrataField_Blob:
    case kStrataField_Object:
      return false;
    default:
      return true;
  }
}

// The copy belongs to the caller, who must release it.
VValueBag* FieldImpl::RetainExtraProperties(CStrataBaseContext*) const {
  Locker locker(fLock->fSection);
  return RetainCopyOrEmpty(fExtra.Get());
}

// Keeps the current canonical bag and replaces only the extra properties. This object is not
// changed here; the base applies the update through UpdateField.
VError FieldImpl::SetExtraProperties(const VValueBag* bag, CStrataBaseContext*) {
  Locker locker(fLock->fSection);
  TableImpl* table = fOwner.load();
  BaseImpl* base = table ? table->Owner() : nullptr;
  if (!base) return ThrowClosed();
  return base->UpdateField(*this, fCanonical, CloneOrNull(bag));
}

VValueBag* FieldImpl::RetainDefinition(CStrataBaseContext*) const { return BuildDefinition(true).Forget(); }

// Builds a new canonical bag from the definition's attributes and checks its elements. It then
// fills in identity, name and type, validates the name and the type change, and hands the result
// to the base. The catalog lock is held throughout, including during UpdateField.
VError FieldImpl::SetDefinition(const VValueBag& definition, CStrataBaseContext*) {
  Locker locker(fLock->fSection);
  TableImpl* table = fOwner.load();
  BaseImpl* base = table ? table->Owner() : nullptr;
  if (!base) return ThrowClosed();
  VRefPtr<VValueBag> canonical = VRefPtr<VValueBag>::Adopt(new VValueBag);
  if (VError error = CanonicalAttributes(definition, kFieldKeys, *canonical)) return error;
  if (VError error = CheckElementNames(definition, {kFieldExtra, kIndexRef})) return error;
  // A definition may carry at most one extra element.
  if (definition.GetElementsCount(VString(kFieldExtra)) > 1) return ThrowBadDefinition(kFieldExtra);

  // What the bag leaves out stays as it is; identity cannot change.
  VUUID id = strata_sqlite::GetUUID(*canonical, kUUID);
  // A missing or null UUID means keep the current one; any other UUID is refused.
  if (!id.IsNull() && id != fUUID) return ThrowBadDefinition(kUUID);
  SetUUID(*canonical, kUUID, fUUID);
  // The field number is fixed as well. A definition may repeat it, but a different value is
  // refused.
  sLONG number = GetLong(*fCanonical, kFieldKeys, kID);
  if (canonical->AttributeExists(VString(kID)) && GetLong(*canonical, kFieldKeys, kID) != number)
    return ThrowBadDefinition(kID);
  SetLong(*canonical, kFieldKeys, kID, number);
  // Only name and type are taken from the current definition when absent. Any other attribute the
  // bag leaves out is absent from the new canonical bag.
  if (!canonical->AttributeExists(VString(kName))) SetString(*canonical, kFieldKeys, kName, GetString(*fCanonical, kFieldKeys, kName));
  if (!canonical->AttributeExists(VString(kType))) SetLong(*canonical, kFieldKeys, kType, GetLong(*fCanonical, kFieldKeys, kType));

  VString name = GetString(*canonical, kFieldKeys, kName);
  // The check error is thrown with the rejected name as its parameter and then returned.
  if (VError error = base->CheckName(name, kStrataName_Field, table, this)) {
    StThrowError throwError(error);
    throwError.SetParameter("name", name);
    return error;
  }
  // The data of a column must still read as the new type: a change keeps the storage class, or
  // gives a column to a field that had none.
  const StrataFieldStorage* before = GetStrataFieldStorage(GetLong(*fCanonical, kFieldKeys, kType));
  const StrataFieldStorage* after = GetStrataFieldStorage(GetLong(*canonical, kFieldKeys, kType));
  bool beforeUUID = strata_sqlite::GetBool(*fCanonical, kFieldKeys, kStoreAsUUID);
  bool afterUUID = strata_sqlite::GetBool(*canonical, kFieldKeys, kStoreAsUUID);
  if (!after || (before->fColumnType && (!after->fColumnType || std::string_view(before->fColumnType) != after->fColumnType ||
                                         beforeUUID != afterUUID))) {
    StThrowError throwError(VE_DB_BAD_FIELD_TYPE);
    throwError.SetParameter("name", name);
    return VE_DB_BAD_FIELD_TYPE;
  }
  // A negative limiting length is refused.
  if (GetLong(*canonical, kFieldKeys, kLimitingLength) < 0) return ThrowBadDefinition(kLimitingLength);
  // Extra properties stay as they are unless the definition carries an extra element. An empty
  // extra element clears them, because CloneOrNull returns null for it.
  VRefPtr<VValueBag> extra = fExtra;
  if (const VValueBag* given = definition.GetUniqueElement(VString(kFieldExtra))) extra = CloneOrNull(given);
  return base->UpdateField(*this, canonical, extra);
}

// Takes no lock itself. It swaps the bags and stamp, then refreshes the cached values.
void FieldImpl::Replace(VRefPtr<VValueBag> canonical, VRefPtr<VValueBag> extra, sLONG stamp) {
  fCanonical = std::move(canonical);
  fExtra = std::move(extra);
  fStamp = stamp;
  ReadCanonical();
}

std::string FieldImpl::ColumnName() const { return HexName("f_", fUUID); }

// Clones the canonical bag under the lock. A non-empty extra is added as a separate element when
// asked for.
VRefPtr<VValueBag> FieldImpl::BuildDefinition(bool withExtra) const {
  Locker locker(fLock->fSection);
  VRefPtr<VValueBag> bag = VRefPtr<VValueBag>::Adopt(fCanonical->Clone());
  if (withExtra && fExtra && !fExtra->IsEmpty()) bag->AddElement(VString(kFieldExtra), CloneOrNull(fExtra.Get()).Get());
  return bag;
}

// Returns a new reference to the first relation in the base's list that starts at this field and
// does not end at a sub-table field. The list order decides which one when there are several.
CStrataRelation* FieldImpl::RetainManyToOneRelation() const {
  Locker locker(fLock->fSection);
  TableImpl* table = fOwner.load();
  BaseImpl* base = table ? table->Owner() : nullptr;
  if (!base) return nullptr;
  for (const auto& relation : base->Relations()) {
    if (relation->Source() != this || relation->Destination()->GetType() == kStrataField_SubTable) continue;
    relation->Retain();
    return relation.Get();
  }
  return nullptr;
}

// Clears the output, then adds one retained reference for each relation ending at this field; the
// caller releases each one.
void FieldImpl::RetainRelationsIn(std::vector<CStrataRelation*>& outRelations, bool) const {
  Locker locker(fLock->fSection);
  outRelations.clear();
  TableImpl* table = fOwner.load();
  BaseImpl* base = table ? table->Owner() : nullptr;
  if (!base) return;
  for (const auto& relation : base->Relations())
    if (relation->Destination() == this) outRelations.push_back(VRefPtr<RelationImpl>(relation).Forget());
}

// Same as RetainRelationsIn, but for relations that start at this field.
void FieldImpl::RetainRelationsOut(std::vector<CStrataRelation*>& outRelations, bool) const {
  Locker locker(fLock->fSection);
  outRelations.clear();
  TableImpl* table = fOwner.load();
  BaseImpl* base = table ? table->Owner() : nullptr;
  if (!base) return;
  for (const auto& relation : base->Relations())
    if (relation->Source() == this) outRelations.push_back(VRefPtr<RelationImpl>(relation).Forget());
}

// Only a sub-table field has one. The first relation whose destination is this field is returned
// with a new reference.
CStrataRelation* FieldImpl::RetainSubTable() const {
  Locker locker(fLock->fSection);
  TableImpl* table = fOwner.load();
  BaseImpl* base = table ? table->Owner() : nullptr;
  if (!base || GetLong(*fCanonical, kFieldKeys, kType) != kStrataField_SubTable) return nullptr;
  for (const auto& relation : base->Relations()) {
    if (relation->Destination() != this) continue;
    relation->Retain();
    return relation.Get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Tables

TableImpl::TableImpl(BaseImpl* owner, VRefPtr<CatalogLock> lock, VRefPtr<VValueBag> canonical, VRefPtr<VValueBag> extra,
                     sLONG stamp)
    : fOwner(owner),
      fLock(std::move(lock)),
      fUUID(strata_sqlite::GetUUID(*canonical, kUUID)),
      fCanonical(std::move(canonical)),
      fExtra(std::move(extra)),
      fStamp(stamp) {
  // Cached atomically so GetID needs no lock; Replace refreshes it.
  fID = sWORD(GetLong(*fCanonical, kTableKeys, kID));
}

// Empty slots in the field list are skipped; each remaining field is disowned.
TableImpl::~TableImpl() {
  for (auto& field : fFields)
    if (field) field->Disown();
}

sWORD TableImpl::GetID(CStrataBaseContext*) const { return fID.load(std::memory_order_relaxed); }

void TableImpl::GetName(VString& outName, CStrataBaseContext*) const {
  Locker locker(fLock->fSection);
  outName = GetString(*fCanonical, kTableKeys, kName);
}

sLONG TableImpl::GetStamp() const {
  Locker locker(fLock->fSection);
  return fStamp;
}

CStrataBase* TableImpl::GetOwner() const { return fOwner.load(); }

// Adds a reference for the caller, or returns null when there is no base.
CStrataBase* TableImpl::RetainOwner() const {
  CStrataBase* base = fOwner.load();
  if (base) base->Retain();
  return base;
}

sLONG TableImpl::CountFields(CStrataBaseContext*) const {
  Locker locker(fLock->fSection);
  return sLONG(fFields.size());
}

// n is 1-based and slots can be empty. Example: with three slots and slot 2 empty, n = 2 and n = 4
// both give null.
CStrataField* TableImpl::RetainNthField(sLONG n, CStrataBaseContext*) const {
  Locker locker(fLock->fSection);
  if (n < 1 || size_t(n) > fFields.size() || !fFields[n - 1]) return nullptr;
  return VRefPtr<FieldImpl>(fFields[n - 1]).Forget();
}

// Empty slots are skipped, so a position in the output need not match a field number.
void TableImpl::RetainAllFields(std::vector<CStrataField*>& outFields, CStrataBaseContext*) const {
  Locker locker(fLock->fSection);
  outFields.clear();
  for (const auto& field : fFields)
    if (field) outFields.push_back(VRefPtr<FieldImpl>(field).Forget());
}

// FindFieldNumber returns 0 when no field matches, and RetainNthField turns 0 into null.
// FindFieldNumber takes the same section again on this thread.
CStrataField* TableImpl::FindAndRetainField(const VString& name, CStrataBaseContext* ctx) const {
  Locker locker(fLock->fSection);
  return RetainNthField(FindFieldNumber(name, ctx));
}

sLONG TableImpl::FindFieldNumber(const VString& name, CStrataBaseContext*) const {
  Locker locker(fLock->fSection);
  // Searches from the last slot down, so when two fields share a name the higher number wins.
  // Example: matches at slots 2 and 5 give 5.
  for (size_t i = fFields.size(); i > 0; --i)
    if (fFields[i - 1] && SameName(GetString(fFields[i - 1]->Canonical(), kFieldKeys, kName), name)) return sLONG(i);
  return 0;
}

// Bad or empty slots return false with an empty name and type 0.
bool TableImpl::GetFieldDefinition(sLONG n, VString& outName, sLONG& outType, sLONG, sLONG, CStrataBaseContext*) const {
  Locker locker(fLock->fSection);
  outName.Clear();
  outType = 0;
  if (n < 1 || size_t(n) > fFields.size() || !fFields[n - 1]) return false;
  outName = GetString(fFields[n - 1]->Canonical(), kFieldKeys, kName);
  outType = GetLong(fFields[n - 1]->Canonical(), kFieldKeys, kType);
  return true;
}

// Gives one entry per slot, 0 for an empty slot, so index i holds the stamp of field number i + 1.
void TableImpl::GetFieldsStamps(std::vector<sLONG>& outStamps, sLONG) const {
  Locker locker(fLock->fSection);
  outStamps.clear();
  for (const auto& field : fFields) outStamps.push_back(field ? field->GetStamp() : 0);
}

// Takes no lock; every caller in this file already holds the catalog lock.
FieldImpl* TableImpl::FieldByUUID(const VUUID& id) const {
  for (const auto& field : fFields)
    if (field && field->GetUUID() == id) return field.Get();
  return nullptr;
}

CStrataField* TableImpl::RetainPrimaryKeyField() const {
  Locker locker(fLock->fSection);
  // Only the first key field is returned. It is null when there is no key or when that UUID no
  // longer matches a field.
  FieldImpl* field = fPrimaryKey.empty() ? nullptr : FieldByUUID(fPrimaryKey.front());
  if (field) field->Retain();
  return field;
}

VValueBag* TableImpl::RetainExtraProperties(CStrataBaseContext*) const {
  Locker locker(fLock->fSection);
  return RetainCopyOrEmpty(fExtra.Get());
}

VError TableImpl::SetExtraProperties(const VValueBag* bag, CStrataBaseContext*) {
  Locker locker(fLock->fSection);
  BaseImpl* base = fOwner.load();
  if (!base) return ThrowClosed();
  return base->UpdateTable(*this, fCanonical, CloneOrNull(bag));
}

// The name is checked before anything changes. A clone of the canonical bag gets the new name, and
// the extra properties go through unchanged.
VError TableImpl::SetName(const VString& name, CStrataBaseContext*) {
  Locker locker(fLock->fSection);
  BaseImpl* base = fOwner.load();
  if (!base) return ThrowClosed();
  if (VError error = base->CheckName(name, kStrataName_Table, nullptr, this)) {
    StThrowError throwError(error);
    throwError.SetParameter("name", name);
    return error;
  }
  VRefPtr<VValueBag> canonical = VRefPtr<VValueBag>::Adopt(fCanonical->Clone());
  SetString(*canonical, kTableKeys, kName, name);
  return base->UpdateTable(*this, canonical, fExtra);
}

// Example: table ID 7 first tries "{TRASH7}", then "{TRASH7_1}", "{TRASH7_2}" and so on. The loop
// runs only while the name is already used; any other check error ends it and is reported by
// SetName.
VError TableImpl::SetNameForTrash(CStrataBaseContext* ctx) {
  Locker locker(fLock->fSection);
  BaseImpl* base = fOwner.load();
  if (!base) return ThrowClosed();
  VString root("{TRASH");
  root.AppendLong(GetLong(*fCanonical, kTableKeys, kID));
  VString name = root + VString("}");
  for (sLONG n = 1; base->CheckName(name, kStrataName_Table, nullptr, this) == VE_DB_NAME_ALREADY_USED; ++n) {
    name = root;
    name.AppendUniChar(u'_').AppendLong(n).AppendUniChar(u'}');
  }
  // SetName checks the chosen name again before applying it.
  return SetName(name, ctx);
}

bool TableImpl::IsHiddenInRest() const {
  Locker locker(fLock->fSection);
  return strata_sqlite::GetBool(*fCanonical, kTableKeys, kHideInREST);
}

VError TableImpl::SetHideInRest(bool hidden) {
  Locker locker(fLock->fSection);
  BaseImpl* base = fOwner.load();
  if (!base) return ThrowClosed();
  VRefPtr<VValueBag> canonical = VRefPtr<VValueBag>::Adopt(fCanonical->Clone());
  SetBool(*canonical, kTableKeys, kHideInREST, hidden);
  return base->UpdateTable(*this, canonical, fExtra);
}

bool TableImpl::IsKeptOutOfJournal() const {
  Locker locker(fLock->fSection);
  return strata_sqlite::GetBool(*fCanonical, kTableKeys, kPreventJournaling);
}

sLONG TableImpl::GetSchemaID() const {
  Locker locker(fLock->fSection);
  return GetLong(*fCanonical, kTableKeys, kSQLSchemaID);
}

// Gives the same bag as RetainDefinition, including extras.
VValueBag* TableImpl::CreateDefinitionBag(CStrataBaseContext*) const { return BuildDefinition(true).Forget(); }

VValueBag* TableImpl::RetainDefinition(CStrataBaseContext*) const { return BuildDefinition(true).Forget(); }

// Changes only the table's own bags, stamp and cached ID. The field list and primary key stay as
// they are.
void TableImpl::Replace(VRefPtr<VValueBag> canonical, VRefPtr<VValueBag> extra, sLONG stamp) {
  fCanonical = std::move(canonical);
  fExtra = std::move(extra);
  fStamp = stamp;
  fID = sWORD(GetLong(*fCanonical, kTableKeys, kID));
}

std::string TableImpl::DataTableName() const { return HexName("t_", fUUID); }

// Field elements follow slot order. A primary-key UUID that no longer matches a field is left out
// of the key, but the key element is still added.
VRefPtr<VValueBag> TableImpl::BuildDefinition(bool withExtra) const {
  Locker locker(fLock->fSection);
  VRefPtr<VValueBag> bag = VRefPtr<VValueBag>::Adopt(fCanonical->Clone());
  for (const auto& field : fFields)
    if (field) bag->AddElement(VString(kField), field->BuildDefinition(withExtra).Get());
  if (withExtra && fExtra && !fExtra->IsEmpty()) bag->AddElement(VString(kTableExtra), CloneOrNull(fExtra.Get()).Get());
  if (!fPrimaryKey.empty()) {
    VRefPtr<VValueBag> key = VRefPtr<VValueBag>::Adopt(new VValueBag);
    VString tableName = GetString(*fCanonical, kTableKeys, kName);
    for (const VUUID& id : fPrimaryKey) {
      if (FieldImpl* field = FieldByUUID(id)) {
        VString fieldName;
        field->GetName(fieldName);
        key->AddElement(VString(kFieldRef), MakeFieldRef(id, fieldName, fUUID, tableName).Get());
      }
    }
    bag->AddElement(VString(kPrimaryKey), key.Get());
  }
  return bag;
}

// ---------------------------------------------------------------------------------------------
// Relations

RelationImpl::RelationImpl(BaseImpl* owner, VRefPtr<CatalogLock> lock, VRefPtr<VValueBag> canonical,
                           VRefPtr<VValueBag> extra, VRefPtr<FieldImpl> source, VRefPtr<FieldImpl> destination)
    : fOwner(owner),
      fLock(std::move(lock)),
      fUUID(strata_sqlite::GetUUID(*canonical, kUUID)),
      fCanonical(std::move(canonical)),
      fExtra(std::move(extra)),
      fSource(std::move(source)),
      fDestination(std::move(destination)) {}

void RelationImpl::GetNameNto1(VString& outName) const {
  Locker locker(fLock->fSection);
  outName = GetString(*fCanonical, kRelationKeys, kNameNto1);
}

void RelationImpl::GetName1toN(VString& outName) const {
  Locker locker(fLock->fSection);
  outName = GetString(*fCanonical, kRelationKeys, kName1toN);
}

// Returns a new reference that the caller must release.
CStrataField* RelationImpl::RetainSource() const { return VRefPtr<FieldImpl>(fSource).Forget(); }

CStrataField* RelationImpl::RetainDestination() const { return VRefPtr<FieldImpl>(fDestination).Forget(); }

bool RelationImpl::IsAutoLoadNto1() const {
  Locker locker(fLock->fSection);
  return strata_sqlite::GetBool(*fCanonical, kRelationKeys, kAutoLoadNto1);
}

bool RelationImpl::IsAutoLoad1toN() const {
  Locker locker(fLock->fSection);
  return strata_sqlite::GetBool(*fCanonical, kRelationKeys, kAutoLoad1toN);
}

VValueBag* RelationImpl::RetainExtraProperties() const {
  Locker locker(fLock->fSection);
  return RetainCopyOrEmpty(fExtra.Get());
}

VError RelationImpl::SetExtraProperties(const VValueBag* bag, CStrataBaseContext*) {
  Locker locker(fLock->fSection);
  BaseImpl* base = fOwner.load();
  if (!base) return ThrowClosed();
  return base->UpdateRelationExtra(*this, CloneOrNull(bag));
}

// A relation without a base is treated as already deleted, and the call succeeds.
VError RelationImpl::Delete(CStrataBaseContext*) {
  Locker locker(fLock->fSection);
  BaseImpl* base = fOwner.load();
  if (!base) return VE_OK;  // already deleted
  return base->DeleteRelation(*this);
}

// Adds two related-field elements, source first and then destination, each tagged with its kind.
// If a field has no table, its reference carries a null table UUID and an empty table name.
VRefPtr<VValueBag> RelationImpl::BuildDefinition(bool withExtra) const {
  Locker locker(fLock->fSection);
  VRefPtr<VValueBag> bag = VRefPtr<VValueBag>::Adopt(fCanonical->Clone());
  for (const auto& [field, kind] : {std::pair{fSource.Get(), "source"}, std::pair{fDestination.Get(), "destination"}}) {
    VRefPtr<VValueBag> side = VRefPtr<VValueBag>::Adopt(new VValueBag);
    side->SetAttribute(VString(kKind), kind);
    VString fieldName, tableName;
    field->GetName(fieldName);
    TableImpl* table = field->Owner();
    if (table) table->GetName(tableName);
    side->AddElement(VString(kFieldRef),
                     MakeFieldRef(field->GetUUID(), fieldName, table ? table->GetUUID() : VUUID(), tableName).Get());
    bag->AddElement(VString(kRelatedField), side.Get());
  }
  if (withExtra && fExtra && !fExtra->IsEmpty()) bag->AddElement(VString(kRelationExtra), CloneOrNull(fExtra.Get()).Get());
  return bag;
}

}  // namespace strata_sqlite

// ---------------------------------------------------------------------------------------------
// The field kinds

const StrataFieldStorage* GetStrataFieldStorage(sLONG type) {
  // Maps each field type to its value kind and SQLite column type. SubTable has no column, which
  // SetDefinition treats as a field without one.
  static const StrataFieldStorage kStorage[] = {
      {kStrataField_Boolean, VK_BOOLEAN, "INTEGER"},
      {kStrataField_Byte, VK_BYTE, "INTEGER"},
      {kStrataField_Word, VK_WORD, "INTEGER"},
      {kStrataField_Long, VK_LONG, "INTEGER"},
      {kStrataField_Long8, VK_LONG8, "INTEGER"},
      {kStrataField_Real, VK_REAL, "REAL"},
      {kStrataField_Float, VK_FLOAT, "REAL"},
      // Milliseconds since the epoch (UTC) and milliseconds.
      {kStrataField_Time, VK_TIME, "INTEGER"},
      {kStrataField_Duration, VK_DURATION, "INTEGER"},
      // A string stored as a UUID (sub-kind 13) takes a 16-byte BLOB column instead.
      {kStrataField_String, VK_STRING, "TEXT"},
      // Pictures keep their format tag with their bytes.
      {kStrataField_Picture, VK_IMAGE, "BLOB"},
      {kStrataField_Text, VK_STRING, "TEXT"},
      {kStrataField_SubTable, VK_SUBTABLE, nullptr},
      {kStrataField_SubTableKey, VK_LONG8, "INTEGER"},
      {kStrataField_Blob, VK_BLOB, "BLOB"},
      // Objects as JSON text.
      {kStrataField_Object, VK_OBJECT, "TEXT"},
  };
  // A linear search; a type not in the list gives null.
  for (const StrataFieldStorage& storage : kStorage)
    if (storage.fType == type) return &storage;
  return nullptr;
}

