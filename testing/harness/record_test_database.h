// The test database of the data commands: an open data file over a small structure with a field of
// every kind, a many-to-one relation, an indexed field, a subtable field and an object field, with the
// language harness running on it, so that a test runs method text against real records.
//
//   1 People   1 Name (alpha 40, indexed)   2 Active (boolean)   3 Rank (integer)   4 Count (longint)
//              5 Big (64-bit integer)   6 Price (real)   7 Ratio (float)   8 Born (date)
//              9 Spent (time)   10 Notes (text)   11 Photo (picture)   12 Data (BLOB)   13 Info (object)
//              14 Children (subtable of People_Children)   15 City (alpha 40, many-to-one to Cities Name)
//   2 Cities   1 Name (alpha 40)   2 Country (alpha 40)
//   3 People_Children   1 First (alpha 20)   2 Age (integer)   3 Master (the link to People)
#pragma once

#include <memory>
#include <string>

#include "testing/harness/language_harness.h"
#include "testing/support/structure/structure_test_support.h"

namespace record_test {

// The "base" bag of the structure above.
kelp::VRefPtr<kelp::VValueBag> MakeRecordStructure();

class RecordTestDatabase {
 public:
  // Makes the database (the application database while it lives) and the harness on it; Problem
  // tells what failed.
  RecordTestDatabase();
  ~RecordTestDatabase();
  RecordTestDatabase(const RecordTestDatabase&) = delete;
  RecordTestDatabase& operator=(const RecordTestDatabase&) = delete;

  bool IsReady() const { return fProblem.empty(); }
  const std::string& Problem() const { return fProblem; }
  structure_test::TestDatabase& Db() { return *fDb; }
  VLanguageHarness& Harness() { return *fHarness; }
  // Runs text as a new method of the harness: "<$0 described> | <error codes, or none>".
  std::string Run(const std::string& text);
  // Writes the engine's cache to the data file, so that the sqlite3 tool sees what was saved.
  void Flush();

 private:
  std::unique_ptr<structure_test::TestDatabase> fDb;
  std::unique_ptr<VLanguageHarness> fHarness;
  std::string fProblem;
  int fMethods = 0;
};

}  // namespace record_test
