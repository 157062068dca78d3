// Listing methods, forms and folders on a builder-made database, run as the language runs the
// commands: every path in its order, by kind, from a folder, and only what changed after a stamp;
// project method, form and folder names with a pattern; form method paths.
#include "commands/methods/method_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/methods/method_lookup.h"
#include "design/explorer/explorer_updates.h"
#include "testing/support/commands/method_test_database.h"
#include "testing/support/core/value/test_cells.h"

using kelp::VString;

namespace method_listing_test {

using method_test::MethodDatabase;

// The paths a listing appends, kept in order.
class VectorSink : public IMethodPathSink {
 public:
  int32_t GetCount() override { return int32_t(fItems.size()); }
  bool Append(const VString& item) override {
    fItems.push_back(item.ToUTF8());
    return true;
  }
  std::string Joined() const {
    std::string out;
    for (const std::string& item : fItems) out += item + ";";
    return out;
  }
  std::vector<std::string> fItems;
};

// The language methods that run the commands; each answers the array joined with ";" (and a stamp
// or the like before a "|").
#define JOIN "$j:=\"\"\nFor ($i; 1; Array element count($p))\n$j:=$j+$p{$i}+\";\"\nEnd for\n"
const char* const kMethods =
    "=== All\nMake text array($p; 0)\nList method paths($1; $p)\n" JOIN "$0:=$j\n"
    "=== InFolder\nMake text array($p; 1)\nList method paths($1; $2; $p)\n" JOIN "$0:=$j\n"
    "=== Since\nMake text array($p; 0)\nDeclare longint($s)\n$s:=$1\nList method paths(31; $p; $s)\n"
    "" JOIN "$0:=$j+\"|\"+Value to text($s)\n"
    "=== Names\nMake text array($p; 3)\nList project methods($p; $1)\n" JOIN "$0:=$j\n"
    "=== ProjectForms\nMake text array($p; 0)\nList form names($p; $1)\n" JOIN "$0:=$j\n"
    "=== TableForms\nMake text array($p; 0)\nList form names([Customers]; $p)\n" JOIN "$0:=$j\n"
    "=== FormsSince\nMake text array($p; 0)\nDeclare longint($s)\n$s:=$1\nList form names($p; \"@\"; $s)\n"
    "" JOIN "$0:=$j+\"|\"+Value to text($s)\n"
    "=== FormPaths\nMake text array($p; 0)\nList form method paths($p)\n" JOIN "$0:=$j\n"
    "=== TableFormPaths\nMake text array($p; 0)\nDeclare longint($s)\nList form method paths([Customers]; $p; $s)\n"
    "" JOIN "$0:=$j+\"|\"+Value to text($s)\n"
    "=== Folders\nMake text array($p; 2)\nList explorer folders($p)\n" JOIN "$0:=$j\n"
    "=== Put\nSet method code($1; $2)\n";

class MethodListing : public MethodDatabase {
 protected:
  void SetUp() override {
    MethodDatabase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fHarness->AddMethods(kMethods)) << fHarness->Problems()[0];
  }
  std::string Run(const std::string& name, std::vector<ChampVar> parameters = {}) {
    fHarness->Run(name, parameters);
    for (ChampVar& parameter : parameters) effcv(parameter);
    std::string result = fHarness->Result();
    return result.size() >= 2 && result.front() == '\'' ? result.substr(1, result.size() - 2) : result;
  }
  // Set method code; the errors ("none" when none).
  std::string Put(const char* path, const char* code) {
    Run("Put", {Text(path), Text(code)});
    return fHarness->ErrorsText();
  }
  static ChampVar Long(int32_t value) { return test_cells::Longint(value); }
  static ChampVar Text(const char* text) { return test_cells::Text(text); }

  // The project methods of the harness, in list order, as paths.
  static std::string HarnessMethods() {
    return "Harness_on_error;Harness_install_error_method;All;InFolder;Since;Names;ProjectForms;TableForms;FormsSince;FormPaths;TableFormPaths;Folders;Put;";
  }
  int32_t Stamp() { return int32_t(fDatabase->GetResourceManager()->GetDBResFile()->GetDatabaseStamp()); }
};

TEST_F(MethodListing, EveryPathComesInItsOrderAndByKind) {
  const std::string methods = "AddContact;" + HarnessMethods();
  const std::string forms = "[projectForm]/Dialog/{formMethod};";
  const std::string tail = "[databaseMethod]/onStartup;[trigger]/Customers;[tableForm]/Customers/Input/{formMethod};";
  EXPECT_EQ(Run("All", {Long(31)}), methods + forms + tail);
  EXPECT_EQ(fHarness->ErrorsText(), "none");
  struct Case {
    int32_t kinds;
    std::string expected;
  } cases[] = {
      {1, methods},
      {2, "[databaseMethod]/onStartup;"},
      {4, forms},
      {8, "[trigger]/Customers;"},
      {16, "[tableForm]/Customers/Input/{formMethod};"},
      {8 | 16 | 64, "[trigger]/Customers;[tableForm]/Customers/Input/{formMethod};"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run("All", {Long(c.kinds)}), c.expected) << c.kinds;
  // Kinds that hold none of the five bits list nothing.
  for (int32_t kinds : {0, 32, -32}) {
    EXPECT_EQ(Run("All", {Long(kinds)}), "") << kinds;
    EXPECT_EQ(fHarness->ErrorsText(), "-9761@All:2");
  }
}

TEST_F(MethodListing, AStampListsOnlyTheCodeChangedAfterIt) {
  // Everything, and the current stamp.
  std::string all = Run("Since", {Long(0)});
  const size_t bar = all.find('|');
  ASSERT_NE(bar, std::string::npos);
  const int32_t stamp = std::stoi(all.substr(bar + 1));
  EXPECT_EQ(stamp, Stamp());
  EXPECT_NE(all.find("AddContact;"), std::string::npos);
  // Nothing changed since: nothing listed, the same stamp back. A negative stamp lists everything.
  EXPECT_EQ(Run("Since", {Long(stamp)}), "|" + std::to_string(stamp));
  EXPECT_EQ(Run("Since", {Long(-5)}), all);
  // A stamp from the future lists nothing and gives the current one back.
  EXPECT_EQ(Run("Since", {Long(stamp + 1000)}), "|" + std::to_string(stamp));

  // One method changed: it alone, and a newer stamp.
  ASSERT_EQ(Put("AddContact", "$0:=41"), "none");
  const std::string changed = Run("Since", {Long(stamp)});
  EXPECT_EQ(changed, "AddContact;|" + std::to_string(Stamp()));
  EXPECT_GT(Stamp(), stamp);
  // A database method written, then a new project method made: both, in the listing's order.
  Put("[databaseMethod]/onStartup", "$0:=4");
  Put("Brand new", "$0:=5");
  EXPECT_EQ(Run("Since", {Long(stamp)}).substr(0, 49), "AddContact;Brand new;[databaseMethod]/onStartup;|");
}

TEST_F(MethodListing, TheStampFilterStopsOnceEveryChangedCodeIsListed) {
  // Two changed code resources; the filter is on: the listing ends after the second item, even though
  // a form whose method number is AddContact's would pass the filter too.
  const int32_t addContact = fDatabase->GetMethodIDFromName(VString("AddContact"));
  ASSERT_TRUE(fDatabase->GetProjectFormList()->AddFormWithLegacyInfo(73, method_test::FormRecord("Twin", addContact),
                                                                    nullptr));
  VMethodPathSearchContext filter(fDatabase.Get());
  const int32_t stamp = Stamp();
  Put("AddContact", "$0:=41");
  Put("All", "$0:=\"\"");
  filter.SetStampFilter(stamp);
  ASSERT_TRUE(filter.IsStampFilterOn());
  ASSERT_EQ(filter.GetChangedNumbers().size(), 2u);
  VectorSink sink;
  EXPECT_EQ(GetAllMethodsPaths(&fLink, fDatabase.Get(), filter, sink), 0);
  EXPECT_EQ(sink.Joined(), "AddContact;All;");
  // Without a filter, the form methods come too.
  VMethodPathSearchContext none(fDatabase.Get(), VMethodPath::kProjectForm);
  VectorSink forms;
  EXPECT_EQ(GetAllMethodsPaths(&fLink, fDatabase.Get(), none, forms), 0);
  EXPECT_EQ(forms.Joined(), "[projectForm]/Dialog/{formMethod};[projectForm]/Twin/{formMethod};");
}

TEST_F(MethodListing, AFolderListsItsMethodsTriggersFormsAndSubFolders) {
  VStrataTableProxy* customers = fDatabase->GetCritHandle(1);
  ObjectQ7Group folder(VString("Work"), 1);
  const int32_t addContact = fDatabase->GetMethodIDFromName(VString("AddContact"));
  folder.Add(kGroupObjMethod, std::make_unique<ObjectQ7>(VString("AddContact"), addContact));
  folder.Add(kGroupObjTable, std::make_unique<ObjectQ7>(VString("Customers"), 1));
  folder.Add(kGroupObjTable, std::make_unique<ObjectQ7>(VString("Invoices"), 2));  // no trigger
  folder.Add(kGroupObjForm, std::make_unique<ObjectQ7>(VString("Input"), 72, customers));
  auto sub = std::make_unique<ObjectQ7Group>(VString("Inner"), 2);
  sub->Add(kGroupObjForm, std::make_unique<ObjectQ7>(VString("Dialog"), 71));
  folder.Add(kGroupObjGroup, std::move(sub));
  struct Case {
    int32_t kinds;
    const char* expected;
  } cases[] = {
      {31,
       "AddContact;[trigger]/Customers;[tableForm]/Customers/Input/{formMethod};"
       "[projectForm]/Dialog/{formMethod};"},
      {2, ""},  // database methods are never in folders
      {4, "[projectForm]/Dialog/{formMethod};"},
      {16, "[tableForm]/Customers/Input/{formMethod};"},
  };
  for (const Case& c : cases) {
    VMethodPathSearchContext filter(fDatabase.Get(), c.kinds);
    VectorSink sink;
    EXPECT_EQ(GetMethodsPathsFromGroup(&fLink, fDatabase.Get(), &folder, filter, sink), 0);
    EXPECT_EQ(sink.Joined(), c.expected) << c.kinds;
  }
  // The explorer holds no folder yet: a folder name lists nothing, and there are no folders.
  EXPECT_EQ(Run("InFolder", {Text("Work"), Long(31)}), "");
  EXPECT_EQ(fHarness->ErrorsText(), "none");
  EXPECT_EQ(Run("Folders"), "");
}

TEST_F(MethodListing, NamesPassThePatternAndTrashedOnesAreLeftOut) {
  EXPECT_EQ(Run("Names", {Text("")}), "AddContact;" + HarnessMethods());
  EXPECT_EQ(Run("Names", {Text("add@")}), "AddContact;");
  EXPECT_EQ(Run("Names", {Text("@Forms")}), "ProjectForms;TableForms;");
  EXPECT_EQ(Run("Names", {Text("Old")}), "");
  EXPECT_EQ(Run("ProjectForms", {Text("")}), "Entry;Dialog;");
  EXPECT_EQ(Run("ProjectForms", {Text("D@")}), "Dialog;");
  EXPECT_EQ(Run("TableForms"), "Input;");
}

TEST_F(MethodListing, FormNamesAndPathsWithAStamp) {
  // Form documents changed after a stamp: none of these forms has a stored document.
  const std::string names = Run("FormsSince", {Long(1)});
  EXPECT_EQ(names, "|" + std::to_string(Stamp()));
  EXPECT_EQ(Run("FormPaths"), "[projectForm]/Dialog/{formMethod};");
  EXPECT_EQ(Run("TableFormPaths"), "[tableForm]/Customers/Input/{formMethod};|" + std::to_string(Stamp()));
  EXPECT_EQ(fHarness->ErrorsText(), "none");
}

}  // namespace method_listing_test
