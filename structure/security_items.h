// The security data of one database: users, groups and SQL schema granters, each a small object over
// a value bag; the indexes that find them by identifier and by name; the two sides of users and
// groups (VSecurityProvider), and the stream form in which each side and the schemas are stored as
// 'PAQ7' design resources 0, 1 and 3 and exchanged as the users-and-groups (UG) handle.
//
// Identifiers: users 1 to 15000 (positive side) and -11 to -15000 (negative side); groups from 15001
// up and from -15001 down. An identifier whose absolute value exceeds 15000 names a group. Schema
// identifiers are the SQL engine's own, from 1.
//
// Nothing here is thread-safe: the security manager (security_manager.h) holds its lock around every
// use. Items are reference-counted so that a caller may keep one after the lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vpassword_hash.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VTime;
class VValueBag;
}
struct datum;
class VQ7Database;
class VSecurityManager;
class VSecurityToken;

// The keys of the security bags.
namespace PAQ7SecurityItem {
inline constexpr const char* version = "version";             // positive side's source bag
inline constexpr const char* user = "user";                   // element array of a side
inline constexpr const char* user_group = "user_group";       // element array of a side
inline constexpr const char* id = "id";
inline constexpr const char* name = "name";
inline constexpr const char* password = "password";           // the stored password hash
inline constexpr const char* clear_password = "clear_password";  // read once, hashed, never written
inline constexpr const char* startup_method = "startup_method";
inline constexpr const char* default_owner = "default_owner";
inline constexpr const char* last_use_time = "last_use_time";
inline constexpr const char* use_count = "use_count";
inline constexpr const char* owner = "owner";
inline constexpr const char* member = "member";               // element array of a group
inline constexpr const char* schema_granter = "schema_granter";  // element array of the schemas
inline constexpr const char* ro_group = "ro_group";
inline constexpr const char* rw_group = "rw_group";
inline constexpr const char* all_group = "all_group";
}  // namespace PAQ7SecurityItem

// Identifier ranges.
inline constexpr int32_t kFirstPositiveUserID = 1;
inline constexpr int32_t kLastPositiveUserID = 15000;
inline constexpr int32_t kFirstNegativeUserID = -11;
inline constexpr int32_t kLastNegativeUserID = -15000;
inline constexpr int32_t kFirstPositiveGroupID = 15001;
inline constexpr int32_t kFirstNegativeGroupID = -15001;
inline constexpr int32_t kFirstSchemaID = 1;
// Whether the identifier names a group (absolute value above 15000).
inline bool IsGroupID(int32_t id) { return id > 15000 || id < -15000; }

// ---------------------------------------------------------------------------------------------
// Items

// One user, group or schema: an identifier fixed when the item is made, and the bag holding its
// attributes (shared with the source bag it was loaded from: a change is a change of the stored
// data, which whoever makes it marks changed).
class VSecurityItem : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A new bag holding "id" and "name".
  VSecurityItem(int32_t id, const kelp::VString& name);
  // Retains bag and reads the identifier from "id" (0 when absent); a null bag gives a new empty bag.
  explicit VSecurityItem(kelp::VValueBag* bag);
  // The same identifier over a deep copy of the bag.
  VSecurityItem(const VSecurityItem& other);

  int32_t GetID() const { return fID; }
  kelp::VValueBag* GetBag() const { return fBag; }
  // The name (empty when absent); the second form answers whether it is not empty.
  kelp::VString GetName() const;
  bool GetName(kelp::VString& out) const;

  // Typed attributes. Readers answer the empty value for a missing key; writers write only a value
  // that differs from the stored one (strings compared exactly) and answer whether they wrote.
  bool _GetVString(const char* key, kelp::VString& out) const;
  bool _SetVString(const char* key, const kelp::VString& value);
  bool _GetVTime(const char* key, kelp::VTime& out) const;
  bool _SetVTime(const char* key, const kelp::VTime& time);
  int32_t _GetLong(const char* key) const;
  bool _SetLong(const char* key, int32_t value);

  // Removes this item's own bag object (identity) from the element array elementName of source.
  void RemoveFromBagArray(kelp::VValueBag* source, const char* elementName) const;

 protected:
  ~VSecurityItem() override;

 private:
  int32_t fID;
  kelp::VValueBag* fBag;  // retained, never null
};

class VUser : public VSecurityItem {
 public:
  using VSecurityItem::VSecurityItem;

  // "last_use_time" as that day at 00:00:00 UTC, written only when it differs; read back as day,
  // month and year in UTC (the null date when none is stored).
  void SetLastUseTime(const datum& date);
  void GetLastUseTime(datum& out) const;

  // Stores a salted yescrypt hash of the password (cost: kelp::kMinUserHashCost to
  // kelp::kMaxUserHashCost) in "password" and removes "clear_password". An empty password stores an
  // empty hash (no password). False, nothing changed, when the hash cannot be made or the cost is out
  // of bounds.
  bool SetPassword(const kelp::VString& password, kelp::sLONG cost);
  // The stored hash ("password"; empty when none). True when not empty. The clear form is never
  // answered: it is hashed when the bag loads (HashClearPassword).
  bool GetCypheredPassword(kelp::VString& out) const;
  // Whether password (null: none given) opens this user. With no stored hash, only a null or empty
  // password does. A stored yescrypt hash is verified; an older bcrypt hash or an unsalted digest of
  // an older database is checked against the password and, when it matches, replaced by a yescrypt
  // hash of cost upgradeCost (*outUpgraded set: the caller marks the side changed). Anything else
  // stored, a hash asking more work than the bounds allow among them, is refused without computing.
  bool IsGoodPassword(const kelp::VString* password, bool* outUpgraded = nullptr,
                      kelp::sLONG upgradeCost = 10);
  // A "clear_password" left by an older writer becomes a hash (when no "password" is stored) and is
  // removed. True when the bag changed.
  bool HashClearPassword(kelp::sLONG cost);

  // Fill a user from one record of an older users block (legacy_users.h; native order, the block
  // unscrambled): the password (unscrambled, then hashed at cost), the startup method, the last use
  // date, "default_owner" and "use_count" as stored. Null does nothing.
  void From_old_passrec(const uint8_t* record, kelp::sLONG cost = kelp::kDefaultUserHashCost);
  void From_old_old55passrec(const uint8_t* record, kelp::sLONG cost = kelp::kDefaultUserHashCost);

 protected:
  ~VUser() override = default;
};

class VGroup : public VSecurityItem {
 public:
  using VSecurityItem::VSecurityItem;

  // "owner", or 0.
  int32_t GetOwner() const;
  // Whether a "member" element holds id. The second form, when the answer is no, replaces groups
  // with the member identifiers that are groups, last element first; else leaves it as it was.
  bool HasMember(int32_t id) const;
  bool HasMember(int32_t id, std::vector<int32_t>& groups) const;
  // Appends a member when id is not one yet; whether it appended.
  bool AddMember(int32_t id);
  // Removes the last member element holding id; whether it removed one.
  bool RemoveMember(int32_t id);
  // Clears members, inserts every member identifier; the set's size.
  int32_t GetMembers(std::set<int32_t>& members) const;

  // Fills a group from an older group record of size bytes (legacy_users.h): "owner" and the members,
  // as stored (old group numbers). Reads no member past size; null does nothing.
  void From_old_IOgroupuser(const uint8_t* record, int64_t size);

 protected:
  ~VGroup() override = default;
};

class VSchemaGranter : public VSecurityItem {
 public:
  using VSecurityItem::VSecurityItem;

  // Permission kinds: 1 read only ("ro_group"), 2 read and write ("rw_group"), 3 all ("all_group").
  // A missing key, or another kind, reads as 1 (nobody).
  int32_t GetSchemaGroup(int32_t kind) const;
  // Writes the group of kinds 1 to 3; other kinds are ignored. Does not mark anything changed.
  void SetSchemaGroup(int32_t kind, int32_t group);

 protected:
  ~VSchemaGranter() override = default;
};

// An entry of the list operations.
class VSecurityID : public kelp::VObject {
 public:
  VSecurityID(int32_t id, const kelp::VString& name) : fID(id), fName(name) {}
  int32_t fID;
  kelp::VString fName;
};

// ---------------------------------------------------------------------------------------------
// Indexes

// Names compared without regard to letter case or accents.
struct VSecurityNameLess {
  bool operator()(const kelp::VString& a, const kelp::VString& b) const;
};

// The items of one kind on one side, by identifier and by name. The sign of the first identifier is
// the sign of the index: it accepts only identifiers of that sign. The items' bags are the elements
// elementName of the source bag, kept in step with the index by insertions and removals.
template <class T>
class VItemsIndex : public kelp::VObject, public kelp::IRefCountable {
 public:
  VItemsIndex(int32_t firstID, const char* elementName);

  int32_t GetFirstID() const { return fFirstID; }
  bool HasChanged() const { return fChanged; }
  void SetChanged(bool changed) { fChanged = changed; }
  int32_t Count() const { return int32_t(fByID.size()); }

  // The item, retained for the caller, or null.
  T* RetainByID(int32_t id) const;
  // The item (borrowed), or null.
  T* GetByID(int32_t id) const;
  T* GetByName(const kelp::VString& name) const;
  // Inserts (the rules at _InsertAndRetainWithoutBag) and appends the item's bag to the source bag
  // (made on first need). Whether it inserted.
  bool InsertAndRetain(T* item);
  // Inserts without touching the source bag. Refused (false, nothing changed) for an identifier of
  // the wrong sign or an empty name. An item already there under that identifier, or another item
  // of the same name, is removed first: the newest insertion wins.
  bool _InsertAndRetainWithoutBag(T* item);
  // Removes the item of that identifier, if any: its bag leaves the source bag, the identifier
  // becomes free, the index is marked changed.
  void RemoveAndRelease(int32_t id);
  // A new item named name with NewID(), inserted; borrowed (the index holds its only reference).
  // Null for an empty name or a refused insertion.
  T* Create(const kelp::VString& name);
  // The identifier for a new item: the first identifier of an empty index; else the free identifier
  // nearest to the first one; else one past the extreme identifier in use (0 when that would leave
  // the 32-bit range: no identifier).
  int32_t NewID();
  // Rebuilds the free identifiers: the holes between the first identifier and the extreme one in use.
  // Identifiers in use between zero and the first identifier are skipped; at most 65,536 holes are
  // kept.
  void UpdateIndex();
  // Fills name; false (name cleared) when there is no such item.
  bool GetName(int32_t id, kelp::VString& out) const;
  // Appends one entry per item, outwards from zero (1, 2, 3... or -11, -12...); the vector's size.
  int32_t GetItemsList(std::vector<VSecurityID>& out) const;
  // Inserts every name; the set's size.
  int32_t GetItemsList(std::set<kelp::VString>& out) const;
  // Renames: false for an empty name, a name another item has, or an unknown identifier.
  bool Rename(int32_t id, const kelp::VString& name);
  // Retains source and indexes each of its elementName elements in order (without touching the
  // source). Null does nothing.
  void SetSourceBag(kelp::VValueBag* source);
  kelp::VValueBag* GetSourceBag() const { return fSource.Get(); }
  // Calls f(item) for every item in listing order.
  template <class F>
  void ForEach(F&& f) const {
    if (fFirstID > 0)
      for (const auto& entry : fByID) f(entry.second.Get());
    else
      for (auto it = fByID.rbegin(); it != fByID.rend(); ++it) f(it->second.Get());
  }

 protected:
  ~VItemsIndex() override = default;

 private:
  // Erases item from the name map wherever it stands (its name may have changed in place).
  void _EraseName(const T* item);

  int32_t fFirstID;                                 // its sign is the index's
  const char* fElementName;                         // the source bag's element array
  std::set<int32_t> fFreeIDs;                       // holes left by removals, or rebuilt by UpdateIndex
  bool fChanged = false;
  std::map<int32_t, kelp::VRefPtr<T>> fByID;        // one reference per item
  std::map<kelp::VString, T*, VSecurityNameLess> fByName;  // the same items, names unique
  kelp::VRefPtr<kelp::VValueBag> fSource;           // may be null until the first insertion
};

using VUsersIndex = VItemsIndex<VUser>;
using VGroupsIndex = VItemsIndex<VGroup>;
using VSchemasIndex = VItemsIndex<VSchemaGranter>;

// ---------------------------------------------------------------------------------------------
// Sides

// The users and groups of one side: resource 0 the positive side, 1 the negative side.
class VSecurityProvider : public kelp::VObject, public kelp::IRefCountable {
 public:
  // database may be null (a side made during a conversion). Any resource number but 0 and 1 makes a
  // side without indexes.
  VSecurityProvider(VQ7Database* database, int16_t resource, kelp::VValueBag* source);

  virtual bool HasChanged() const;
  virtual void SetDirty() { fChanged = true; }
  // Clears the changed flags of the side and of both indexes (after a save or a fresh load).
  void ClearChanged();

  int16_t GetResourceNumber() const { return fResource; }
  VQ7Database* GetDatabase() const { return fDatabase; }
  VUsersIndex* GetUsers() const { return fUsers.Get(); }
  VGroupsIndex* GetGroups() const { return fGroups.Get(); }
  kelp::VValueBag* GetSourceBag() const { return fSource.Get(); }

  // Retains source; when not null, loads groups from "user_group" and users from "user" (a missing
  // array marks the side changed, since saving writes it), and hashes any clear password it holds.
  void SetSourceBag(kelp::VValueBag* source);
  bool Exists(int32_t id) const;
  void RemoveAndRelease(int32_t id);
  // Removes id from the members of every group of the side; marks the side changed when it did.
  void RemoveFromGroups(int32_t id);
  VUser* RetainUserByName(const kelp::VString& name) const;
  // The source bag's stream form in a new handle (the caller's); null without a source bag or when
  // the stream fails.
  char** CreateHandleFromSourceBag() const;
  // "version" of the source bag (0 when absent); SetVersion writes it and marks the side changed.
  int32_t GetVersion() const;
  void SetVersion(int32_t version);

  // Whether the password opens user id of this side: false without such a user; true when
  // skipCheck; a supplied digest (passwordIsDigest) is never a credential and is refused; otherwise
  // VUser::IsGoodPassword (an older digest that matches is upgraded and the side marked changed).
  bool ValidatePassword(bool skipCheck, int32_t id, const kelp::VString& password, bool passwordIsDigest);
  // A new token for user id when the database's manager accepts the password; else null.
  VSecurityToken* CreateToken(bool skipCheck, int32_t id, const kelp::VString& password, bool passwordIsDigest);

  // The bcrypt cost of new hashes: the database's setting, else the default.
  kelp::sLONG GetHashCost() const;
  // Whether loading hashed a clear password (the side must then be saved, without it).
  bool ClearPasswordsHashed() const { return fClearPasswordsHashed; }

 protected:
  ~VSecurityProvider() override = default;

 private:
  VQ7Database* fDatabase;  // not owned; may be null
  int16_t fResource;
  kelp::VRefPtr<VGroupsIndex> fGroups;  // null for a resource number other than 0 and 1
  kelp::VRefPtr<VUsersIndex> fUsers;
  bool fChanged = false;
  bool fClearPasswordsHashed = false;
  kelp::VRefPtr<kelp::VValueBag> fSource;
};

// ---------------------------------------------------------------------------------------------
// Stream forms

// The value-bag stream of bag in a new handle (the caller's); null when the stream fails.
char** StreamBagToHandle(const kelp::VValueBag& bag);
// Replaces bag's content with the bag stream held by the handle (bytes after the first bag are
// ignored). VE_OK or the stream's error (bag left empty).
kelp::VError StreamBagFromHandle(kelp::VValueBag& bag, char** handle);

// What a users-and-groups handle holds.
enum class EUGHandleContent {
  kRefused,      // under 5 bytes, a malformed block, or a bag that is no side (another format)
  kBagStream,    // a value-bag stream: *outBag holds its first bag
  kOlderLayout,  // one of the older scrambled layouts: *outBag holds the side converted from it
};
// Reads size bytes of a UG handle. A block of at least 5 bytes whose first four bytes, read as a
// native 32-bit integer, equal 'VBAG' is a value-bag stream, of which only the first bag is read.
// Any other block is an older layout (stored order, scrambled): it is converted and loaded as a
// negative side (its passwords hashed at passwordHashCost), whose source bag *outBag receives.
EUGHandleContent ReadUGHandle(const void* data, size_t size, kelp::VRefPtr<kelp::VValueBag>& outBag,
                              kelp::sLONG passwordHashCost = kelp::kDefaultUserHashCost);
// The UG handle of a negative side, followed, when positive is given, by the positive side's
// stream; null when a side has no source bag or the stream fails.
char** CreateUGHandle(const VSecurityProvider& negative, const VSecurityProvider* positive);

// The unsalted digest older databases stored for a password (Base64 of the MD5 of its UTF-16LE
// units and one zero unit; empty for an empty password). Only read: a stored digest of this form is
// checked once against a password given in clear and then replaced by a salted hash.
kelp::VString ComputeLegacyPasswordDigest(const kelp::VString& password);

// The settings bag path of the password-hash cost: element "interface", element "user", attribute
// "password_hash_cost" (kelp::kDefaultUserHashCost when missing or outside kelp::kMinUserHashCost to
// kelp::kMaxUserHashCost).
kelp::sLONG GetPasswordHashCost(const kelp::VValueBag* settings);
