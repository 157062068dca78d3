// The security manager of a database, its login tokens and the membership test of the program.
#include "structure/security_manager.h"

#include "structure/security_current.h"

#include <atomic>
#include <cstring>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "structure/q7_request.h"
#include "platform/basalt/vpassword_hash.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/pseudo_resources.h"
#include "structure/user_lock.h"

using kelp::StLocker;
using kelp::VCriticalSection;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// Resource type under which each security part is stored, and whose change notices PAQ7Listener
// receives.
constexpr uint32_t kPAQ7 = 0x50415137;  // 'PAQ7'
// Request number Login sends so the server checks a name and password itself.
constexpr int16_t kLoginCheckRequest = 20;
// Returned by the schema calls when no schema index exists or the index refuses an insertion.
constexpr kelp::VError kSchemaFailure = kelp::MakeVError(kelp::kCOMPONENT_KELP, 401);
// Returned by SQLSchemaGrant for a schema identifier the index does not hold.
constexpr kelp::VError kNoSuchSchema = kelp::MakeVError(kelp::kCOMPONENT_KELP, 100);

// Points at sProcessLinkCopy or is null; readers load it without taking any manager's lock.
std::atomic<const VSecurityProcessLink*> sProcessLink{nullptr};
// The link is copied here, so the caller's object need not outlive SetSecurityProcessLink.
VSecurityProcessLink sProcessLinkCopy;

// An element path of the settings bag, then one attribute; false when any step is missing.
bool ReadSetting(const VValueBag* settings, const char* element, const char* child, const char* key,
                 kelp::sLONG& out) {
  if (!settings) return false;
  const VValueBag* first = settings->GetUniqueElement(VString(element));
  // A null child reads the key from the first element itself, as the web setting does.
  const VValueBag* second = first && child ? first->GetUniqueElement(VString(child)) : first;
  return second && second->GetLong(VString(key), out);
}

// Only resource identifiers 0, 1 and 3 hold security parts; the loader and PAQ7Listener skip any
// other.
bool IsSecurityPart(int32_t part) { return part == 0 || part == 1 || part == 3; }

}  // namespace

void SetSecurityProcessLink(const VSecurityProcessLink* link) {
  if (link) {
    // The copy is completed before its address is published.
    sProcessLinkCopy = *link;
    sProcessLink.store(&sProcessLinkCopy);
  } else {
    sProcessLink.store(nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Tokens

VSecurityToken::VSecurityToken(VSecurityManager* manager, int32_t userID, const VString& userName)
    : fManager(manager), fUserName(userName), fUserID(userID) {}

// EVERYONE and a designer token always pass. A detached token fails every other group, while a
// token that is not detached but has no manager passes.
bool VSecurityToken::IsInGroup(int32_t group) const {
  if (group == VSecurityManager::EVERYONE || IsDesigner()) return true;
  if (fDetached.load()) return false;
  VSecurityManager* manager = fManager.load();
  return !manager || manager->IsInGroup(group, fUserID);
}

// Zero when detached or without a manager; otherwise the user's default_owner as the manager reads
// it.
int32_t VSecurityToken::GetDefaultOwner() const {
  VSecurityManager* manager = fManager.load();
  if (!manager || fDetached.load()) return 0;
  return manager->GetUserDefaultOwner(fUserID);
}

// Called when the manager drops its tokens. Afterwards IsInGroup denies every group except
// EVERYONE and designer, and GetDefaultOwner returns 0.
void VSecurityToken::_Detach() {
  fDetached.store(true);
  fManager.store(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Construction and lifecycle

VSecurityManager::VSecurityManager(VQ7Database* database) : fHashCost(kelp::kDefaultUserHashCost) {
  CPseudoResContainer* container = nullptr;
  // Resources come from the database's own resource file when it has one, else from the current
  // file.
  if (database)
    if (CPseudoResManager* resources = database->GetResourceManager())
      container = resources->GetDBResFile() ? resources->GetDBResFile() : resources->GetCurFile();
  _Init(database, container);
}

// Built over a container alone: no database, no listener, and no settings are read.
VSecurityManager::VSecurityManager(CPseudoResContainer* container) : fHashCost(kelp::kDefaultUserHashCost) {
  fContainer = container;
  fWritable = container && !container->IsReadOnly();
}

VSecurityManager::~VSecurityManager() {
  // The listener is removed only for a remote database, matching where _Init added it. Flushing
  // then detaches every outstanding token.
  if (fDatabase && _IsRemote()) CPseudoResManager::DelListener(kPAQ7, &PAQ7Listener);
  _Flush();
  fSchemas = nullptr;
  fSchemaSource = nullptr;
}

void VSecurityManager::_Init(VQ7Database* database, CPseudoResContainer* container) {
  fAllPartsPresent = false;
  fContainer = container;
  fDatabase = database;
  fWritable = container && !container->IsReadOnly();
  fDesignAccessGroup = 0;
  fDefaultUser = 0;
  fPositive = nullptr;
  fNegative = nullptr;
  // A manager with no database stops here, after its fields are reset.
  if (!database) return;
  if (database->GetSettings()) UpdateFromSettings(database->GetSettings());
  // Only a remote database listens for changes made elsewhere; the change bits are reset before
  // listening starts.
  if (_IsRemote()) {
    fChangedElsewhere = 0;
    CPseudoResManager::AddListener(kPAQ7, &PAQ7Listener);
  }
}

bool VSecurityManager::_IsRemote() const { return fDatabase && fDatabase->IsHostDatabaseRemote(); }

// Each value falls back to 0 or false when its path is missing. The hash cost comes bounded from
// GetPasswordHashCost.
void VSecurityManager::UpdateFromSettings(const VValueBag* settings) {
  if (!settings) return;
  StLocker<VCriticalSection> locker(fLock);
  kelp::sLONG value = 0;
  fDesignAccessGroup = ReadSetting(settings, "interface", "developper", "design_acces", value) ? value : 0;
  fDefaultUser = ReadSetting(settings, "interface", "user", "default_user", value) ? value : 0;
  fWebGenericUser = ReadSetting(settings, "web", nullptr, "generic_user", value) ? value : 0;
  fFreeAccessForRemoteLogins =
      ReadSetting(settings, "interface", "user", "free_access_for_remote_logins", value) && value != 0;
  fHashCost = GetPasswordHashCost(settings);
}

bool VSecurityManager::BaseOpened() {
  StLocker<VCriticalSection> locker(fLock);
  // Whatever part cannot be read stays as stored, unsaved: only what is missing is made afresh. The
  // default users belong to a database that has none, never to one whose users cannot be read
  // (they would open it to anyone).
  if (!_InitFromPseudoRessource(kPositiveSide) && !fPositive && !(fDamagedParts & (1u << kPositiveSide)))
    _InitDatas(kPositiveSide);
  // The negative side's result is ignored; the check on fNegative and its damaged bit decide
  // instead.
  _InitFromPseudoRessource(kNegativeSide);
  if (!fNegative && !(fDamagedParts & (1u << kNegativeSide))) _InitDatas(kNegativeSide);
  // The schemas start from an empty index, which a readable stored part then replaces.
  _InitDatas(kSchemas);
  _InitFromPseudoRessource(kSchemas);
  // Default users are skipped while either user side is damaged. Validate then writes whatever was
  // created or changed.
  if (!IsUsersResourceDamaged()) _CreateDefaultUsersIfNeeded();
  _CreateDefaultSchemaIfNeeded();
  Validate();
  return true;
}

// True when either user side could not be read. This bars every token and any free access.
bool VSecurityManager::IsUsersResourceDamaged() {
  StLocker<VCriticalSection> locker(fLock);
  return (fDamagedParts & ((1u << kPositiveSide) | (1u << kNegativeSide))) != 0;
}

void VSecurityManager::BaseClosed() {
  StLocker<VCriticalSection> locker(fLock);
  // Pending changes are saved before the tokens are detached and the sides dropped.
  Validate();
  _Flush();
}

void VSecurityManager::InitAsDefaults() {
  StLocker<VCriticalSection> locker(fLock);
  // Replaces all three parts with empty ones before the default users and schema are added.
  _InitDatas(kPositiveSide);
  _InitDatas(kNegativeSide);
  _InitDatas(kSchemas);
  _CreateDefaultUsersIfNeeded();
  _CreateDefaultSchemaIfNeeded();
}

void VSecurityManager::_PurgeTokens() {
  // Tokens held elsewhere survive but are detached, so they stop consulting this manager.
  for (auto& token : fTokens) token->_Detach();
  fTokens.clear();
}

void VSecurityManager::_Flush() {
  _PurgeTokens();
  fPositive = nullptr;
  fNegative = nullptr;
}

// Loads one part from the container. A missing resource is added empty once per part, and only in
// a writable local container before all parts were ever present. An unreadable one marks the part
// damaged and keeps the current data.
bool VSecurityManager::_InitFromPseudoRessource(int16_t part) {
  if (!fContainer || !IsSecurityPart(part)) return false;
  int16_t err = 0;
  char** handle = fContainer->GetRes(kPAQ7, part, &err);
  if (!handle && (err == 0 || err == kResErrNotFound) && fWritable && !_IsRemote() && !fAllPartsPresent && !fAddTried[part]) {
    // Marking the attempt first keeps a failed add from being retried on every load.
    fAddTried[part] = true;
    if (fContainer->AddResData(nullptr, 0, kPAQ7, part, nullptr, nullptr, false) != 0) return false;
    handle = fContainer->GetRes(kPAQ7, part, &err);
  }
  if (!handle) {
    // Stored but unreadable is not missing.
    if (err != 0 && err != kResErrNotFound) fDamagedParts |= 1u << part;
    return false;
  }
  // An empty resource gets fresh data when the container is writable. Once all parts have been
  // present, an empty resource is not taken as a new part.
  if (gethsize(handle) == 0) {
    if (fAllPartsPresent) return false;
    return fWritable ? _InitDatas(part) : false;
  }
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  {
    // Stream errors are handled here by marking the part damaged.
    kelp::StErrorContextInstaller errors(false);
    if (StreamBagFromHandle(*bag, handle) != kelp::VE_OK) {
      fDamagedParts |= 1u << part;
      return false;
    }
  }
  // A successful read clears any earlier damage mark for this part.
  fDamagedParts &= ~(1u << part);
  if (part == kSchemas) {
    if (!fSchemas) _InitDatas(kSchemas);
    // A bag without a schema_granter array leaves the empty index made above, yet the part still
    // counts as loaded.
    if (bag->GetElements(VString(PAQ7SecurityItem::schema_granter))) {
      fSchemaSource = bag;
      fSchemas = VRefPtr<VSchemasIndex>::Adopt(new VSchemasIndex(kFirstSchemaID, PAQ7SecurityItem::schema_granter));
      fSchemas->SetSourceBag(bag.Get());
      fSchemas->SetChanged(false);
      fChangedElsewhere &= ~(1u << part);
    }
    return true;
  }
  // The provider gets the database so it can later reach its manager when making tokens.
  auto side = VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(fDatabase, part, bag.Get()));
  // A clear password hashed while loading must be saved (without it) by the next Validate.
  bool hashedClear = side->ClearPasswordsHashed();
  // Loading is not a change in itself; only hashed clear passwords leave the side dirty.
  side->ClearChanged();
  if (hashedClear) side->SetDirty();
  (part == kPositiveSide ? fPositive : fNegative) = side;
  // This reload answers any change PAQ7Listener flagged for the part.
  fChangedElsewhere &= ~(1u << part);
  return true;
}

// Makes fresh empty data for one part; any other part value returns false and changes nothing.
bool VSecurityManager::_InitDatas(int16_t part) {
  if (part == kPositiveSide || part == kNegativeSide) {
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
    auto side = VRefPtr<VSecurityProvider>::Adopt(new VSecurityProvider(fDatabase, part, bag.Get()));
    (part == kPositiveSide ? fPositive : fNegative) = side;
    return true;
  }
  if (part == kSchemas) {
    fSchemaSource = VRefPtr<VValueBag>::Adopt(new VValueBag());
    fSchemas = VRefPtr<VSchemasIndex>::Adopt(new VSchemasIndex(kFirstSchemaID, PAQ7SecurityItem::schema_granter));
    fSchemas->SetSourceBag(fSchemaSource.Get());
    return true;
  }
  return false;
}

bool VSecurityManager::Validate() {
  StLocker<VCriticalSection> locker(fLock);
  bool saved = true;
  // Each changed part is saved on its own, so one failure does not stop the others, and the result
  // is false if any save failed.
  if (fPositive && fPositive->HasChanged()) saved = _SaveToPseudoResource(kPositiveSide, false) && saved;
  if (fNegative && fNegative->HasChanged()) saved = _SaveToPseudoResource(kNegativeSide, false) && saved;
  if (fSchemas && fSchemas->HasChanged()) saved = _SaveToPseudoResource(kSchemas, false) && saved;
  // Once all three parts exist, later loads no longer add or initialize empty resources.
  fAllPartsPresent = fPositive && fNegative && fSchemas;
  return saved;
}

bool VSecurityManager::_SaveToPseudoResource(int16_t part, bool force) {
  // A read-only local container reports success without writing, so the change flags stay set.
  if (!force && !fWritable && !_IsRemote()) return true;
  // A damaged part keeps its bytes for the maintenance tools, which alone force a save over it.
  if (!force && (fDamagedParts & (1u << part))) return false;
  if (!fContainer) return false;
  char** data = nullptr;
  if (part == kSchemas) {
    // An empty array leaves no trace in the bag: the schemas' source always has its list.
    if (fSchemaSource) data = StreamBagToHandle(*fSchemaSource);
  } else if (VSecurityProvider* side = part == kPositiveSide ? fPositive.Get() : fNegative.Get()) {
    data = side->CreateHandleFromSourceBag();
  }
  if (!data) return false;
  bool ok = false;
  int16_t err = 0;
  // An existing resource is resized and overwritten in place. A missing one is added only when the
  // database is local and writable; otherwise the data is freed and the save fails.
  if (char** existing = fContainer->GetRes(kPAQ7, part, &err)) {
    int64_t size = gethsize(data);
    if (sethsize(existing, size) == 0) {
      if (size > 0) std::memcpy(*existing, *data, size_t(size));
      ok = fContainer->WriteResource(existing) == 0;
    }
    effhandle(data);
  } else if (_IsRemote() || !fWritable) {
    effhandle(data);
  } else {
    int32_t size = int32_t(gethsize(data));
    ok = fContainer->AddResData(*data, size, kPAQ7, part, nullptr, nullptr, false) == 0;
    effhandle(data);
  }
  // Change flags are cleared only after a successful write, so a failed part is tried again by the
  // next Validate.
  if (!ok) return false;
  if (part == kSchemas)
    fSchemas->SetChanged(false);
  else
    (part == kPositiveSide ? fPositive : fNegative)->ClearChanged();
  return true;
}

// Reloads only the parts PAQ7Listener flagged, and does nothing before all parts have been
// present. The loop stops if the positive side is gone.
void VSecurityManager::Sync() {
  StLocker<VCriticalSection> locker(fLock);
  if (!fDatabase || !fAllPartsPresent || !fPositive) return;
  for (int16_t part : {kPositiveSide, kNegativeSide, kSchemas}) {
    if (fChangedElsewhere & (1u << part)) _InitFromPseudoRessource(part);
    if (!fPositive) return;
  }
}

// Only kind 1 on a security part sets that part's bit in the application database's manager. The
// reload itself waits for the next Sync.
void VSecurityManager::PAQ7Listener(uint32_t, int32_t id, int16_t kind) {
  if (!IsSecurityPart(id) || kind != 1) return;
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  VSecurityManager* manager = application ? application->GetSecurityManager() : nullptr;
  if (!manager) return;
  StLocker<VCriticalSection> locker(manager->fLock);
  manager->fChangedElsewhere |= 1u << id;
}

// The design lock of the users-and-groups object, through the database's lock manager.
bool VSecurityManager::_AcquireUsersGroupsLock(int32_t flags, VQ7UserLock* lock, void* window, VQ7UserLock** outLock) {
  *outLock = nullptr;
  // Without a database or a lock manager, no lock is given and outLock stays null.
  VQ7UserLockManager* manager = fDatabase ? fDatabase->GetUserLockManager() : nullptr;
  if (!manager) return false;
  *outLock = manager->AcquireUsersGroups(kelp::uLONG(flags), static_cast<const kelp::VWindow*>(window), lock);
  return *outLock != nullptr;
}

VQ7UserLock* VSecurityManager::Lock(int32_t flags, VQ7UserLock* lock, void* window) {
  if (!fDatabase) return nullptr;
  VQ7UserLock* acquired = nullptr;
  if (!_AcquireUsersGroupsLock(flags, lock, window, &acquired) || !acquired) return nullptr;
  // Once the lock is held, Sync pulls in changes made elsewhere, so the holder edits current data.
  Sync();
  return acquired;
}

// ---------------------------------------------------------------------------------------------
// Defaults and versions

VString VSecurityManager::GetDefaultUserName(int32_t id) {
  VString name;
  // Identifier 1 takes the designer string and any other the administrator string, each with its
  // English word as fallback.
  if (id == 1)
    GetApplicationResourceString(133, 1, name, "Designer");
  else
    GetApplicationResourceString(132, 7, name, "Administrator");
  return name;
}

VUser* VSecurityManager::FindUserByName(const VString& name) {
  StLocker<VCriticalSection> locker(fLock);
  // The positive side is searched first. The user comes back retained for the caller to release.
  if (fPositive)
    if (VUser* user = fPositive->RetainUserByName(name)) return user;
  return fNegative ? fNegative->RetainUserByName(name) : nullptr;
}

bool VSecurityManager::GetGroupNameByID(int32_t id, VString& outName) {
  StLocker<VCriticalSection> locker(fLock);
  // Only group identifiers are looked up; any other yields false and an empty name.
  VSecurityProvider* side = IsGroupID(id) ? GetSide(id) : nullptr;
  VGroup* group = side && side->GetGroups() ? side->GetGroups()->GetByID(id) : nullptr;
  outName = group ? group->GetName() : VString();
  return group != nullptr;
}

int32_t VSecurityManager::FindGroupByName(const VString& name) {
  StLocker<VCriticalSection> locker(fLock);
  for (VSecurityProvider* side : {fPositive.Get(), fNegative.Get()})
    if (VGroup* group = side && side->GetGroups() ? side->GetGroups()->GetByName(name) : nullptr) return group->GetID();
  return 0;
}

// Without a positive side, everything is reinitialized. Otherwise users 1 and 2 are created if
// absent, renamed until no user on either side has the name; for example, a taken Designer gives
// Designer_1.
void VSecurityManager::_CreateDefaultUsersIfNeeded() {
  if (!fPositive) {
    InitAsDefaults();
    return;
  }
  VUsersIndex* users = fPositive->GetUsers();
  for (int32_t id : {1, 2}) {
    if (users->GetByID(id)) continue;
    VString base = GetDefaultUserName(id), name = base;
    for (int32_t counter = 1;; ++counter) {
      auto taken = VRefPtr<VUser>::Adopt(FindUserByName(name));
      if (!taken) break;
      name = base;
      // The suffix replaces the previous one rather than piling up: the base, then _, then the
      // counter.
      name.AppendString(VString("_")).AppendLong(counter);
    }
    auto user = VRefPtr<VUser>::Adopt(new VUser(id, name));
    users->InsertAndRetain(user.Get());
  }
}

void VSecurityManager::_CreateDefaultSchemaIfNeeded() {
  StLocker<VCriticalSection> locker(fLock);
  if (!fSchemas) _InitDatas(kSchemas);
  // Schema 1 is created as DEFAULT_SCHEMA only when no schema holds that identifier.
  if (!fSchemas->GetByID(1)) SQLSchemaCreate(1, VString("DEFAULT_SCHEMA"));
}

void VSecurityManager::UpdateVersion() {
  StLocker<VCriticalSection> locker(fLock);
  // A positive side already at version 2 or above returns at once. Otherwise the three SQL access
  // settings go into schema 1 as kinds 1, 2 and 3.
  if (!fPositive || fPositive->GetVersion() > 1) return;
  // The menu items' access groups of version 0 are converted with the menu lists, which land with
  // the menus; only the schema step runs here.
  if (fDatabase && fDatabase->GetSettings()) {
    _CreateDefaultSchemaIfNeeded();
    const VValueBag* settings = fDatabase->GetSettings();
    // ReadSetting leaves the value untouched when an element on the path is missing, so these
    // defaults apply.
    kelp::sLONG readOnly = EVERYONE, readWrite = EVERYONE, all = NOBODY;
    ReadSetting(settings, "sql", "access", "data_read_only", readOnly);
    ReadSetting(settings, "sql", "access", "data_read_write", readWrite);
    ReadSetting(settings, "sql", "access", "full", all);
    SQLSchemaGrant(1, 1, readOnly);
    SQLSchemaGrant(2, 1, readWrite);
    SQLSchemaGrant(3, 1, all);
  }
  // The version is raised even without settings, so the conversion does not run again.
  fPositive->SetVersion(2);
  Validate();
}

kelp::VError VSecurityManager::SQLSchemaCreate(int32_t id, const VString& name) {
  StLocker<VCriticalSection> locker(fLock);
  if (!fSchemas) return kSchemaFailure;
  auto schema = VRefPtr<VSchemaGranter>::Adopt(new VSchemaGranter(id, name));
  // Fails when the index refuses the schema, for example for an empty name.
  return fSchemas->InsertAndRetain(schema.Get()) ? kelp::VE_OK : kSchemaFailure;
}

kelp::VError VSecurityManager::SQLSchemaGrant(int32_t kind, int32_t schema, int32_t group) {
  StLocker<VCriticalSection> locker(fLock);
  if (!fSchemas) return kSchemaFailure;
  VSchemaGranter* granter = fSchemas->GetByID(schema);
  if (!granter) return kNoSuchSchema;
  granter->SetSchemaGroup(kind, group);
  // The granter is changed in place, so the index must be flagged for Validate to save it.
  fSchemas->SetChanged(true);
  return kelp::VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Settings values

int32_t VSecurityManager::GetDesignAccessGroup() {
  StLocker<VCriticalSection> locker(fLock);
  // A group that no longer exists is forgotten, so the setting reads 0 from then on.
  if (fDesignAccessGroup != 0 && !Exists(fDesignAccessGroup)) fDesignAccessGroup = 0;
  return fDesignAccessGroup;
}

int32_t VSecurityManager::GetDefaultUser() {
  StLocker<VCriticalSection> locker(fLock);
  if (fDefaultUser != 0 && !Exists(fDefaultUser)) fDefaultUser = 0;
  return fDefaultUser;
}

bool VSecurityManager::Exists(int32_t id) {
  StLocker<VCriticalSection> locker(fLock);
  // GetSide picks the provider from the identifier; an identifier with no side does not exist.
  VSecurityProvider* side = GetSide(id);
  return side && side->Exists(id);
}

// ---------------------------------------------------------------------------------------------
// Tokens

bool VSecurityManager::IsFreeAccess() {
  StLocker<VCriticalSection> locker(fLock);
  // Damaged users never give free access. With no positive side, no designer, or a designer
  // without a password, anyone enters.
  if (IsUsersResourceDamaged()) return false;
  if (!fPositive) return true;
  VUser* designer = fPositive->GetUsers()->GetByID(1);
  return !designer || designer->IsGoodPassword(nullptr);
}

bool VSecurityManager::IsFreeAccessForRemoteLogins() {
  StLocker<VCriticalSection> locker(fLock);
  return fFreeAccessForRemoteLogins && IsFreeAccess();
}

VSecurityToken* VSecurityManager::_FindCachedToken(int32_t id) const {
  // A linear search; RetainToken adds a token only when none is cached, so each user identifier
  // has at most one.
  for (const auto& token : fTokens)
    if (token->GetUserID() == id) return token.Get();
  return nullptr;
}

bool VSecurityManager::ValidateUserPassword(int32_t id, bool skipCheck, const VString& password,
                                            bool passwordIsDigest) {
  StLocker<VCriticalSection> locker(fLock);
  VSecurityProvider* side = GetSide(id);
  return side && side->ValidatePassword(skipCheck, id, password, passwordIsDigest);
}

VSecurityToken* VSecurityProvider::CreateToken(bool skipCheck, int32_t id, const VString& password,
                                               bool passwordIsDigest) {
  VSecurityManager* manager = fDatabase ? fDatabase->GetSecurityManager() : nullptr;
  // Unlike RetainToken, the token made here is not added to the manager's list; the caller owns
  // the reference from new.
  if (!manager || !manager->ValidateUserPassword(id, skipCheck, password, passwordIsDigest)) return nullptr;
  VUser* user = fUsers->GetByID(id);
  return user ? new VSecurityToken(manager, id, user->GetName()) : nullptr;
}

VSecurityToken* VSecurityManager::RetainToken(int32_t id, const VString& password, bool passwordIsDigest) {
  StLocker<VCriticalSection> locker(fLock);
  if (IsUsersResourceDamaged()) return nullptr;
  // Under free access the password is not checked, though ValidatePassword still fails for an
  // unknown user.
  bool skipCheck = IsFreeAccess();
  // A cached token is handed out again only after the password passes.
  if (VSecurityToken* cached = _FindCachedToken(id)) {
    if (!ValidateUserPassword(id, skipCheck, password, passwordIsDigest)) return nullptr;
    cached->Retain();
    return cached;
  }
  VSecurityProvider* side = GetSide(id);
  if (!side || !ValidateUserPassword(id, skipCheck, password, passwordIsDigest)) return nullptr;
  VUser* user = side->GetUsers() ? side->GetUsers()->GetByID(id) : nullptr;
  if (!user) return nullptr;
  auto token = VRefPtr<VSecurityToken>::Adopt(new VSecurityToken(this, id, user->GetName()));
  // The list keeps one reference and the caller gets another through Retain.
  fTokens.push_back(token);
  token->Retain();
  return token.Get();
}

// Gives the token of a user by identifier alone, with no password check; the web user comes
// through here.
VSecurityToken* VSecurityManager::RetainToken(int32_t id) {
  StLocker<VCriticalSection> locker(fLock);
  if (IsUsersResourceDamaged()) return nullptr;
  if (VSecurityToken* cached = _FindCachedToken(id)) {
    cached->Retain();
    return cached;
  }
  VSecurityProvider* side = GetSide(id);
  VUser* user = side && side->GetUsers() ? side->GetUsers()->GetByID(id) : nullptr;
  if (!user) return nullptr;
  auto token = VRefPtr<VSecurityToken>::Adopt(new VSecurityToken(this, id, user->GetName()));
  fTokens.push_back(token);
  token->Retain();
  return token.Get();
}

VSecurityToken* VSecurityManager::RetainToken(const VString& name, const VString& password, bool passwordIsDigest,
                                              ETokenError* outError) {
  StLocker<VCriticalSection> locker(fLock);
  if (IsUsersResourceDamaged()) {
    if (outError) *outError = kTokenUsersDamaged;
    return nullptr;
  }
  auto user = VRefPtr<VUser>::Adopt(FindUserByName(name));
  // Identifier 0 is never a valid user, so such a record is reported as absent.
  if (!user || user->GetID() == 0) {
    if (outError) *outError = kTokenNoSuchUser;
    return nullptr;
  }
  VSecurityToken* token = RetainToken(user->GetID(), password, passwordIsDigest);
  // Any failure after the name was found is reported as a bad password.
  if (outError) *outError = token ? kTokenOK : kTokenBadPassword;
  return token;
}

VSecurityToken* VSecurityManager::RetainTokenForWebUser() {
  // Sync takes fLock on its own before this call locks it for the token.
  Sync();
  StLocker<VCriticalSection> locker(fLock);
  // A generic user of 0 means no web user is configured.
  return fWebGenericUser != 0 ? RetainToken(fWebGenericUser) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Login

bool VSecurityManager::Login(VSecurityToken* token, int32_t scheme, bool noServerCheck, const VString* password) {
  // The token of a deleted user would log in as whoever gets the identifier next.
  if (!token || token->IsDetached()) return false;
  // The name is read under the lock, which is released before any server round trip.
  VString name;
  {
    StLocker<VCriticalSection> locker(fLock);
    VSecurityProvider* side = GetSide(token->GetUserID());
    VUser* user = side && side->GetUsers() ? side->GetUsers()->GetByID(token->GetUserID()) : nullptr;
    if (!user) return false;
    name = user->GetName();
  }
  if (!noServerCheck && _IsRemote()) {
    // The server judges the password itself: it gets the name and the password given at login,
    // never a stored hash.
    StQ7Request request(kLoginCheckRequest);
    if (!request.Get()) return false;
    kelp::VStream* out = request->GetOutputStream();
    if (!out || out->PutString(name) != kelp::VE_OK || out->PutString(password ? *password : VString()) != kelp::VE_OK)
      return false;
    if (request->Send() != 0 || request->GetErrorQ7() != 0) return false;
  }
  // setLoginToken with 0 installs the token for the current login. Scheme 1 also hands it to every
  // other listed process whose kind is in the case list, skipping the caller.
  if (const VSecurityProcessLink* link = sProcessLink.load()) {
    link->setLoginToken(0, token);
    if (scheme == 1) {
      std::vector<std::pair<int32_t, int32_t>> processes;
      link->listProcesses(processes);
      int32_t caller = link->currentProcess();
      for (const auto& [number, kind] : processes) {
        if (number == caller) continue;
        switch (kind) {
          case -9: case -8: case -7: case -6: case -2: case -1: case 2: case 3: case 4: case 5:
            link->setLoginToken(number, token);
            break;
          default:
            break;
        }
      }
    }
  }
  // Only a local writable database records the login: the last use time and an incremented use
  // count, saved by a later Validate.
  if (!_IsRemote() && fWritable) {
    StLocker<VCriticalSection> locker(fLock);
    VSecurityProvider* side = GetSide(token->GetUserID());
    if (VUser* user = side && side->GetUsers() ? side->GetUsers()->GetByID(token->GetUserID()) : nullptr) {
      user->_SetVTime(PAQ7SecurityItem::last_use_time, kelp::VTime::Now());
      user->_SetLong(PAQ7SecurityItem::use_count, user->_GetLong(PAQ7SecurityItem::use_count) + 1);
      side->SetDirty();
    }
  }
  return true;
}

void VSecurityManager::Logout() {
  // Clears only the token at 0; tokens handed to other processes stay.
  if (const VSecurityProcessLink* link = sProcessLink.load()) link->setLoginToken(0, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Passwords

void VSecurityManager::GetPasswordDigest(const VString& password, VString& outDigest) {
  outDigest = VString();
  // An empty password gives an empty digest rather than a hash of nothing.
  if (password.GetLength() == 0) return;
  kelp::StErrorContextInstaller errors(false);
  // Hashes at kDefaultUserHashCost, whatever this manager's fHashCost is.
  kelp::UserPasswordHash(password, kelp::kDefaultUserHashCost, outDigest);
}

bool VSecurityManager::IsEqualPasswordDigests(const VString& a, const VString& b) {
  // Two empty digests are equal; an empty digest never equals a non-empty one.
  if (a.GetLength() == 0 || b.GetLength() == 0) return a.GetLength() == 0 && b.GetLength() == 0;
  if (a.GetLength() != b.GetLength()) return false;
  // The byte count is twice the length for VString's two-byte characters. The constant-time
  // comparison takes the same time wherever the first difference lies.
  return kelp::EqualBytesInConstantTime(a.GetCPointer(), b.GetCPointer(), kelp::VSize(a.GetLength()) * 2);
}

bool VSecurityManager::ChangeUserPassword(int32_t id, const VString& password) {
  StLocker<VCriticalSection> locker(fLock);
  VSecurityProvider* side = GetSide(id);
  VUser* user = side && side->GetUsers() ? side->GetUsers()->GetByID(id) : nullptr;
  // Uses the configured fHashCost. On success the side is marked dirty and saved at once, and
  // Validate's result is returned.
  if (!user || !user->SetPassword(password, fHashCost)) return false;
  side->SetDirty();
  return Validate();
}

bool VSecurityManager::GetUserNameByID(int32_t id, VString& outName) {
  StLocker<VCriticalSection> locker(fLock);
  VSecurityProvider* side = GetSide(id);
  VUser* user = side && side->GetUsers() ? side->GetUsers()->GetByID(id) : nullptr;
  outName = user ? user->GetName() : VString();
  return user != nullptr;
}

bool VSecurityManager::GetUserNameAndCypheredPassword(int32_t id, VString& outName, VString& outDigest) {
  StLocker<VCriticalSection> locker(fLock);
  VSecurityProvider* side = GetSide(id);
  VUser* user = side && side->GetUsers() ? side->GetUsers()->GetByID(id) : nullptr;
  outName = VString();
  outDigest = VString();
  if (!user) return false;
  outName = user->GetName();
  // The stored password value is passed out as stored, a hash or empty.
  user->GetCypheredPassword(outDigest);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Membership

bool VSecurityManager::IsInGroup(int32_t group, int32_t user) {
  // EVERYONE is answered without taking the lock.
  if (group == EVERYONE) return true;
  StLocker<VCriticalSection> locker(fLock);
  std::set<int32_t> visited;
  return _IsInGroup(group, user, visited);
}

// Depth-first: a direct member ends the search, otherwise each nested group from HasMember is
// searched in turn. visited holds every group already entered, so a cycle such as A in B in A ends
// instead of recursing forever.
bool VSecurityManager::_IsInGroup(int32_t group, int32_t user, std::set<int32_t>& visited) {
  VSecurityProvider* side = GetSide(group);
  VGroup* found = side && side->GetGroups() ? side->GetGroups()->GetByID(group) : nullptr;
  if (!found) return false;
  std::vector<int32_t> groups;
  if (found->HasMember(user, groups)) return true;
  for (int32_t member : groups) {
    if (!visited.insert(member).second) continue;
    if (_IsInGroup(member, user, visited)) return true;
  }
  return false;
}

int32_t VSecurityManager::GetUserDefaultOwner(int32_t user) {
  StLocker<VCriticalSection> locker(fLock);
  VSecurityProvider* side = GetSide(user);
  VUser* found = side && side->GetUsers() ? side->GetUsers()->GetByID(user) : nullptr;
  // 0 for an unknown user or one without default_owner.
  return found ? found->_GetLong(PAQ7SecurityItem::default_owner) : 0;
}

int32_t VSecurityManager::GetGroupOwner(int32_t group) {
  StLocker<VCriticalSection> locker(fLock);
  VSecurityProvider* side = GetSide(group);
  VGroup* found = side && side->GetGroups() ? side->GetGroups()->GetByID(group) : nullptr;
  return found ? found->GetOwner() : 0;
}

// ---------------------------------------------------------------------------------------------
// The program's membership test

VSecurityToken* RetainCurrentSecurityToken() {
  const VSecurityProcessLink* link = sProcessLink.load();
  // The token comes retained from the link; with no link set, the result is null.
  return link ? link->retainCurrentToken() : nullptr;
}

// An explicit token decides alone, then the current process's token. With neither, the application
// database's free access decides, and with no manager at all the check passes.
bool ok2pass(int32_t group, VSecurityToken* token) {
  if (group == VSecurityManager::EVERYONE) return true;
  if (token) return token->IsInGroup(group);
  VRefPtr<VSecurityToken> current;
  if (const VSecurityProcessLink* link = sProcessLink.load())
    current = VRefPtr<VSecurityToken>::Adopt(link->retainCurrentToken());
  if (current) return current->IsInGroup(group);
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  VSecurityManager* manager = application ? application->GetSecurityManager() : nullptr;
  return !manager || manager->IsFreeAccess();
}
