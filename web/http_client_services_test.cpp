// The authentication dialog callback: without a display it changes nothing; with a dialog shower it
// fills the record only when the dialog is validated, refuses an empty user name, and from a thread
// is shown by the user-interface task while the thread waits (or not at all without one). The
// picture choice for request bodies and the Digest passthrough.
#include "web/http_client_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "platform/basalt/vtask.h"
#include "platform/nuvo/vhttp_client.h"
#include "platform/pigmo/vpicture.h"

namespace {

using kelp::VString;

class Form : public IHTTPAuthenticationForm {
 public:
  void SetVariable(const VString& name, const VString& value) override { fValues[name.ToUTF8()] = value; }
  VString GetVariable(const VString& name) const override {
    auto found = fValues.find(name.ToUTF8());
    return found == fValues.end() ? VString() : found->second;
  }
  std::map<std::string, VString> fValues;
};

// A shower that "shows" the form at once and closes it as a user would: typing user and password,
// then validating when the dialog allows it, else cancelling.
struct Shower {
  VString user, password;
  bool validate = true;
  int shown = 0;
  bool operator()(VHTTPAuthenticationDialog& dialog, void*, bool) {
    ++shown;
    Form form;
    dialog.DoDialogLoaded(form);
    EXPECT_EQ(form.GetVariable(VString("vrealm")).ToUTF8(), "peer");
    form.SetVariable(VString("vusername"), user);
    form.SetVariable(VString("vpassword"), password);
    dialog.DoDialogClosed(form, validate && dialog.DoDialogCanValidate(form));
    return true;
  }
};

kelp::VAuthInfos Record() {
  kelp::VAuthInfos record;
  record.Set(VString("old"), VString("oldpw"), kelp::AUTH_METHOD_ANY);
  record.SetRealm(VString("peer"));
  return record;
}

class AuthenticationDialog : public ::testing::Test {
 protected:
  void TearDown() override {
    SetHTTPAuthenticationDialogShower(nullptr);
    SetHTTPAuthenticationUserInterfaceTask(nullptr);
  }
};

TEST_F(AuthenticationDialog, WithoutADisplayNothingChanges) {
  kelp::VAuthInfos record = Record();
  VQ7HTTPRequestAuthenticationDialogCallBack(record, nullptr);
  EXPECT_EQ(record.GetUser().ToUTF8(), "old");
  EXPECT_EQ(record.GetPassword().ToUTF8(), "oldpw");
}

TEST_F(AuthenticationDialog, OnlyAValidatedDialogGivesCredentials) {
  struct Case {
    const char* user;
    const char* password;
    bool validate;
    const char* expectedUser;
    const char* expectedPassword;
  };
  for (const Case& c : {Case{"ann", "s3cret", true, "ann", "s3cret"}, Case{"ann", "", true, "ann", ""},
                        Case{"", "pw", true, "old", "oldpw"}, Case{"ann", "s3cret", false, "old", "oldpw"}}) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    auto shower = std::make_shared<Shower>(Shower{VString(c.user), VString(c.password), c.validate});
    SetHTTPAuthenticationDialogShower([shower](VHTTPAuthenticationDialog& d, void* p, bool l) { return (*shower)(d, p, l); });
    kelp::VAuthInfos record = Record();
    VQ7HTTPRequestAuthenticationDialogCallBack(record, nullptr);
    EXPECT_EQ(shower->shown, 1);
    EXPECT_EQ(record.GetUser().ToUTF8(), c.expectedUser);
    EXPECT_EQ(record.GetPassword().ToUTF8(), c.expectedPassword);
  }
}

TEST_F(AuthenticationDialog, FromAThreadTheUserInterfaceTaskShowsIt) {
  auto shower = std::make_shared<Shower>(Shower{VString("ann"), VString("s3cret"), true});
  kelp::VTask* showingTask = nullptr;
  SetHTTPAuthenticationDialogShower([&, shower](VHTTPAuthenticationDialog& d, void* p, bool l) {
    showingTask = kelp::VTask::GetCurrent();
    EXPECT_FALSE(l);  // the user-interface task runs its own event loop
    return (*shower)(d, p, l);
  });
  kelp::VTask* main = kelp::VTask::GetCurrent();
  // Without a user-interface task: no dialog.
  kelp::VAuthInfos alone = Record();
  std::thread([&] { VQ7HTTPRequestAuthenticationDialogCallBack(alone, nullptr); }).join();
  EXPECT_EQ(alone.GetUser().ToUTF8(), "old");
  EXPECT_EQ(shower->shown, 0);
  // With one: the thread waits while this task runs the dialog.
  SetHTTPAuthenticationUserInterfaceTask([main] {
    main->Retain();
    return main;
  });
  kelp::VAuthInfos record = Record();
  std::atomic<bool> done{false};
  std::thread asker([&] {
    VQ7HTTPRequestAuthenticationDialogCallBack(record, nullptr);
    done = true;
  });
  while (!done) main->ExecuteMessagesWithTimeout(10);
  asker.join();
  EXPECT_EQ(showingTask, main);
  EXPECT_EQ(record.GetUser().ToUTF8(), "ann");
  EXPECT_EQ(record.GetPassword().ToUTF8(), "s3cret");
}

TEST(HTTPClientPictures, TheBestOfTheWishedTypes) {
  std::string png("\x89PNG\r\n\x1a\n....", 12), gif("GIF89a....");
  std::string bytes;
  VString type;
  EXPECT_TRUE(ExtractBestPictureForWeb(kelp::VPicture(png), VString("image/png;image/jpeg;image/gif"), bytes, type));
  EXPECT_EQ(bytes, png);
  EXPECT_EQ(type.ToUTF8(), "image/png");
  EXPECT_TRUE(ExtractBestPictureForWeb(kelp::VPicture(gif), VString("IMAGE/JPEG; image/gif"), bytes, type));
  EXPECT_EQ(type.ToUTF8(), "image/gif");
  EXPECT_FALSE(ExtractBestPictureForWeb(kelp::VPicture(gif), VString("image/png"), bytes, type));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(ExtractBestPictureForWeb(kelp::VPicture(std::string("not a picture")), VString("image/png"), bytes, type));
}

TEST(HTTPClientDigest, ThePassthroughGivesTheNetworkFrameworksAnswer) {
  VString mine, theirs;
  const VString user("Mufasa"), password("Circle Of Life"), realm("testrealm@host.com"),
      nonce("dcd98b7102dd2f0e8b11d0f600bfb0c093"), uri("/dir/index.html"), method("GET"), qop("auth"),
      count("00000001"), cnonce("0a4f113b"), algorithm("MD5");
  EXPECT_TRUE(VDigestAuthentification::CalcDigestPasswordForUser(user, password, realm, nonce, uri, method, qop, count,
                                                                 cnonce, algorithm, mine));
  EXPECT_EQ(mine.ToUTF8(), "6629fae49393a05397450978507c4ef1");
}

}  // namespace
