/*
 * Tests that inline strings share a VString's buffer through its reference count, take a fresh tag
 * on every initialisation but keep it on assignment, and release their reference on Clear and
 * Dispose. They also check that text shared with an inline string is copied before it changes, and
 * that concurrent NewTag calls never repeat.
 */
#include "platform/basalt/vinline_string.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace kelp;

TEST(InlineString, SharesTheBufferAndTagsEveryInitialisation) {
  char a[20], b[20];
  VString text("inline");
  VInlineString::InitFromString(a, text);
  // One reference belongs to text and one is taken by InitFromString.
  EXPECT_EQ(text.GetBuffer()->fRefCount.load(), 2);
  VInlineString::InitFromInline(b, a);
  EXPECT_EQ(VInlineString::GetBuffer(a), VInlineString::GetBuffer(b));
  EXPECT_NE(VInlineString::GetTag(a), VInlineString::GetTag(b));
  EXPECT_EQ(VInlineString::ToString(b), text);

  // Assigning keeps the tag; the old buffer is released.
  uLONG tag = VInlineString::GetTag(b);
  VInlineString::Assign(b, "other");
  EXPECT_EQ(VInlineString::GetTag(b), tag);
  // The count was 3 (text, a and b); giving b the other text releases b's reference.
  EXPECT_EQ(text.GetBuffer()->fRefCount.load(), 2);
  VInlineString::AssignInline(b, b);  // self-assignment keeps the text
  EXPECT_EQ(VInlineString::ToString(b), VString("other"));

  VInlineString::Clear(a);
  EXPECT_EQ(VInlineString::GetLength(a), 0);
  EXPECT_EQ(VInlineString::GetBuffer(a), nullptr);
  // Only text's reference is left once a lets go of its own.
  EXPECT_EQ(text.GetBuffer()->fRefCount.load(), 1);
  VInlineString::Dispose(a);
  VInlineString::Dispose(b);

  // A text that shares its buffer with an inline string is copied before it is changed.
  VString shared("abc");
  VInlineString::InitFromString(a, shared);
  // The buffer has two holders here, so appending must copy it and the inline string keeps "abc".
  shared.AppendUTF8("d");
  EXPECT_EQ(VInlineString::ToString(a), VString("abc"));
  VInlineString::Dispose(a);
}

TEST(InlineString, TagsAreUniqueAcrossThreads) {
  std::vector<std::vector<uLONG>> seen(4);
  std::vector<std::thread> threads;
  for (auto& tags : seen)
    threads.emplace_back([&tags] {
      for (int i = 0; i < 20000; ++i) tags.push_back(VInlineString::NewTag());
    });
  for (auto& t : threads) t.join();
  std::set<uLONG> all;
  for (const auto& tags : seen) all.insert(tags.begin(), tags.end());
  // Four threads times 20000 calls give 80000 tags, so every tag must be distinct.
  EXPECT_EQ(all.size(), 80000u);
}
