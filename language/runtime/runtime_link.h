// The parameter block of one command call (runtimeq7Link). The forms of the routines that take it
// (command routines and collection member functions) are the language definition's
// (command_routine.h).
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "language/syntax/definition/command_routine.h"

class calcblock;
class VDBTableContext;
class VQ7Database;
class VStrataTableProxy;
class VTreeCommands;

// One command call, built on the caller's stack and living exactly as long as the call. The members
// and their order are those every command routine reads; the parameter API that interprets the slots
// comes with the interpreter.
struct runtimeq7Link {
  ChampVar* fResult = nullptr;   // receives the command's result; handed in undefined (kind 5)
  calcblock* fBlock = nullptr;   // the execution block of the calling method or formula; may be null
  uint64_t* fParameters = nullptr;  // slot n - 1 describes parameter n (a value, a reference or a formula)
  int32_t fParameterCount = 0;   // parameters are numbered from 1
  int32_t fCommandNumber = 0;    // the number in the command table; -1 for a collection member function
  int16_t fCallPosition = 0;     // token position in the calling line at which the call begins

  // What the block's contexts answer (null or false without a block, a language context or a
  // database).
  // The context of a table in the block's data context, made when missing.
  VDBTableContext* GetTableContext(VStrataTableProxy* table) const;
  VDBTableContext* GetTableContext(int16_t tableNumber) const;
  // The database the block's database runs in (the host of a component).
  VQ7Database* GetHostDatabase() const;
  bool IsHostDatabaseRemote() const;
  bool HostDatabaseClientNeedsByteSwap() const;
  // Whether the block's database (its host database) is the internal-dialog database.
  bool IsDialQ7() const;
  bool IsHostDialQ7() const;
  // The hierarchical-list commands of the block's language context.
  VTreeCommands* GetTreeCommands() const;
  // The database of the block's language context.
  VQ7Database* GetDatabase() const;
};
