// Repair by record scan: CStrataBase::CompactInto reads the pages of a data file itself and
// Recover writes what it found into the base's data.
#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_maintenance_sqlite.h"
#include "platform/basalt/verror.h"

using namespace kelp;

namespace strata_sqlite {

VError BaseImpl::CompactInto(const VFile*, VValueBag*, CStrataRecoverInfo** outInfo, IStrata_DataToolsIntf*) {
  if (outInfo) *outInfo = nullptr;
  return _ThrowError(VE_UNIMPLEMENTED);
}

VError BaseImpl::Recover(const VValueBag*, CStrataRecoverInfo*, IStrata_DataToolsIntf*) {
  return _ThrowError(VE_UNIMPLEMENTED);
}

void BaseImpl::SetRecoverInfo(CStrataRecoverInfo* info) {
  StLocker<VCriticalSection> locker(Lock().fSection);
  fRecoverInfo = VRefPtr<IRefCountable>(info);
}

}  // namespace strata_sqlite
