// Method lookup on a builder-made database: each kind of path resolved or refused with -9768, the
// existing-only and object-method settings, components with and without the host selected, and
// the design locks of the method commands against a second process in each access mode.
#include "commands/methods/method_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "testing/support/commands/method_test_database.h"
#include "language/runtime/language_context.h"
#include "structure/user_lock.h"

using kelp::VRefPtr;
using kelp::VString;
namespace pr = parameter_record;

namespace method_lookup_test {

using method_test::MethodDatabase;
using method_test::OtherProcess;

TEST_F(MethodDatabase, EveryKindOfPathResolves) {
  VCodeDescriptorSearchContext context(fDatabase.Get());
  struct Case {
    const char* path;
    ECodeType type;
    int32_t number;  // the code ID; -1: nothing resolves
  } cases[] = {
      {"AddContact", kCodeTypeProjectMethod, fDatabase->GetMethodIDFromName(VString("AddContact"))},
      {"addcontact", kCodeTypeProjectMethod, fDatabase->GetMethodIDFromName(VString("AddContact"))},
      {"[databaseMethod]/onStartup", kCodeTypeDatabaseMethod, 1},
      {"[trigger]/Customers", kCodeTypeTrigger, 900},
      {"[projectForm]/Dialog/{formMethod}", kCodeTypeFormMethod, 77},
      {"[tableForm]/Customers/Input/{formMethod}", kCodeTypeFormMethod, 55},
      // Missing, trashed, undefined, or not resolvable.
      {"Missing", kCodeTypeProjectMethod, -1},
      {"(Old", kCodeTypeProjectMethod, -1},
      {"Old", kCodeTypeProjectMethod, -1},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE", kCodeTypeProjectMethod, -1},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF", kCodeTypeProjectMethod, -1},
      {"[trigger]", kCodeTypeTrigger, -1},
      {"[databaseMethod]/onExit", kCodeTypeDatabaseMethod, -1},
      {"[databaseMethod]/none", kCodeTypeDatabaseMethod, -1},
      {"[trigger]/Invoices", kCodeTypeTrigger, -1},
      {"[trigger]/Archive", kCodeTypeTrigger, -1},
      {"[trigger]//Customers", kCodeTypeTrigger, -1},
      {"[trigger]/Customers/", kCodeTypeTrigger, -1},
      {"[projectForm]/Entry/{formMethod}", kCodeTypeFormMethod, -1},
      {"[projectForm]/Nowhere/{formMethod}", kCodeTypeFormMethod, -1},
      {"[tableForm]/Invoices/Input/{formMethod}", kCodeTypeFormMethod, -1},
      {"[tableForm]/Archive/Input/{formMethod}", kCodeTypeFormMethod, -1},
      // No form document can be read yet: every object path resolves to nothing.
      {"[projectForm]/Dialog/okButton", kCodeTypeFormObjectMethod, -1},
      {"[tableForm]/Customers/Input/bOK", kCodeTypeFormObjectMethod, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Resolution r = Resolve(c.path, context);
    if (c.number < 0) {
      EXPECT_FALSE(r.descriptor);
      EXPECT_EQ(r.error, kErrorMethodPathNotFound);
      EXPECT_EQ(r.raised, 1u);  // once, by the step that found nothing
      VString built;
      VMethodPath(VString(c.path)).GetPath(built);
      EXPECT_EQ(r.errorPath, built.ToUTF8());
      continue;
    }
    ASSERT_TRUE(r.descriptor);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.raised, 0u);
    EXPECT_EQ(r.descriptor->GetCodeType(), c.type);
    EXPECT_EQ(r.descriptor->GetCodeID(), c.number);
    // The descriptor names the same code again.
    VMethodPath back;
    ASSERT_TRUE(r.descriptor->GetMethodPath(back));
    VString text;
    back.GetPath(text);
    EXPECT_TRUE(text.EqualTo(VString(c.path), kelp::CompareOptions::Insensitive)) << text.ToUTF8();
  }
}

// Runs the same kinds of lookups with a context that also resolves code not made yet. Such code
// comes back as a descriptor with ID 0, ready to be created.
TEST_F(MethodDatabase, CodeStillToBeMadeResolvesWithoutExistingOnly) {
  // The third argument lets object methods through, as the noObjects context below shows by
  // setting it to false.
  VCodeDescriptorSearchContext context(fDatabase.Get(), VMethodPath::kAllKinds, true, false);
  Resolution method = Resolve("NewOne", context);
  ASSERT_TRUE(method.descriptor);
  EXPECT_EQ(method.raised, 0u);
  EXPECT_EQ(method.descriptor->GetCodeID(), 0);
  Resolution trigger = Resolve("[trigger]/Invoices", context);
  ASSERT_TRUE(trigger.descriptor);
  EXPECT_EQ(trigger.descriptor->GetCodeID(), 0);
  Resolution database = Resolve("[databaseMethod]/onExit", context);
  ASSERT_TRUE(database.descriptor);
  // Only the type is checked here; the ID of a database method still to be made is not.
  EXPECT_EQ(database.descriptor->GetCodeType(), kCodeTypeDatabaseMethod);
  Resolution form = Resolve("[projectForm]/Entry/{formMethod}", context);
  ASSERT_TRUE(form.descriptor);
  EXPECT_EQ(form.descriptor->GetCodeID(), 0);
  // A trashed method or table, or a name that no database method has, never resolves.
  EXPECT_FALSE(Resolve("(Old", context).descriptor);
  EXPECT_FALSE(Resolve("[trigger]/Archive", context).descriptor);
  EXPECT_FALSE(Resolve("[databaseMethod]/none", context).descriptor);

  // Object paths are refused, even before their document, when the context takes no object methods.
  VCodeDescriptorSearchContext noObjects(fDatabase.Get(), VMethodPath::kAllKinds, false, false);
  // This path is refused at the kind check, before any form document is consulted, and the error
  // is raised once.
  Resolution object = Resolve("[projectForm]/Dialog/okButton", noObjects);
  EXPECT_FALSE(object.descriptor);
  EXPECT_EQ(object.error, kErrorMethodPathNotFound);
  EXPECT_EQ(object.raised, 1u);
  // Kinds outside the context's set resolve to nothing.
  VCodeDescriptorSearchContext projectOnly(fDatabase.Get(), VMethodPath::kProjectMethod);
  // The trigger path is well formed and its code exists, yet it is outside the project-method set,
  // so only AddContact resolves.
  EXPECT_FALSE(Resolve("[trigger]/Customers", projectOnly).descriptor);
  EXPECT_TRUE(Resolve("AddContact", projectOnly).descriptor);
}

// A component resolves its own project methods. It reaches the host's triggers, database methods
// and table forms only when the search runs on the database chosen with the host flag.
TEST_F(MethodDatabase, AComponentReachesHostCodeOnlyThroughItsHost) {
  VQ7Database* component = fHarness->AddComponent("=== Shared\n$0:=4\n");
  ASSERT_NE(component, nullptr);
  ASSERT_TRUE(component->IsComponent());
  // A block on component context 1 makes the link run as code of the component just added, so
  // GetDatabase without the host flag sees that component.
  calcblock block(fHarness->GetContext()->GetComponentContext(1), nullptr, 0, nullptr);
  runtimeq7Link link;
  link.fBlock = &block;
  // The second argument picks the host. For the host's own link fLink, asking for the host gives
  // the host itself.
  EXPECT_EQ(GetDatabase(&link, false), component);
  EXPECT_EQ(GetDatabase(&link, true), fDatabase.Get());
  EXPECT_EQ(GetDatabase(&fLink, true), fDatabase.Get());

  VCodeDescriptorSearchContext own(GetDatabase(&link, false));
  EXPECT_TRUE(Resolve("Shared", own, &link).descriptor);
  for (const char* path : {"[trigger]/Customers", "[databaseMethod]/onStartup", "[tableForm]/Customers/Input/{formMethod}"}) {
    SCOPED_TRACE(path);
    Resolution r = Resolve(path, own, &link);
    EXPECT_FALSE(r.descriptor);
    EXPECT_EQ(r.error, kErrorMethodPathNotFound);
  }
  VCodeDescriptorSearchContext host(GetDatabase(&link, true));
  Resolution trigger = Resolve("[trigger]/Customers", host, &link);
  ASSERT_TRUE(trigger.descriptor);
  // The descriptor belongs to the host database, not to the component that searched.
  EXPECT_EQ(trigger.descriptor->GetDatabase(), fDatabase.Get());
}

// Table names compare with case ignored, so customers finds table 1. Archive, the table refused in
// the trigger rows above, is not found, and a null database gives null.
TEST_F(MethodDatabase, FindTableStopsAtTheFirstMatch) {
  EXPECT_EQ(FindTable(fDatabase.Get(), VString("customers")), fDatabase->GetCritHandle(1));
  EXPECT_EQ(FindTable(fDatabase.Get(), VString("Archive")), nullptr);
  EXPECT_EQ(FindTable(fDatabase.Get(), VString("Nothing")), nullptr);
  EXPECT_EQ(FindTable(nullptr, VString("Customers")), nullptr);
}

// The filter keeps the code numbers changed after the stamp. 0 switches it off and everything
// passes. Stamp 1 keeps AddContact but not the unknown number 123456. 0x7FFFFFFF leaves no changed
// numbers, so AddContact is dropped too.
TEST_F(MethodDatabase, TheStampFilterKeepsTheCodeChangedAfterTheStamp) {
  VMethodPathSearchContext context(fDatabase.Get());
  context.SetStampFilter(0);
  EXPECT_FALSE(context.IsStampFilterOn());
  EXPECT_TRUE(context.PassesStampFilter(12345));
  context.SetStampFilter(1);
  EXPECT_TRUE(context.IsStampFilterOn());
  const int32_t addContact = fDatabase->GetMethodIDFromName(VString("AddContact"));
  EXPECT_TRUE(context.PassesStampFilter(addContact));
  EXPECT_FALSE(context.PassesStampFilter(123456));
  context.SetStampFilter(0x7FFFFFFF);
  EXPECT_TRUE(context.GetChangedNumbers().empty());
  EXPECT_FALSE(context.PassesStampFilter(addContact));
}

// ------------------------------------------------------------------------------------------------
// Locks

TEST_F(MethodDatabase, TheAccessModeSaysHowALockHeldElsewhereIsAwaited) {
  VDBLanguageContext* context = fHarness->GetContext();
  // Each pair is an access mode and the lock options it must give. Mode 1 waits and 2 alerts,
  // while 0 and the unknown mode 7 give no option.
  const std::pair<int32_t, uint32_t> modes[] = {{0, 0u}, {1, kUserLockWait}, {2, kUserLockAlert}, {7, 0u}};
  for (auto [mode, options] : modes) {
    context->SetMethodAccessMode(mode);
    EXPECT_EQ(GetUserLockOptions(&fLink), options) << mode;
  }
  {
    OtherProcess other(fDatabase.Get());
    ASSERT_TRUE(other.Holds());
    // While another process holds the method list, modes without a wait option fail the acquire at
    // once.
    for (int32_t mode : {0, 2}) {
      context->SetMethodAccessMode(mode);
      VMethodResourcesUserLock locks(fDatabase.Get(), GetUserLockOptions(&fLink));
      EXPECT_FALSE(locks.AcquireProjectMethodList()) << mode;
    }
    // Mode 1 waits until the other process lets go.
    context->SetMethodAccessMode(1);
    VMethodResourcesUserLock locks(fDatabase.Get(), GetUserLockOptions(&fLink));
    // The other side lets go after 150 ms while the acquire below is still waiting, so the acquire
    // succeeds only because mode 1 waits.
    other.ReleaseAfter(std::chrono::milliseconds(150));
    EXPECT_TRUE(locks.AcquireProjectMethodList());
    // Join ends the other process's thread before the object leaves scope.
    other.Join();
  }
  // Back to mode 0, so the locks that follow are taken without waiting.
  context->SetMethodAccessMode(0);
  // The locks end with their object: another process then gets them.
  {
    VMethodResourcesUserLock mine(fDatabase.Get(), 0);
    ASSERT_TRUE(mine.AcquireProjectMethodList());
    EXPECT_TRUE(mine.AcquireProjectMethodList());  // held already
    // A second process is refused while mine still lives in this block.
    OtherProcess refused(fDatabase.Get());
    EXPECT_FALSE(refused.Holds());
  }
  // mine is gone, so its lock was released and the same request now succeeds.
  OtherProcess granted(fDatabase.Get());
  EXPECT_TRUE(granted.Holds());
}

TEST_F(MethodDatabase, TheLocksNeededToMakeCodeByKind) {
  VCodeDescriptorSearchContext context(fDatabase.Get(), VMethodPath::kAllKinds, true, false);
  VQ7UserLockManager* manager = fDatabase->GetUserLockManager();
  // Tries the lock from a new thread, which counts as another locker, and returns true when
  // refused. A granted lock is released at once, so the probe leaves nothing held.
  auto heldElsewhere = [&](const char* kind, kelp::sLONG id) {
    bool refused = false;
    std::thread([&] {
      VQ7UserLock* lock = manager->AcquireOneObject(VString(kind), id, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
      refused = lock == nullptr;
      if (lock) lock->Release();
    }).join();
    return refused;
  };
  {
    VMethodResourcesUserLock locks(fDatabase.Get(), 0);
    Resolution r = Resolve("NewOne", context);
    VMethodPath path(VString("NewOne"));
    // Making a project method takes the project method list lock, which no one else can then take.
    EXPECT_TRUE(AcquireRequiredResourcesToCreateMethod(path, r.descriptor.Get(), locks));
    EXPECT_NE(locks.GetProjectMethodListLock(), nullptr);
    EXPECT_TRUE(heldElsewhere("method_list", 0));
    // Without a descriptor nothing is acquired.
    EXPECT_FALSE(AcquireRequiredResourcesToCreateMethod(path, nullptr, locks));
  }
  // The locks object is gone, so the method list is free again.
  EXPECT_FALSE(heldElsewhere("method_list", 0));
  {
    VMethodResourcesUserLock locks(fDatabase.Get(), 0);
    VMethodPath path(VString("[databaseMethod]/onExit"));
    Resolution r = Resolve("[databaseMethod]/onExit", context);
    EXPECT_TRUE(AcquireRequiredResourcesToCreateMethod(path, r.descriptor.Get(), locks));
    EXPECT_TRUE(heldElsewhere("database_method_list", 0));
  }
  {
    VMethodResourcesUserLock locks(fDatabase.Get(), 0);
    VMethodPath path(VString("[tableForm]/Customers/Input/{formMethod}"));
    Resolution r = Resolve("[tableForm]/Customers/Input/{formMethod}", context);
    EXPECT_TRUE(AcquireRequiredResourcesToCreateMethod(path, r.descriptor.Get(), locks));
    // The lock of a table form is keyed by the resource ID of that table's form list, here for
    // table 1.
    const int32_t list = fDatabase->GetTableFormList(fDatabase->GetCritHandle(1))->GetResourceID();
    EXPECT_TRUE(heldElsewhere("form_list", list));
  }
  {
    // A trigger takes the database settings, which are written back before they are let go.
    VMethodResourcesUserLock locks(fDatabase.Get(), 0);
    VMethodPath path(VString("[trigger]/Invoices"));
    Resolution r = Resolve("[trigger]/Invoices", context);
    EXPECT_TRUE(AcquireRequiredResourcesToCreateMethod(path, r.descriptor.Get(), locks));
    EXPECT_NE(locks.GetDatabaseParamLock(), nullptr);
    EXPECT_TRUE(heldElsewhere("database_settings", 0));
  }
  // The settings lock is let go when the locks object ends.
  EXPECT_FALSE(heldElsewhere("database_settings", 0));
}

// Method locks go by code ID. The same method locks twice, while a descriptor with ID 0 has no
// number to lock.
TEST_F(MethodDatabase, MethodLocksByNumber) {
  VCodeDescriptorSearchContext context(fDatabase.Get());
  Resolution addContact = Resolve("AddContact", context);
  Resolution dialog = Resolve("[projectForm]/Dialog/{formMethod}", context);
  ASSERT_TRUE(addContact.descriptor && dialog.descriptor);
  VMethodResourcesUserLock locks(fDatabase.Get(), 0);
  EXPECT_TRUE(locks.AcquireMethod(addContact.descriptor.Get()));
  EXPECT_TRUE(locks.AcquireMethod(addContact.descriptor.Get()));
  auto fresh = VRefPtr<VCodeDescriptor>::Adopt(new VProjectMethodDesc(fDatabase.Get(), 0, VString("NewOne")));
  // An ID of 0, as new code has, cannot be locked by number.
  EXPECT_FALSE(locks.AcquireMethod(fresh.Get()));

  std::vector<VCodeDescriptor*> none = {fresh.Get(), nullptr};
  // A list holding only the unnumbered descriptor and null gets no multiple lock.
  EXPECT_FALSE(locks.AcquireMultipleMethods(none));
  std::vector<VCodeDescriptor*> both = {dialog.descriptor.Get(), fresh.Get()};
  // This succeeds with the Dialog form method's number in the list, even though fresh, refused
  // alone, is there too.
  EXPECT_TRUE(locks.AcquireMultipleMethods(both));
  EXPECT_FALSE(locks.AcquireMultipleMethods(both));  // one multiple lock per object
  EXPECT_TRUE(locks.AcquireGroupManager());
  // A null form is refused.
  EXPECT_TRUE(locks.AcquireForm(nullptr) == false);
}

}  // namespace method_lookup_test
