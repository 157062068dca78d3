// VDBLanguageContext: the entries through which everything outside the interpreter runs language code.
#include <cstdlib>
#include <new>
#include <vector>

#include "structure/q7_database.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/stack_alert.h"
#include "structure/q7_request.h"
#include "platform/basalt/vstream.h"
#include "structure/method_list.h"
#include "structure/strata_table_proxy.h"

namespace {

constexpr size_t kExecuteStackGuard = 0x9FFF;  // bytes of stack an execution needs to start
constexpr int32_t kActionRunMethod = 63;       // action text of group 91
constexpr int16_t kErrorNoMethod = -10508;
constexpr int16_t kErrorNotAllowed = -9991;
constexpr int16_t kRequestExecuteMethod = 66;  // the server runs a project method

bool HoldsMethod(const VQ7Database* database, const VMethodInfo_resource* method) {
  return method->GetList() != nullptr && method->GetList() == database->GetMethodList();
}

// The method this thread last found in its list, with the list's serial and change stamp then: the
// list raises its stamp at every change of its records, so while both hold, the method is still there
// (calls in a loop would otherwise read its name under the list's lock every time). Numbers, not a
// reference: a list closed with its database goes at once, and no later list has its serial.
struct ListedMethod {
  uint64_t serial = 0;
  uint64_t stamp = 0;
  int32_t id = 0;
};
thread_local ListedMethod tLastListed;

// A method taken from a list that no longer has it was removed from the design.
bool IsRemoved(const VMethodInfo_resource* method) {
  const VMethodList_resource* list = method->GetList();
  if (!list) return false;
  const uint64_t stamp = list->GetChangeStamp();
  if (tLastListed.serial == list->GetSerial() && tLastListed.stamp == stamp && tLastListed.id == method->GetID())
    return false;
  kelp::VString name;
  if (!list->GetMethodName(method->GetID(), name)) return true;
  tLastListed = {list->GetSerial(), stamp, method->GetID()};
  return false;
}

// Descriptors of project method calls that nobody else held on to when their call ended, for the
// next calls of this thread: a call per iteration would otherwise allocate and free one each time.
// A descriptor is taken for one call alone (a recursion takes one per level), so a frame never
// shares its descriptor with another, and one still held (a debugger, an error) is simply released.
class SpareMethodDescriptors {
 public:
  ~SpareMethodDescriptors() {
    for (VProjectMethodDesc* descriptor : fSpare) descriptor->Release();
  }
  // One reference for the caller, naming methodID of database; null when memory runs out.
  VProjectMethodDesc* Take(VQ7Database* database, int32_t methodID) {
    if (fSpare.empty()) return new (std::nothrow) VProjectMethodDesc(database, methodID);
    VProjectMethodDesc* descriptor = fSpare.back();
    fSpare.pop_back();
    descriptor->Reuse(database, methodID);
    return descriptor;
  }
  void GiveBack(VProjectMethodDesc* descriptor) {
    if (descriptor->GetRefCount() != 1 || fSpare.size() >= kMaxKept) {
      descriptor->Release();
      return;
    }
    fSpare.push_back(descriptor);
  }

 private:
  static constexpr size_t kMaxKept = 64;
  std::vector<VProjectMethodDesc*> fSpare;  // one reference each, held by nobody else
};
thread_local SpareMethodDescriptors tSpareDescriptors;

// The database whose method list holds method: the host database or one of its components.
VQ7Database* DatabaseOfMethod(VQ7Database* host, const VMethodInfo_resource* method) {
  if (!host) return nullptr;
  if (HoldsMethod(host, method)) return host;
  for (int32_t i = 1; i <= host->CountComponents(); ++i) {
    VQ7Database* component = host->GetNthComponent(i);
    if (component && HoldsMethod(component, method)) return component;
  }
  return nullptr;
}

}  // namespace

int16_t VDBLanguageContext::Execute(VStrataTableProxy* table, VFormContext* formContext, int16_t rootTable,
                                    int32_t formEvent, int32_t parameterCount, char** parameterCells,
                                    VCodeDescriptor* descriptor) {
  if (IsStackAtGuard(kExecuteStackGuard)) {
    AlertStack();
    return -9996;
  }
  calcblock block(this, formContext, parameterCount, parameterCells);
  block.fDefaultTable = table;
  block.fRootTableNumber = int16_t(std::abs(int32_t(rootTable)));
  block.fFormEvent = uint32_t(formEvent);
  int16_t result = DoExecute(block, descriptor);
  ThrowPendingErrorsIfNecessary();
  return result;
}

int16_t VDBLanguageContext::ExecuteProjectMethod(VMethodInfo_resource* method, int32_t parameterCount,
                                                 char** parameterCells, VStrataTableProxy* table,
                                                 VFormContext* formContext, int16_t rootTable, int32_t formEvent) {
  auto raise = [this, formContext](int16_t error) {
    calcblock temporary(this, formContext, 0, nullptr);
    procerr7(&temporary, kActionRunMethod, error);
    return error;
  };
  if (!method || IsRemoved(method)) return raise(kErrorNoMethod);
  VDBLanguageRoot* root = GetParentOwner()->GetRoot();
  VQ7Database* database = DatabaseOfMethod(root ? root->GetDatabase() : nullptr, method);
  VDBLanguageContext* context = database ? GetLanguageContextForDatabase(database) : nullptr;
  if (!method->IsAllowed()) return raise(kErrorNotAllowed);
  if (!context) return -1;
  if (method->IsExecutedOnServer() && database->IsHostDatabaseRemote()) {
    VDBLanguageContext* runner = context->GetContext_interpreted();
    int16_t error = (runner ? runner : context)->ExecuteProjectMethodOnServer(method->GetID(), parameterCount,
                                                                             parameterCells);
    return error == 0 ? 0 : raise(error);
  }
  // Compiled methods refused in preemptive processes (-10529) join with compiled mode.
  VProjectMethodDesc* descriptor = tSpareDescriptors.Take(database, method->GetID());
  if (!descriptor) return raise(-108);
  const int16_t error =
      context->Execute(table, formContext, rootTable, formEvent, parameterCount, parameterCells, descriptor);
  tSpareDescriptors.GiveBack(descriptor);
  return error;
}

int16_t VDBLanguageContext::ExecuteRunnableProjectMethod(const kelp::VString& name, int32_t parameterCount,
                                                         char** parameterCells, VStrataTableProxy* table,
                                                         VFormContext* formContext, int16_t rootTable,
                                                         int32_t formEvent) {
  VDBLanguageRoot* root = GetRoot();
  VQ7Database* database = root ? root->GetDatabase() : nullptr;
  auto method =
      kelp::VRefPtr<VMethodInfo_resource>::Adopt(database ? database->RetainRunnableMethodInfo(name) : nullptr);
  return ExecuteProjectMethod(method.Get(), parameterCount, parameterCells, table, formContext, rootTable, formEvent);
}

int16_t VDBLanguageContext::ExecuteFormula(calcrec** formula, VStrataTableProxy* table, VFormContext* formContext,
                                           int32_t formEvent, ChampVar* result, int32_t parameterCount,
                                           char** parameterCells) {
  calcblock block(this, formContext, parameterCount, parameterCells);
  block.fDefaultTable = table;
  block.fRootTableNumber = table ? GetTableNo(table) : 0;
  block.fFormEvent = uint32_t(formEvent);
  calcblock* previous = SwapCalcBlock(&block);
  int16_t error = DoExecuteFormulaInContext(block, formula, result);
  SwapCalcBlock(previous);
  return error;
}

int16_t VDBLanguageContext::ExecuteProjectMethodOnServer(int32_t methodNumber, int32_t, char**) {
  VDBLanguageRoot* root = GetRoot();
  VQ7Database* database = root ? root->GetDatabase() : nullptr;
  StQ7Request request(kRequestExecuteMethod);
  kelp::VStream* out = request->GetOutputStream();
  out->PutString(database ? database->GetID() : kelp::VString());
  out->PutLong(kelp::sLONG(methodNumber));
  // The parameters, and on return the result and the values passed by pointer, travel as method
  // parameter lists; they join here with those lists, once a server can answer.
  request->Send();
  return request->GetErrorQ7();
}
