// VPrimaryKeyValidator: asks the engine to check the primary keys of every table of a database,
// counts the tables of the database with a problem (and, among them, those the journal records),
// and lists them with a message for each, as the primary key error dialog shows them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VJSONObject;
}
class VQ7Database;

class VPrimaryKeyValidator : public kelp::VObject {
 public:
  // The error dialog's content: the tables listed, the message of each (same index; empty for a
  // state without a message), and whether only the compiled form can be offered (no editable
  // source, or no listed table lacks its key).
  struct ErrorList {
    std::vector<kelp::VString> tables;
    std::vector<kelp::VString> messages;
    bool compiledOnly = false;
  };

  // database is not owned.
  explicit VPrimaryKeyValidator(VQ7Database* database) : fDatabase(database) {}
  ~VPrimaryKeyValidator() override;

  // Runs the engine's check (waiting while it builds indexes) and counts the tables of the
  // database, not trashed, that it reports. kelp error 1 without a database or engine base; 0
  // otherwise, whatever the engine found.
  kelp::VError CheckValidity();
  int32_t GetTablesWithProblemCount() const { return fTablesWithProblem; }
  int32_t GetJournaledTablesWithProblemCount() const { return fJournaledTablesWithProblem; }
  // The engine's answer of the last check (borrowed; null before the first).
  const kelp::VJSONObject* GetResult() const { return fResult; }

  // What the error dialog lists for the last check: false (outError set) without a database, its
  // engine base or a check.
  bool BuildErrorList(ErrorList& outList, kelp::VError& outError) const;
  // Shows the error dialog for context (2: the settings dialog) and answers the user's choice, 0, 1
  // or 2. No dialog can be shown without a display: the list is built and the answer is 1.
  int ShowErrorDialog(kelp::VError& outError, unsigned int context);

 private:
  VQ7Database* fDatabase;                 // not owned
  kelp::VJSONObject* fResult = nullptr;   // one reference; null before the first check
  int32_t fTablesWithProblem = 0;
  int32_t fJournaledTablesWithProblem = 0;
};

// The message of a primary key state: 2 duplicate values, 3 null values, 4 no primary key; empty
// for another.
kelp::VString PrimaryKeyStateMessage(int32_t state);
