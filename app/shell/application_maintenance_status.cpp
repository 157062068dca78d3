// The last maintenance status of the application database: when its data was last verified or
// compacted and how that ended, read from the newest readable log of the kind and kept per kind so
// that a log that did not change is not read again.
//
// The log's end time is written with its zone, so the time read is the instant itself; it is
// answered as read on both paths (from the log and from what was kept), never shifted by the
// machine's offset from GMT.
#include <string>

#include "app/shell/application_database.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/q7_log_files.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VTime;

namespace {

const VString kLastModificationTime("lastModificationTime");
const VString kTime("time");
// The status read from the log: the success and user_canceled keys alone cannot tell a log that
// did not finish or could not be read from one without an outcome.
const VString kStatus("status");

}  // namespace

void VQ7Database_application_impl::GetMaintenanceLastStatusAndDate(int32_t kind, VTime& outTime, int32_t& outStatus) {
  // 1.
  outTime = VTime();
  outStatus = 0;
  if (GetStructureFilePath().IsEmpty() || IsRemote()) return;
  if (kind != kQ7LogKind_Verify && kind != kQ7LogKind_Compact) return;
  std::lock_guard<std::mutex> lock(fMaintenanceStatusLock);
  // 2.
  if (fMaintenanceStatus.empty()) {
    fMaintenanceStatus["Verify"] = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    fMaintenanceStatus["Compact"] = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  }
  // 3.
  kelp::StErrorContextInstaller silent(false);
  auto file = VRefPtr<kelp::VFile>::Adopt(RetainLatestReadableQ7LogFile(EQ7LogKind(kind), this));
  if (!file || !file->Exists()) return;
  // 4.
  VTime modified;
  if (file->GetTimeAttributes(modified) != kelp::VE_OK) return;
  kelp::VValueBag& bag = *fMaintenanceStatus[kind == kQ7LogKind_Verify ? "Verify" : "Compact"];
  // 5.
  VTime keptModification, keptTime;
  const kelp::VValueSingle* keptModificationValue = bag.GetAttribute(kLastModificationTime);
  const kelp::VValueSingle* keptTimeValue = bag.GetAttribute(kTime);
  kelp::sLONG keptStatus = 0;
  if (keptModificationValue && keptTimeValue && bag.GetLong(kStatus, keptStatus) &&
      keptModification.FromValue(*keptModificationValue) == kelp::VE_OK && keptModification == modified &&
      keptTime.FromValue(*keptTimeValue) == kelp::VE_OK) {
    outTime = keptTime;
    outStatus = keptStatus;
    return;
  }
  // 6.
  std::string content;
  int32_t status = 5;
  VTime time;
  if (file->GetContent(content) == kelp::VE_OK) status = ReadQ7MaintenanceLogStatus(content, bag, &time);
  if (status == 5 || status == 1 || time.IsNull()) {
    // Nothing tells when the run ended: the log's last change does.
    time = modified;
    bag.SetAttribute(kTime, modified);
  }
  bag.SetAttribute(kLastModificationTime, modified);
  bag.SetAttribute(kStatus, kelp::sLONG(status));
  outTime = time;
  outStatus = status;
}
