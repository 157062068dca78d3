// The outside path kept beside values: set, read, copied and forgotten, with and without a store.
#include "platform/basalt/vvalue_outside.h"

#include <gtest/gtest.h>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_single.h"

namespace kelp {
namespace {

// Refuses "bad", makes relative paths full under "/base/", and reads every file as "content".
class FakeStore final : public VValueOutsideStore {
 public:
  VError CheckOutsidePath(const VString& path) const override {
    return path == VString("bad") ? _ThrowError(VE_FILE_ACCESS_DENIED) : VE_OK;
  }
  bool GetFullOutsidePath(const VString& path, VString& out) const override {
    out = VString("/base/");
    out += path;
    return true;
  }
  VError LoadFromOutsidePath(VValue& value, const VString&) const override {
    static_cast<VStringValue&>(value).Set(VString("content"));
    return VE_OK;
  }

 private:
  ~FakeStore() override = default;
};

std::string Path(const VValue& value, bool* relative = nullptr) {
  VString path;
  GetOutsidePath(value, path, relative);
  return path.ToUTF8();
}

TEST(VValueOutside, PathsStoresCopiesAndForgetting) {
  VStringValue value(VString("inside"));
  EXPECT_FALSE(HasOutsidePath(value));
  EXPECT_EQ(ReloadFromOutsidePath(value), VE_OK);  // nothing to reload
  // Without a store: kept as given; a path from "/" is full, any other relative, "*" neither.
  bool relative = true;
  ASSERT_EQ(SetOutsidePath(value, VString("*"), false), VE_OK);
  EXPECT_EQ(Path(value, &relative), "*");
  EXPECT_FALSE(relative);
  ASSERT_EQ(SetOutsidePath(value, VString("../a.txt"), false), VE_OK);
  EXPECT_EQ(Path(value, &relative), "../a.txt");
  EXPECT_TRUE(relative);
  EXPECT_EQ(Path(value), "../a.txt");
  EXPECT_EQ(ReloadFromOutsidePath(value), VE_UNIMPLEMENTED);
  EXPECT_EQ(SetOutsidePath(value, VString(u"a\0b", 3), false), VE_INVALID_PATH);
  GetCurrentErrorContext().Clear();

  // With a store: relative paths answered full, refusals leave the path, reloads read the file.
  VRefPtr<VValueOutsideStore> store = VRefPtr<VValueOutsideStore>::Adopt(new FakeStore);
  SetOutsideStore(value, store.Get());
  EXPECT_EQ(Path(value), "/base/../a.txt");
  EXPECT_EQ(SetOutsidePath(value, VString("bad"), false), VE_FILE_ACCESS_DENIED);
  GetCurrentErrorContext().Clear();
  EXPECT_EQ(Path(value, &relative), "../a.txt");
  ASSERT_EQ(ReloadFromOutsidePath(value), VE_OK);
  EXPECT_EQ(value.Get().ToUTF8(), "content");

  // A copy takes both; forgetting one leaves the other; "" keeps a value inside again.
  VStringValue copy;
  CopyOutsidePath(value, copy);
  EXPECT_EQ(Path(copy), "/base/../a.txt");
  ForgetOutsidePath(value);
  EXPECT_FALSE(HasOutsidePath(value));
  EXPECT_EQ(RetainOutsideStore(value), nullptr);
  EXPECT_TRUE(HasOutsidePath(copy));
  ASSERT_EQ(SetOutsidePath(copy, VString(), false), VE_OK);
  EXPECT_FALSE(HasOutsidePath(copy));
  ForgetOutsidePath(copy);
}

}  // namespace
}  // namespace kelp
