// Named constants: value texts, lists loaded from an XLIFF fixture and from a resource chain, the
// manager's lookups across lists, and the token string cache.
#include "language/syntax/tokens/language_constants.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text/localization_manager.h"
#include "core/value/champvar.h"
#include "testing/support/language/syntax/tokens/constants_chain_for_tests.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vfolder.h"
#include "platform/os/vresource_chain.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

// ------------------------------------------------------------------------------------------------
// Value texts

TEST(ConstantValues, TypesAfterTheLastColon) {
  // Each case pairs a value text and its source with the value kind expected, and the text the
  // value shows when one is made.
  struct {
    const char* text;
    bool fromResources;
    ValueKind kind;  // VK_EMPTY: no value
    const char* shown;
  } cases[] = {
      {"3,14:R", true, VK_REAL, "3.14"},
      {"1000", true, VK_LONG, "1000"},
      {"abc:S", true, VK_STRING, "abc"},
      {"abc:t", true, VK_STRING, "abc"},
      {"7:Q", true, VK_EMPTY, ""},
      {"12:L", false, VK_LONG, "12"},
      {"12:i", false, VK_LONG, "12"},
      {"http://host", false, VK_STRING, "http://host"},  // more than one character after the colon
      {"a:", false, VK_STRING, "a:"},
      {"42", false, VK_LONG, "42"},
      {"2.5", false, VK_REAL, "2.5"},
      {"abc", false, VK_EMPTY, ""},  // the XML value reader gives nothing
      {"", false, VK_EMPTY, ""},
  };
  for (const auto& c : cases) {
    // The same text can give different results by source: without a colon it is a longint from
    // resources, but from XLIFF it goes to the XML value reader ("42" and "2.5" parse, "abc" gives
    // nothing).
    auto value = ParseConstantValue(VString(c.text), c.fromResources);
    if (c.kind == VK_EMPTY) {
      EXPECT_EQ(value, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(value, nullptr) << c.text;
    EXPECT_EQ(value->GetValueKind(), c.kind) << c.text;
    VString shown;
    value->GetString(shown);
    EXPECT_EQ(shown.ToUTF8(), c.shown) << c.text;
  }
}

// ------------------------------------------------------------------------------------------------
// Fixtures

constexpr char kFixture[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2" xmlns:j6="urn:q7:constants">
  <file original="constants" source-language="en" datatype="plaintext">
    <body>
      <trans-unit id="GroupColours" resname="GroupColours"><source>Colours</source></trans-unit>
      <trans-unit id="ValueOfGreen" resname="ValueOfGreen"><source>5:L</source></trans-unit>
      <group id="k12" restype="x-Q7K#" j6:groupName="GroupColours" j6:groupID="12">
        <trans-unit id="k12.1" j6:value="1"><source>Red</source><target>Red</target></trans-unit>
        <trans-unit id="k12.2" j6:value="zzz"><source>Broken</source><target>Broken</target></trans-unit>
        <trans-unit id="k12.3" j6:value="3"><source>Blue</source><target>Blue</target></trans-unit>
        <trans-unit id="k12.4" j6:valueName="ValueOfGreen"><source>Green</source><target>Green</target></trans-unit>
        <trans-unit id="k12.5" j6:value="7"><source>No name</source></trans-unit>
        <trans-unit id="k12.6" j6:value="9"><source>Bluish</source><target>Bluish</target></trans-unit>
      </group>
      <group id="named" restype="x-Q7K#" j6:groupID="15001">
        <trans-unit id="n.0"><source>Shapes</source><target>Shapes</target></trans-unit>
        <trans-unit id="n.1" j6:value="Round:S"><source>Circle</source><target>Circle</target></trans-unit>
        <trans-unit id="n.2" j6:value="4"><source>Square</source><target>Square</target></trans-unit>
      </group>
      <group id="more" restype="x-Q7K#">
        <trans-unit id="m.1" j6:value="99"><source>Circle</source><target>Circle</target></trans-unit>
        <trans-unit id="m.2" j6:value="1.5"><source>Oval</source><target>Oval</target></trans-unit>
        <trans-unit id="m.3" j6:valueName="NoSuchKey"><source>Lost</source><target>Lost</target></trans-unit>
      </group>
      <group id="unnamed" restype="x-Q7K#" j6:groupName="NoSuchGroupKey" j6:groupID="13">
        <trans-unit id="u.1" j6:value="1"><source>Bluebird</source><target>Bluebird</target></trans-unit>
      </group>
    </body>
  </file>
</xliff>
)";

// A resources folder holding one English file, for the life of the object.
class Folder {
 public:
  // Builds a unique temporary folder holding en.lproj/constants.xlf, so the localization manager
  // finds the fixture as its English strings.
  explicit Folder(const std::string& xliff) {
    std::string pattern = (std::filesystem::temp_directory_path() / "q7-constants-XXXXXX").string();
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "no temporary folder";
    fPath = pattern;
    std::filesystem::create_directories(fPath + "/en.lproj");
    std::ofstream(fPath + "/en.lproj/constants.xlf") << xliff;
  }
  // Removes the whole temporary tree, so each fixture instance leaves nothing behind.
  ~Folder() { std::filesystem::remove_all(fPath); }

  VRefPtr<VQ7LocalizationManager> Manager() const {
    // The trailing "/" marks the path as a folder path for VFilePath.
    auto folder = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString(fPath + "/"))));
    return VRefPtr<VQ7LocalizationManager>::Adopt(VQ7LocalizationManager::Create(nullptr, DC_ENGLISH_US, folder.Get()));
  }

 private:
  std::string fPath;
};

std::vector<std::string> Utf8(const std::vector<VString>& names) {
  std::vector<std::string> out;
  for (const VString& n : names) out.push_back(n.ToUTF8());
  return out;
}

class Constants : public ::testing::Test {
 protected:
  void SetUp() override { VTask::GetCurrent(); }
  // Destroying the manager after each test releases every registered list; the next test's Get
  // starts from an empty manager.
  void TearDown() override { VQ7ConstantsManager::UnloadConstants(); }

  VRefPtr<VQ7ConstantList> LoadFixture() {
    // The localization manager is kept in a field so it outlives the Create call.
    fManager = fFolder.Manager();
    // Only strings is given, so groups come from the same manager's XLIFF and no legacy resources
    // are read.
    return VRefPtr<VQ7ConstantList>::Adopt(VQ7ConstantList::Create(fManager.Get(), nullptr, nullptr));
  }

  Folder fFolder{kFixture};
  VRefPtr<VQ7LocalizationManager> fManager;
};

// ------------------------------------------------------------------------------------------------
// Lists

TEST_F(Constants, XLIFFGroupsLoad) {
  // Adopt takes over the single reference that Create hands to the caller.
  auto list = LoadFixture();
  ASSERT_TRUE(list);
  // Group 12: the unit without target takes an index of its own, the broken value is skipped.
  const VQ7ConstantGroup* colours = list->GetGroupContents(VString("Colours"));
  ASSERT_NE(colours, nullptr);
  std::vector<std::string> names;
  std::vector<int> indexes;
  for (const VQ7Constant* c : *colours) {
    names.push_back(c->GetName().ToUTF8());
    indexes.push_back(c->GetIndex());
  }
  // "Broken" (value "zzz") does not parse and is dropped, and "No name" has no target. That leaves
  // four constants, with gaps in their indexes.
  EXPECT_EQ(names, (std::vector<std::string>{"Red", "Blue", "Green", "Bluish"}));
  // Indexes follow the unit's position in the group, so dropped units leave holes: 2 and 5 are
  // missing.
  EXPECT_EQ(indexes, (std::vector<int>{1, 3, 4, 6}));
  // Green's valueName points at the trans-unit "ValueOfGreen", whose text "5:L" gives the longint
  // 5.
  EXPECT_EQ(list->FindByName(VString("Green"))->GetValue()->GetLong8(), 5);  // through its key
  // Below group 15000 the key is group × 65536 + index: 12 × 65536 + 3 = 786435.
  EXPECT_EQ(list->FindByName(VString("Blue"))->GetKey(), 12 * 65536 + 3);

  // The group without groupName takes the name of its first unit without value, which takes no index.
  const VQ7ConstantGroup* shapes = list->GetFirstGroupContentsByResourceID(15001);
  ASSERT_NE(shapes, nullptr);
  // The same vector is reached both by the group number and by the name "Shapes", which comes from
  // the first unit.
  EXPECT_EQ(list->GetGroupContents(VString("Shapes")), shapes);
  ASSERT_EQ(shapes->size(), 2u);
  // Circle gets index 1 because the naming unit n.0 takes no index.
  EXPECT_EQ((*shapes)[0]->GetIndex(), 1);
  VString round;
  (*shapes)[0]->GetValue()->GetString(round);
  EXPECT_EQ(round.ToUTF8(), "Round");

  // From group 15000 on, a name already known is dropped; keys are numbered per name.
  EXPECT_EQ(list->FindByName(VString("Circle"))->GetGroup(), 15001);
  // From group 15000 on, keys count names in their list: Circle 1 and Square 2 in 15001, then Oval
  // 3 in group "more". The second Circle is dropped, so it takes no number.
  EXPECT_EQ(list->FindByName(VString("Circle"))->GetKey(), 1);
  EXPECT_EQ(list->FindByName(VString("Square"))->GetKey(), 2);
  EXPECT_EQ(list->FindByName(VString("Oval"))->GetKey(), 3);
  // "NoSuchKey" names no trans-unit, so Lost gets no value text and is not added.
  EXPECT_EQ(list->FindByName(VString("Lost")), nullptr);  // its value text names no string

  std::vector<VString> groups;
  list->GetGroupNames(groups);
  // Group names come back in collated order. The placeholder names of the groups whose names could
  // not be resolved sort before the real names.
  EXPECT_EQ(Utf8(groups), (std::vector<std::string>{"!! resname 'NoSuchGroupKey' not found !!",
                                                    "!! undefined group name", "Colours", "Shapes"}));
  // Names are looked up without regard to letter case.
  EXPECT_NE(list->FindByName(VString("gReEn")), nullptr);
}

TEST_F(Constants, ResourcesLoadAfterXLIFF) {
  auto chain = VRefPtr<ConstantsChain>::Adopt(new ConstantsChain());
  chain->fResources.push_back({20, "Legacy", {"Pi:3,14:R", "Thousand:1000", "Word:abc:S", "Skipped:1:Q", "no colon"}});
  auto list = VRefPtr<VQ7ConstantList>::Adopt(VQ7ConstantList::Create(nullptr, nullptr, chain.Get()));
  ASSERT_TRUE(list);
  EXPECT_DOUBLE_EQ(list->FindByName(VString("Pi"))->GetValue()->GetReal(), 3.14);
  EXPECT_EQ(list->FindByName(VString("Thousand"))->GetValue()->GetValueKind(), VK_LONG);
  EXPECT_EQ(list->FindByName(VString("Word"))->GetIndex(), 3);
  EXPECT_EQ(list->FindByName(VString("Skipped")), nullptr);
  EXPECT_EQ(list->GetGroupContents(VString("Legacy"))->size(), 3u);

  // Nothing to load: no list.
  EXPECT_EQ(VQ7ConstantList::Create(nullptr, nullptr, nullptr), nullptr);
  auto emptyChain = VRefPtr<VResourceChain>::Adopt(new VResourceChain());
  EXPECT_EQ(VQ7ConstantList::Create(nullptr, nullptr, emptyChain.Get()), nullptr);
}

// ------------------------------------------------------------------------------------------------
// The manager

TEST_F(Constants, TokensNamesAndValues) {
  auto list = LoadFixture();
  VQ7ConstantsManager* manager = VQ7ConstantsManager::Get();
  manager->Register(list.Get());
  // A second Register of the same list is ignored, so lookups see the list once.
  manager->Register(list.Get());  // once only

  champoper token;
  ASSERT_TRUE(manager->BuildTokenFromName(VString("Blue"), token));
  // Kind 36 followed by group 12 and index 3, each a 16-bit word in little-endian order.
  const uint8_t expected[] = {36, 0, 0x05, 0x02, 0x0C, 0x00, 0x03, 0x00};
  EXPECT_EQ(std::memcmp(&token, expected, sizeof expected), 0);
  VString name;
  // The token is a reference, so GetName resolves it by the key group × 65536 + index.
  EXPECT_TRUE(manager->GetName(token, name));
  EXPECT_EQ(name.ToUTF8(), "Blue");
  EXPECT_EQ(manager->GetValue(token)->GetLong8(), 3);

  ASSERT_TRUE(manager->BuildTokenFromName(VString("Square"), token));  // named group: the name
  EXPECT_FALSE(IsTokenReference(token));
  // Square lives in a group from 15000 on, so its token carries the name. Its first payload byte
  // is the length of "Square", 6.
  EXPECT_EQ(token.payload[0], 6);
  EXPECT_EQ(manager->GetValue(token)->GetLong8(), 4);

  // No list knows group 7, so the answer is false and the name is the quoted placeholder built
  // from group and index.
  EXPECT_FALSE(manager->GetName(7, 2, name));
  EXPECT_EQ(name, VString(u"\u2018k7;2\u2018"));

  EXPECT_TRUE(manager->GetNameFromValue(12, 9, name));
  EXPECT_EQ(name.ToUTF8(), "Bluish");
  // No constant of group 12 holds 2: the only index-2 unit had an unparsable value.
  EXPECT_FALSE(manager->GetNameFromValue(12, 2, name));
  EXPECT_EQ(manager->GetValue(VString("Oval"))->GetReal(), 1.5);
  EXPECT_EQ(manager->GetValue(VString("Nothing")), nullptr);

  // Into a cell: a real for the real; undefined for an unknown token.
  ChampVar cell;
  // The cell starts as kind 5. After a failed GetValue it is expected to be kind 5 again, the
  // undefined cell.
  BuildEmptyCV(5, 0, cell);
  ASSERT_TRUE(manager->BuildTokenFromName(VString("Oval"), token));
  EXPECT_TRUE(manager->GetValue(token, cell));
  EXPECT_EQ(cell.kind, 1);
  ASSERT_TRUE(manager->BuildTokenFromName(VString("Circle"), token));
  EXPECT_TRUE(manager->GetValue(token, cell));
  EXPECT_EQ(cell.kind, 33);  // Unicode text
  champoper unknown = token;
  // Changing a byte of the name turns "Circle" into a name no list knows.
  unknown.payload[1] = 'Z';
  EXPECT_FALSE(manager->GetValue(unknown, cell));
  EXPECT_EQ(cell.kind, 5);
  effcv(cell);

  int count = 0;
  // The callback counts each call and answers false on the third, so enumeration stops with count
  // at 3.
  manager->Enumerate([](void* data, const VQ7Constant&) { return ++*static_cast<int*>(data) < 3; }, &count);
  EXPECT_EQ(count, 3);

  manager->Unregister(list.Get());
  // With its only list unregistered, the manager knows no name.
  EXPECT_FALSE(manager->BuildTokenFromName(VString("Blue"), token));
}

TEST_F(Constants, PrefixesAcrossLists) {
  auto first = LoadFixture();  // "Blue", "Bluish", "Bluebird" ...
  auto chain = VRefPtr<ConstantsChain>::Adopt(new ConstantsChain());
  chain->fResources.push_back({20, "Other", {"blueprint:1", "BLUEBELL:2", "Red:3"}});
  auto second = VRefPtr<VQ7ConstantList>::Adopt(VQ7ConstantList::Create(nullptr, nullptr, chain.Get()));
  VQ7ConstantsManager* manager = VQ7ConstantsManager::Get();
  manager->Register(first.Get());
  manager->Register(second.Get());

  std::vector<VString> names;
  // Without all, the search stops after the first list, because it brings three names (more than
  // 2). The second list's blueprint and BLUEBELL are never reached.
  manager->FindBeginsWith(VString("blu"), names, false);  // the first list brings 3: stop
  EXPECT_EQ(Utf8(names), (std::vector<std::string>{"Blue", "Bluebird", "Bluish"}));
  names.clear();
  // With all, both lists add their names: three from the fixture and two from the resources,
  // whatever their letter case.
  manager->FindBeginsWith(VString("BLU"), names, true);
  EXPECT_EQ(names.size(), 5u);
  names.clear();
  // The prefix ignores accents, so "Blü" matches the same five names as "blu".
  manager->FindBeginsWith(VString("Bl\u00FC"), names, true);  // accents ignored
  EXPECT_EQ(names.size(), 5u);

  manager->Unregister(first.Get());
  names.clear();
  // Only the second list remains, so the fixture's own "Red" is no longer found.
  manager->FindBeginsWith(VString("r"), names, false);
  EXPECT_EQ(Utf8(names), (std::vector<std::string>{"Red"}));
  EXPECT_NE(manager->GetGroupContents(VString("Other")), nullptr);
}

// ------------------------------------------------------------------------------------------------
// Token strings

TEST(TokenStringMap, OneStringPerTokenString) {
  VQ7TokenStringMap map;
  // A length-prefixed token string: the first byte is the byte count of "hello".
  const unsigned char first[] = "\x05hello";
  const unsigned char again[] = "\x05hello";
  const VString& a = map.GetString(first);
  EXPECT_EQ(a.ToUTF8(), "hello");
  size_t capacity = map.GetPoolCapacity();
  // A different buffer with the same bytes finds the existing entry, so the pool does not grow.
  EXPECT_EQ(map.GetString(again).ToUTF8(), "hello");
  EXPECT_EQ(map.GetPoolCapacity(), capacity);
  // Enough strings to grow the pool: every one still answers its own text.
  std::vector<std::string> texts;
  // Each text is 60 repeated letters plus its number. Two hundred of them need over 12,000 pool
  // bytes, past one 8192-byte step, so the pool must grow.
  for (int i = 0; i < 200; ++i) texts.push_back(std::string(60, char('a' + i % 26)) + std::to_string(i));
  for (const std::string& t : texts) {
    // Every text is under 255 bytes, so its length fits the prefix byte.
    unsigned char pstr[256];
    pstr[0] = uint8_t(t.size());
    std::memcpy(pstr + 1, t.data(), t.size());
    EXPECT_EQ(map.GetString(pstr).ToUTF8(), t);
  }
  EXPECT_GT(map.GetPoolCapacity(), capacity);
  // Entries are kept by pool offset, so the first string is still found after the pool moved.
  EXPECT_EQ(map.GetString(first).ToUTF8(), "hello");
}

}  // namespace
