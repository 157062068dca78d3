// The resource chain over files the tests lay out in the classic resource-map layout, and the string
// list reader over bytes given in memory.
#include "platform/os/vresource_chain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/os/byte_order_flippers.h"
#include "testing/support/platform/os/resource_file_test_support.h"

using namespace kelp;
using os::Handle;
using os::test::kLONG;
using os::test::kSTRS;
using os::test::kTEXT;
using os::test::Layout;
using os::test::Res;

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

// A big-endian 'STR#' list, as files hold it.
std::string BigList(const std::vector<std::string>& strings) {
  std::string data;
  os::test::Put16(data, uint16_t(strings.size()));
  for (const std::string& s : strings) data += char(s.size()) + s;
  return data;
}

std::string Bytes(Handle h) { return h ? std::string(*h, size_t(os::GetHandleSize(h))) : std::string("<null>"); }

class ResourceChainFiles : public ::testing::Test {
 protected:
  void SetUp() override { fChain = VRefPtr<VResourceChain>::Adopt(new VResourceChain); }
  void TearDown() override {
    fChain = nullptr;  // closes the files it owns
    for (sWORD ref : fOpen) os::CloseResFile(ref);
    for (const std::string& path : fPaths) std::filesystem::remove(path);
  }

  // Opens a new file laid out from resources; the test closes it unless a chain owns it.
  sWORD Open(const std::vector<Res>& resources, bool testCloses = true) {
    std::string path = std::filesystem::temp_directory_path() /
                       ("q7_chain_" + std::to_string(getpid()) + "_" + std::to_string(fPaths.size()));
    std::ofstream(path, std::ios::binary) << Layout(resources);
    fPaths.push_back(path);
    sWORD ref = os::OpenResFile(path);
    EXPECT_GT(ref, 0);
    if (testCloses) fOpen.push_back(ref);
    return ref;
  }
  bool IsOpen(sWORD ref) {
    os::StResFileLocker locker;
    sWORD saved = os::CurResFile();
    os::UseResFile(ref);
    bool open = os::ResError() == os::noErr;
    if (open) os::UseResFile(saved);
    return open;
  }

  VRefPtr<VResourceChain> fChain;
  std::vector<std::string> fPaths;
  std::vector<sWORD> fOpen;
};

TEST_F(ResourceChainFiles, TheFileAddedLastAnswersAndTheCurrentFileIsGivenBack) {
  sWORD first = Open({{kTEXT, 1, "one", "first 1"}, {kTEXT, 2, "two", "first 2"}, {kSTRS, 5, "", BigList({"a", "b"})}});
  sWORD second = Open({{kTEXT, 1, "uno", "second 1"}, {kSTRS, 5, "", BigList({"x"})}});
  sWORD outside = Open({{kTEXT, 1, "", "outside"}, {kTEXT, 3, "", "outside 3"}});
  fChain->AddRef(first, false);
  fChain->AddRef(second, false);
  os::UseResFile(first);

  EXPECT_EQ(Bytes(fChain->GetResource(kTEXT, 1)), "second 1");
  EXPECT_EQ(Bytes(fChain->GetResource(kTEXT, 2)), "first 2");
  EXPECT_EQ(fChain->GetResource(kTEXT, 3), nullptr);  // only in a file outside the chain
  EXPECT_EQ(Bytes(fChain->GetNamedResource(kTEXT, reinterpret_cast<const uBYTE*>("\x03one"))), "first 1");
  EXPECT_EQ(Bytes(fChain->GetNamedResource(kTEXT, reinterpret_cast<const uBYTE*>("\x03uno"))), "second 1");
  EXPECT_EQ(fChain->GetNamedResource(kTEXT, reinterpret_cast<const uBYTE*>("\x03" "dos")), nullptr);
  EXPECT_EQ(os::CurResFile(), first);

  std::string data;
  EXPECT_TRUE(fChain->GetResourceData(kTEXT, 2, data));
  EXPECT_EQ(data, "first 2");
  EXPECT_FALSE(fChain->GetResourceData(kTEXT, 3, data));
  EXPECT_EQ(data, "first 2");

  // The string list of the file added last hides the other, count and all.
  uBYTE out[256];
  fChain->GetIndString(out, 5, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), out[0]), "x");
  fChain->GetIndString(out, 5, 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(os::CurResFile(), first);

  // The current file is given back even when it is outside the chain.
  os::UseResFile(outside);
  EXPECT_EQ(Bytes(fChain->GetResource(kTEXT, 1)), "second 1");
  EXPECT_EQ(fChain->CountResources(kTEXT), 3);
  EXPECT_EQ(os::CurResFile(), outside);
}

TEST_F(ResourceChainFiles, StringListsFromFiles) {
  sWORD ref = Open({{kSTRS, 7, "", BigList({"alpha", "", "gamma"})},
                    {kSTRS, 8, "", BigList({"whole", "cut"}).substr(0, 10)},  // ends inside its second string
                    {kSTRS, 9, "", std::string("\x80\x00\x01z", 4)}});       // a negative count
  fChain->AddRef(ref, false);
  auto indString = [&](sWORD id, sWORD n) {
    uBYTE out[256];
    std::memset(out, 0xEE, sizeof out);
    fChain->GetIndString(out, id, n);
    return std::string(reinterpret_cast<char*>(out + 1), out[0]);
  };
  const std::tuple<sWORD, sWORD, const char*> cases[] = {
      {7, 1, "alpha"}, {7, 2, ""}, {7, 3, "gamma"}, {7, 0, ""},  {7, 4, ""},
      {7, -1, ""},     {8, 1, "whole"}, {8, 2, ""}, {9, 1, ""},  {10, 1, ""},
  };
  for (auto [id, n, expected] : cases) EXPECT_EQ(indString(id, n), expected) << id << "," << n;
  std::vector<std::string> strings;
  EXPECT_TRUE(fChain->GetIndStrings(7, strings));
  EXPECT_EQ(strings, (std::vector<std::string>{"alpha", "", "gamma"}));

  // The list's count reaches the caller in this machine's order.
  Handle list = fChain->GetResource(kSTRS, 7);
  ASSERT_NE(list, nullptr);
  sWORD count = 0;
  std::memcpy(&count, *list, sizeof count);
  EXPECT_EQ(count, 3);
}

// Big-endian data of a type with a registered flipper arrive in this machine's order.
os::OSErr FlipLongs(uint32_t, uint32_t, int16_t, void* data, int32_t size, bool, void*) {
  auto* bytes = static_cast<uint8_t*>(data);
  for (int32_t at = 0; at + 4 <= size; at += 4) {
    std::swap(bytes[at], bytes[at + 3]);
    std::swap(bytes[at + 1], bytes[at + 2]);
  }
  return os::kFlipNoErr;
}

TEST_F(ResourceChainFiles, BigEndianDataAreFlipped) {
  ASSERT_EQ(os::InstallByteOrderFlipper(os::kFlipDomainResources, kLONG, FlipLongs, nullptr), os::kFlipNoErr);
  std::string big;
  os::test::Put32(big, 0x01020304);
  os::test::Put32(big, 70000);
  fChain->AddRef(Open({{kLONG, 1, "", big}}), false);
  std::string data;
  EXPECT_TRUE(fChain->GetResourceData(kLONG, 1, data));
  os::RemoveByteOrderFlipper(os::kFlipDomainResources, kLONG);
  ASSERT_EQ(data.size(), 8u);
  uint32_t values[2];
  std::memcpy(values, data.data(), 8);
  EXPECT_EQ(values[0], 0x01020304u);
  EXPECT_EQ(values[1], 70000u);
}

TEST_F(ResourceChainFiles, AddingAndClosingFiles) {
  sWORD kept = Open({{kTEXT, 1, "", "kept"}});
  sWORD owned = Open({{kTEXT, 1, "", "owned"}}, false);

  fChain->AddRef(-1, true);
  EXPECT_TRUE(fChain->GetFiles().empty());
  EXPECT_FALSE(fChain->GoodRef(-1));

  fChain->AddRef(kept, false);
  fChain->AddRef(owned, true);
  fChain->AddRef(kept, true);  // already there: one entry, its flag unchanged
  auto files = fChain->GetFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].refNum, kept);
  EXPECT_FALSE(files[0].ownsFile);
  EXPECT_EQ(files[1].refNum, owned);
  bool owns = false;
  EXPECT_TRUE(fChain->GoodRef(owned, &owns));
  EXPECT_TRUE(owns);
  EXPECT_TRUE(fChain->GoodRef(kept, &owns));
  EXPECT_FALSE(owns);
  EXPECT_FALSE(fChain->GoodRef(sWORD(owned + 100), &owns));

  // Closing a file the chain does not own only takes it out of the chain.
  fChain->CloseResFile(kept);
  EXPECT_FALSE(fChain->GoodRef(kept));
  EXPECT_TRUE(IsOpen(kept));
  EXPECT_EQ(Bytes(fChain->GetResource(kTEXT, 1)), "owned");
  fChain->CloseResFile(sWORD(owned + 100));  // not in the chain: nothing
  EXPECT_EQ(fChain->GetFiles().size(), 1u);

  // A chain that goes closes the files it owns, and only those.
  fChain->AddRef(kept, false);
  fChain = nullptr;
  EXPECT_FALSE(IsOpen(owned));
  EXPECT_TRUE(IsOpen(kept));

  // Closing an owned file through the chain closes it.
  sWORD another = Open({{kTEXT, 1, "", "another"}}, false);
  auto chain = VRefPtr<VResourceChain>::Adopt(new VResourceChain);
  chain->AddRef(another, true);
  chain->CloseResFile(another);
  EXPECT_FALSE(IsOpen(another));
  EXPECT_EQ(chain->GetResource(kTEXT, 1), nullptr);
}

TEST_F(ResourceChainFiles, OneFileSearchesFallBackToTheChain) {
  sWORD a = Open({{kTEXT, 1, "", "a1"}, {kTEXT, 2, "", "a2"}, {kLONG, 1, "", "long"}});
  sWORD b = Open({{kTEXT, 1, "", "b1"}});
  sWORD outside = Open({{kTEXT, 1, "", "outside"}, {kTEXT, 9, "", "outside 9"}, {kSTRS, 1, "", BigList({})}});
  fChain->AddRef(a, false);
  fChain->AddRef(b, false);

  EXPECT_EQ(Bytes(fChain->GetResource(a, kTEXT, 1)), "a1");
  EXPECT_EQ(fChain->GetResource(b, kTEXT, 2), nullptr);  // a file of the chain: that file only
  EXPECT_EQ(fChain->CountTypes(a), 2);
  EXPECT_EQ(fChain->CountResources(a, kTEXT), 2);
  EXPECT_EQ(Bytes(fChain->GetIndResource(a, kTEXT, 2)), "a2");
  EXPECT_EQ(fChain->GetIndResource(a, kTEXT, 3), nullptr);
  OsType type = 0;
  fChain->GetIndType(a, &type, 2);
  EXPECT_EQ(type, kLONG);
  fChain->GetIndType(a, &type, 3);
  EXPECT_EQ(type, 0u);

  // A file that is open but not in the chain, and numbers that name no file, search the whole chain.
  for (sWORD notInChain : {outside, sWORD(-1), sWORD(0), sWORD(outside + 100)}) {
    EXPECT_EQ(Bytes(fChain->GetResource(notInChain, kTEXT, 1)), "b1") << notInChain;
    EXPECT_EQ(fChain->GetResource(notInChain, kTEXT, 9), nullptr) << notInChain;
    EXPECT_EQ(fChain->CountTypes(notInChain), 3) << notInChain;
    EXPECT_EQ(fChain->CountResources(notInChain, kTEXT), 3) << notInChain;
    EXPECT_EQ(Bytes(fChain->GetIndResource(notInChain, kTEXT, 1)), "b1") << notInChain;
    fChain->GetIndType(notInChain, &type, 3);
    EXPECT_EQ(type, kTEXT) << notInChain;
  }
}

TEST_F(ResourceChainFiles, TypesCountFromTheFirstFileResourcesFromTheLast) {
  sWORD first = Open({{kTEXT, 1, "", "first 1"}, {kTEXT, 2, "", "first 2"}, {kLONG, 1, "", "l"}});
  sWORD last = Open({{kSTRS, 1, "", BigList({"s"})}, {kTEXT, 5, "five", "last 5"}});
  fChain->AddRef(first, false);
  fChain->AddRef(last, false);

  EXPECT_EQ(fChain->CountTypes(), 4);  // a type in both files counts twice
  EXPECT_EQ(fChain->CountResources(kTEXT), 3);
  EXPECT_EQ(fChain->CountResources(MakeOsType("none")), 0);
  const OsType types[] = {0, kTEXT, kLONG, kSTRS, kTEXT, 0};
  for (sLONG n = 0; n <= 5; ++n) {
    OsType type = 1;
    fChain->GetIndType(&type, n);
    EXPECT_EQ(type, types[n]) << n;
  }
  const char* resources[] = {"<null>", "last 5", "first 1", "first 2", "<null>"};
  for (sLONG n = 0; n <= 4; ++n) EXPECT_EQ(Bytes(fChain->GetIndResource(kTEXT, n)), resources[n]) << n;

  // The copying reader follows the same order and gives each resource's id and name.
  sWORD id = 0;
  std::string name, data;
  ASSERT_TRUE(fChain->GetIndResource(kTEXT, 1, id, name, data));
  EXPECT_EQ(id, 5);
  EXPECT_EQ(name, "five");
  EXPECT_EQ(data, "last 5");
  ASSERT_TRUE(fChain->GetIndResource(kTEXT, 3, id, name, data));
  EXPECT_EQ(id, 2);
  EXPECT_EQ(name, "");
  EXPECT_FALSE(fChain->GetIndResource(kTEXT, 4, id, name, data));
  EXPECT_EQ(id, 2);

  // An empty chain has nothing.
  auto empty = VRefPtr<VResourceChain>::Adopt(new VResourceChain);
  OsType type = 1;
  empty->GetIndType(&type, 1);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(empty->CountTypes(), 0);
  EXPECT_EQ(empty->GetIndResource(kTEXT, 1), nullptr);
  EXPECT_EQ(empty->GetResource(kTEXT, 1), nullptr);
}

TEST_F(ResourceChainFiles, HandlesRemovalAndInformation) {
  sWORD first = Open({{kTEXT, 1, "one", "first"}});
  sWORD last = Open({{kTEXT, 2, "", "last"}});
  sWORD outside = Open({{kTEXT, 3, "", "outside"}});
  fChain->AddRef(first, false);
  fChain->AddRef(last, false);
  os::UseResFile(outside);

  Handle one = fChain->GetResource(kTEXT, 1);
  sWORD id = 0;
  OsType type = 0;
  uBYTE name[256];
  EXPECT_EQ(fChain->GetResInfo(one, &id, &type, name), os::noErr);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(type, kTEXT);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name), 4), "\x03one");
  Handle notResource = os::NewHandle(1);
  EXPECT_EQ(fChain->GetResInfo(notResource, &id, nullptr, nullptr), os::resNotFound);

  // Files are read-only on this host: removal from a file of the chain is refused as the service
  // refuses it; a file outside the chain (or no file at all) is not found.
  Handle two = fChain->GetResource(kTEXT, 2);
  EXPECT_EQ(fChain->RemoveResource(-1, two), os::wrPermErr);
  EXPECT_EQ(fChain->RemoveResource(last, two), os::wrPermErr);
  EXPECT_EQ(fChain->RemoveResource(outside, two), os::resFNotFound);
  EXPECT_EQ(Bytes(fChain->GetResource(kTEXT, 2)), "last");
  EXPECT_EQ(os::CurResFile(), outside);
  auto empty = VRefPtr<VResourceChain>::Adopt(new VResourceChain);
  EXPECT_EQ(empty->RemoveResource(-1, two), os::resFNotFound);

  fChain->ReleaseResource(one);
  EXPECT_EQ(fChain->GetResInfo(one, &id, nullptr, nullptr), os::resNotFound);
  EXPECT_EQ(Bytes(fChain->GetResource(kTEXT, 1)), "first");
  os::DisposeHandle(notResource);
}

// A file closed by its opener while still in the chain is passed over; the chain never answers from
// whatever file happens to be current instead.
TEST_F(ResourceChainFiles, AFileClosedBehindTheChainsBackIsPassedOver) {
  sWORD kept = Open({{kTEXT, 1, "", "kept"}});
  sWORD closed = Open({{kTEXT, 2, "", "closed"}}, false);
  sWORD current = Open({{kTEXT, 2, "", "current"}, {kLONG, 1, "", "l"}});
  fChain->AddRef(kept, false);
  fChain->AddRef(closed, true);
  os::CloseResFile(closed);
  os::UseResFile(current);
  EXPECT_EQ(fChain->GetResource(kTEXT, 2), nullptr);
  EXPECT_EQ(fChain->GetResource(closed, kTEXT, 2), nullptr);
  EXPECT_EQ(Bytes(fChain->GetResource(kTEXT, 1)), "kept");
  EXPECT_EQ(fChain->CountResources(kTEXT), 1);
  EXPECT_EQ(fChain->CountTypes(closed), 0);
  EXPECT_EQ(Bytes(fChain->GetIndResource(kTEXT, 1)), "kept");
  OsType type = 1;
  fChain->GetIndType(&type, 2);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(fChain->RemoveResource(closed, nullptr), os::resFNotFound);
  EXPECT_EQ(os::CurResFile(), current);
}

// The current file is process-wide: two threads searching two chains never see each other's files.
TEST_F(ResourceChainFiles, ChainsOnTwoThreadsKeepTheirOwnFiles) {
  auto other = VRefPtr<VResourceChain>::Adopt(new VResourceChain);
  fChain->AddRef(Open({{kTEXT, 1, "", "mine"}}), false);
  other->AddRef(Open({{kTEXT, 1, "", "theirs"}}), false);
  std::atomic<int> wrong{0}, ready{0};
  auto search = [&](VResourceChain* chain, const std::string& expected) {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < 5000; ++i) {
      std::string data;
      if (!chain->GetResourceData(kTEXT, 1, data) || data != expected) ++wrong;
    }
  };
  std::thread mine(search, fChain.Get(), "mine");
  std::thread theirs(search, other.Get(), "theirs");
  mine.join();
  theirs.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ResourceChainFiles, TheManagerForwardsToTheService) {
  VMacResourceMgr* manager = VMacResourceMgr::Get();
  ASSERT_EQ(VMacResourceMgr::Get(), manager);
  sWORD ref = Open({{kTEXT, 4, "four", "data", os::resPurgeable}});
  Open({{kTEXT, 5, "", "other"}});
  manager->UseResFile(ref);
  EXPECT_EQ(manager->ResError(), os::noErr);
  EXPECT_EQ(manager->CurResFile(), ref);
  manager->SetResLoad(false);
  Handle h = manager->Get1Resource(kTEXT, 4);
  manager->SetResLoad(true);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(os::GetHandleSize(h), 0);
  EXPECT_EQ(Bytes(manager->Get1Resource(kTEXT, 4)), "data");
  EXPECT_EQ(manager->GetResAttrs(h), os::resPurgeable);
  sWORD id = 0;
  manager->GetResInfo(h, &id, nullptr, nullptr);
  EXPECT_EQ(id, 4);
  manager->ReleaseResource(h);
  EXPECT_EQ(manager->ResError(), os::noErr);
  EXPECT_EQ(manager->Get1Resource(kTEXT, 5), nullptr);
  EXPECT_EQ(manager->ResError(), os::resNotFound);
  manager->UseResFile(sWORD(ref + 1000));
  EXPECT_EQ(manager->ResError(), os::resFNotFound);
  EXPECT_EQ(manager->CurResFile(), ref);
}

}  // namespace
