// The help tips read from a database's design resources and from its legacy resource chain.
#include "structure/tips_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/resource_files.h"
#include "platform/os/vresource_chain.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/platform/os/resource_file_test_support.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// An index entry: the name (cut to 15 bytes by the caller) and the number, host order or big-endian.
std::string Entry(const std::string& name, int16_t number, bool bigEndian = false) {
  std::string entry(18, '\0');
  entry[0] = char(name.size());
  std::memcpy(&entry[1], name.data(), name.size());
  if (bigEndian) {
    entry[16] = char(uint16_t(number) >> 8);
    entry[17] = char(number & 0xFF);
  } else {
    std::memcpy(&entry[16], &number, 2);
  }
  return entry;
}

std::string Text(const std::string& text) { return char(text.size()) + text; }

std::string UTF8(const VString& text) { return text.ToUTF8(); }

}  // namespace

// Names, texts, look-ups by name and the duplicate check of tips kept in the design resources.
TEST(TipsManager, TipsOfTheDesignResources) {
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  CPseudoResManager* manager = database->GetResourceManager();
  CPseudoResContainer* container = manager->GetCurFile();
  manager->SetDBResFalse(container);
  VTipsManager_resource tips(database.Get());
  EXPECT_EQ(tips.GetOldTipsCount(true), 0);  // no index yet

  std::string index = Entry("Hello", 1) + Entry("Fifteen letters", 2) + Entry("Again", 1) + "tail";
  ASSERT_EQ(container->AddResData(index.data(), int32_t(index.size()), kHelpTipsIndexResType, 0, nullptr, nullptr, true), 0);
  std::string hello = Text("Hello there");
  ASSERT_EQ(container->AddResData(hello.data(), int32_t(hello.size()), kHelpTipTextResType, 1, nullptr, nullptr, true), 0);

  EXPECT_EQ(tips.GetOldTipsCount(false), 3);  // the tail is not an entry
  VString text, name;
  EXPECT_TRUE(tips.DoGetOldTipText(1, text));
  EXPECT_EQ(UTF8(text), "Hello there");
  EXPECT_FALSE(tips.DoGetOldTipText(2, text));  // no text stored
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_TRUE(tips.DoGetOldTipName(1, name));
  EXPECT_EQ(UTF8(name), "Hello");  // the first entry of the number
  EXPECT_FALSE(tips.DoGetOldTipName(0, name));
  EXPECT_FALSE(tips.DoGetOldTipName(9, name));
  // A name is compared once cut to 15 bytes.
  EXPECT_EQ(tips.GetOldTipID(VString("Fifteen letters and more")), 2);
  EXPECT_EQ(tips.GetOldTipID(VString("Fifteen")), 0);
  std::vector<VString> names;
  std::vector<int32_t> numbers;
  tips.DoGetOldTipsList(names, numbers);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(UTF8(names[2]), "Again");
  EXPECT_EQ(numbers, (std::vector<int32_t>{1, 2, 1}));

  // The check names the repeated number; the repair drops it and writes the index back.
  std::vector<std::pair<VString, int32_t>> duplicates;
  EXPECT_FALSE(tips.SanityCheck(false, duplicates));
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(UTF8(duplicates[0].first), "Again");
  EXPECT_EQ(tips.GetOldTipsCount(true), 3);
  EXPECT_FALSE(tips.SanityCheck(true, duplicates));
  EXPECT_EQ(tips.GetOldTipsCount(true), 2);
  EXPECT_EQ(tips.GetStamp(), 2);
  EXPECT_TRUE(tips.SanityCheck(false, duplicates));
  EXPECT_TRUE(duplicates.empty());

  // The database's manager is found as the design-resource kind.
  database->SetTipsManager(std::make_unique<VTipsManager_resource>(database.Get()));
  EXPECT_NE(database->GetTipsManager_resource(), nullptr);
}

// The dialogs database reads its tips from the legacy files of its chain, whose numbers are big-endian.
TEST(TipsManager, TipsOfTheLegacyChain) {
  std::string folder = strata_test::MakeFolder("q7-tips-chain");
  std::string path = folder + "/Tips.rsrc";
  {
    std::string index = Entry("Save", 300, true) + Entry("Quit", -2, true);
    std::string bytes = os::test::Layout({{kHelpTipsIndexResType, 0, "", index},
                                          {kHelpTipTextResType, 300, "", Text("Saves the record")}});
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(out);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  int16_t ref = os::OpenResFile(path);
  ASSERT_GT(ref, 0);
  database->GetResourceChain()->AddRef(ref, true);
  database->SetTipsManager(std::make_unique<VLegacyTipsManager>(database.Get()));
  VTipsManager* tips = database->GetTipsManager();
  EXPECT_EQ(database->GetTipsManager_resource(), nullptr);

  EXPECT_EQ(tips->GetOldTipsCount(true), 2);
  VString text, name;
  EXPECT_TRUE(tips->DoGetOldTipName(300, name));
  EXPECT_EQ(UTF8(name), "Save");
  EXPECT_TRUE(tips->DoGetOldTipName(-2, name));
  EXPECT_EQ(UTF8(name), "Quit");
  EXPECT_TRUE(tips->DoGetOldTipText(300, text));
  EXPECT_EQ(UTF8(text), "Saves the record");
  EXPECT_FALSE(tips->DoGetOldTipText(0, text));
  EXPECT_FALSE(tips->DoGetOldTipText(70000, text));  // beyond a resource number
  EXPECT_EQ(tips->GetOldTipID(VString("Quit")), -2);
  std::vector<std::pair<VString, int32_t>> duplicates{{VString("x"), 1}};
  EXPECT_TRUE(tips->SanityCheck(true, duplicates));
  EXPECT_TRUE(duplicates.empty());
  database = nullptr;
  strata_test::RemoveFolder(folder);
}
