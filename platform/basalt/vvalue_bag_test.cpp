/*
 * Tests VValueBag and its keys by building bags, reading them back through every public reader,
 * and checking the exact bytes of the stream form and the exact text of the XML form. NewBag,
 * StreamBytes, ReadBytes and SampleBag feed most tests, and SampleBag gives a tree with many value
 * kinds and nested lists. Writer builds stream bytes by hand for the corrupt-input cases. Each
 * test that expects a failure installs an error context first, and one test reads that context
 * back to find the error. One XML test runs xmllint through a shell and writes a file under /tmp.
 */
#include "platform/basalt/vvalue_bag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include "platform/basalt/vblob.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/support/platform/basalt/shell_test_support.h"

using namespace kelp;

namespace {

using BagRef = VRefPtr<VValueBag>;

// Adopt takes over the reference that new gives, so a fresh bag's count is 1. The counts checked
// later (2 when retained, back to 1 when released) start from this.
BagRef NewBag() { return BagRef::Adopt(new VValueBag()); }

// Writes the bag and returns its bytes. With bigEndian the stream is switched first, so comparing
// the two results checks that the bag picks its own little-endian order.
std::vector<uBYTE> StreamBytes(const VValueBag& bag, bool bigEndian = false) {
  VMemoryStream s;
  if (bigEndian) s.SetBigEndian();
  s.OpenWriting();
  EXPECT_EQ(bag.WriteToStream(&s), VE_OK);
  s.CloseWriting();
  // WriteToStream must restore the byte order the caller set; a leftover override would make this
  // differ for the big-endian call.
  EXPECT_EQ(s.NeedSwap(), bigEndian);  // the caller's byte order comes back
  return s.StealData();
}

VError ReadBytes(VValueBag& bag, const std::vector<uBYTE>& bytes) {
  VConstPtrStream s(bytes.data(), bytes.size());
  s.OpenReading();
  return bag.ReadFromStream(&s);
}

// A form-like tree: attributes of several kinds, a null one, two named lists, one nested two deep.
BagRef SampleBag() {
  BagRef root = NewBag();
  root->SetAttribute("name", "main form");
  root->SetAttribute("width", sLONG(640));
  root->SetAttribute("stamp", sLONG8(1) << 40);
  root->SetAttribute("ratio", 0.75);
  root->SetAttribute("visible", true);
  root->SetAttribute("icon", VBlobWithPtr("\x89PNG", 4));
  // A null value is written as flags 1 with no value bytes, so reading it back checks that path.
  VLong missing;
  missing.SetNull(true);
  root->SetAttribute("missing", missing);
  VTime modified;
  modified.FromUTCTime(2021, 6, 30, 12, 0, 0, 5);
  root->SetAttribute("modified", modified);
  root->SetAttribute("delay", VDuration(2500));
  VUUID id;
  id.FromString("0F8FAD5BD9CB469FA16570867728950E");
  root->SetAttribute("id", id);
  for (int i = 0; i < 3; ++i) {
    BagRef button = NewBag();
    button->SetAttribute("index", sLONG(i));
    BagRef event = NewBag();
    // The last character needs two UTF-16 units, so the text's unit count differs from its
    // character count.
    event->SetAttribute("code", VString(u"On Click \U0001F600"));
    button->AddElement("event", event.Get());
    root->AddElement("button", button.Get());
  }
  // A group holding only an empty bag must still round-trip as a group of one.
  BagRef page = NewBag();
  root->AddElement("page", page.Get());
  return root;
}

}  // namespace

TEST(BagAttributes, SetReplaceReadAndRemove) {
  BagRef bag = NewBag();
  bag->SetAttribute("a", sLONG(1));
  bag->SetAttribute("b", "text");  // a literal is text, not a bool
  bag->SetAttribute("c", sLONG8(3));
  EXPECT_EQ(bag->GetAttribute("b")->GetValueKind(), VK_STRING);

  // Replacing keeps the attribute's place, even with another kind.
  bag->SetAttribute("a", 2.5);
  VString name;
  EXPECT_EQ(bag->GetNthAttribute(0, &name)->GetValueKind(), VK_REAL);
  EXPECT_EQ(name, VString("a"));
  EXPECT_EQ(bag->GetAttributesCount(), 3);
  EXPECT_EQ(bag->GetNthAttribute(3, &name), nullptr);

  // Typed reads convert; a missing attribute leaves the output alone.
  sLONG l = -1;
  // "a" now holds 2.5, and the long reader gives 3, not the truncated 2.
  EXPECT_TRUE(bag->GetLong("a", l));
  EXPECT_EQ(l, 3);
  bag->SetAttribute("n", "12");
  EXPECT_TRUE(bag->GetLong("n", l));
  EXPECT_EQ(l, 12);
  VString s;
  EXPECT_TRUE(bag->GetString("c", s));
  EXPECT_EQ(s, VString("3"));
  bool flag = true;
  // A missing name returns false and leaves flag at its earlier true.
  EXPECT_FALSE(bag->GetBool("nothing", flag));
  EXPECT_TRUE(flag);

  EXPECT_TRUE(bag->RemoveAttribute("b"));
  EXPECT_FALSE(bag->RemoveAttribute("b"));
  EXPECT_EQ(bag->GetAttribute("b"), nullptr);
  // Removing "b" at index 1 closes the gap, so "c" moves from index 2 to 1.
  bag->GetNthAttribute(1, &name);
  EXPECT_EQ(name, VString("c"));
  // Names are exact.
  EXPECT_EQ(bag->GetAttribute("A"), nullptr);
}

TEST(BagAttributes, ManyAttributesKeepOrderAndLookupThroughRemovals) {
  // Enough names to go past the scanned range into the index, then removals that shift positions.
  BagRef bag = NewBag();
  // 200 names, far past the 16 that are scanned, so lookups go through the hash index, which
  // removals must keep correct.
  const int count = 200;
  for (int i = 0; i < count; ++i) bag->SetAttribute(VString("k").AppendLong(i), sLONG(i));
  // Removes k0, k3 … k198, that is 67 names, and each removal shifts the later positions.
  for (int i = 0; i < count; i += 3) EXPECT_TRUE(bag->RemoveAttribute(VString("k").AppendLong(i)));
  bag->SetAttribute("k1", sLONG(-1));  // replaced in place
  bag->SetAttribute("k0", sLONG(0));   // re-added at the end

  // (200 + 2) / 3 = 67 removed, so 200 − 67 + 1 = 134 once k0 is added again.
  VIndex expectedCount = count - (count + 2) / 3 + 1;
  ASSERT_EQ(bag->GetAttributesCount(), expectedCount);
  for (int i = 0; i < count; ++i) {
    sLONG v = 0;
    bool found = bag->GetLong(VString("k").AppendLong(i), v);
    // Found for every i that is not a multiple of 3, plus k0, which was added again.
    EXPECT_EQ(found, i % 3 != 0 || i == 0) << i;
    // k1 is skipped because it was replaced with −1.
    if (found && i > 1) {
      EXPECT_EQ(v, i);
    }
  }
  VString name;
  // k1 is first because k0 was removed, and replacing k1 kept it in place.
  bag->GetNthAttribute(0, &name);
  EXPECT_EQ(name, VString("k1"));
  // k0 was added again after the removal, so it now sits last, at index 133.
  bag->GetNthAttribute(expectedCount - 1, &name);
  EXPECT_EQ(name, VString("k0"));
  sLONG v = 0;
  bag->GetLong("k1", v);
  EXPECT_EQ(v, -1);
}

TEST(BagElements, ListsByNameInOrder) {
  BagRef bag = NewBag();
  BagRef first = NewBag(), second = NewBag(), other = NewBag();
  first->SetAttribute("n", sLONG(1));
  second->SetAttribute("n", sLONG(2));
  bag->AddElement("item", first.Get());
  bag->AddElement("other", other.Get());
  bag->AddElement("item", second.Get());
  // One reference is the test's BagRef and the other is the bag's retain.
  EXPECT_EQ(first->GetRefCount(), 2);  // retained by the bag

  EXPECT_EQ(bag->GetElementNamesCount(), 2);
  const VBagArray* items = nullptr;
  // "item" keeps index 0, where its first bag put it, although another "item" bag came after
  // "other".
  EXPECT_EQ(bag->GetNthElementName(0, &items), VString("item"));
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].Get(), second.Get());
  EXPECT_EQ(bag->GetElementsCount("item"), 2);
  EXPECT_EQ(bag->GetUniqueElement("item"), first.Get());
  EXPECT_EQ(bag->GetElements("none"), nullptr);
  EXPECT_EQ(bag->GetUniqueElement("none"), nullptr);

  // RetainUniqueElement finds or creates, and gives the caller a reference.
  EXPECT_EQ(bag->RetainUniqueElement("none", false), nullptr);
  BagRef existing = BagRef::Adopt(bag->RetainUniqueElement("item", true));
  EXPECT_EQ(existing.Get(), first.Get());
  BagRef created = BagRef::Adopt(bag->RetainUniqueElement("settings", true));
  ASSERT_NE(created, nullptr);
  // Two references: the bag's and the one the caller adopted into created.
  EXPECT_EQ(created->GetRefCount(), 2);
  EXPECT_EQ(bag->GetUniqueElement("settings"), created.Get());

  // Collects the VE_INVALID_PARAMETER errors that the next two refused calls raise.
  StErrorContextInstaller errors(false);
  EXPECT_EQ(bag->AddElement("self", bag.Get()), VE_INVALID_PARAMETER);
  EXPECT_EQ(bag->AddElement("null", nullptr), VE_INVALID_PARAMETER);

  // One bag by identity: an equal copy is not it; the name goes with its last bag.
  BagRef copy = BagRef::Adopt(second->Clone());
  EXPECT_FALSE(bag->RemoveElement("item", copy.Get()));
  // Both the name and the object must match; second is listed under "item", not "other".
  EXPECT_FALSE(bag->RemoveElement("other", second.Get()));
  EXPECT_TRUE(bag->RemoveElement("item", second.Get()));
  // Removal releases the bag's reference, leaving only the test's.
  EXPECT_EQ(second->GetRefCount(), 1);
  EXPECT_EQ(bag->GetElementsCount("item"), 1);
  EXPECT_TRUE(bag->RemoveElement("other", other.Get()));
  EXPECT_EQ(bag->GetElements("other"), nullptr);
  // "other" went with its last bag, leaving "item" and "settings".
  EXPECT_EQ(bag->GetElementNamesCount(), 2);
  EXPECT_EQ(bag->GetUniqueElement("settings"), created.Get());

  // Drops the extra reference from RetainUniqueElement so that the count checked at the end is the
  // test's only.
  existing = nullptr;
  EXPECT_TRUE(bag->RemoveElements("item"));
  EXPECT_FALSE(bag->RemoveElements("item"));
  EXPECT_EQ(first->GetRefCount(), 1);
  // After "item" goes, "settings" moves up to index 0.
  EXPECT_EQ(bag->GetNthElementName(0), VString("settings"));
}

TEST(BagCopy, CloneIsDeepAndEqualsComparesContent) {
  BagRef original = SampleBag();
  BagRef copy = BagRef::Adopt(original->Clone());
  EXPECT_TRUE(copy->Equals(*original));
  // The copy's children are new objects, not shared ones.
  EXPECT_NE(copy->GetUniqueElement("button"), original->GetUniqueElement("button"));

  // Changing a bag two levels down in the copy must leave the original's text unchanged.
  copy->GetUniqueElement("button")->GetUniqueElement("event")->SetAttribute("code", "changed");
  EXPECT_FALSE(copy->Equals(*original));
  VString code;
  original->GetUniqueElement("button")->GetUniqueElement("event")->GetString("code", code);
  EXPECT_EQ(code, VString(u"On Click \U0001F600"));

  // Attribute order does not matter; kinds, null flags and element order do.
  BagRef a = NewBag(), b = NewBag();
  a->SetAttribute("x", sLONG(1));
  a->SetAttribute("y", "t");
  b->SetAttribute("y", "t");
  b->SetAttribute("x", sLONG(1));
  EXPECT_TRUE(a->Equals(*b));
  // The same number as sLONG8 is a different kind, so the bags differ.
  b->SetAttribute("x", sLONG8(1));
  EXPECT_FALSE(a->Equals(*b));
  VLong nullOne(1);
  nullOne.SetNull(true);
  // A null value differs from a non-null 1 even though the number is the same.
  b->SetAttribute("x", nullOne);
  EXPECT_FALSE(a->Equals(*b));

  BagRef one = NewBag(), two = NewBag();
  one->SetAttribute("n", sLONG(1));
  two->SetAttribute("n", sLONG(2));
  BagRef p = NewBag(), q = NewBag();
  p->AddElement("e", one.Get());
  p->AddElement("e", two.Get());
  q->AddElement("e", two.Get());
  q->AddElement("e", one.Get());
  // The same two bags in swapped order within one name are not equal.
  EXPECT_FALSE(p->Equals(*q));
}

TEST(BagKeys, DefaultsAndTheRemoveOnDefaultRule) {
  const StBagKeyWithDefault<sLONG> kWidth("width", 100);
  const StBagKeyWithDefault<bool> kVisible("visible", true);
  const StBagKeyWithDefault<Real> kRatio("ratio", 1.5);
  const StBagKeyWithDefault<sLONG8> kStamp("stamp", 0);
  const StBagKeyWithDefault<VString> kTitle("title", "untitled");
  const StBagKeyNoDefault<sLONG> kCount("count");

  BagRef bag = NewBag();
  EXPECT_EQ(kWidth.Get(bag.Get()), 100);
  EXPECT_EQ(kWidth.Get(nullptr), 100);
  EXPECT_EQ(kTitle.Get(bag.Get()), VString("untitled"));

  kWidth.Set(bag.Get(), 250);
  kVisible.Set(bag.Get(), false);
  kRatio.Set(bag.Get(), 2.0);
  kStamp.Set(bag.Get(), sLONG8(1) << 50);
  kTitle.Set(bag.Get(), "report");
  // Five attributes, because no value set equals its key's default.
  EXPECT_EQ(bag->GetAttributesCount(), 5);
  EXPECT_EQ(kWidth.Get(bag.Get()), 250);
  EXPECT_FALSE(kVisible.Get(bag.Get()));
  EXPECT_EQ(kRatio.Get(bag.Get()), 2.0);
  EXPECT_EQ(kStamp.Get(bag.Get()), sLONG8(1) << 50);
  EXPECT_EQ(kTitle.Get(bag.Get()), VString("report"));

  // Setting the default removes what was stored.
  kWidth.Set(bag.Get(), 100);
  kVisible.Set(bag.Get(), true);
  kRatio.Set(bag.Get(), 1.5);
  kStamp.Set(bag.Get(), 0);
  kTitle.Set(bag.Get(), "untitled");
  // Each Set with its default removed the stored attribute, so nothing is left.
  EXPECT_TRUE(bag->IsEmpty());
  EXPECT_FALSE(kWidth.Has(bag.Get()));
  EXPECT_EQ(kWidth.Get(bag.Get()), 100);

  // A key reads an attribute stored with another kind by converting it.
  bag->SetAttribute("width", "320");
  // The key reads text "320" stored under its name and converts it to 320.
  EXPECT_EQ(kWidth.Get(bag.Get()), 320);

  // Without a default: absent is reported and the output left alone; set always stores.
  sLONG count = -7;
  EXPECT_FALSE(kCount.Get(bag.Get(), count));
  EXPECT_FALSE(kCount.Get(nullptr, count));
  EXPECT_EQ(count, -7);
  // A key without a default stores 0 like any other value; a key with default 0 would remove the
  // attribute.
  kCount.Set(bag.Get(), 0);
  EXPECT_TRUE(kCount.Has(bag.Get()));
  EXPECT_TRUE(kCount.Get(bag.Get(), count));
  EXPECT_EQ(count, 0);
  kCount.Remove(bag.Get());
  EXPECT_FALSE(kCount.Has(bag.Get()));
}

TEST(BagStream, RoundTripWithNestedElements) {
  BagRef original = SampleBag();
  std::vector<uBYTE> bytes = StreamBytes(*original);
  // Signature and version open the stream, and the bytes do not depend on the stream's byte order.
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VBAG");
  // Version 1 as a 32-bit value, lowest byte first.
  EXPECT_EQ(std::vector<uBYTE>(bytes.begin() + 4, bytes.begin() + 8), (std::vector<uBYTE>{1, 0, 0, 0}));
  // A stream set to big-endian gives the same bytes.
  EXPECT_EQ(StreamBytes(*original, true), bytes);

  BagRef back = NewBag();
  // "stale" shows that reading replaces the content instead of adding to it.
  back->SetAttribute("stale", sLONG(1));
  ASSERT_EQ(ReadBytes(*back, bytes), VE_OK);
  EXPECT_TRUE(back->Equals(*original));
  EXPECT_EQ(back->GetAttribute("stale"), nullptr);
  EXPECT_TRUE(back->GetAttribute("missing")->IsNull());
  EXPECT_EQ(back->GetAttribute("icon")->GetValueKind(), VK_BLOB);
  EXPECT_EQ(back->GetElementsCount("button"), 3);
  VString code;
  ASSERT_TRUE((*back->GetElements("button"))[2]->GetUniqueElement("event")->GetString("code", code));
  EXPECT_EQ(code, VString(u"On Click \U0001F600"));
  EXPECT_TRUE(back->GetUniqueElement("page")->IsEmpty());

  // Two bags in a row in one stream: each reads exactly its own bytes.
  VMemoryStream s;
  s.OpenWriting();
  original->WriteToStream(&s);
  back->SetAttribute("extra", sLONG(2));
  back->WriteToStream(&s);
  s.CloseWriting();
  s.OpenReading();
  BagRef first = NewBag(), second = NewBag();
  ASSERT_EQ(first->ReadFromStream(&s), VE_OK);
  ASSERT_EQ(second->ReadFromStream(&s), VE_OK);
  EXPECT_TRUE(first->Equals(*original));
  EXPECT_TRUE(second->AttributeExists("extra"));
}

TEST(BagStream, TruncatedInputFailsAtEveryLengthAndLeavesTheBagEmpty) {
  std::vector<uBYTE> bytes = StreamBytes(*SampleBag());
  // Every prefix shorter than the full stream, including the empty one, must fail.
  for (size_t length = 0; length < bytes.size(); ++length) {
    StErrorContextInstaller errors(false);
    // Starts from a full bag so that IsEmpty proves the failed read cleared it.
    BagRef bag = SampleBag();
    std::vector<uBYTE> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
    EXPECT_NE(ReadBytes(*bag, cut), VE_OK) << length;
    EXPECT_TRUE(bag->IsEmpty()) << length;
  }
}

namespace {

// Builds stream bytes by hand, little-endian as the format is.
struct Writer {
  // Each method appends the little-endian form and returns *this, so a stream is written as one
  // chained expression.
  std::vector<uBYTE> bytes;
  Writer& Raw(const char* s, size_t n) {
    bytes.insert(bytes.end(), s, s + n);
    return *this;
  }
  Writer& Long(uint32_t v) {
    // Byte i holds bits 8i to 8i + 7, so Long(1) appends 01 00 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(uBYTE(v >> (8 * i)));
    return *this;
  }
  Writer& Word(uint16_t v) {
    bytes.push_back(uBYTE(v));
    bytes.push_back(uBYTE(v >> 8));
    return *this;
  }
  Writer& Byte(uBYTE v) {
    bytes.push_back(v);
    return *this;
  }
  // A string as the stream writes it: a 32-bit unit count, then one 16-bit unit for each ASCII
  // character.
  Writer& Name(const char* ascii) {
    Long(uint32_t(std::strlen(ascii)));
    for (const char* p = ascii; *p; ++p) Word(uint16_t(*p));
    return *this;
  }
  // The signature followed by version 1.
  Writer& Header() { return Raw("VBAG", 4).Long(1); }
};

}  // namespace

TEST(BagStream, CorruptInputIsRefusedWithAClearError) {
  Writer deep;
  deep.Header();
  // Each pass writes a bag with no attributes and one "e" list of one bag, whose content is the
  // next pass. 202 passes nest deeper than kMaxDepth (200), and the bytes stop there, so the depth
  // check must fire before the data runs out.
  for (int i = 0; i <= VValueBag::kMaxDepth + 1; ++i) deep.Long(0).Long(1).Name("e").Long(1);
  struct Case {
    const char* name;
    std::vector<uBYTE> bytes;
    VError expected;
  } cases[] = {
      {"wrong signature", Writer().Raw("XBAG", 4).Long(1).Long(0).Long(0).bytes, VE_STREAM_BAD_DATA},
      {"unknown version", Writer().Raw("VBAG", 4).Long(2).Long(0).Long(0).bytes, VE_STREAM_BAD_DATA},
      {"reserved value kind", Writer().Header().Long(1).Name("a").Word(VK_IMAGE).Byte(0).Long(0).bytes,
       VE_STREAM_BAD_DATA},
      {"kind out of range", Writer().Header().Long(1).Name("a").Word(999).Byte(0).Long(0).bytes, VE_STREAM_BAD_DATA},
      {"unknown flags", Writer().Header().Long(1).Name("a").Word(VK_LONG).Byte(0x80).Long(0).Long(0).bytes,
       VE_STREAM_BAD_DATA},
      {"negative attribute count", Writer().Header().Long(0x80000000u).bytes, VE_STREAM_BAD_DATA},
      {"huge element count", Writer().Header().Long(0).Long(1).Name("e").Long(0x7FFFFFFF).bytes, VE_STREAM_BAD_DATA},
      {"count beyond the data", Writer().Header().Long(1000).Name("a").bytes, VE_STREAM_EOF},
      {"negative name length", Writer().Header().Long(1).Long(0xFFFFFFFFu).bytes, VE_STREAM_BAD_DATA},
      {"nested too deeply", deep.bytes, VE_STREAM_BAD_DATA},
  };
  // Each case starts from a full bag, must end with it empty, and must leave the expected error in
  // the context.
  for (const auto& c : cases) {
    StErrorContextInstaller errors(false);
    BagRef bag = SampleBag();
    EXPECT_EQ(ReadBytes(*bag, c.bytes), c.expected) << c.name;
    EXPECT_TRUE(bag->IsEmpty()) << c.name;
    EXPECT_TRUE(errors.GetContext().Contains(c.expected)) << c.name;
  }
  // The well-formed minimum reads.
  BagRef empty = NewBag();
  // Header, 0 attributes and 0 element names: 16 bytes.
  EXPECT_EQ(ReadBytes(*empty, Writer().Header().Long(0).Long(0).bytes), VE_OK);
}

TEST(BagStream, RandomDamageNeverCrashes) {
  // Flipped bytes anywhere in a real stream: every outcome is fine except a crash or a leak (ASan).
  std::vector<uBYTE> bytes = StreamBytes(*SampleBag());
  // A fixed seed makes a failing round repeat.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uBYTE> damaged = bytes;
    int flips = 1 + int(random() % 4);
    // XOR with 1 to 255 always changes the chosen byte; two flips can hit the same byte.
    for (int i = 0; i < flips; ++i) damaged[random() % damaged.size()] ^= uBYTE(1 + random() % 255);
    StErrorContextInstaller errors(false);
    BagRef bag = NewBag();
    // Some damage still parses, such as a changed character in a text, so only failed reads are
    // checked.
    if (ReadBytes(*bag, damaged) != VE_OK) {
      EXPECT_TRUE(bag->IsEmpty());
    }
  }
}

TEST(BagStream, WritingRefusesBagsTooDeepToReadBack) {
  BagRef root = NewBag();
  BagRef current = root;
  // 201 passes build a chain of 202 bags counting the root. That is deeper than reading accepts,
  // so writing must refuse it with VE_CANNOT_FLATTEN.
  for (int i = 0; i <= VValueBag::kMaxDepth; ++i) {
    // current moves down the chain; each child stays alive through its parent's reference.
    BagRef child = BagRef::Adopt(current->RetainUniqueElement("e", true));
    current = child;
  }
  StErrorContextInstaller errors(false);
  VMemoryStream s;
  s.OpenWriting();
  EXPECT_EQ(root->WriteToStream(&s), VE_CANNOT_FLATTEN);
}

namespace {

TEST(BagXML, AttributesAndNestedElementsInOrder) {
  BagRef root = NewBag();
  // Holds each escaped character: quote, ampersand, angle brackets, line feed (&#10;) and tab
  // (&#9;).
  root->SetAttribute("name", "a \"b\" & <c>\nd\te");
  root->SetAttribute("width", sLONG(640));
  root->SetAttribute("visible", true);
  VLong missing;
  missing.SetNull(true);
  // A null value gives missing="".
  root->SetAttribute("missing", missing);
  for (int i = 0; i < 2; ++i) {
    BagRef button = NewBag();
    button->SetAttribute("index", sLONG(i));
    if (i == 1) {
      BagRef event = NewBag();
      event->SetAttribute("code", VString(u"\u00E9\U0001F600"));
      button->AddElement("event", event.Get());
    }
    root->AddElement("button", button.Get());
  }
  // The bag is retained by root, so it outlives the temporary reference.
  root->AddElement("page", NewBag().Get());

  VString indented;
  root->DumpXML(indented, "bag", true);
  EXPECT_EQ(indented.ToUTF8(),
            "<bag name=\"a &quot;b&quot; &amp; &lt;c&gt;&#10;d&#9;e\" width=\"640\" visible=\"true\" missing=\"\">\n"
            "\t<button index=\"0\"/>\n"
            "\t<button index=\"1\">\n"
            "\t\t<event code=\"\u00E9\U0001F600\"/>\n"
            "\t</button>\n"
            "\t<page/>\n"
            "</bag>\n");
  // DumpXML appends, so the prolog already in the string is kept.
  VString flat("<?xml version=\"1.0\"?>");
  root->DumpXML(flat, "bag", false);
  EXPECT_EQ(flat.ToUTF8(),
            "<?xml version=\"1.0\"?>"
            "<bag name=\"a &quot;b&quot; &amp; &lt;c&gt;&#10;d&#9;e\" width=\"640\" visible=\"true\" missing=\"\">"
            "<button index=\"0\"/><button index=\"1\"><event code=\"\u00E9\U0001F600\"/></button><page/></bag>");
  VString empty;
  NewBag()->DumpXML(empty, "bag", false);
  // An empty bag becomes one self-closing element.
  EXPECT_EQ(empty.ToUTF8(), "<bag/>");
}

// The ordering table puts listed lists first in the row's order at every depth, keeps the others
// after them in their order, keeps each list's bags in order, and leaves names without a row alone.
TEST(BagElements, SortElementsFollowsTheOrderingTable) {
  // The keys serve only as names in the table.
  const StBagKeyNoDefault<VString> base("base"), table("table"), field("field"), index("index"),
      extra("extra"), ref("ref"), other("other");
  // Rows of 4 keys. "base" orders "table" then "index"; "table" orders "field" then "extra"; the
  // all-null row ends the table.
  const StBagKeyNoDefault<VString>* const ordering[][4] = {
      {&base, &table, &index, nullptr}, {&table, &field, &extra, nullptr}, {nullptr, nullptr, nullptr, nullptr}};
  BagRef root = NewBag();
  root->AddElement("other", NewBag().Get());
  root->AddElement("index", NewBag().Get());
  for (int i = 0; i < 2; ++i) {
    BagRef t = NewBag();
    t->SetAttribute("n", sLONG(i));
    t->AddElement("extra", NewBag().Get());
    BagRef f = NewBag();
    f->AddElement("ref", NewBag().Get());
    f->AddElement("extra", NewBag().Get());
    t->AddElement("field", f.Get());
    root->AddElement("table", t.Get());
  }
  // Root as "base": "table" and "index" move ahead of "other". Each "table" bag puts "field"
  // before "extra". "field" has no row, so its "ref" and "extra" keep their order.
  root->SortElements("base", &ordering[0][0], 4);
  VString xml;
  root->DumpXML(xml, "base", false);
  EXPECT_EQ(xml.ToUTF8(),
            "<base><table n=\"0\"><field><ref/><extra/></field><extra/></table>"
            "<table n=\"1\"><field><ref/><extra/></field><extra/></table><index/><other/></base>");
  // A root without a row still sorts its children that have one.
  BagRef wrapper = NewBag();
  BagRef t = NewBag();
  t->AddElement("extra", NewBag().Get());
  t->AddElement("field", NewBag().Get());
  wrapper->AddElement("table", t.Get());
  // "nothing" has no row, so the root's single list stays as it is, but its "table" child is still
  // sorted.
  wrapper->SortElements("nothing", &ordering[0][0], 4);
  VString wrapped;
  wrapper->DumpXML(wrapped, "w", false);
  EXPECT_EQ(wrapped.ToUTF8(), "<w><table><field/><extra/></table></w>");
}

// xmllint (the peer) reads the dump back: well formed, and every attribute value is the bag's text.
TEST(BagXML, XmllintReadsTheAttributeTextsBack) {
  BagRef root = NewBag();
  // Adds a carriage return and single quotes to the earlier test's characters.
  const char* text = "a \"b\" & <c>\nd\te\r 'f' \u00E9\U0001F600";
  root->SetAttribute("name", text);
  BagRef child = NewBag();
  // The space cannot appear in a name and becomes "_", hence the path x_y below.
  child->SetAttribute("x y", sLONG(7));
  root->AddElement("item", child.Get());
  VString xml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  root->DumpXML(xml, "bag", true);
  char path[] = "/tmp/q7_bag_xml_XXXXXX";
  // mkstemp replaces the X's to make a unique name and creates the file.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string utf8 = xml.ToUTF8();
  ASSERT_EQ(write(fd, utf8.data(), utf8.size()), ssize_t(utf8.size()));
  close(fd);
  // xmllint ends what it prints with a line feed.
  EXPECT_EQ(basalt_test::RunShell(std::string("xmllint --xpath 'string(/bag/@name)' ") + path), std::string(text) + "\n");
  EXPECT_EQ(basalt_test::RunShell(std::string("xmllint --xpath 'string(/bag/item/@x_y)' ") + path), "7\n");
  unlink(path);
}

TEST(BagXML, NamesAndTextsXMLCannotCarryStayWellFormed) {
  BagRef root = NewBag();
  VString control(u"a\u0001b");
  // Neither U+0001 nor a lone surrogate can appear in XML, so both are dropped and "abc" is left.
  control += UniChar(0xD800);  // a lone surrogate
  control += u'c';
  // A name cannot start with a digit or hold a space, so "1st key" becomes "_st_key".
  root->SetAttribute("1st key", control);
  // An empty name is written as "_".
  root->SetAttribute("", "x");
  root->AddElement("a<b", NewBag().Get());
  VString surrogates(u"\U0001F600");
  surrogates += UniChar(0xDC00);
  // The complete surrogate pair is kept in the name, and the trailing lone low surrogate becomes
  // "_".
  root->AddElement(surrogates, NewBag().Get());
  VString xml;
  root->DumpXML(xml, "bag", false);
  EXPECT_EQ(xml.ToUTF8(), "<bag _st_key=\"abc\" _=\"x\"><a_b/><\U0001F600_/></bag>");
}

}  // namespace
