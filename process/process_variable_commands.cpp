// The variables of other processes read and written, and the registered-client commands as a
// database that is not a remote client answers them.
#include "core/value/champvar.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "process/process_commands.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "platform/basalt/vtask.h"

namespace {

// The action text of a value that cannot be read or written (group 91).
constexpr int16_t kActionProcessVariable = 29;
// The action text of a request to the server that failed (group 91).
constexpr int16_t kActionServerRequest = 30;
// The language error of a command refused on a remote client.
constexpr int16_t kRefusedOnRemote = -10513;

// A retained source, released when it goes.
struct Held {
  explicit Held(VDataSource* source) : fSource(source) {}
  ~Held() {
    if (fSource) fSource->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  VDataSource* fSource;
};

// The local process parameter 1 designates (its context retained), or null. A negative number on a
// remote client designates a process of the server, which this client cannot reach: the request
// fails as a request error.
VDBLanguageContext* RetainOtherContext(runtimeq7Link* link) {
  int32_t number = GetShortParam(link, 1);
  if (number < 0) {
    if (link->IsHostDatabaseRemote()) {
      procerr7(link->fBlock, kActionServerRequest, kRefusedOnRemote);
      return nullptr;
    }
    number = -number;
  }
  // Only a process of the table that still runs has variables to reach: one that has ended keeps
  // its context until it is forgotten, and a number no longer in the table may still be the one
  // the calling task last ran for.
  auto process = kelp::VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
  if (!process || !process->GetTask() || process->GetTask()->IsDead()) return nullptr;
  VQ7Database* database = link->GetDatabase();
  return database ? RetainTaskLanguageContext(database, number) : nullptr;
}

// Copies (deep) what from holds into to, which takes the copy over.
EDataSourceError CopyValue(VDataSource* from, VDataSource* to) {
  if (!from || !to) return kDS_NoValue;
  ChampVar value;
  EDataSourceError code = from->GetValue(&value);
  if (code != kDS_OK) return code;
  ChampVar copy;
  BuildEmptyCV(kCV_Undefined, 0, copy);
  if (!copycv_clone(value, copy, 0)) return kDS_Memory;
  return to->SetValue(copy, kDSOption_Touch | kDSOption_HandOver | kDSOption_Convert);
}

// Runs the pairs of parameters 2 and 3, 4 and 5 ... between this process and the other one;
// toOther writes this process's values into the other's variables.
void ExchangeVariables(runtimeq7Link* link, bool toOther) {
  VDBLanguageContext* other = RetainOtherContext(link);
  if (!other) return;
  EDataSourceError code = kDS_OK;
  for (int32_t i = 2; i + 1 <= link->fParameterCount && code == kDS_OK; i += 2) {
    Held there(CreateVariableDataSource(link, i, other));
    Held here(CreateDataSource(link, i + 1, toOther));
    code = toOther ? CopyValue(here.fSource, there.fSource) : CopyValue(there.fSource, here.fSource);
  }
  other->Release();
  if (code != kDS_OK && (toOther || code != kDS_NoValue))
    ReportDataSourceError(link->fBlock, code, kCV_Undefined, false, kActionProcessVariable);
}

}  // namespace

void do_getprocessvar(runtimeq7Link* link) { ExchangeVariables(link, false); }

void do_vartovar(runtimeq7Link* link) { ExchangeVariables(link, true); }

// The registration of clients and the calls between them belong to remote clients, whose side of
// the mechanism (the polling process and the server requests) comes with the client/server
// connection; until then a remote client answers as a failed request.
void do_RegisterClient(runtimeq7Link* link) {
  if (link->IsHostDatabaseRemote()) SetOKVariable(link, false);
}

void do_UnregisterClient(runtimeq7Link* link) {
  if (link->IsHostDatabaseRemote()) SetOKVariable(link, false);
}

void do_GetRegisteredClientsList(runtimeq7Link* link) { SetOKVariable(link, false); }

void do_ExecuteOnClient(runtimeq7Link* link) { SetOKVariable(link, false); }
