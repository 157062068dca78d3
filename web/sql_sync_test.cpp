// The reading of synchronisation URLs: names taken at their separators and the query's items.
#include "web/sql_sync.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Joins the formats, each followed by "|". An empty list gives "", and the expected strings check
// the order of the formats as well as their text.
std::string Formats(const SQLSyncQuery& q) {
  std::string out;
  for (const kelp::VString& f : q.fFormats) out += f.ToUTF8() + "|";
  return out;
}

// The cases trace the query rules. For example, ",," yields no empty format. ".json", written with
// its own dot, leaves fJSON false, while "json" or "JSON" sets it. In "$stamp=3&[x&$top=1" the
// stamp is already kept when "[x" fails the read, so $top stays -1.
TEST(SQLSyncURL, QueryItems) {
  const struct {
    const char* query;
    bool read;
    long long stamp, skip, top;
    const char* formats;
    bool json;
  } cases[] = {
      {"", true, 1, -1, -1, "", false},
      {"$STAMP=-5&$skip=2&$Top=3", true, -5, 2, 3, "", false},
      {"$stamp=4&$stamp=9&other=1&$stampede", true, 9, -1, -1, "", false},
      {"$format=json, .bin ,,xml&$format=.json", true, 1, -1, -1, ".json|.bin|.xml|.json|", true},
      {"$format=.json", true, 1, -1, -1, ".json|", false},
      {"$format=JSON", true, 1, -1, -1, ".JSON|", true},
      {"[x", false, 1, -1, -1, "", false},
      {"$stamp=3&[x&$top=1", false, 3, -1, -1, "", false},
      {"&&$top=7&", true, 1, -1, 7, "", false},
  };
  // Each case starts from a fresh default query, so the fields show only what that query set, even
  // when reading fails.
  for (const auto& c : cases) {
    SQLSyncQuery q;
    EXPECT_EQ(ReadSQLSyncQuery(kelp::VString(c.query), q), c.read) << c.query;
    EXPECT_EQ(q.fStamp, c.stamp) << c.query;
    EXPECT_EQ(q.fSkip, c.skip) << c.query;
    EXPECT_EQ(q.fTop, c.top) << c.query;
    EXPECT_EQ(Formats(q), c.formats) << c.query;
    EXPECT_EQ(q.fJSON, c.json) << c.query;
  }
}

// The second call on "Code,Label" takes "Code". The third finds no comma, so it takes the whole
// "Label" and leaves text empty.
TEST(SQLSyncURL, NamesAreTakenAtTheirSeparator) {
  kelp::VString text("Items/Code,Label"), name;
  GetSQLName(text, u'/', name);
  EXPECT_EQ(name.ToUTF8(), "Items");
  EXPECT_EQ(text.ToUTF8(), "Code,Label");
  GetSQLName(text, u',', name);
  GetSQLName(text, u',', name);
  EXPECT_EQ(name.ToUTF8(), "Label");
  EXPECT_TRUE(text.IsEmpty());
  // A text that begins with "[" gives nothing and stays.
  text = kelp::VString("[Items]/Code");
  GetSQLName(text, u'/', name);
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_EQ(text.ToUTF8(), "[Items]/Code");
}

}  // namespace
