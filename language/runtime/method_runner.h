// _q7MethodRunner: runs a project method, found by name in the application database or in one of its
// components, or a database method, with a method parameter list, on the calling process's language
// context of the method's database. Set it up once (SetDatabaseID, then SetMethodName or
// SetDatabaseMethod) and run it with as many lists as needed.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VLanguageParameterList;
class VMethodInfo_resource;

class _q7MethodRunner : public kelp::VObject {
 public:
  _q7MethodRunner();
  ~_q7MethodRunner() override;
  _q7MethodRunner(const _q7MethodRunner&) = delete;
  _q7MethodRunner& operator=(const _q7MethodRunner&) = delete;

  // The identifier of the component database to look in (a copy); an empty id means none.
  void SetDatabaseID(const kelp::VString& id);
  // Finds the project method of that name: the application database's own first (the database ID is
  // then dropped), else the database of the ID when one is set, else the first component that has
  // it (whose ID becomes the database ID). Answers whether a method was found.
  bool SetMethodName(const kelp::VString& name);
  // Runs database method number instead; answers whether the application database defines it
  // (false for 0).
  bool SetDatabaseMethod(int16_t number);
  // Runs the method with the list's cells (its count - 1 parameters; the result is left in element
  // 0). Answers whether it ran without error; a database ID that no longer names an open database,
  // or a process without language context for it, fails.
  bool ExecuteMethod(VLanguageParameterList& list);

  const kelp::VString& GetMethodName() const { return fMethodName; }
  // The database ID, or null when the method is the application database's.
  const kelp::VString* GetDatabaseID() const { return fDatabaseID.get(); }
  VMethodInfo_resource* GetMethod() const { return fMethod; }

 private:
  void ReleaseMethod();

  VMethodInfo_resource* fMethod = nullptr;       // retained; null when none
  int16_t fDatabaseMethod = 0;                   // 0: none
  kelp::VString fMethodName;                     // as last given to SetMethodName
  std::unique_ptr<kelp::VString> fDatabaseID;    // null: the application database
};
