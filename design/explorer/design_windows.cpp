// The structure services of the design windows: the windows of a process, the editors, a table's
// default forms and trigger, and the answers about the open database.
#include "design/explorer/design_windows.h"

#include <algorithm>
#include <vector>

#include "engine/strata_manager.h"
#include "language/runtime/base_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/vobject.h"
#include "process/controller_services.h"
#include "process/q7_event.h"
#include "process/q7_task.h"
#include "process/window_records.h"
#include "structure/current_form.h"
#include "structure/form_list.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "ui/window_manager.h"

namespace {

constexpr uint32_t kCommandReloadForms = kelp::MakeOsType("rFRM");
constexpr int32_t kFirstProcess = 1;
// The engine's reason of a full flush.
constexpr kelp::sLONG kFlushAllReason = 206;
// Notice of a deleted trigger: a method changed (category 4), parameter 3.
constexpr int32_t kActionMethodChanged = 0x40000;
constexpr int32_t kParameterTriggerDeleted = 3;
// Detail heights that bound the choice of a default form.
constexpr int16_t kTallestAbove = 0;
constexpr int16_t kShortestBelow = 16000;

DesignWindowsHost sHost;

// The dialog of a design window. Dialogs are shown only with a display: no window has one here.
bool HasDialog(const VWindowRecord*) { return false; }

int32_t CallingProcessNumber() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  return process ? process->GetNumber() : 0;
}

// The windows of the calling process, front to back.
std::vector<VWindowRecord*> CallingProcessWindows() {
  std::vector<VWindowRecord*> windows;
  VQ7WindowManager* manager = VQ7WindowManager::Get();
  if (!manager) return windows;
  const int32_t number = CallingProcessNumber();
  for (VWindowRecord* window : manager->GetWindows())
    if (manager->GetProcessQ7ID(window->GetID()) == number) windows.push_back(window);
  return windows;
}

// The detail height of a form: the second marker below the first, as the form stores them.
int16_t DetailHeight(const rform& record) { return int16_t(record.lineArray[2] - record.lineArray[1]); }

// The first visible form of list whose detail height is the largest above kTallestAbove (tallest)
// or the smallest below kShortestBelow; 0 when none.
int32_t ChooseDefaultForm(const VFormList& list, bool tallest) {
  int32_t chosen = 0;
  int16_t best = 0;
  for (int32_t n = 1; n <= list.GetCount(); ++n) {
    auto info = kelp::VRefPtr<VFormInfo>::Adopt(list.RetainNthFormInfo(n));
    if (!info || !info->IsVisible()) continue;
    const int16_t height = DetailHeight(info->GetRecord());
    const bool fits = tallest ? height > kTallestAbove : height < kShortestBelow;
    if (!fits) continue;
    if (chosen == 0 || (tallest ? height > best : height < best)) {
      chosen = info->GetID();
      best = height;
    }
  }
  return chosen;
}

}  // namespace

void SetDesignWindowsHost(const DesignWindowsHost& host) { sHost = host; }

void saveallwind() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  if (database) {
    for (int16_t table = GetNextTableNo(database, 0); table > 0; table = GetNextTableNo(database, table))
      desalter(database->GetCritHandle(table));
  }
  // The windows with a dialog would be told 'SAVE'.
  for (VWindowRecord* window : CallingProcessWindows()) (void)HasDialog(window);
}

void keepallwind() {}

void closeallwind() {
  // Closing one window changes the list: the walk starts again after each, skipping those handled.
  std::vector<VWindowRecord*> handled;
  for (;;) {
    std::vector<VWindowRecord*> windows = CallingProcessWindows();
    auto next = std::find_if(windows.begin(), windows.end(), [&handled](VWindowRecord* window) {
      return std::find(handled.begin(), handled.end(), window) == handled.end();
    });
    if (next == windows.end()) break;
    handled.push_back(*next);
    // A window with a dialog would be told 'CLOS'.
    (void)HasDialog(*next);
  }
  // No form editor and no explorer window is open without a display.
}

VFormEditorDialogDelegate* FindFormEditorByID(VQ7Database*, int) { return nullptr; }

VObjectMethodEditorDelegate* FindMethodEditorByID(VQ7Database*, int) { return nullptr; }

void UpdateMethodWindowTitle(VQ7Database* db, int methodID) { (void)FindMethodEditorByID(db, methodID); }

void CloseMethodEditor(VQ7Database* db, int methodID) { (void)FindMethodEditorByID(db, methodID); }

void desalter(VStrataTableProxy* table) {
  VQ7Database* database = table ? GetTableDatabase(table) : VQ7Database::GetApplicationDatabase();
  if (!database) return;
  VFormList* list = table ? database->GetTableFormList(table) : database->GetProjectFormList();
  if (!list) return;
  int32_t output = list->GetDefaultOutputFormID();
  int32_t input = list->GetDefaultInputFormID();
  bool chosen = false;
  if (table && table->CountFields() > 0) {
    if (output == 0) {
      output = ChooseDefaultForm(*list, true);
      chosen = true;
    }
    if (input == 0) {
      input = ChooseDefaultForm(*list, false);
      chosen = true;
    }
  }
  const int16_t number = table ? table->GetTableNumber() : 0;
  if (number != 0 && sHost.isInUserModeAndNotQuitting && sHost.isInUserModeAndNotQuitting())
    PostQ7Command(kFirstProcess, kCommandReloadForms, number, 0);
  VDBLanguageContext* context = VDBLanguageContext::GetCurrent();
  VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
  if (VDBTableContext* tableContext = base && table ? base->GetTableContext(table, true) : nullptr) {
    tableContext->GetOutputForm().UseFormByResourceID(output, nullptr);
    tableContext->GetInputForm().UseFormByResourceID(input, nullptr);
  }
  if (chosen) list->SetDefaultForms(&output, &input);
}

bool DeleteTrigger(VStrataTableProxy* table, VQ7UserLock* lock) {
  VQ7Database* database = table ? GetTableDatabase(table) : nullptr;
  if (!database) return false;
  CloseMethodEditor(database, database->GetTriggerMethodID(table));
  int32_t id = 0;
  const bool deleted = database->DeleteTrigger(table, lock, &id);
  if (database->IsRemote()) {
    VStructInfo notice;
    notice.fAction = kActionMethodChanged;
    notice.fID = id;
    notice.fTableID = table->GetTableNumber();
    notice.fParameter = kParameterTriggerDeleted;
    notice.Send();
  }
  if (auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager()))
    manager->FlushCache(true, false, kFlushAllReason);
  return deleted;
}

bool structure(bool) { return sHost.hasDesignProcess && sHost.hasDesignProcess(); }

bool ShouldOpenDatabaseInCompiledMode(VQ7Database* db) {
  CPseudoResManager* resources = db ? db->GetResourceManager() : nullptr;
  if (!resources || !resources->GetDBResFile()) return false;
  int32_t lastMode = 0;
  const int32_t type = db->GetType(&lastMode);
  if (type == 1) return true;
  if (type != 2) return false;
  const int32_t startupMode = sHost.getStartupStructureOpeningMode ? sHost.getStartupStructureOpeningMode() : 0;
  if (startupMode != 0) return startupMode == 2;
  return lastMode == 1;
}

bool IsCompilerAllowed() { return VQ7Database::GetApplicationDatabase() != nullptr; }
