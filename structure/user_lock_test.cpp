// Design-object locks: conflicts of lock paths, groups, the acquisition loop with its options, two
// tasks contending, and the server proxy against a test double of the request layer.
#include "structure/user_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "structure/q7_database.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "structure/q7_request.h"
#include "structure/server_message_box_observer.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "testing/support/core/text/localization_test_host.h"
#include "structure/headless_dialogs.h"

using kelp::sLONG;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VUUID;
using kelp::VValueBag;

namespace {

VRefPtr<VValueBag> Bag() { return VRefPtr<VValueBag>::Adopt(new VValueBag); }

// A request for objects given as (kind, id) pairs (id always written), with the calling task's
// locker bag.
VRefPtr<VValueBag> Request(std::initializer_list<std::pair<const char*, sLONG>> objects, bool withLocker = true) {
  VRefPtr<VValueBag> request = Bag();
  for (const auto& [kind, id] : objects) {
    VRefPtr<VValueBag> object = Bag();
    object->SetAttribute("object_kind", kind);
    object->SetAttribute("object_id", id);
    request->AddElement("object", object.Get());
  }
  if (withLocker) {
    auto locker = VRefPtr<VValueBag>::Adopt(VQ7UserLockManager::CreateCurrentUserInfoBag());
    request->AddElement("locker", locker.Get());
  }
  return request;
}

VRefPtr<VQ7UserLockManager_local> LocalManager() {
  return VRefPtr<VQ7UserLockManager_local>::Adopt(new VQ7UserLockManager_local(nullptr));
}

bool Acquire(VQ7UserLockManager& manager, const VRefPtr<VValueBag>& request, VUUID* outUUID = nullptr,
             VRefPtr<VValueBag>* outLocker = nullptr) {
  VValueBag* locker = nullptr;
  VUUID uuid;
  bool granted = manager.DoAcquire(request.Get(), &locker, uuid);
  if (outUUID) *outUUID = uuid;
  auto held = VRefPtr<VValueBag>::Adopt(locker);
  if (outLocker) *outLocker = held;
  return granted;
}

// Installs the English strings of the resources folder and captures the headless alerts.
class LockAlerts {
 public:
  LockAlerts() {
    const char* root = std::getenv("Q7_SOURCE_DIR");
    auto folder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(
        kelp::VFilePath(VString(std::string(root && *root ? root : "..") + "/resources/"))));
    fHost.fManager = VRefPtr<VQ7LocalizationManager>::Adopt(
        VQ7LocalizationManager::Create(nullptr, kelp::DC_ENGLISH_US, folder.Get()));
    fPrevious = GetQ7LocalizationHost();
    SetQ7LocalizationHost(&fHost);
    SetHeadlessDialogsOutput(&fText);
  }
  ~LockAlerts() {
    SetHeadlessDialogsOutput(nullptr);
    SetQ7LocalizationHost(fPrevious);
  }
  std::string Text() const { return fText.ToUTF8(); }

 private:
  FixedLocalizationHost fHost;
  IQ7LocalizationHost* fPrevious = nullptr;
  VString fText;
};

}  // namespace

TEST(UserLockPaths, PathsOfObjects) {
  EXPECT_EQ(VQ7UserLockManager::BuildPathFromBag(*Request({{"menu", 0}})->GetElements("object")->front()).ToUTF8(),
            "menu/");
  EXPECT_EQ(VQ7UserLockManager::BuildPathFromBag(*Request({{"form", 12}})->GetElements("object")->front()).ToUTF8(),
            "form/12/");
}

TEST(UserLockPaths, ConflictsBetweenTwoRequests) {
  struct Case {
    const char* kind1;
    sLONG id1;
    const char* kind2;
    sLONG id2;
    bool conflict;
  };
  for (const Case& c : {
           Case{"menu", 0, "menu", 3, true},               // a whole kind against one of its ids
           Case{"method", 5, "method", 0, true},           // and the other way round
           Case{"method", 1, "method", 12, false},         // method/1/ is no prefix of method/12/
           Case{"form", 0, "form_list", 0, false},         // form/ is no prefix of form_list/
           Case{"picture_lib", 128, "picture", 7, false},  // the library and one picture
           Case{"form", 4, "form", 4, true},               // the same object twice
           Case{"form", 4, "form_comment", 4, false},
       }) {
    auto manager = LocalManager();
    VUUID first;
    ASSERT_TRUE(Acquire(*manager, Request({{c.kind1, c.id1}}), &first)) << c.kind1;
    VUUID holder;
    VRefPtr<VValueBag> locker;
    EXPECT_EQ(Acquire(*manager, Request({{c.kind2, c.id2}}), &holder, &locker), !c.conflict)
        << c.kind1 << c.id1 << " / " << c.kind2 << c.id2;
    if (c.conflict) {
      EXPECT_EQ(holder, first);  // the holder's lock
      ASSERT_TRUE(locker);       // and who holds it: this very task
      EXPECT_EQ(LockerBagKey::task_id.Get(locker.Get()), sLONG(kelp::VTask::GetCurrentID()));
      EXPECT_EQ(manager->CountObjectLocks(), 1u);
    } else {
      EXPECT_FALSE(locker);
      EXPECT_EQ(manager->CountObjectLocks(), 2u);
    }
  }
}

TEST(UserLockLocal, ARequestRefusedByItselfLeavesNothingRecorded) {
  auto manager = LocalManager();
  VUUID uuid;
  EXPECT_FALSE(Acquire(*manager, Request({{"method", 3}, {"method", 0}}), &uuid));  // overlapping paths
  EXPECT_FALSE(Acquire(*manager, Request({{"menu", 0}, {"menu", 0}}), &uuid));      // one object twice
  EXPECT_EQ(manager->CountObjectLocks(), 0u);
  EXPECT_EQ(manager->CountGroups(), 0u);
  // Nor does a request without a locker or without objects, whatever it says.
  EXPECT_FALSE(Acquire(*manager, Request({{"menu", 0}}, false)));
  EXPECT_FALSE(Acquire(*manager, Request({})));
  EXPECT_FALSE(manager->DoCanAcquire(Request({}).Get(), nullptr, uuid));
  EXPECT_EQ(manager->CountObjectLocks(), 0u);
}

TEST(UserLockLocal, GroupsAreRelinquishedWholeOrByMember) {
  auto manager = LocalManager();
  VUUID group;
  ASSERT_TRUE(Acquire(*manager, Request({{"form", 1}, {"form", 2}, {"menu", 0}}), &group));
  EXPECT_EQ(manager->CountObjectLocks(), 3u);
  EXPECT_EQ(manager->CountGroups(), 1u);
  EXPECT_FALSE(Acquire(*manager, Request({{"form", 2}})));
  EXPECT_TRUE(manager->DoRelinquish(group));
  EXPECT_EQ(manager->CountObjectLocks(), 0u);
  EXPECT_EQ(manager->CountGroups(), 0u);
  EXPECT_FALSE(manager->DoRelinquish(group));  // unknown now
  EXPECT_FALSE(manager->DoRelinquish(VUUID()));

  // A member relinquished on its own: the group skips it later.
  ASSERT_TRUE(Acquire(*manager, Request({{"form", 1}, {"form", 2}}), &group));
  VUUID member;
  EXPECT_FALSE(Acquire(*manager, Request({{"form", 1}}), &member));
  ASSERT_FALSE(member.IsNull());
  EXPECT_TRUE(manager->DoRelinquish(member));
  EXPECT_TRUE(Acquire(*manager, Request({{"form", 1}}), &member));
  EXPECT_TRUE(manager->DoRelinquish(group));
  EXPECT_EQ(manager->CountObjectLocks(), 1u);  // the new form 1 lock is not the group's

  // What a detaching client held goes at once.
  ASSERT_TRUE(Acquire(*manager, Request({{"menu", 0}, {"tips", 0}}), &group));
  manager->Relinquish({member, group, VUUID()});
  EXPECT_EQ(manager->CountObjectLocks(), 0u);
  EXPECT_EQ(manager->CountGroups(), 0u);
}

TEST(UserLockLocal, TestingRecordsNothing) {
  auto manager = LocalManager();
  VUUID uuid;
  VValueBag* locker = nullptr;
  EXPECT_TRUE(manager->DoCanAcquire(Request({{"tips", 0}}).Get(), &locker, uuid));
  EXPECT_TRUE(uuid.IsNull());
  EXPECT_EQ(locker, nullptr);
  EXPECT_EQ(manager->CountObjectLocks(), 0u);

  VUUID held;
  ASSERT_TRUE(Acquire(*manager, Request({{"tips", 0}}), &held));
  EXPECT_FALSE(manager->DoCanAcquire(Request({{"tips", 0}}).Get(), &locker, uuid));
  EXPECT_EQ(uuid, held);
  ASSERT_NE(locker, nullptr);
  EXPECT_FALSE(LockerBagKey::host_name.Get(locker).IsEmpty());
  locker->Release();
  EXPECT_EQ(manager->CountObjectLocks(), 1u);
}

TEST(UserLock, LocksEndWithTheirLastReferenceAndCoverTheirObjects) {
  auto manager = LocalManager();
  VQ7UserLock* lock = manager->AcquireFormList(7, 0, nullptr, nullptr);
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(lock->IsAcquired(VQ7UserLock::kFormList, 7));
  EXPECT_FALSE(lock->IsAcquired(VQ7UserLock::kFormList, 8));
  EXPECT_FALSE(lock->IsAcquired(VQ7UserLock::kFormList, 0));  // id 7 does not cover the whole kind
  EXPECT_FALSE(lock->IsAcquired(VQ7UserLock::kForm, 7));

  // Asking again with the lock in hand answers the same lock; without it, the first lock refuses.
  VQ7UserLock* again = manager->AcquireFormList(7, 0, nullptr, lock);
  EXPECT_EQ(again, lock);
  EXPECT_EQ(manager->AcquireFormList(7, 0, nullptr, nullptr), nullptr);
  again->Release();
  EXPECT_EQ(manager->CountObjectLocks(), 1u);
  lock->Release();
  EXPECT_EQ(manager->CountObjectLocks(), 0u);

  // A whole-kind lock covers every id.
  VQ7UserLock* menus = manager->AcquireMenu(0, nullptr, nullptr);
  ASSERT_NE(menus, nullptr);
  EXPECT_TRUE(menus->IsAcquired(VQ7UserLock::kMenu, 42));
  menus->Release();

  // Several objects: one group lock; an empty list asks nothing.
  VQ7UserLock* both = manager->AcquireMultipleObjects(nullptr, nullptr, nullptr, 0, nullptr, "form", 3,
                                                      "form_comment", 3, nullptr);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(manager->CountGroups(), 1u);
  EXPECT_TRUE(both->IsAcquired(VQ7UserLock::kFormComment, 3));
  both->Release();
  EXPECT_EQ(manager->CountObjectLocks(), 0u);
  EXPECT_EQ(manager->AcquireMultipleObjects(nullptr, nullptr, nullptr, 0, nullptr, {}), nullptr);
  EXPECT_EQ(manager->CountGroups(), 0u);
}

TEST(UserLock, OptionsOfARefusedRequest) {
  LockAlerts alerts;
  auto manager = LocalManager();
  VString name("Invoices");
  VQ7UserLock* held = manager->AcquirePicture(7, name, 0, nullptr, nullptr);
  ASSERT_NE(held, nullptr);

  // Option 0: refused at once, silently.
  EXPECT_EQ(manager->AcquirePicture(7, name, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(alerts.Text(), "");

  // Option 1: the alert says what and who; nobody can press Retry, so it ends refused.
  EXPECT_EQ(manager->AcquirePicture(7, name, kUserLockAlert, nullptr, nullptr), nullptr);
  VString user;
  kelp::VSystem::GetLoginUserName(user);
  std::string text = alerts.Text();
  EXPECT_NE(text.find("The picture “Invoices” is being edited by"), std::string::npos) << text;
  EXPECT_NE(text.find(user.ToUTF8()), std::string::npos) << text;
  EXPECT_NE(text.find("You can look at it but not change it"), std::string::npos) << text;
  EXPECT_EQ(text.find('{'), std::string::npos) << text;  // every placeholder filled

  // Option 2 while this very task holds the object: it could wait forever, so it is refused at once;
  // options 2 + 1 end with the alert.
  EXPECT_EQ(manager->AcquirePicture(7, name, kUserLockWait, nullptr, nullptr), nullptr);
  EXPECT_EQ(manager->AcquirePicture(7, name, kUserLockWait | kUserLockAlert, nullptr, nullptr), nullptr);
  EXPECT_EQ(manager->CountObjectLocks(), 1u);
  held->Release();
}

// A method is locked by its code ID and named by its editor's title.
TEST(UserLock, AMethodIsLockedByItsCodeIDAndNamedByItsTitle) {
  LockAlerts alerts;
  auto manager = LocalManager();
  VString title("Method: Invoices");
  VQ7UserLock* held = manager->AcquireMethod(12, title, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(Acquire(*manager, Request({{"method", 12}})));
  EXPECT_TRUE(Acquire(*manager, Request({{"method", 13}})));
  EXPECT_EQ(manager->AcquireMethod(12, title, kUserLockAlert, nullptr, nullptr, nullptr), nullptr);
  EXPECT_NE(alerts.Text().find("The method “Method: Invoices” is being edited by"), std::string::npos) << alerts.Text();
  held->Release();
}

TEST(UserLock, TwoTasksContend) {
  LockAlerts alerts;
  auto manager = LocalManager();
  std::atomic<int> stage{0};
  std::atomic<bool> release{false};
  std::thread other([&] {
    VQ7UserLock* lock = manager->AcquireDatabaseSettings(0, nullptr, nullptr);
    stage = lock ? 1 : -1;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (lock) lock->Release();
  });
  while (stage == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(stage, 1);

  EXPECT_EQ(manager->AcquireDatabaseSettings(0, nullptr, nullptr), nullptr);
  EXPECT_EQ(manager->AcquireDatabaseSettings(kUserLockAlert, nullptr, nullptr), nullptr);
  EXPECT_NE(alerts.Text().find("Please try again later."), std::string::npos);

  // A silent wait ends, refused, once the longest wait has passed while the other task still holds
  // the settings.
  manager->SetLongestSilentWait(300);
  const kelp::sLONG8 started = kelp::VSystem::GetCurrentTime();
  EXPECT_EQ(manager->AcquireDatabaseSettings(kUserLockWait, nullptr, nullptr), nullptr);
  EXPECT_GE(kelp::VSystem::GetCurrentTime() - started, 300);
  manager->SetLongestSilentWait(-1);

  // Option 2 waits while the other task holds the settings, and gets them once it lets go.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release = true;
  });
  VQ7UserLock* waited = manager->AcquireDatabaseSettings(kUserLockWait, nullptr, nullptr);
  releaser.join();
  other.join();
  ASSERT_NE(waited, nullptr);
  EXPECT_TRUE(waited->IsAcquired(VQ7UserLock::kDatabaseSettings, 0));
  waited->Release();
  EXPECT_EQ(manager->CountObjectLocks(), 0u);
}

// ------------------------------------------------------------------------------------------------
// The proxy against a server double that answers requests 86 and 87 from a local manager.

namespace {

class LockServerDouble : public IQ7RequestTransport {
 public:
  explicit LockServerDouble(bool swap) : fSwap(swap), fManager(LocalManager()) {}

  bool NeedsSwap() const override { return fSwap; }

  int16_t Exchange(int16_t number, const std::vector<uint8_t>& body, std::vector<uint8_t>& reply) override {
    ++fRequests;
    fLastNumber = number;
    fLastBody = body;
    kelp::VConstPtrStream in(body.data(), body.size());
    in.SetNeedSwap(fSwap);
    in.OpenReading();
    kelp::VMemoryStream out;
    out.SetNeedSwap(fSwap);
    out.OpenWriting();
    if (number == 86) {
      bool acquire = in.GetByte() == 1;
      auto request = Bag();
      request->ReadFromStream(&in);
      VValueBag* locker = nullptr;
      VUUID uuid;
      // A forced status grants nothing on this side either.
      bool ok = acquire && fStatus == 0 ? fManager->DoAcquire(request.Get(), &locker, uuid)
                        : fManager->DoCanAcquire(request.Get(), &locker, uuid);
      auto held = VRefPtr<VValueBag>::Adopt(locker);
      out.PutLong(fStatus != 0 ? fStatus : ok ? 0 : held ? -1 : 1);
      out.PutValue(uuid, false);
      if (!ok && held && fStatus == 0) held->WriteToStream(&out);
      out.PutLong(fStamp);
    } else if (number == 87) {
      VUUID uuid;
      in.GetValue(uuid);
      out.PutLong(fManager->DoRelinquish(uuid) ? 0 : 1);
    }
    out.CloseWriting();
    reply = out.StealData();
    if (fCutReply && reply.size() > 2) reply.resize(reply.size() - 2);
    fLastReply = reply;
    return 0;
  }

  bool fSwap;
  VRefPtr<VQ7UserLockManager_local> fManager;
  int fRequests = 0;
  int16_t fLastNumber = 0;
  std::vector<uint8_t> fLastBody;
  std::vector<uint8_t> fLastReply;
  sLONG fStatus = 0;  // 0: the true answer; else this status
  sLONG fStamp = 0;
  bool fCutReply = false;
};

class InstalledTransport {
 public:
  explicit InstalledTransport(IQ7RequestTransport* transport) { SetQ7RequestTransport(transport); }
  ~InstalledTransport() { SetQ7RequestTransport(nullptr); }
};

}  // namespace

TEST(UserLockProxy, ARemoteDatabaseAsksTheServerInItsByteOrder) {
  for (bool swap : {false, true}) {
    LockServerDouble server(swap);
    InstalledTransport installed(&server);
    auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database(true));
    ASSERT_FALSE(database->IsStandAlone());
    ASSERT_NE(database->GetServerMessageBoxObserver(), nullptr);
    database->GetServerMessageBoxObserver()->SetProcessedStamp(9);
    server.fStamp = 9;
    VQ7UserLockManager* manager = database->GetUserLockManager();

    VQ7UserLock* lock = manager->AcquireStyleSheets(0, nullptr, nullptr);
    ASSERT_NE(lock, nullptr) << swap;
    EXPECT_EQ(server.fLastNumber, 86);
    ASSERT_GE(server.fLastBody.size(), 5u);
    EXPECT_EQ(server.fLastBody[0], 1);  // acquire
    EXPECT_EQ(std::string(server.fLastBody.begin() + 1, server.fLastBody.begin() + 5), "VBAG");
    // status 0, the UUID (its null flag and 16 bytes), then the stamp 9 in the connection's order.
    ASSERT_EQ(server.fLastReply.size(), 25u);
    std::vector<uint8_t> stamp(server.fLastReply.end() - 4, server.fLastReply.end());
    EXPECT_EQ(stamp, swap ? std::vector<uint8_t>({0, 0, 0, 9}) : std::vector<uint8_t>({9, 0, 0, 0}));
    EXPECT_EQ(server.fManager->CountObjectLocks(), 1u);

    // Refused: the holder's locker bag comes back; testing records nothing.
    VValueBag* locker = nullptr;
    VUUID uuid;
    auto request = Request({{"style_sheets", 0}});
    EXPECT_FALSE(manager->DoAcquire(request.Get(), &locker, uuid));
    EXPECT_EQ(uuid, lock->GetUUID());
    ASSERT_NE(locker, nullptr);
    EXPECT_EQ(LockerBagKey::task_id.Get(locker), sLONG(kelp::VTask::GetCurrentID()));
    locker->Release();
    EXPECT_TRUE(manager->DoCanAcquire(Request({{"menu", 0}}).Get(), nullptr, uuid));
    EXPECT_EQ(server.fLastBody[0], 0);  // test only
    EXPECT_EQ(server.fManager->CountObjectLocks(), 1u);

    // Relinquishing sends request 87 with the UUID.
    lock->Release();
    EXPECT_EQ(server.fLastNumber, 87);
    EXPECT_EQ(server.fLastBody.size(), 17u);
    EXPECT_EQ(server.fLastReply, std::vector<uint8_t>({0, 0, 0, 0}));
    EXPECT_EQ(server.fManager->CountObjectLocks(), 0u);
  }
}

TEST(UserLockProxy, BadRepliesAndABrokenConnectionRefuse) {
  LockServerDouble server(false);
  InstalledTransport installed(&server);
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database(true));
  VQ7UserLockManager* manager = database->GetUserLockManager();

  // An unknown status refuses without a holder, so waiting stops at once.
  server.fStatus = 5;
  VValueBag* locker = nullptr;
  VUUID uuid;
  EXPECT_FALSE(manager->DoAcquire(Request({{"tips", 0}}).Get(), &locker, uuid));
  EXPECT_EQ(locker, nullptr);
  EXPECT_EQ(manager->AcquireTips(kUserLockWait, nullptr, nullptr), nullptr);
  server.fStatus = 0;

  // A reply cut short refuses, and the grant it carried is given back.
  server.fCutReply = true;
  EXPECT_FALSE(manager->DoAcquire(Request({{"tips", 0}}).Get(), &locker, uuid));
  EXPECT_EQ(locker, nullptr);
  server.fCutReply = false;
  EXPECT_EQ(server.fManager->CountObjectLocks(), 0u);

  // Broken: nothing is asked; every acquisition is refused and every release answers true.
  VQ7UserLock* lock = manager->AcquireTips(0, nullptr, nullptr);
  ASSERT_NE(lock, nullptr);
  database->SetConnectionBroken(true);
  int requests = server.fRequests;
  EXPECT_EQ(manager->AcquireMenu(0, nullptr, nullptr), nullptr);
  EXPECT_TRUE(manager->DoRelinquish(lock->GetUUID()));
  lock->Release();
  EXPECT_EQ(server.fRequests, requests);
}

TEST(UserLockProxy, AStampNotProcessedInTimeUndoesTheGrant) {
  LockServerDouble server(false);
  InstalledTransport installed(&server);
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database(true));
  server.fStamp = 4;  // the client has processed none of the server's message boxes
  EXPECT_EQ(database->GetUserLockManager()->AcquireCompiler(0, nullptr, nullptr), nullptr);
  EXPECT_EQ(server.fLastNumber, 87);
  EXPECT_EQ(server.fManager->CountObjectLocks(), 0u);

  // Once processed, the same grant is kept.
  database->GetServerMessageBoxObserver()->SetProcessedStamp(4);
  VQ7UserLock* lock = database->GetUserLockManager()->AcquireCompiler(0, nullptr, nullptr);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(server.fManager->CountObjectLocks(), 1u);
  lock->Release();
}

TEST(UserLockProxy, ALocalDatabaseKeepsItsOwnTables) {
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  EXPECT_TRUE(database->IsStandAlone());
  EXPECT_EQ(database->GetServerMessageBoxObserver(), nullptr);
  EXPECT_NE(dynamic_cast<VQ7UserLockManager_local*>(database->GetUserLockManager()), nullptr);
}
