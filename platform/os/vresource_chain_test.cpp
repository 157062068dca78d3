#include "platform/os/vresource_chain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace kelp;

namespace {

// A chain whose resources are given as bytes.
class BytesChain : public VResourceChain {
 public:
  bool GetResourceData(OsType type, sWORD id, std::string& outData) const override {
    auto it = fResources.find({type, id});
    if (it == fResources.end()) return false;
    outData = it->second;
    return true;
  }
  std::map<std::pair<OsType, sWORD>, std::string> fResources;
};

std::string List(sWORD count, const std::string& strings) {
  std::string data(sizeof count, '\0');
  std::memcpy(data.data(), &count, sizeof count);
  return data + strings;
}

std::string IndString(const VResourceChain& chain, sWORD id, sWORD n) {
  uBYTE out[256];
  std::memset(out, 0xEE, sizeof out);
  chain.GetIndString(out, id, n);
  return std::string(reinterpret_cast<const char*>(out + 1), out[0]);
}

TEST(ResourceChain, StringLists) {
  auto chain = VRefPtr<BytesChain>::Adopt(new BytesChain);
  chain->fResources[{kRESOURCE_STRING_LIST, 5}] = List(3, std::string("\3one") + '\0' + "\5three");
  chain->fResources[{kRESOURCE_STRING_LIST, 6}] = List(4, std::string("\3one") + char(9) + "cut");  // ends inside its second string
  chain->fResources[{kRESOURCE_STRING_LIST, 7}] = List(-1, "\3one");
  chain->fResources[{kRESOURCE_STRING_LIST, 8}] = "\1";
  chain->fResources[{MakeOsType("STR "), 9}] = List(1, "\3one");

  const std::tuple<sWORD, sWORD, const char*> cases[] = {
      {5, 1, "one"}, {5, 2, ""},  {5, 3, "three"}, {5, 4, ""}, {5, 0, ""}, {5, -1, ""},
      {6, 1, "one"}, {6, 2, ""},  {7, 1, ""},      {8, 1, ""}, {9, 1, ""}, {42, 1, ""},
  };
  for (auto [id, n, expected] : cases) EXPECT_EQ(IndString(*chain, id, n), expected) << id << "," << n;

  std::vector<std::string> strings;
  EXPECT_TRUE(chain->GetIndStrings(5, strings));
  EXPECT_EQ(strings, (std::vector<std::string>{"one", "", "three"}));
  EXPECT_TRUE(chain->GetIndStrings(6, strings));
  EXPECT_EQ(strings, (std::vector<std::string>{"one"}));
  EXPECT_FALSE(chain->GetIndStrings(42, strings));
  EXPECT_TRUE(strings.empty());

  // A chain without files has nothing.
  auto empty = VRefPtr<VResourceChain>::Adopt(new VResourceChain);
  EXPECT_EQ(IndString(*empty, 5, 1), "");
  EXPECT_FALSE(empty->GetIndStrings(5, strings));
}

}  // namespace
