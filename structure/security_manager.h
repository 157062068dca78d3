// VSecurityManager: the security data of one database (the two sides of users and groups and the
// SQL schemas, security_items.h) loaded from and saved to its 'PAQ7' design resources 0, 1 and 3;
// the default users and schema; password checks, login tokens and the login of processes; the
// membership questions. Every public operation holds the manager's (re-entrant) lock.
//
// Passwords are kept only as salted bcrypt hashes. A supplied hash or digest is never accepted as a
// credential, a stored one is never handed to a client or a log, and the unsalted digests of older
// databases are checked once against the password given in clear and replaced by a hash.
//
// Processes are a layer above this folder: the process layer installs VSecurityProcessLink, through
// which a login reaches the processes.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "structure/security_items.h"
#include "structure/security_token.h"

namespace kelp {
class VValueBag;
}
class CPseudoResContainer;
class IDataToolsReport;
struct datum;
class VQ7Database;
class VQ7UserLock;

// What a login needs of the process layer.
struct VSecurityProcessLink {
  // Sets the login token (retained by the process; null logs out) of process number, 0 or below
  // meaning the calling process; false when there is no such process.
  bool (*setLoginToken)(int32_t number, VSecurityToken* token);
  // The number and kind of every live language process, in number order.
  void (*listProcesses)(std::vector<std::pair<int32_t, int32_t>>& out);
  // The number of the calling process (0 when it is no language process).
  int32_t (*currentProcess)();
  // The login token of the calling process (else of the first process that has one), retained; null
  // when none.
  VSecurityToken* (*retainCurrentToken)();
};
// Installs the link (copied); null removes it.
void SetSecurityProcessLink(const VSecurityProcessLink* link);

class VSecurityManager : public kelp::VObject, public kelp::IRefCountable {
 public:
  // Group 0 admits every user; no group 1 exists, so only the designer passes it.
  static constexpr int32_t EVERYONE = 0;
  static constexpr int32_t NOBODY = 1;

  // The security parts; each is also the id of its 'PAQ7' resource.
  enum ESecurityManagerResource : int16_t { kPositiveSide = 0, kNegativeSide = 1, kSchemas = 3 };
  // Why RetainToken by name refused.
  enum ETokenError : int32_t { kTokenOK = 0, kTokenNoSuchUser = 1, kTokenBadPassword = 2, kTokenUsersDamaged = 3 };

  // Over the design resources of database (its structure's container, else the current one).
  explicit VSecurityManager(VQ7Database* database);
  // Over a bare container (a new structure or a conversion): nothing is loaded, no listener.
  explicit VSecurityManager(CPseudoResContainer* container);

  // --- lifecycle
  // Loads every part, creates what is missing (the sides, the default users, the default schema)
  // and saves. A part that is stored but cannot be read is damaged: it is neither replaced nor
  // saved (only a forced save, the maintenance tools', writes it), and while a users part (0 or 1)
  // is damaged no login is granted (IsUsersResourceDamaged). True.
  bool BaseOpened();
  // Whether the stored users and groups ('PAQ7' 0 or 1) could not be read: every token is then
  // refused, and no free access is given.
  bool IsUsersResourceDamaged();
  // Saves what changed, then releases the tokens and both sides.
  void BaseClosed();
  // Empty parts 0, 1 and 3 with the default users and schema; not saved (the caller validates).
  void InitAsDefaults();
  // Saves every changed part. False when a save failed.
  bool Validate();
  // Reloads the parts another process changed (on a client, from the server's notifications).
  void Sync();
  // The users-and-groups design lock (flags: 0 one silent try, 1 alert while refused, 2 wait), then
  // Sync; the lock with a reference for the caller, or null without a database or lock.
  VQ7UserLock* Lock(int32_t flags, VQ7UserLock* lock, void* window);
  // Reads "design_acces" and "default_user" (and the hashing and remote-login settings); nothing
  // for null settings.
  void UpdateFromSettings(const kelp::VValueBag* settings);
  // Upgrades the security data to version 2 (the default schema's groups from the SQL settings).
  void UpdateVersion();

  // --- settings values
  // The group (user) of the setting when it still exists; a deleted one reads 0 and is forgotten.
  int32_t GetDesignAccessGroup();
  int32_t GetDefaultUser();
  bool Exists(int32_t id);

  // --- tokens
  // True when there is no positive side, no user 1, or user 1 has no password: no password is then
  // checked for logins on this machine. Never while the users resource is damaged.
  bool IsFreeAccess();
  // Free access for logins from elsewhere (the server's login check, web, SQL and REST): only when
  // IsFreeAccess and the setting "free_access_for_remote_logins" allows it.
  bool IsFreeAccessForRemoteLogins();
  // Every token is refused while the users resource is damaged.
  // The token of user id after the password check; null when refused. A digest is never accepted in
  // place of a password (passwordIsDigest refuses unless no password is checked at all).
  VSecurityToken* RetainToken(int32_t id, const kelp::VString& password, bool passwordIsDigest);
  // The token of user id without a password check; null without such a user.
  VSecurityToken* RetainToken(int32_t id);
  // The token of the user of that name (positive side first); *outError 0, 1 (no such user), 2
  // (password refused) or 3 (the users resource is damaged).
  VSecurityToken* RetainToken(const kelp::VString& name, const kelp::VString& password, bool passwordIsDigest,
                              ETokenError* outError);
  // Sync, then the token of the web settings' generic user (0: none, null).
  VSecurityToken* RetainTokenForWebUser();

  // --- login
  // Makes token the login of the calling process (scheme 1: also of the processes of kinds -9, -8,
  // -7, -6, -2, -1, 2, 3, 4 and 5). On a remote database, unless noServerCheck, the server checks
  // the user's name and the password given at login first (request 20): a refusal answers false and
  // changes no token. Updates the user's last use and use count. A detached token (its user deleted,
  // or its manager closed) is refused.
  bool Login(VSecurityToken* token, int32_t scheme, bool noServerCheck, const kelp::VString* password = nullptr);
  // The calling process logs out (no token).
  void Logout();

  // --- passwords
  // A salted hash of the password at the default cost; empty for an empty password.
  static void GetPasswordDigest(const kelp::VString& password, kelp::VString& outDigest);
  // Whether two stored forms are the same (compared in constant time); empty equals empty. The
  // older "flex(&h...)" form is not accepted.
  static bool IsEqualPasswordDigests(const kelp::VString& a, const kelp::VString& b);
  bool ValidateUserPassword(int32_t id, bool skipCheck, const kelp::VString& password, bool passwordIsDigest);
  // Sets the user's password and saves. False when the user does not exist or the save fails.
  bool ChangeUserPassword(int32_t id, const kelp::VString& password);
  // The user's name and stored hash, for local callers only (never sent to a server or a client).
  bool GetUserNameAndCypheredPassword(int32_t id, kelp::VString& outName, kelp::VString& outDigest);
  // The user's name; false (and an empty name) when no user has that id.
  bool GetUserNameByID(int32_t id, kelp::VString& outName);

  // --- membership
  // True for group 0; false when no such group; else direct or nested membership (cycles end).
  bool IsInGroup(int32_t group, int32_t user);
  int32_t GetGroupOwner(int32_t group);
  // The user's "default_owner" (0 when the user or the value is missing).
  int32_t GetUserDefaultOwner(int32_t user);
  // The user of that name on either side (positive first), retained; null when none.
  VUser* FindUserByName(const kelp::VString& name);
  // The group's name; false (and an empty name) when no group has that id.
  bool GetGroupNameByID(int32_t id, kelp::VString& outName);
  // The id of the group of that name on either side (positive first); 0 when none.
  int32_t FindGroupByName(const kelp::VString& name);

  // --- SQL schemas (security_admin.cpp but for the first two). Callers Validate() after a change.
  // 0, or toolbox error 401 (no schema index, or a refused insertion). A schema of the same name is
  // replaced: callers test SQLSchemaExists(name) first.
  kelp::VError SQLSchemaCreate(int32_t id, const kelp::VString& name);
  // 0, toolbox error 401 without a schema index, 100 when the schema does not exist. Kinds other
  // than 1 to 3 write nothing; the group is not checked (a missing group admits nobody).
  kelp::VError SQLSchemaGrant(int32_t kind, int32_t schema, int32_t group);
  // SQLSchemaGrant(kind, schema, NOBODY).
  kelp::VError SQLSchemaRevoke(int32_t kind, int32_t schema);
  // 0 (also for a schema that was absent), or 401 without a schema index.
  kelp::VError SQLSchemaDelete(int32_t id);
  // 0, or 401 without a schema index, for an empty name, a name in use or an unknown schema.
  kelp::VError SQLSchemaRename(int32_t id, const kelp::VString& name);
  bool SQLSchemaExists(const kelp::VString& name);
  bool SQLSchemaExists(int32_t id);
  // The groups of kinds 1, 2 and 3 into the outputs given; 401 without a schema index or schema.
  kelp::VError SQLSchemaDescribe(int32_t schema, int32_t* outReadGroup, int32_t* outReadWriteGroup,
                                 int32_t* outAllGroup);
  // Whether user may read every schema of read, write every one of write and use every one of all
  // fully (the group of kind 3 admits all three uses, kind 2 reading and writing, kind 1 reading).
  // True in free access; false without a schema index or for a schema that does not exist.
  bool SQLSchemaAreGranted(int32_t user, const std::set<int32_t>& read, const std::set<int32_t>& write,
                           const std::set<int32_t>& all);

  // --- administration (security_admin.cpp). The operations change the data in memory and mark it
  // changed; the callers hold the users-and-groups design lock (Lock) and Validate() afterwards.
  // Side numbers: kPositiveSide or kNegativeSide; another side adds or counts nothing.
  // Appends the users (groups) of the side, outwards from zero; the list's new size.
  int32_t GetUsersList(int32_t side, std::vector<VSecurityID>& list);
  int32_t GetGroupsList(int32_t side, std::vector<VSecurityID>& list);
  // Inserts the group names of the side; the set's size.
  int32_t GetGroupsList(int32_t side, std::set<kelp::VString>& names);
  int32_t GetUsersCount(int32_t side);
  int32_t GetGroupsCount(int32_t side);
  // The group's direct members (cleared first); their number, 0 without such a group.
  int32_t GetGroupMembers(int32_t group, std::set<int32_t>& members);
  bool GetStartupMethod(int32_t user, kelp::VString& outName);
  // A new user (group) on the positive side (side 0) or the negative side (any other value): its
  // identifier, or 0 for an empty name, a name a user (group) of either side has, or no identifier.
  int32_t CreateUser(int32_t side, const kelp::VString& name);
  int32_t CreateGroup(int32_t side, const kelp::VString& name);
  // Removes id from every group of both sides, then the user or group itself; a login token of that
  // user no longer passes any group. Its identifier is reused by the next creation on its side.
  void _Delete(int32_t id);
  // The user itself when name is its name byte for byte (isCopy false); a deep copy renamed to name
  // (isCopy true) when no other user or group of that kind has the name; null for an empty name, an
  // unknown user (isCopy false) or a name taken (isCopy true). Borrowed, or retained for a copy.
  VUser* _CloneUserIfRenameElseRetain(int32_t id, const kelp::VString& name, bool& isCopy);
  VGroup* _CloneGroupIfRenameElseRetain(int32_t id, const kelp::VString& name, bool& isCopy);
  // Writes a user's attributes: name (a rename is refused when another user has it, and nothing is
  // written), startup method, password when given (hashed), use count, last use, default owner when
  // given, and, when groups is given, exactly those groups (missing ones skipped). Whether it changed.
  bool SetUserAttributes(int32_t user, const kelp::VString& name, const kelp::VString& startupMethod,
                         const kelp::VString* password, int32_t useCount, const datum& lastUse,
                         const int32_t* defaultOwner, const std::vector<int32_t>* groups);
  // Reads them (the password always reads empty; groups: the groups that have the user as a direct
  // member, positive side first). False, and every output empty, for an unknown user.
  bool GetUserAttributes(int32_t user, kelp::VString& outName, kelp::VString& outStartupMethod,
                         kelp::VString& outPassword, int32_t& outUseCount, datum& outLastUse,
                         int32_t* outDefaultOwner, std::vector<int32_t>* outGroups);
  // Writes a group's name (as SetUserAttributes), owner and, when given, exactly those members
  // (identifiers that do not exist are skipped). Whether it changed.
  bool SetGroupAttributes(int32_t group, const kelp::VString& name, int32_t owner, const std::vector<int32_t>* members);

  // --- the users-and-groups exchange block (UG handle)
  // The negative side's stream in a new handle (the caller's), followed by the positive side's when
  // includePositiveSide; null when the negative side's stream cannot be made.
  char** CreateUGHandle(bool includePositiveSide);
  // Replaces the negative side by the block (a value-bag stream, or an older block in stored order);
  // the positive side is never exchanged. False, and nothing changed, for a block that cannot be
  // read; problems the consistency check finds in it do not refuse it. Saves (Validate).
  bool LoadFromUGHandle(const void* data, size_t length);

  // --- consistency check (security_admin.cpp)
  // Checks the sides against the rules of users and groups (default users, identifier ranges, names
  // used on both sides, group members that are missing or the group itself), reporting each finding
  // to tools (group 8020: errors, or warnings for what was repaired) and, with repair, mending it.
  // -1 when positive is missing or not a resource 0 side; 1 when anything was found; 0 otherwise.
  static int32_t ConsistencyCheck(VSecurityProvider* positive, VSecurityProvider* negative, bool repair,
                                  IDataToolsReport* tools);
  // ConsistencyCheck of the manager's own sides; the caller saves with Validate().
  int32_t SanityCheck(bool repair, IDataToolsReport* tools);

  // --- conversion of older users and groups (legacy_users.cpp)
  // Reads an older block (native order, scrambled; unscrambled here in place) into the side of the
  // resource: 0 the positive side, 1 the negative side (either side may be null when only the other
  // is read; names are made unique against both). Passwords are hashed at cost. False for another
  // resource or a missing target side.
  static bool _LoadProviderOldHandle(int16_t resource, char** handle, VSecurityProvider* positiveSide,
                                     VSecurityProvider* negativeSide, kelp::sLONG cost = kelp::kDefaultUserHashCost);
  // An empty name becomes "#n"; then, while a user (users) or group of either side has the name, the
  // base name followed by "#1", "#2"...
  static void _RenameIfEmpty(VSecurityProvider* positiveSide, VSecurityProvider* negativeSide, bool users,
                             kelp::VString& name, int32_t n);
  // Converts an older 'PAQ7' resource 0 or 1 (handle: native order, scrambled; with
  // bigBlocksUnscrambled, a block of 32,768 bytes or more is taken as not scrambled) into its
  // value-bag form in the container. False for other types and ids, an empty block or a failed save.
  static bool ConvertFromOlders(CPseudoResContainer* container, uint32_t type, int32_t id, char** handle,
                                bool bigBlocksUnscrambled);
  // After every resource was converted: completes the security data and converts the old group
  // numbers of the database parameters ('PRQ7' 0 at 48, 52 and 56). False for a null container.
  static bool ConvertFromOldersPostProcessor(CPseudoResContainer* container);
  // Moves the older SQL preference resources of oldContainer into settings ("sql"/"publication" and
  // "sql"/"engine"), then makes and saves the default security data of newContainer.
  static bool ConvertSettings(CPseudoResContainer* oldContainer, kelp::VValueBag* settings,
                              CPseudoResContainer* newContainer);
  // Converts an old group number (a position in the combined numbering) into a group identifier in
  // place: -v becomes -15000 - v; 1 to n (the positive side's group count) become 15001 to 15000 + n;
  // n + k becomes -15000 - k, the k-th group of the negative side. 0 and identifiers (absolute value
  // above 15000) are left; answers whether it converted.
  bool _ConvertGroupIDFromIndex(int32_t& value);
  // An old access value as an existing user or group identifier (old numbers moved 15000 away from
  // zero first), else 0.
  int32_t GetCodepassModifpass(int32_t value);

  // --- listener of 'PAQ7' changes (a client's copy follows the server's)
  static void PAQ7Listener(uint32_t type, int32_t id, int16_t kind);

  // --- what the tests and the administration read
  VSecurityProvider* GetSide(int32_t id) const { return id > 0 ? fPositive.Get() : fNegative.Get(); }
  VSecurityProvider* GetPositiveSide() const { return fPositive.Get(); }
  VSecurityProvider* GetNegativeSide() const { return fNegative.Get(); }
  VSchemasIndex* GetSchemas() const { return fSchemas.Get(); }
  uint32_t GetChangedElsewhereBits() const { return fChangedElsewhere; }
  // The default name of user 1 or 2 (the localized texts).
  static kelp::VString GetDefaultUserName(int32_t id);

 protected:
  ~VSecurityManager() override;

 private:
  void _Init(VQ7Database* database, CPseudoResContainer* container);
  bool _InitFromPseudoRessource(int16_t part);
  bool _InitDatas(int16_t part);
  bool _SaveToPseudoResource(int16_t part, bool force);
  void _CreateDefaultUsersIfNeeded();
  void _CreateDefaultSchemaIfNeeded();
  bool _IsInGroup(int32_t group, int32_t user, std::set<int32_t>& visited);
  VSecurityToken* _FindCachedToken(int32_t id) const;
  void _PurgeTokens();
  void _Flush();
  bool _IsRemote() const;
  // Takes the design lock of the users-and-groups object for the calling process through the
  // database's design-lock manager; false (no lock) when it is refused.
  bool _AcquireUsersGroupsLock(int32_t flags, VQ7UserLock* lock, void* window, VQ7UserLock** outLock);
  // Detaches and forgets the cached token of a user that no longer exists.
  void _ForgetToken(int32_t id);

  kelp::VRefPtr<VSchemasIndex> fSchemas;             // null until made
  kelp::VRefPtr<kelp::VValueBag> fSchemaSource;      // holds the "schema_granter" array
  std::vector<kelp::VRefPtr<VSecurityToken>> fTokens;  // at most one per user identifier
  kelp::VRefPtr<VSecurityProvider> fNegative;        // resource 1; null until loaded
  kelp::VRefPtr<VSecurityProvider> fPositive;        // resource 0
  VQ7Database* fDatabase = nullptr;                  // not owned; null over a bare container
  CPseudoResContainer* fContainer = nullptr;         // not owned
  bool fWritable = false;                            // a container that is not read-only
  bool fAllPartsPresent = false;                     // set by Validate
  bool fAddTried[4] = {};                            // an empty part was added once already
  uint32_t fDamagedParts = 0;                        // bit n: 'PAQ7' n is stored but unreadable
  uint32_t fChangedElsewhere = 0;                    // bit n: 'PAQ7' n changed by another process
  int32_t fDesignAccessGroup = 0;                    // from the settings; 0 none
  int32_t fDefaultUser = 0;                          // from the settings; 0 none
  int32_t fWebGenericUser = 0;                       // from the web settings; 0 none
  bool fFreeAccessForRemoteLogins = false;           // setting; off unless asked
  kelp::sLONG fHashCost;                             // work factor of new hashes
  mutable kelp::VCriticalSection fLock;
};

// Whether the user of token (null: the calling process's login) belongs to group. True for group 0;
// without any login, true only while the application database grants free access (or has no
// security manager).
bool ok2pass(int32_t group, VSecurityToken* token);
