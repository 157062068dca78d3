// The application's report of form deletions.
#include "app/shell/design_deletion_report.h"

#include "app/shell/core_application.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/types.h"
#include "process/q7_event.h"
#include "structure/design_deletion.h"

namespace {

// The action string of the error: "deleting a form".
constexpr int32_t kDeleteFormAction = 44;

void ReportFormDeletion(VQ7Database*, int16_t tableNumber, int16_t resourceError) {
  if (resourceError != 0) procerr(calcblock::GetCurrent(), kDeleteFormAction, resourceError);
  if (inusermode && tableNumber != 0) PostQ7Command(1, kelp::MakeOsType("oFRM"), tableNumber, 0);
}

}  // namespace

void InstallFormDeletionReport() { SetFormDeletionReport(&ReportFormDeletion); }
