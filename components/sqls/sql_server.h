// The SQL server component ('SQLS'): the part of its interface the language uses. The component runs
// SQL over the engine's database; until it is loaded, GetSQLServerComponent answers null and its
// callers take their rule for a missing component.
#pragma once

namespace kelp {
class VString;
}
class CStrataBase;

class CSQLServer {
 public:
  virtual ~CSQLServer() = default;
  // Whether text (the SQL accumulated since the beginning of a SQL block) ends with a complete
  // statement, by the component's own rule.
  virtual bool IsCompleteStatement(const kelp::VString& text) = 0;
  // A language context no longer uses base as its current SQL base (the component may let go of what
  // it keeps for it). The caller still holds its reference while this runs.
  virtual void ReleaseCurrentBase(CStrataBase* base) { (void)base; }
};

// The loaded SQL server component, or null when it is missing.
CSQLServer* GetSQLServerComponent();
// Installs the component (null: none); the caller keeps it alive while it is installed.
void SetSQLServerComponent(CSQLServer* server);
