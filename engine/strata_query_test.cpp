// Queries: random criteria trees against a record-by-record evaluation with the language's text
// comparison, the errors of malformed token lists and of expressions, and the '@' rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_callbacks.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_intl.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

// Field numbers of Items, counted from 1 in the order the fields are given to CreateBase in SetUp;
// Save and the expressions address fields by these numbers.
enum : sLONG { kName = 1, kAge, kScore, kInfo, kPicture, kOwner };
// The fields of the related table Owners (Items.Owner -> Owners.Key, many to one).
enum : sLONG { kKey = 1, kLabel, kLevel };

using kelp::AdoptRef;

// What the test knows of a record: its values, null when unset.
struct Row {
  // Stays -1 until the row is first saved; Save creates a new record while it is negative and
  // loads the existing one for writing afterwards, then stores the record's id here.
  sLONG8 fID = -1;
  std::optional<std::string> fName;
  std::optional<sLONG> fAge;
  std::optional<double> fScore;
  // Info holds an object only when this is set; fN and fS are written into that object, and
  // without it Save sets the whole field to null.
  bool fHasInfo = false;
  std::optional<sLONG> fN;          // Info.n
  std::optional<std::string> fS;    // Info.s
  // The value of Items.Owner; the related criterion of the brute force matches it against each
  // OwnerRow's fKey.
  std::optional<sLONG> fOwner;
};

// A record of Owners.
struct OwnerRow {
  sLONG8 fID = -1;
  // Any of these may be unset, and Save then writes a null, so owners with no key relate to no
  // item.
  std::optional<sLONG> fKey, fLevel;
  std::optional<std::string> fLabel;
};

// The language's comparisons of texts, as the brute force applies them.
int Compare(const VCollator& collator, const std::string& a, const std::string& b) {
  // Both texts pass through VString so the collator compares them as the engine receives them; the
  // sign of the result orders texts for comparators 15 to 18, and zero is the equality of
  // comparators 1 and 2 in holds.
  VString x(a), y(b);
  return collator.CompareString(x, y, true);
}
bool Like(const VCollator& collator, const std::string& a, const std::string& b) {
  // The '@'-aware equality the brute force uses for comparators 13 and 14 and for each word under
  // comparator 19.
  VString x(a), y(b);
  return collator.EqualString_Like(x, y, false);
}

// An array of values as the program makes one: texts or numbers, written in the engine's native
// form, as a list of values, or in a form the engine does not read (it then asks Find per record).
struct Values final : StrataArrayOfValues {
  // kNative is written by the last part of PutInto under the native signature, kList as a count
  // then kind-tagged values under kStrataArrayOfValues_Values, and kUnread as a kind and count
  // only, so the engine has to ask Find record by record.
  enum Form { kNative, kList, kUnread };
  Form fForm = kNative;
  bool fTexts = false;
  std::vector<std::string> fStrings;
  std::vector<double> fNumbers;  // whole ones written as longs in the native form
  // Must be set before Find meets a text; the random test gives it the fixture's collator.
  const VCollator* fCollator = nullptr;
  // Mutable because Find is const; counts the per-record calls the engine falls back to.
  mutable int fFinds = 0;

  // True for an empty list as well, since all_of holds on no elements, so an empty numeric array
  // goes out in the long form.
  bool Whole() const {
    return std::all_of(fNumbers.begin(), fNumbers.end(), [](double x) { return x == std::floor(x); });
  }
  // Texts use Like when the engine asks for the '@' comparison (options.fLike) and Compare
  // otherwise, and numbers use exact equality of GetReal, so a long 3 found in the list matches
  // 3.0.
  bool Find(const VValueSingle& value, const StrataCompareOptions& options) const override {
    ++fFinds;
    if (fTexts) {
      VString text;
      value.GetString(text);
      return std::any_of(fStrings.begin(), fStrings.end(), [&](const std::string& element) {
        return options.fLike ? Like(*fCollator, text.ToUTF8(), element) : Compare(*fCollator, text.ToUTF8(), element) == 0;
      });
    }
    return std::find(fNumbers.begin(), fNumbers.end(), value.GetReal()) != fNumbers.end();
  }
  sLONG Count() const override { return sLONG(fTexts ? fStrings.size() : fNumbers.size()); }
  VError PutInto(VStream& stream) const override {
    const sLONG count = Count();
    // Only the kind and count are written, not the elements, so the engine cannot take the values
    // from the stream.
    if (fForm == kUnread) {
      stream.PutByte(12);  // pictures: the kind and the count only
      return stream.PutLong(count);
    }
    // Each element goes out as its value kind in a word followed by the value's own stream form;
    // whole numbers become VLong and the rest VReal, so one list may mix kinds.
    if (fForm == kList) {
      stream.PutLong(count);
      for (sLONG i = 0; i < count; ++i) {
        std::unique_ptr<VValueSingle> value;
        if (fTexts) value.reset(new VStringValue(VString(fStrings[size_t(i)])));
        else if (fNumbers[size_t(i)] == std::floor(fNumbers[size_t(i)])) value.reset(new VLong(sLONG(fNumbers[size_t(i)])));
        else value.reset(new VReal(fNumbers[size_t(i)]));
        stream.PutWord(sWORD(value->GetValueKind()));
        value->WriteToStream(&stream);
      }
      return stream.GetLastError();
    }
    // Each native form is a value kind, the count, one byte, then the elements; the text form
    // writes one more string ahead of the elements.
    if (fTexts) {
      stream.PutByte(VK_STRING);
      stream.PutLong(count);
      stream.PutByte(34);
      stream.PutString(VString("element 0"));
      for (const auto& text : fStrings) stream.PutString(VString(text));
    } else if (Whole()) {
      stream.PutByte(VK_LONG);
      stream.PutLong(count);
      stream.PutByte(16);
      for (double x : fNumbers) stream.PutLong(sLONG(x));
    } else {
      stream.PutByte(VK_REAL);
      stream.PutLong(count);
      stream.PutByte(14);
      for (double x : fNumbers) stream.PutReal(x);
    }
    return stream.GetLastError();
  }
  // kUnread also reports the native signature, so only the stream's content separates it from a
  // readable native form.
  OsType GetSignature() const override {
    return fForm == kList ? kStrataArrayOfValues_Values : kStrataArrayOfValues_Native;
  }
};

// An expression criterion: the age is even. Counts its calls; fails at record fFailAt.
struct EvenAge final : StrataLanguageExpression {
  // fCalls counts query evaluations and fResets the resets the engine asks for; fFailAt starts at
  // -2 and the random test checks at its end that it was never changed.
  int fCalls = 0, fResets = 0;
  sLONG8 fFailAt = -2;
  // Only ExecuteForQuery carries the test's logic; this returns null.
  VValueSingle* Execute(CStrataBaseContext*, void*&, CStrataRecord*, VError&,
                        std::vector<CachedRelatedRecord>*) override {
    return nullptr;
  }
  // Failing sets outErr and returns false; AnExpressionThatFailsRefusesTheQuery expects the whole
  // query then to yield no records and that error.
  bool ExecuteForQuery(CStrataBaseContext*, void*&, CStrataRecord* record, VError& outErr) override {
    ++fCalls;
    if (record->GetID() == fFailAt) {
      outErr = VE_UNIMPLEMENTED;
      return false;
    }
    VValueSingle* age = record->GetFieldValue(kAge);
    // An unset or null age is not even, which matches the brute force's kExpression case that
    // needs row.fAge to be set.
    return age && !age->IsNull() && age->GetLong() % 2 == 0;
  }
  void GetDescription(VString& outText) const override { outText = "even age"; }
  VError PutInto(VStream&) const override { return VE_UNIMPLEMENTED; }
  void ResetSelectionsAndRecords(CStrataBaseContext*, void*&, sWORD, VError&,
                                 std::vector<CachedRelatedRecord>*) override {
    ++fResets;
  }
};

class QueryTest : public ::testing::Test {
 protected:
  // Builds Items with the fields in enum order, then adds the Owners table and the relation
  // Items.Owner -> Owners.Key through one CreateElements call, then a process context, a base
  // context and the collator the brute force compares with.
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-query-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = AdoptRef(CStrataManager::RetainManager());
    // Cleared so that errors pushed before the test do not show up in the checks on the error
    // context.
    GetCurrentErrorContext().Clear();
    fBase = strata_test::CreateBase(*fManager, fRoot, "app",
                                    {{"Name", 10}, {"Age", 4}, {"Score", 6}, {"Info", 21}, {"Photo", 12}, {"Owner", 4}});
    ASSERT_TRUE(fBase);
    fTable = AdoptRef(fBase->RetainNthTable(1));
    // Owners, and the relation Items.Owner -> Owners.Key.
    auto bag = [] { return AdoptRef(new VValueBag); };
    auto owners = bag();
    owners->SetAttribute("name", "Owners");
    // Key, Label, Level in this order give the field numbers kKey, kLabel and kLevel.
    for (const auto& [name, type] : {std::pair<const char*, sLONG>{"Key", 4}, {"Label", 10}, {"Level", 4}}) {
      auto field = bag();
      field->SetAttribute("name", name);
      field->SetAttribute("type", type);
      owners->AddElement("field", field.Get());
    }
    // One end of the relation: a related_field of the given kind whose field_ref names the field
    // and, inside it, a table_ref naming the table.
    auto end = [&](const char* kind, const char* table, const char* field) {
      auto tableRef = bag(), fieldRef = bag(), related = bag();
      tableRef->SetAttribute("name", table);
      fieldRef->SetAttribute("name", field);
      fieldRef->AddElement("table_ref", tableRef.Get());
      related->SetAttribute("kind", kind);
      related->AddElement("field_ref", fieldRef.Get());
      return related;
    };
    auto relation = bag();
    relation->SetAttribute("name_Nto1", "Owner");
    relation->AddElement("related_field", end("source", "Items", "Owner").Get());
    relation->AddElement("related_field", end("destination", "Owners", "Key").Get());
    auto structure = bag();
    structure->AddElement("table", owners.Get());
    structure->AddElement("relation", relation.Get());
    // Both the new table and the relation must be accepted before Owners can be looked up by name.
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    fOwners = AdoptRef(fBase->FindAndRetainTable(VString("Owners")));
    ASSERT_TRUE(fOwners);
    fProcess = AdoptRef(fManager->NewContext());
    fContext = AdoptRef(fProcess->RetainBaseContext(fBase.Get(), true));
    fCollator = AdoptRef(VCollator::Create(""));
  }
  // Contexts and table references are dropped before the base is closed and released; the folder
  // is removed last and the error context cleared for the next test.
  void TearDown() override {
    fContext = nullptr;
    fProcess = nullptr;
    fTable = nullptr;
    fOwners = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }
  VRefPtr<CStrataField> Field(sLONG n) const { return AdoptRef(fTable->RetainNthField(n)); }
  VRefPtr<CStrataField> OwnerField(sLONG n) const { return AdoptRef(fOwners->RetainNthField(n)); }

  // Every field is either set or nulled, so refilling a saved row clears values the new fill
  // leaves unset; fID then holds the record's id, which lets later saves load the same record.
  void Save(OwnerRow& row) {
    auto record = AdoptRef(row.fID < 0 ? fOwners->NewRecord(fContext.Get())
                                    : fOwners->LoadRecord(row.fID, kStrataLoad_Write, fContext.Get()));
    ASSERT_TRUE(record);
    if (row.fKey) ASSERT_EQ(record->SetLong(kKey, *row.fKey), VE_OK);
    else record->SetFieldToNull(kKey);
    if (row.fLevel) ASSERT_EQ(record->SetLong(kLevel, *row.fLevel), VE_OK);
    else record->SetFieldToNull(kLevel);
    if (row.fLabel) ASSERT_EQ(record->SetString(kLabel, VString(*row.fLabel)), VE_OK);
    else record->SetFieldToNull(kLabel);
    ASSERT_TRUE(record->Save());
    row.fID = record->GetID();
  }

  // Same pattern as the owner's Save; Info is built as JSON text from fN and fS, parsed, and
  // placed into the field's object value.
  void Save(Row& row) {
    auto record = AdoptRef(row.fID < 0 ? fTable->NewRecord(fContext.Get())
                                    : fTable->LoadRecord(row.fID, kStrataLoad_Write, fContext.Get()));
    ASSERT_TRUE(record);
    if (row.fName) ASSERT_EQ(record->SetString(kName, VString(*row.fName)), VE_OK);
    else record->SetFieldToNull(kName);
    if (row.fAge) ASSERT_EQ(record->SetLong(kAge, *row.fAge), VE_OK);
    else record->SetFieldToNull(kAge);
    if (row.fScore) ASSERT_EQ(record->SetReal(kScore, *row.fScore), VE_OK);
    else record->SetFieldToNull(kScore);
    if (row.fOwner) ASSERT_EQ(record->SetLong(kOwner, *row.fOwner), VE_OK);
    else record->SetFieldToNull(kOwner);
    if (row.fHasInfo) {
      std::string json = "{";
      // For example fN 3 and fS "b" give {"n": 3, "s": "b"}, and fS alone gives {"s": "b"} with no
      // comma.
      if (row.fN) json += "\"n\": " + std::to_string(*row.fN);
      if (row.fS) json += std::string(row.fN ? ", " : "") + "\"s\": \"" + *row.fS + "\"";
      json += "}";
      VJSONValue info;
      ASSERT_EQ(VJSONImporter::ParseUTF8(json, info), VE_OK);
      static_cast<VObjectValue*>(record->GetFieldValue(kInfo))->SetObject(info.GetObject());
      // The object is changed in place rather than through a setter, so the field is marked
      // touched before saving.
      record->TouchField(kInfo);
    } else {
      record->SetFieldToNull(kInfo);
    }
    ASSERT_TRUE(record->Save());
    row.fID = record->GetID();
  }

  // Runs the query on Items with an optional filter and limit and returns the found ids in
  // selection order; empty when no selection comes back, with the error copied out when asked.
  std::vector<sLONG8> Run(CStrataQuery* query, CStrataSelection* filter = nullptr, sLONG limit = 0,
                          VError* outErr = nullptr) {
    VError error = VE_OK;
    auto found = AdoptRef(fTable->ExecuteQuery(query, fContext.Get(), filter, nullptr, 0, limit, &error));
    if (outErr) *outErr = error;
    std::vector<sLONG8> ids;
    if (!found) return ids;
    // Selection positions count from 1.
    for (sLONG8 p = 1; p <= found->CountRecordsInSelection(); ++p) ids.push_back(found->GetSelectedRecordID(p));
    return ids;
  }

  // The fixture's collator applied through the free functions, so the brute force and the
  // expectations compare texts the same way.
  int Compare(const std::string& a, const std::string& b) const { return ::Compare(*fCollator, a, b); }
  bool Like(const std::string& a, const std::string& b) const { return ::Like(*fCollator, a, b); }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataTable> fTable, fOwners;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
  VRefPtr<VCollator> fCollator;
};

// A value as the brute force compares it.
struct Value {
  // Null until a value is given; Text keeps fText set even for a null text, and holds tests nulls
  // before it looks at the kind.
  bool fNull = true;
  bool fText = false;
  std::string fString;
  double fNumber = 0;
};
Value Text(const std::optional<std::string>& text) {
  Value value;
  value.fText = true;
  if (text) value.fNull = false, value.fString = *text;
  return value;
}
template <class T>
Value Number(const std::optional<T>& number) {
  Value value;
  // Ints and doubles alike become doubles, so Items' ages and scores compare as numbers with the
  // values drawn by randomValue.
  if (number) value.fNull = false, value.fNumber = double(*number);
  return value;
}

// One random criterion: what it adds to the query, and whether a row meets it.
struct Criterion {
  // The test's own description of a criterion, kept alongside the query so meets can evaluate the
  // same criterion over the rows.
  enum Kind { kValue, kExpression, kArray, kRelated, kJoin } fKind = kValue;
  sLONG fField = kName;  // of Items; of Owners for kRelated
  bool fPath = false;    // Info.n (numbers) or Info.s (texts) by fField kAge / kName
  // Comparator numbers as holds reads them: 1 and 13 equal, 2 and 14 not equal, 15 to 18 the
  // orderings, 19 a word of the text, 23 and 24 null and not null; 13 and 14 use the '@'
  // comparison for texts.
  sLONG fComparator = 13;
  bool fNegate = false;
  Value fValue;
  std::vector<Value> fElements;  // kArray
  Values::Form fForm = Values::kNative;
  sLONG fOtherField = kLevel;  // kJoin: Items.fField op Owners.fOtherField
  bool fReversed = false;      // kJoin: added as Owners.fOtherField op' Items.fField
};

// Sixteen entries each, as pick(16) requires; pairs that differ only by case or accents, texts
// with '@' or spaces, and an empty text exercise the collator's equality and the word comparator.
const char* const kWords[] = {"alpha", "Alpha", "élan", "Elan", "bêta", "beta", "a@b", "ab", "b", "",
                              "Straße", "strasse", "gamma delta", "delta", "x y z", "Zeta"};
const char* const kPatterns[] = {"alpha", "ALPHA", "el@", "@ta", "@a@", "a@", "@", "", "b",
                                 "stra@e", "delta", "ga@", "zeta", "x", "beta", "é@"};

TEST_F(QueryTest, RandomTreesMeetTheRecordByRecordEvaluation) {
  // A fixed seed makes every trial, and a failing one, come back the same on each run.
  std::mt19937 random(42);
  // A value in [0, n); pick(k) is nonzero in k-1 of k draws, which is how fields are left unset
  // about one time in k below.
  auto pick = [&](int n) { return int(random() % unsigned(n)); };
  std::vector<OwnerRow> owners(7);
  auto fillOwner = [&](OwnerRow& owner) {
    owner.fKey.reset();
    owner.fLevel.reset();
    owner.fLabel.reset();
    // Keys 0 to 5 across seven owners, so at least one key repeats, and Items.Owner draws 0 to 7,
    // so some items relate to no owner.
    if (pick(6)) owner.fKey = pick(6);  // some keys twice: one-to-many both ways
    if (pick(6)) owner.fLevel = pick(12) - 3;
    if (pick(6)) owner.fLabel = kWords[pick(16)];
  };
  for (auto& owner : owners) {
    fillOwner(owner);
    Save(owner);
  }
  std::vector<Row> rows(80);
  auto fill = [&](Row& row) {
    row.fName.reset();
    row.fAge.reset();
    row.fScore.reset();
    row.fN.reset();
    row.fS.reset();
    row.fOwner.reset();
    if (pick(6)) row.fName = kWords[pick(16)];
    if (pick(6)) row.fAge = pick(12) - 3;
    // Scores in quarters from -2.5 to 7.25, so some are whole and some are not.
    if (pick(6)) row.fScore = (pick(40) - 10) / 4.0;
    row.fHasInfo = pick(5) != 0;
    if (row.fHasInfo && pick(4)) row.fN = pick(8);
    if (row.fHasInfo && pick(4)) row.fS = kWords[pick(16)];
    if (pick(6)) row.fOwner = pick(8);
  };
  for (auto& row : rows) {
    fill(row);
    Save(row);
  }
  // Some deleted, some changed after the first queries ran (they wait in the cache).
  std::set<sLONG8> deleted;
  // Deleted rows stay in rows but are skipped by the brute force and the filter.
  auto live = [&](const Row& row) { return !deleted.count(row.fID); };

  // Texts come from the patterns so they carry '@'; numbers are whole from -3 to 8 two times in
  // three and quarters otherwise.
  auto randomValue = [&](bool text) {
    Value value;
    value.fNull = false;
    value.fText = text;
    if (text) value.fString = kPatterns[pick(16)];
    else value.fNumber = pick(3) ? pick(12) - 3 : (pick(40) - 10) / 4.0;
    return value;
  };
  auto makeCriterion = [&]() {
    Criterion c;
    // Out of twelve draws: one expression, two arrays, one criterion on Owners, one join, and
    // seven plain criteria.
    switch (pick(12)) {
      case 0: c.fKind = Criterion::kExpression; return c;
      case 1: case 2: c.fKind = Criterion::kArray; break;
      case 3: c.fKind = Criterion::kRelated; break;
      case 4: c.fKind = Criterion::kJoin; break;
      default: break;
    }
    static const sLONG kComparators[] = {1, 2, 13, 14, 15, 16, 17, 18, 19, 23, 24};
    c.fComparator = kComparators[pick(11)];
    c.fNegate = pick(5) == 0;
    if (c.fKind == Criterion::kRelated) {
      c.fField = pick(2) ? kLabel : kLevel;
      // Comparator 19 needs a text, so on the numeric Level it becomes 13.
      if (c.fComparator == 19 && c.fField != kLabel) c.fComparator = 13;
      c.fValue = randomValue(c.fField == kLabel);
      return c;
    }
    int which = pick(5);
    // 0 and 3 give Name, 1 and 4 Age, 2 Score; 3 and 4 on a plain criterion use the path Info.s or
    // Info.n instead.
    c.fField = which == 0 || which == 3 ? kName : which == 1 || which == 4 ? kAge : kScore;
    c.fPath = which >= 3 && c.fKind == Criterion::kValue;
    const bool text = c.fField == kName;
    if (c.fKind == Criterion::kArray) {
      // Arrays take only the equality comparators; AddCriteriaWithArray refuses others, as
      // ArraysOfValuesInEveryNativeForm checks.
      c.fComparator = std::array<sLONG, 4>{1, 2, 13, 14}[size_t(pick(4))];
      c.fForm = Values::Form(pick(3));
      for (int n = pick(5); n > 0; --n) c.fElements.push_back(randomValue(text));
      // Age is a long field, so its native arrays are written as longs; flooring keeps the brute
      // force's elements equal to what PutInto writes.
      if (!text && c.fField == kAge && c.fForm == Values::kNative)  // longs in the native form
        for (Value& element : c.fElements) element.fNumber = std::floor(element.fNumber);
      return c;
    }
    if (c.fKind == Criterion::kJoin) {
      // Joins take no word or null comparator (comparator 23 on a join is refused in the
      // related-tables test), so these become 13.
      if (c.fComparator == 19 || c.fComparator == 23 || c.fComparator == 24) c.fComparator = 13;
      // The other field has the same kind as Items' field: texts join with Label, numbers with
      // Level.
      c.fOtherField = text ? kLabel : kLevel;
      c.fReversed = pick(2);
      return c;
    }
    if (c.fComparator == 19 && !text) c.fComparator = 13;
    c.fValue = randomValue(text);
    return c;
  };

  // Whether a op b holds for the language.
  auto holds = [&](sLONG comparator, const Value& a, const Value& b) {
    // 23 and 24 look only at a: 23 holds when a is null, 24 when it is not; every other comparator
    // fails on a null either side.
    if (comparator == 23 || comparator == 24) return a.fNull == (comparator == 23);
    if (a.fNull || b.fNull) return false;
    int order;
    bool equal;
    if (a.fText) {
      order = Compare(a.fString, b.fString);
      // Comparators 13 and 14 use the '@' comparison while 1 and 2 use plain collator equality;
      // for example "a@b" against "axxb" is equal under 13 but not under 1.
      equal = comparator == 13 || comparator == 14 ? Like(a.fString, b.fString) : order == 0;
    } else {
      order = a.fNumber < b.fNumber ? -1 : a.fNumber > b.fNumber;
      equal = order == 0;
    }
    switch (comparator) {
      case 1: case 13: return equal;
      case 2: case 14: return !equal;
      case 15: return order > 0;
      case 16: return order >= 0;
      case 17: return order < 0;
      case 18: return order <= 0;
      // Cuts a at spaces and '@' and holds when a nonempty word is Like b: "gamma delta" against
      // "delta" holds, and "a@b" offers the words "a" and "b".
      default: {  // 19: a word of the text
        std::string word;
        const std::string& text = a.fString;
        for (size_t i = 0; i <= text.size(); ++i) {
          if (i == text.size() || text[i] == ' ' || text[i] == '@') {
            if (!word.empty() && Like(word, b.fString)) return true;
            word.clear();
          } else {
            word += text[i];
          }
        }
        return false;
      }
    }
  };
  // With a path the name criterion reads Info.s and the age criterion Info.n; Score never takes a
  // path, since only draws 3 and 4 set fPath.
  auto itemValue = [&](const Criterion& c, const Row& row) {
    if (c.fField == kName) return Text(c.fPath ? row.fS : row.fName);
    if (c.fPath) return Number(row.fN);
    return c.fField == kAge ? Number(row.fAge) : Number(row.fScore);
  };
  auto ownerValue = [&](sLONG field, const OwnerRow& owner) {
    return field == kLabel ? Text(owner.fLabel) : Number(owner.fLevel);
  };
  auto meets = [&](const Criterion& c, const Row& row) {
    bool met = false;
    switch (c.fKind) {
      // An expression criterion never has fNegate set, since makeCriterion returns before drawing
      // it, so its result goes back unchanged.
      case Criterion::kExpression: return row.fAge && *row.fAge % 2 == 0;
      case Criterion::kValue: met = holds(c.fComparator, itemValue(c, row), c.fValue); break;
      case Criterion::kArray: {
        Value value = itemValue(c, row);
        // 1 and 13 hold when some element holds; 2 and 14 are evaluated as no element holding
        // under 1 or 13. A null value meets neither form before negation: with comparator 14,
        // elements {"alpha"} and name "ALPHA", Like finds the element, so met is false.
        const bool positive = c.fComparator == 1 || c.fComparator == 13;
        bool any = std::any_of(c.fElements.begin(), c.fElements.end(),
                               [&](const Value& e) { return holds(positive ? c.fComparator : c.fComparator - 1, value, e); });
        met = !value.fNull && (positive ? any : !any);
        break;
      }
      case Criterion::kRelated:
        // Only owners whose key equals the item's Owner value count, and a repeated key lets
        // several owners qualify; an item with no Owner value or no matching key does not meet it.
        for (const OwnerRow& owner : owners)
          if (owner.fKey && row.fOwner && *owner.fKey == *row.fOwner && holds(c.fComparator, ownerValue(c.fField, owner), c.fValue))
            met = true;
        break;
      case Criterion::kJoin:
        // A join relates no records: the item meets it when its value holds against the field of
        // any owner at all.
        for (const OwnerRow& owner : owners)
          if (holds(c.fComparator, itemValue(c, row), ownerValue(c.fOtherField, owner))) met = true;
        break;
    }
    // Negation comes after everything else, so a negated criterion takes rows whose values are
    // null.
    return c.fNegate ? !met : met;
  };
  // The comparator that says b op' a when a op b.
  auto mirrored = [](sLONG comparator) {
    switch (comparator) {
      case 15: return sLONG(17);
      case 16: return sLONG(18);
      case 17: return sLONG(15);
      case 18: return sLONG(16);
      default: return comparator;
    }
  };
  // Whole numbers go to the query as VLong and others as VReal, the same split PutInto makes for
  // arrays.
  auto toValue = [](const Value& value) -> std::unique_ptr<VValueSingle> {
    if (value.fText) return std::make_unique<VStringValue>(VString(value.fString));
    if (value.fNumber == std::floor(value.fNumber)) return std::make_unique<VLong>(sLONG(value.fNumber));
    return std::make_unique<VReal>(value.fNumber);
  };

  // One expression object serves all trials, so its counts add up over the whole test.
  auto even = AdoptRef(new EvenAge);
  for (int trial = 0; trial < 300; ++trial) {
    // Ten random picks at each of these trials: one in three deletes the row, the others refill
    // and resave it, and one owner is refilled too, so later queries meet changes the cache still
    // holds.
    if (trial == 100 || trial == 200) {  // changes and deletions, not yet flushed
      for (int i = 0; i < 10; ++i) {
        Row& row = rows[size_t(pick(int(rows.size())))];
        if (!live(row)) continue;
        if (pick(3) == 0) {
          ASSERT_EQ(fTable->DeleteRecord(row.fID, fContext.Get()), VE_OK);
          deleted.insert(row.fID);
        } else {
          fill(row);
          Save(row);
        }
      }
      OwnerRow& owner = owners[size_t(pick(int(owners.size())))];
      fillOwner(owner);
      Save(owner);
    }
    auto query = AdoptRef(fTable->NewQuery());
    // A random tree, written as tokens and evaluated over the rows as it is written.
    std::function<std::set<sLONG8>(int)> sequence = [&](int depth) {
      std::set<sLONG8> result;
      int operands = 1 + pick(depth > 0 ? 3 : 2);
      for (int i = 0; i < operands; ++i) {
        sLONG op = 0;
        if (i > 0) {
          // Operators 1 to 3, folded below as intersection, union and difference.
          op = 1 + pick(3);
          EXPECT_TRUE(query->AddLogicalOperator(op));
        }
        std::set<sLONG8> operand;
        // A subtree one time in three while depth remains; the brute force result of the subtree
        // becomes the operand.
        if (depth > 0 && pick(3) == 0) {
          query->OpenParenthesis();
          operand = sequence(depth - 1);
          query->CloseParenthesis();
        } else {
          Criterion c = makeCriterion();
          switch (c.fKind) {
            case Criterion::kExpression: EXPECT_TRUE(query->AddExpression(even.Get())); break;
            case Criterion::kArray: {
              auto values = AdoptRef(new Values);
              values->fForm = c.fForm;
              values->fTexts = c.fField == kName;
              values->fCollator = fCollator.Get();
              for (const Value& e : c.fElements) {
                values->fStrings.push_back(e.fString);
                values->fNumbers.push_back(e.fNumber);
              }
              EXPECT_TRUE(query->AddCriteriaWithArray(Field(c.fField).Get(), c.fComparator, values.Get(), c.fNegate));
              break;
            }
            case Criterion::kRelated:
              EXPECT_TRUE(query->AddCriteria(OwnerField(c.fField).Get(), c.fComparator, *toValue(c.fValue), c.fNegate));
              break;
            case Criterion::kJoin:
              if (c.fReversed)
                EXPECT_TRUE(query->AddJoinCriteria(OwnerField(c.fOtherField).Get(), mirrored(c.fComparator),
                                                   Field(c.fField).Get(), c.fNegate));
              else
                EXPECT_TRUE(query->AddJoinCriteria(Field(c.fField).Get(), c.fComparator, OwnerField(c.fOtherField).Get(),
                                                   c.fNegate));
              break;
            case Criterion::kValue:
              if (c.fPath) {
                std::vector<VString> path{VString(c.fField == kName ? "s" : "n")};
                EXPECT_TRUE(query->AddCriteriaWithPath(Field(kInfo).Get(), path, c.fComparator, *toValue(c.fValue),
                                                       c.fNegate));
              } else {
                EXPECT_TRUE(query->AddCriteria(Field(c.fField).Get(), c.fComparator, *toValue(c.fValue), c.fNegate));
              }
              break;
          }
          // The brute force over every live row gives this criterion's ids.
          for (const Row& row : rows)
            if (live(row) && meets(c, row)) operand.insert(row.fID);
        }
        // 2 unions, 1 intersects, and 3 removes the operand's ids from the result.
        if (i == 0 || op == 2) {
          result.insert(operand.begin(), operand.end());
        } else if (op == 1) {
          std::set<sLONG8> both;
          for (sLONG8 id : result)
            if (operand.count(id)) both.insert(id);
          result.swap(both);
        } else {
          for (sLONG8 id : operand) result.erase(id);
        }
      }
      return result;
    };
    std::set<sLONG8> expected = sequence(2);

    // A filter: every other live record, in some trials.
    VRefPtr<CStrataSelection> filter;
    // One trial in three filters on the live records with even ids, and the expectation is cut to
    // the same records.
    if (trial % 3 == 1) {
      filter = AdoptRef(fTable->NewSelection(kStrataSelection_Array));
      std::set<sLONG8> kept;
      for (const Row& row : rows)
        if (live(row) && row.fID % 2 == 0) {
          ASSERT_EQ(filter->AddRecord(row.fID, false, fContext.Get()), VE_OK);
          kept.insert(row.fID);
        }
      std::set<sLONG8> both;
      for (sLONG8 id : expected)
        if (kept.count(id)) both.insert(id);
      expected.swap(both);
    }
    // One trial in five caps the answer at 1 to 10 records; since the expectation comes from a
    // std::set, the query must answer in ascending id order for the first ones to match.
    sLONG limit = trial % 5 == 2 ? 1 + pick(10) : 0;
    std::vector<sLONG8> want(expected.begin(), expected.end());
    if (limit > 0 && want.size() > size_t(limit)) want.resize(size_t(limit));
    VError error = VE_OK;
    EXPECT_EQ(Run(query.Get(), filter.Get(), limit, &error), want) << "trial " << trial;
    EXPECT_EQ(error, VE_OK);
  }
  // No record was told to fail, and the engine asked for resets at least once over the trials.
  EXPECT_EQ(even->fFailAt, -2);
  EXPECT_GT(even->fResets, 0);
}

// An array of values that writes a given stream form and finds nothing by itself.
struct RawValues final : StrataArrayOfValues {
  std::function<void(VStream&)> fWrite;
  OsType fSignature = kStrataArrayOfValues_Native;
  mutable int fFinds = 0;
  bool Find(const VValueSingle&, const StrataCompareOptions&) const override { return ++fFinds, false; }
  // A count of 1 whatever fWrite writes, so the engine must take the count from the stream.
  sLONG Count() const override { return 1; }
  VError PutInto(VStream& stream) const override {
    fWrite(stream);
    return stream.GetLastError();
  }
  OsType GetSignature() const override { return fSignature; }
};

TEST_F(QueryTest, ArraysOfValuesInEveryNativeForm) {
  auto table = AdoptRef(new VValueBag);
  table->SetAttribute("name", "Kinds");
  const std::pair<const char*, sLONG> fields[] = {{"Flag", 1}, {"Small", 3}, {"Big", 5}, {"When", 8}, {"Length", 9}};
  for (const auto& [name, type] : fields) {
    auto field = AdoptRef(new VValueBag);
    field->SetAttribute("name", name);
    field->SetAttribute("type", type);
    table->AddElement("field", field.Get());
  }
  auto structure = AdoptRef(new VValueBag);
  structure->AddElement("table", table.Get());
  ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
  auto kinds = AdoptRef(fBase->FindAndRetainTable(VString("Kinds")));
  // Records differ by whole days, so the time field's equality picks out exactly one record.
  auto day = [](sLONG n) {
    VTime time;
    time.FromUTCTime(2020, 1, n);
    return time;
  };
  std::vector<sLONG8> ids;
  // Record i has Flag true only for i 1, Small i*10, Big i*1e12, the i+1-th day, and Length from
  // i*1000, so each case's stream values pick known records: Small equal to 20 or 10 finds records
  // 1 and 2, and Small not 10 finds 0 and 2.
  for (sLONG i = 0; i < 3; ++i) {
    auto record = AdoptRef(kinds->NewRecord(fContext.Get()));
    ASSERT_EQ(record->SetBoolean(1, i == 1), VE_OK);
    ASSERT_EQ(record->SetLong(2, i * 10), VE_OK);
    ASSERT_EQ(record->SetReal(3, i * 1e12), VE_OK);
    ASSERT_EQ(record->SetTime(4, day(i + 1)), VE_OK);
    ASSERT_EQ(record->SetDuration(5, VDuration(i * 1000)), VE_OK);
    ASSERT_TRUE(record->Save());
    ids.push_back(record->GetID());
  }
  // found lists record positions in ids; asked says Find is expected once per record, three times,
  // when the engine cannot read the form.
  const struct {
    sLONG field, comparator;
    std::function<void(VStream&)> write;
    std::vector<size_t> found;
    bool asked;  // the form is not read: Find is asked per record
  } cases[] = {
      {1, 13, [](VStream& s) { s.PutByte(1), s.PutLong(3), s.PutByte(22), s.PutByte(1), s.PutByte(0); }, {1}, false},
      {1, 14, [](VStream& s) { s.PutByte(1), s.PutLong(2), s.PutByte(22), s.PutByte(1), s.PutByte(1); }, {}, false},
      {2, 13, [](VStream& s) { s.PutByte(3), s.PutLong(2), s.PutByte(15), s.PutWord(20), s.PutWord(10); }, {1, 2}, false},
      {2, 2, [](VStream& s) { s.PutByte(3), s.PutLong(1), s.PutByte(15), s.PutWord(10); }, {0, 2}, false},
      {3, 13, [](VStream& s) { s.PutByte(5), s.PutLong(1), s.PutByte(26), s.PutLong8(sLONG8(2e12)); }, {2}, false},
      {4, 1, [&](VStream& s) { s.PutByte(8), s.PutLong(1), s.PutByte(26), s.PutLong8(day(1).GetMilliseconds()); }, {0},
       false},
      {5, 13, [](VStream& s) { s.PutByte(9), s.PutLong(2), s.PutByte(16), s.PutLong8(2000), s.PutLong8(0); }, {0, 2},
       false},
      // An empty array finds nothing; a form cut short, or of an unknown kind, is asked per record.
      {2, 13, [](VStream& s) { s.PutByte(4), s.PutLong(0), s.PutByte(16); }, {}, false},
      {3, 13, [](VStream& s) { s.PutByte(5), s.PutLong(3), s.PutByte(26), s.PutLong8(0); }, {}, true},
      {2, 13, [](VStream& s) { s.PutByte(4), s.PutLong(1), s.PutByte(34), s.PutString(VString("10")); }, {}, true},
  };
  for (const auto& c : cases) {
    // A new array per case so fFinds counts that case's calls alone.
    auto values = AdoptRef(new RawValues);
    values->fWrite = c.write;
    auto query = AdoptRef(kinds->NewQuery());
    auto field = AdoptRef(kinds->RetainNthField(c.field));
    ASSERT_TRUE(query->AddCriteriaWithArray(field.Get(), c.comparator, values.Get()));
    auto found = AdoptRef(kinds->ExecuteQuery(query.Get(), fContext.Get()));
    ASSERT_TRUE(found);
    std::vector<sLONG8> want, got;
    for (size_t i : c.found) want.push_back(ids[i]);
    for (sLONG8 p = 1; p <= found->CountRecordsInSelection(); ++p) got.push_back(found->GetSelectedRecordID(p));
    EXPECT_EQ(got, want) << "field " << c.field;
    // Readable forms must never ask Find; unread ones ask it for each of the three records.
    EXPECT_EQ(values->fFinds, c.asked ? 3 : 0) << "field " << c.field;
  }
  // Comparators other than equality, and no array, are refused.
  auto query = AdoptRef(kinds->NewQuery());
  auto small = AdoptRef(kinds->RetainNthField(2));
  auto values = AdoptRef(new RawValues);
  GetCurrentErrorContext().Clear();
  // A comparator other than equality, and a null array, are both refused, and neither leaves a
  // token behind.
  EXPECT_FALSE(query->AddCriteriaWithArray(small.Get(), 15, values.Get()));
  EXPECT_FALSE(query->AddCriteriaWithArray(small.Get(), 13, nullptr));
  EXPECT_EQ(query->CountTokens(), 0);
  GetCurrentErrorContext().Clear();
}

TEST_F(QueryTest, RelatedTablesJoinsAndJoinedExpressions) {
  // Owners have keys 0 to 2 and levels 0, 10, 20, with the label "Élan" on owner 1; items 0 to 4
  // have owners 0, 1, 2, 0, 1, ages 0, 4, 8, 12, 16, and only item 0 is named "élan".
  std::vector<OwnerRow> owners(3);
  for (size_t i = 0; i < owners.size(); ++i) {
    owners[i].fKey = sLONG(i);
    owners[i].fLevel = sLONG(i * 10);
    owners[i].fLabel = i == 1 ? "Élan" : "other";
    Save(owners[i]);
  }
  std::vector<Row> rows(5);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].fOwner = sLONG(i % 3);
    rows[i].fAge = sLONG(i * 4);
    rows[i].fName = i == 0 ? "élan" : "item";
    Save(rows[i]);
  }
  auto items = [&](std::initializer_list<size_t> at) {
    std::vector<sLONG8> ids;
    for (size_t i : at) ids.push_back(rows[i].fID);
    return ids;
  };
  auto ownerIDs = [&](std::initializer_list<size_t> at) {
    std::vector<sLONG8> ids;
    for (size_t i : at) ids.push_back(owners[i].fID);
    return ids;
  };
  auto run = [&](CStrataTable* table, CStrataQuery* query) {
    VError error = VE_OK;
    auto found = AdoptRef(table->ExecuteQuery(query, fContext.Get(), nullptr, nullptr, 0, 0, &error));
    EXPECT_EQ(error, VE_OK);
    std::vector<sLONG8> ids;
    for (sLONG8 p = 1; found && p <= found->CountRecordsInSelection(); ++p) ids.push_back(found->GetSelectedRecordID(p));
    return ids;
  };

  // Many to one: the items whose owner's level is 10 or more.
  auto query = AdoptRef(fTable->NewQuery());
  // Owners 1 and 2 have level 10 or more; their items are 1, 2 and 4.
  ASSERT_TRUE(query->AddCriteria(OwnerField(kLevel).Get(), 16, VLong(10)));
  EXPECT_EQ(run(fTable.Get(), query.Get()), items({1, 2, 4}));
  // One to many, from the owners: those with an item older than 10 (items 3 and 4); and from a
  // query text.
  query = AdoptRef(fOwners->NewQuery());
  // Items 3 (age 12, owner 0) and 4 (age 16, owner 1) are older than 10, so owners 0 and 1 are
  // found.
  ASSERT_TRUE(query->AddCriteria(Field(kAge).Get(), 15, VLong(10)));
  EXPECT_EQ(run(fOwners.Get(), query.Get()), ownerIDs({0, 1}));
  query = AdoptRef(fTable->NewQuery());
  VString message;
  // 'elan' equals "Élan" under the collator, so owner 1 qualifies; of its items 1 and 4, both are
  // older than 0.
  ASSERT_EQ(query->BuildFromString(VString("Owners.Label = 'elan' and Age > 0"), message), VE_OK) << message.ToUTF8();
  EXPECT_EQ(run(fTable.Get(), query.Get()), items({1, 4}));
  // A join: the items whose age equals some owner's level (0, 10, 20), both ways round.
  for (bool reversed : {false, true}) {
    query = AdoptRef(fTable->NewQuery());
    // Ages 0, 4, 8, 12, 16 against levels 0, 10, 20 share only 0, so only item 0, written either
    // way round.
    ASSERT_TRUE(reversed ? query->AddJoinCriteria(OwnerField(kLevel).Get(), 13, Field(kAge).Get())
                         : query->AddJoinCriteria(Field(kAge).Get(), 13, OwnerField(kLevel).Get()));
    EXPECT_EQ(run(fTable.Get(), query.Get()), items({0})) << reversed;
  }
  // Texts join as the language compares them; from the owners, the items' names are joined freely.
  query = AdoptRef(fOwners->NewQuery());
  // "Élan" equals item 0's "élan", while "other" equals no item name, so only owner 1.
  ASSERT_TRUE(query->AddJoinCriteria(OwnerField(kLabel).Get(), 13, Field(kName).Get()));
  EXPECT_EQ(run(fOwners.Get(), query.Get()), ownerIDs({1}));

  // An expression on the owners: each owner related to a candidate item runs it once.
  struct HighLevel final : StrataLanguageExpression {
    std::vector<sLONG8> fSeen;
    sWORD fResetTable = 0;
    VValueSingle* Execute(CStrataBaseContext*, void*&, CStrataRecord*, VError&, std::vector<CachedRelatedRecord>*) override {
      return nullptr;
    }
    bool ExecuteForQuery(CStrataBaseContext*, void*&, CStrataRecord* record, VError&) override {
      fSeen.push_back(record->GetID());
      return record->GetLong(kLevel) >= 20;
    }
    void GetDescription(VString& outText) const override { outText = "level"; }
    VError PutInto(VStream&) const override { return VE_UNIMPLEMENTED; }
    void ResetSelectionsAndRecords(CStrataBaseContext*, void*&, sWORD table, VError&,
                                   std::vector<CachedRelatedRecord>*) override {
      fResetTable = table;
    }
  };
  auto level = AdoptRef(new HighLevel);
  query = AdoptRef(fTable->NewQuery());
  // Items 1 to 4 pass age >= 4, with owners 1, 2, 0, 1; the expression therefore runs for owners
  // 0, 1, 2 once each, and only owner 2 has level 20, giving item 2.
  ASSERT_TRUE(query->AddCriteria(Field(kAge).Get(), 16, VLong(4)));
  ASSERT_TRUE(query->AddLogicalOperator(kStrataQuery_And));
  ASSERT_TRUE(query->AddExpression(level.Get(), fOwners->GetID()));
  // Turns on the recording that GetLastQueryPath reads; it marks each part as done in SQL or per
  // record.
  fContext->DescribeQueryExecution(true);
  EXPECT_EQ(run(fTable.Get(), query.Get()), items({2}));
  EXPECT_EQ(level->fSeen, ownerIDs({0, 1, 2}));  // the owners of items 1 to 4, once each
  EXPECT_EQ(level->fResetTable, fOwners->GetID());
  VString path;
  fContext->GetLastQueryPath(path);
  EXPECT_EQ(path.ToUTF8(), "(Age 16 \"4\" [SQL] and {expression level} on Owners [per record])");

  // What no relation reaches, two fields of one table, a text against a number.
  auto other = strata_test::CreateBase(*fManager, fRoot, "other", {{"Elsewhere", 4}});
  ASSERT_TRUE(other);
  auto elsewhere = AdoptRef(other->RetainNthTable(1));
  auto foreign = AdoptRef(elsewhere->RetainNthField(1));
  query = AdoptRef(fTable->NewQuery());
  GetCurrentErrorContext().Clear();
  // A field of another base has no route from Items and is refused, as is a join to it.
  EXPECT_FALSE(query->AddCriteria(foreign.Get(), 13, VLong(1)));
  EXPECT_FALSE(query->AddJoinCriteria(Field(kAge).Get(), 13, foreign.Get()));
  // Join refusals: two fields of one table, a text against a number, and the null comparator 23;
  // table 99 for an expression is refused too.
  EXPECT_FALSE(query->AddJoinCriteria(Field(kAge).Get(), 13, Field(kScore).Get()));
  EXPECT_FALSE(query->AddJoinCriteria(Field(kName).Get(), 13, OwnerField(kLevel).Get()));
  EXPECT_FALSE(query->AddJoinCriteria(Field(kAge).Get(), 23, OwnerField(kLevel).Get()));
  EXPECT_FALSE(query->AddExpression(level.Get(), 99));
  EXPECT_EQ(query->CountTokens(), 0);
  // An unknown table name in a query text is reported as no such field.
  EXPECT_EQ(query->BuildFromString(VString("Nowhere.Label = 1"), message), VE_DB_NO_SUCH_FIELD);
  GetCurrentErrorContext().Clear();
  // References into the other base are released before it is closed.
  elsewhere = nullptr;
  foreign = nullptr;
  other.Forget()->CloseAndRelease(true);
}

TEST_F(QueryTest, MalformedTokenListsAndUnfitComparatorsAreRefused) {
  Row row;
  row.fName = "alpha";
  Save(row);
  VLong ten(10);
  VStringValue text(VString("alpha"));
  // The return values are ignored, so each malformed list is built completely and its error comes
  // from the execution.
  auto add = [&](CStrataQuery* q, char token) {
    switch (token) {
      case 'c': q->AddCriteria(Field(kName).Get(), 13, text); break;
      case '&': q->AddLogicalOperator(1); break;
      case '|': q->AddLogicalOperator(2); break;
      case '(': q->OpenParenthesis(); break;
      case ')': q->CloseParenthesis(); break;
    }
  };
  const struct {
    const char* tokens;
    bool ok;
  } cases[] = {{"c", true},       {"(c)", true},    {"((c)|c)&c", true}, {"", false},  {"(c", false},
               {"c)", false},     {"()", false},    {"&c", false},       {"c&", false}, {"cc", false},
               {"c&&c", false},   {"(c|)c", false}, {"c(c)", false}};
  for (const auto& test : cases) {
    auto query = AdoptRef(fTable->NewQuery());
    for (const char* p = test.tokens; *p; ++p) add(query.Get(), *p);
    VError error = VE_OK;
    auto found = Run(query.Get(), nullptr, 0, &error);
    EXPECT_EQ(error, test.ok ? VE_OK : VE_DB_BAD_QUERY) << test.tokens;
    EXPECT_EQ(found.size(), test.ok ? 1u : 0u) << test.tokens;
  }
  // Parentheses nested deeper than the reader follows are refused, not overflowing the stack.
  auto deep = AdoptRef(fTable->NewQuery());
  // 5000 levels of nesting must be refused with VE_DB_BAD_QUERY rather than read recursively.
  for (int i = 0; i < 5000; ++i) deep->OpenParenthesis();
  add(deep.Get(), 'c');
  for (int i = 0; i < 5000; ++i) deep->CloseParenthesis();
  VError error = VE_OK;
  Run(deep.Get(), nullptr, 0, &error);
  EXPECT_EQ(error, VE_DB_BAD_QUERY);

  // Comparators that do not fit the field, paths in fields that are no objects, other tables.
  auto query = AdoptRef(fTable->NewQuery());
  GetCurrentErrorContext().Clear();
  // Refused in turn: equality on the picture, an ordering on the object Info, the word comparator
  // on a number, comparator 99, a path on a field that is not an object, an empty path, and
  // operator 4. The criterion by number on table 2 is refused as well.
  EXPECT_FALSE(query->AddCriteria(Field(kPicture).Get(), 13, ten));
  EXPECT_FALSE(query->AddCriteria(Field(kInfo).Get(), 15, ten));
  EXPECT_FALSE(query->AddCriteria(Field(kAge).Get(), 19, ten));
  EXPECT_FALSE(query->AddCriteria(Field(kAge).Get(), 99, ten));
  EXPECT_FALSE(query->AddCriteriaWithPath(Field(kAge).Get(), {VString("a")}, 13, ten));
  EXPECT_FALSE(query->AddCriteriaWithPath(Field(kInfo).Get(), {}, 13, ten));
  EXPECT_FALSE(query->AddLogicalOperator(4));
  EXPECT_FALSE(query->AddCriteriaByNumber(2, kAge, 1, ten));
  // None of the refusals left a token.
  EXPECT_EQ(query->CountTokens(), 0);
  // The null comparator fits even the picture, and both accepted calls add a token though no
  // operator separates them.
  EXPECT_TRUE(query->AddCriteria(Field(kPicture).Get(), 23, ten));
  EXPECT_TRUE(query->AddCriteriaByNumber(1, kAge, 3, ten));
  EXPECT_EQ(query->CountTokens(), 2);
}

TEST_F(QueryTest, AnExpressionThatFailsRefusesTheQuery) {
  std::vector<Row> rows(6);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Ages 0 to 5; age > 2 leaves 3, 4 and 5, so the expression runs three times and keeps only 4.
    rows[i].fAge = sLONG(i);
    Save(rows[i]);
  }
  auto even = AdoptRef(new EvenAge);
  auto query = AdoptRef(fTable->NewQuery());
  VLong two(2);
  // Age > 2 and even: the expression sees only the records the criterion before it leaves.
  ASSERT_TRUE(query->AddCriteria(Field(kAge).Get(), 15, two));
  ASSERT_TRUE(query->AddLogicalOperator(kStrataQuery_And));
  ASSERT_TRUE(query->AddExpression(even.Get()));
  VError error = VE_OK;
  // Compared as record ids, relying on the new table numbering its records from 0, so id 4 is
  // rows[4].
  EXPECT_EQ(Run(query.Get(), nullptr, 0, &error), (std::vector<sLONG8>{4}));
  EXPECT_EQ(even->fCalls, 3);
  // Failing on record 4 drops the whole result and passes the expression's error out; each of the
  // two runs asked for one reset.
  even->fFailAt = rows[4].fID;
  EXPECT_TRUE(Run(query.Get(), nullptr, 0, &error).empty());
  EXPECT_EQ(error, VE_UNIMPLEMENTED);
  EXPECT_EQ(even->fResets, 2);
}

// An expression criterion that records the age it sees for each record and runs fBefore once,
// at its first call.
struct SeenAges final : StrataLanguageExpression {
  std::vector<std::pair<sLONG8, sLONG>> fSeen;
  std::function<void()> fBefore;
  VValueSingle* Execute(CStrataBaseContext*, void*&, CStrataRecord*, VError&,
                        std::vector<CachedRelatedRecord>*) override {
    return nullptr;
  }
  bool ExecuteForQuery(CStrataBaseContext*, void*&, CStrataRecord* record, VError&) override {
    // exchange clears fBefore before calling it, so the record changes it makes run only once and
    // are not run again from a later call.
    if (fBefore) std::exchange(fBefore, nullptr)();
    VValueSingle* age = record->GetFieldValue(kAge);
    sLONG value = age && !age->IsNull() ? age->GetLong() : -1;
    fSeen.emplace_back(record->GetID(), value);
    // An unset age is seen as -1, and -1 % 3 is -1 in C++, so it does not match.
    return value % 3 == 0;
  }
  void GetDescription(VString& outText) const override { outText = "seen ages"; }
  VError PutInto(VStream&) const override { return VE_UNIMPLEMENTED; }
  void ResetSelectionsAndRecords(CStrataBaseContext*, void*&, sWORD, VError&,
                                 std::vector<CachedRelatedRecord>*) override {}
};

// The expression's records are read ahead in blocks: what another process changes once the
// search has begun, in the file or waiting in the cache, in the block being served or a later one,
// is what the expression sees, and a record deleted meanwhile is not offered.
TEST_F(QueryTest, AnExpressionSeesEachRecordAsItIsNow) {
  // Ages 0 to 699, flushed to the file before the other context makes its changes during the
  // expression's first call.
  constexpr sLONG kCount = 700;
  std::vector<Row> rows(kCount);
  for (sLONG i = 0; i < kCount; ++i) {
    rows[size_t(i)].fAge = i;
    Save(rows[size_t(i)]);
  }
  // Makes the saved records reach the file, so the changes made after the search begins are the
  // only ones waiting in the cache.
  fManager->FlushCache(true, false, 0);
  auto otherProcess = AdoptRef(fManager->NewContext());
  auto other = AdoptRef(otherProcess->RetainBaseContext(fBase.Get(), true));
  ASSERT_TRUE(other);
  auto change = [&](size_t index, sLONG age) {
    auto record = AdoptRef(fTable->LoadRecord(rows[index].fID, kStrataLoad_Write, other.Get()));
    ASSERT_TRUE(record);
    ASSERT_EQ(record->SetLong(kAge, age), VE_OK);
    ASSERT_TRUE(record->Save());
    rows[index].fAge = age;
  };
  auto expression = AdoptRef(new SeenAges);
  std::set<sLONG8> deleted;
  // Rows 5 and 6 lie in the first block and rows 400, 600, 650 and 690 further on; one half of the
  // changes is flushed and the other stays in the cache.
  expression->fBefore = [&] {
    // In the file: the first block's own rows and a later block's.
    change(5, 3000);
    change(400, 3001);
    ASSERT_EQ(fTable->DeleteRecord(rows[600].fID, other.Get()), VE_OK);
    deleted.insert(rows[600].fID);
    fManager->FlushCache(true, false, 0);
    // Waiting in the cache.
    change(6, 3003);
    change(650, 3004);
    ASSERT_EQ(fTable->DeleteRecord(rows[690].fID, other.Get()), VE_OK);
    deleted.insert(rows[690].fID);
  };
  auto query = AdoptRef(fTable->NewQuery());
  ASSERT_TRUE(query->AddExpression(expression.Get()));
  std::vector<sLONG8> found = Run(query.Get());

  std::vector<std::pair<sLONG8, sLONG>> expected;
  std::vector<sLONG8> matching;
  for (const Row& row : rows) {
    if (deleted.count(row.fID)) continue;
    // Every record not deleted, in order, with its age as now: 3000 and 3003 are multiples of 3
    // and so match, 3001 and 3004 do not.
    expected.emplace_back(row.fID, *row.fAge);
    if (*row.fAge % 3 == 0) matching.push_back(row.fID);
  }
  // The first record was read before the changes.
  ASSERT_FALSE(expression->fSeen.empty());
  expected[0].second = 0;
  EXPECT_EQ(expression->fSeen, expected);
  EXPECT_EQ(found, matching);
}

TEST_F(QueryTest, TheMiddleWildcardFollowsTheBaseOption) {
  // Record ids 0 to 3 in this order, the expectations being ids from a fresh table.
  const char* names[] = {"a@b", "axxb", "za@bz", "ab"};
  for (const char* name : names) {
    Row row;
    row.fName = name;
    Save(row);
  }
  const struct {
    const char* pattern;
    std::vector<sLONG8> anywhere, endsOnly;
  } cases[] = {
      {"a@b", {0, 1, 3}, {0}},
      {"@a@b@", {0, 1, 2, 3}, {0, 2}},
      {"a@", {0, 1, 3}, {0, 1, 3}},
      {"@b", {0, 1, 3}, {0, 1, 3}},
      {"@a@b", {0, 1, 3}, {0}},
  };
  for (bool endsOnly : {false, true}) {
    // The option changes on the base's settings, so every query of the pass compares under it.
    StrataIntlSettings intl = fBase->GetIntlMgr();
    intl.fOptions = endsOnly ? kStrataCollation_IgnoreMiddleWildChar : kStrataCollation_Default;
    ASSERT_EQ(fBase->SetIntlMgr(intl), VE_OK);
    for (const auto& c : cases) {
      auto query = AdoptRef(fTable->NewQuery());
      ASSERT_TRUE(query->AddCriteria(Field(kName).Get(), 13, VStringValue(VString(c.pattern))));
      EXPECT_EQ(Run(query.Get()), endsOnly ? c.endsOnly : c.anywhere) << c.pattern << " " << endsOnly;
    }
  }
}

TEST_F(QueryTest, BeginsWithAgreesWithTheCollator) {
  // The texts the byte-wise path of "begins with" decides, and those it leaves to the collator.
  const char* names[] = {"Kelp", "ke", "k", "ké", "kè2", "k-e", "KE9", "k@e", "kE\u0301x", "", "k\u00e9lp", "ke@"};
  std::vector<Row> rows(std::size(names));
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].fName = names[i];
    Save(rows[i]);
  }
  // Whatever route the engine takes for each prefix, its answer must equal Like applied to every
  // name.
  for (const char* pattern : {"ke@", "K@", "k9@", "kel@"}) {
    auto query = AdoptRef(fTable->NewQuery());
    ASSERT_TRUE(query->AddCriteria(Field(kName).Get(), 13, VStringValue(VString(pattern))));
    std::vector<sLONG8> want;
    for (const Row& row : rows)
      if (Like(*row.fName, pattern)) want.push_back(row.fID);
    EXPECT_EQ(Run(query.Get()), want) << pattern;
  }
}

TEST_F(QueryTest, ANaNMeetsNoComparison) {
  std::vector<Row> rows(2);
  // The NaN row is not null: only comparator 24 takes it, and it meets no value comparison, not
  // equality, inequality or any order; 2.5 meets every comparison with 1.0 that holds.
  rows[0].fScore = std::nan("");
  rows[1].fScore = 2.5;
  for (Row& row : rows) Save(row);
  const struct {
    sLONG comparator;
    std::vector<size_t> found;
  } cases[] = {{13, {}}, {14, {1}}, {2, {1}}, {15, {1}}, {16, {1}}, {17, {}}, {18, {}}, {24, {0, 1}}};
  for (const auto& c : cases) {
    auto query = AdoptRef(fTable->NewQuery());
    ASSERT_TRUE(query->AddCriteria(Field(kScore).Get(), c.comparator, VReal(1.0)));
    std::vector<sLONG8> want;
    for (size_t i : c.found) want.push_back(rows[i].fID);
    EXPECT_EQ(Run(query.Get()), want) << c.comparator;
  }
}

TEST_F(QueryTest, OptionsGiveDestinationsFirstRecordsAndTheLockedSet) {
  std::vector<Row> rows(6);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].fAge = sLONG(i);
    Save(rows[i]);
  }
  // Another process holds record 3 for writing.
  auto otherProcess = AdoptRef(fManager->NewContext());
  auto other = AdoptRef(otherProcess->RetainBaseContext(fBase.Get(), true));
  // Another context holds record 3 for writing; it is what a locked set has to report.
  auto held = AdoptRef(fTable->LoadRecord(rows[3].fID, kStrataLoad_Write, other.Get()));
  ASSERT_TRUE(held && !held->IsReadOnly());

  auto query = AdoptRef(fTable->NewQuery());
  VLong one(1);
  // Ages 2 to 5 are greater than 1, so four records.
  ASSERT_TRUE(query->AddCriteria(Field(kAge).Get(), kStrataCompare_Greater, one));
  auto ids = [](CStrataSelection* s) {
    std::vector<sLONG8> out;
    for (sLONG8 p = 1; s && p <= s->CountRecordsInSelection(); ++p) out.push_back(s->GetSelectedRecordID(p));
    return out;
  };
  // From the expected flags: destination 1 gives a selection, 2 a set, 3 both, 4 neither but still
  // the count, and with limit 2 the count is 2; the first record is rows[2], read-only unless
  // write access was asked.
  const struct {
    sLONG destination, limit;
    bool write, locked, first;
    bool selection, set;
    sLONG8 count;
    sLONG8 firstID;
    bool firstReadOnly;
  } cases[] = {
      {1, 0, true, true, true, true, false, 4, 2, false},
      {3, 0, false, false, true, true, true, 4, 2, true},
      {2, 0, true, true, false, false, true, 4, -1, false},
      {6, 2, false, false, false, false, true, 2, -1, false},
      {4, 0, false, true, false, false, false, 4, -1, false},
  };
  for (const auto& c : cases) {
    auto options = AdoptRef(fBase->NewQueryOptions());
    options->SetDestination(c.destination);
    options->SetLimit(c.limit);
    options->SetWantsWriteAccess(c.write);
    options->SetWantsLockedSet(c.locked);
    // Wait mode 3 goes with each case that wants the locked set, which then holds record 3 alone.
    options->SetLockWaitMode(c.locked ? 3 : 0);
    options->SetWantsFirstRecord(c.first);
    VError error = VE_OK;
    auto result = AdoptRef(fTable->ExecuteQueryForResult(query.Get(), fContext.Get(), options.Get(), nullptr, &error));
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->GetCount(), c.count) << c.destination;
    EXPECT_EQ(bool(result->GetSelection()), c.selection) << c.destination;
    if (c.selection) {
      EXPECT_EQ(ids(result->GetSelection()).size(), size_t(c.count));
    }
    EXPECT_EQ(bool(result->GetSet()), c.set) << c.destination;
    if (c.set) {
      EXPECT_EQ(result->GetSet()->CountMarkedRecords(), c.count);
    }
    EXPECT_EQ(bool(result->GetLockedSet()), c.locked);
    if (c.locked) {
      EXPECT_EQ(result->GetLockedSet()->CountMarkedRecords(), 1);
      EXPECT_TRUE(result->GetLockedSet()->IsOn(rows[3].fID));
    }
    CStrataRecord* first = result->GetFirstRecord();
    EXPECT_EQ(first ? first->GetID() : -1, c.firstID) << c.destination;
    if (first) {
      EXPECT_EQ(first->IsReadOnly(), c.firstReadOnly);
    }
  }
  // Lock wait mode 3 alone asks for the locked set too.
  {
    auto options = AdoptRef(fBase->NewQueryOptions());
    options->SetLockWaitMode(3);
    options->SetWantsWriteAccess(true);
    options->SetWantsFirstRecord(true);
    options->SetLimit(2);
    auto result = AdoptRef(fTable->ExecuteQueryForResult(query.Get(), fContext.Get(), options.Get()));
    ASSERT_TRUE(result && result->GetLockedSet() && result->GetFirstRecord());
    EXPECT_EQ(result->GetLockedSet()->CountMarkedRecords(), 1);
    EXPECT_TRUE(result->GetLockedSet()->IsOn(rows[3].fID));
    EXPECT_EQ(result->GetFirstRecord()->GetID(), rows[2].fID);
    EXPECT_FALSE(result->GetFirstRecord()->IsReadOnly());
  }
  // The filter of the options; no options at all.
  auto filter = AdoptRef(fTable->NewSelection(kStrataSelection_Array));
  // Rows 1 and 5 filter; age > 1 drops row 1, leaving only row 5.
  ASSERT_EQ(filter->AddRecord(rows[1].fID, false, fContext.Get()), VE_OK);
  ASSERT_EQ(filter->AddRecord(rows[5].fID, false, fContext.Get()), VE_OK);
  auto options = AdoptRef(fBase->NewQueryOptions());
  options->SetFilter(filter.Get());
  auto result = AdoptRef(fTable->ExecuteQueryForResult(query.Get(), fContext.Get(), options.Get()));
  ASSERT_TRUE(result);
  EXPECT_EQ(ids(result->GetSelection()), (std::vector<sLONG8>{rows[5].fID}));
  // Without options the result still counts the four records but loads no first record.
  result = AdoptRef(fTable->ExecuteQueryForResult(query.Get(), fContext.Get(), nullptr));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetCount(), 4);
  EXPECT_FALSE(result->GetFirstRecord());

  // ConvertQueryResult wraps what it is given.
  auto set = AdoptRef(filter->GenerateSet());
  // The count comes from the set's two marked records, and what is given is returned as it is.
  auto wrapped = AdoptRef(fTable->ConvertQueryResult(nullptr, set.Get(), nullptr, held.Get()));
  EXPECT_EQ(wrapped->GetCount(), 2);
  EXPECT_EQ(wrapped->GetSet(), set.Get());
  EXPECT_EQ(wrapped->GetFirstRecord(), held.Get());
  EXPECT_FALSE(wrapped->GetSelection());
}

TEST_F(QueryTest, DescribedQueriesKeepTheirPathAndPlan) {
  Row row;
  row.fAge = 4;
  Save(row);
  auto even = AdoptRef(new EvenAge);
  auto query = AdoptRef(fTable->NewQuery());
  VLong one(1);
  ASSERT_TRUE(query->AddCriteria(Field(kAge).Get(), kStrataCompare_Greater, one));
  ASSERT_TRUE(query->AddLogicalOperator(kStrataQuery_And));
  ASSERT_TRUE(query->AddExpression(even.Get()));
  VString path, plan;
  Run(query.Get());
  fContext->GetLastQueryPath(path);
  // Nothing is recorded before describing is turned on.
  EXPECT_TRUE(path.IsEmpty());
  fContext->DescribeQueryExecution(true);
  EXPECT_EQ(Run(query.Get()), (std::vector<sLONG8>{row.fID}));
  fContext->GetLastQueryPath(path);
  fContext->GetLastQueryPlan(plan);
  EXPECT_EQ(path.ToUTF8(), "(Age 15 \"1\" [SQL] and {expression even age} [per record])");
  // Only "SCAN" is checked in the plan.
  EXPECT_NE(plan.ToUTF8().find("SCAN"), std::string::npos) << plan.ToUTF8();
}

// An index answers in key order; a few answers among thousands of records still come back in
// record order, cut by the limit and kept to the filter.
TEST_F(QueryTest, FewIndexedAnswersAmongManyRecordsComeInRecordOrder) {
  constexpr sLONG kRows = 4000;
  std::vector<sLONG8> ids;
  for (sLONG i = 0; i < kRows; ++i) {
    Row row;
    // The last ten records have ages 10 down to 1 and the others 1000 and up, so an index on age
    // lists the answers to age <= 3 in reverse record order.
    row.fAge = i >= kRows - 10 ? kRows - i : 1000 + i;  // the last records have the smallest ages
    Save(row);
    ids.push_back(row.fID);
  }
  auto done = AdoptRef(new VSyncEvent);
  ASSERT_EQ(fBase->CreateIndexOnOneField(Field(kAge).Get(), 0, false, nullptr, 0, nullptr, nullptr, 0, done.Get(),
                                         fContext.Get()),
            VE_OK);
  // Index creation runs in the background; the event is signalled when it is done.
  ASSERT_EQ(done->Wait(60000), EWaitResult::kDone);
  auto filter = AdoptRef(fTable->NewSelection(kStrataSelection_Array));
  // Records 3999 and 3997 answer age <= 3; record 5 does not.
  for (sLONG i : {kRows - 1, kRows - 3, 5})
    ASSERT_EQ(filter->AddRecord(ids[size_t(i)], false, fContext.Get()), VE_OK);
  const std::vector<sLONG8> last3 = {ids[kRows - 3], ids[kRows - 2], ids[kRows - 1]};
  struct Case {
    sLONG comparator, age;
    CStrataSelection* filter;
    sLONG limit;
    std::vector<sLONG8> want;
  };
  // The three answers come back in record order, the limit keeps the first two, the filter keeps
  // 3997 and 3999, age 1007 is record 7 alone, and -1 matches none.
  const Case cases[] = {
      {kStrataCompare_LessOrEqual, 3, nullptr, 0, last3},
      {kStrataCompare_LessOrEqual, 3, nullptr, 2, {ids[kRows - 3], ids[kRows - 2]}},
      {kStrataCompare_LessOrEqual, 3, filter.Get(), 0, {ids[kRows - 3], ids[kRows - 1]}},
      {kStrataCompare_Equal, 1000 + 7, nullptr, 0, {ids[7]}},
      {kStrataCompare_Equal, -1, nullptr, 0, {}},
  };
  for (const Case& c : cases) {
    auto query = AdoptRef(fTable->NewQuery());
    ASSERT_TRUE(query->AddCriteria(Field(kAge).Get(), c.comparator, VLong(c.age)));
    EXPECT_EQ(Run(query.Get(), c.filter, c.limit), c.want) << c.comparator << " " << c.age << " limit " << c.limit;
  }
}

TEST_F(QueryTest, QueryTextsBuildTheSameCriteria) {
  std::vector<Row> rows(5);
  const char* names[] = {"Alpha", "élan", "beta", "gamma", "alpha beta"};
  // Names as listed, ages 0 to 40 by tens, and Info.n equal to the index.
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].fName = names[i];
    rows[i].fAge = sLONG(i * 10);
    rows[i].fHasInfo = true;
    rows[i].fN = sLONG(i);
    Save(rows[i]);
  }
  const struct {
    const char* text;
    std::vector<size_t> found;  // indexes in rows; or a refusal
    VError error;
  } cases[] = {
      {"Name = 'alpha'", {0}, VE_OK},
      {"Name == \"el@\" or Age >= 30", {1, 3, 4}, VE_OK},
      {"Items.Age > 5 and Age < 35 except Name = 'b@'", {1, 3}, VE_OK},
      {"(Age < 10 | Age > 30) && Info.n != 0", {4}, VE_OK},
      {"Name % beta", {}, VE_DB_BAD_QUERY},
      {"Name % 'beta'", {2, 4}, VE_OK},
      {"Info.n = null", {}, VE_OK},
      {"Info.n != null AND NOT_A_FIELD = 1", {}, VE_DB_NO_SUCH_FIELD},
      {"Age = 'x' or", {}, VE_DB_BAD_QUERY},
      {"Age > :1", {}, VE_DB_BAD_QUERY},
      {"Photo = 1", {}, VE_DB_BAD_FIELD_TYPE},
      {"Age > -5.5e0", {0, 1, 2, 3, 4}, VE_OK},
  };
  for (const auto& c : cases) {
    auto query = AdoptRef(fTable->NewQuery());
    VString message;
    VError error = query->BuildFromString(VString(c.text), message);
    EXPECT_EQ(error, c.error) << c.text;
    // A refused text leaves a message and no tokens.
    if (error) {
      EXPECT_FALSE(message.IsEmpty()) << c.text;
      EXPECT_EQ(query->CountTokens(), 0) << c.text;
      continue;
    }
    std::vector<sLONG8> want;
    for (size_t i : c.found) want.push_back(rows[i].fID);
    EXPECT_EQ(Run(query.Get()), want) << c.text;
  }
}

TEST(CollectionQuery, GrammarAndEvaluation) {
  auto manager = AdoptRef(CStrataManager::RetainManager());
  VJSONValue people;
  // Positions 0 to 3 are objects; 4 to 6 are a number, a text and null, which have no fields, so
  // "age = null" finds them along with the null age of position 2.
  ASSERT_EQ(VJSONImporter::ParseUTF8(R"([
      {"name": "Alpha", "age": 30, "tags": ["x"], "address": {"city": "Lyon"}},
      {"name": "élan", "age": 12, "ok": true},
      {"name": "bêta gamma", "age": null, "address": {"city": "Paris"}},
      {"name": "Delta", "age": 41.5, "ok": false},
      7, "text", null])", people), VE_OK);
  const struct {
    const char* text;
    std::vector<int> positions;  // empty with bad: refused
    bool bad;
  } cases[] = {
      {"name = 'alpha'", {0}, false},
      {"name == 'el@'", {1}, false},
      {"name === 'elan'", {}, false},
      {"name = '@a'", {0, 2, 3}, false},
      {"name # '@a'", {1}, false},  // a missing name is null: it meets no comparison
      {"age > 20 and age < 40", {0}, false},
      {"age >= 12 or ok = true", {0, 1, 3}, false},
      {"age = null", {2, 4, 5, 6}, false},
      {"age != null except age > 20", {1}, false},
      {"address.city = 'paris' | tags[0] = 'x'", {0, 2}, false},
      {"(age < 20 or age > 40) and (ok = false)", {3}, false},
      {"name % 'gamma'", {2}, false},
      {"age = :1 or name = :2", {1, 3}, false},
      {"age = '30'", {}, false},
      {"age > :3", {}, true},
      {"", {}, true},
      {"age >", {}, true},
      {"(age > 1", {}, true},
      {"age > 1)", {}, true},
      {"age > 1 and", {}, true},
      {"and age > 1", {}, true},
      {"age ~ 1", {}, true},
      {"age > 'open", {}, true},
      {"age > null", {}, true},
      {"tags[ = 1", {}, true},
      {"age > 1 age < 2", {}, true},
      {"age > 1e999", {}, true},
  };
  VLong twelve(12);
  VStringValue delta(VString("delta"));
  for (const auto& c : cases) {
    auto query = AdoptRef(manager->NewCollectionQuery());
    GetCurrentErrorContext().Clear();
    VError error = query->BuildFromString(VString(c.text));
    query->SetPlaceholderValues({&twelve, &delta});
    VJSONValue found;
    // Executes only texts that were accepted; true asks for positions rather than elements.
    if (!error) error = query->ExecuteOnCollection(people, true, found);
    GetCurrentErrorContext().Clear();
    EXPECT_EQ(error != VE_OK, c.bad) << c.text;
    if (c.bad) continue;
    std::vector<int> positions;
    for (VIndex i = 0; found.GetArray() && i < found.GetArray()->GetCount(); ++i)
      positions.push_back(int(found.GetArray()->GetNth(i).GetNumber()));
    EXPECT_EQ(positions, c.positions) << c.text;
  }
  // Elements rather than positions; a collection that is no array.
  auto query = AdoptRef(manager->NewCollectionQuery());
  ASSERT_EQ(query->BuildFromString("age < 20"), VE_OK);
  VJSONValue found;
  // false returns the elements themselves: only the object with age 12 is under 20.
  ASSERT_EQ(query->ExecuteOnCollection(people, false, found), VE_OK);
  VString json;
  found.Stringify(json);
  EXPECT_EQ(json.ToUTF8(), R"([{"name":"élan","age":12,"ok":true}])");
  GetCurrentErrorContext().Clear();
  // A collection that is not an array is refused with VE_INVALID_PARAMETER.
  EXPECT_EQ(query->ExecuteOnCollection(VJSONValue(Real(1)), false, found), VE_INVALID_PARAMETER);
  GetCurrentErrorContext().Clear();
}

}  // namespace
