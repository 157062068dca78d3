// What the component's files share of a session: its state, and the component's answers to a
// statement the engine refused. Not for callers of the component.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_sql.h"
#include "platform/basalt/vobject.h"

// One session: the base and context it works on, its user's rights, its prepared statements and
// its last result. Used by one process at a time; fLock keeps a stray second caller out.
struct VSQLServer::Session {
  std::mutex fLock;
  kelp::VRefPtr<CStrataBase> fMainBase, fBase;
  kelp::VRefPtr<CStrataBaseContext> fMainContext, fContext;
  kelp::sLONG fUser = 0;
  std::function<bool(kelp::sLONG)> fMayRead, fMayWrite;
  bool fMayDesign = false;
  std::vector<VSQLPreparedStatement> fStatements;
  StrataSQLResult fResult;
  bool fHasResult = false;
};

// Pushes the component's error code with its text (the "error_text" parameter) and answers it.
kelp::VError ThrowSQLServerError(kelp::uLONG number, const kelp::VString& text);
// Pushes and answers the component's error for a statement the engine refused or could not run.
kelp::VError ThrowSQLFailure(const StrataSQLResult& result);
// What the session's user may read, for the engine: null when every table, or when rights are not used.
std::function<bool(kelp::sLONG)> SessionReadRights(const VSQLServer::Session& session, bool useRights);
// Stores value (null: SQL NULL) into field of record; false when the field cannot take it.
bool StoreFieldValue(CStrataRecord& record, kelp::sLONG field, const kelp::VValueSingle* value);
