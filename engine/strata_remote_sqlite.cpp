// The field cache collection of the remote record cache. A local base caches nothing
// (BaseContextImpl::StartCachingRemoteRecords answers null), but the program builds the
// collection before it asks.
#include <algorithm>

#include "engine/strata_impl_sqlite.h"
#include "engine/strata_remote.h"
#include "platform/basalt/verror.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

class FieldCacheCollectionImpl final : public CStrataFieldCacheCollection {
 public:
  explicit FieldCacheCollectionImpl(VRefPtr<TableImpl> table) : fTable(std::move(table)) {}

  VError AddField(CStrataField* field) override {
    auto* impl = dynamic_cast<FieldImpl*>(field);
    if (!impl || impl->Owner() != fTable.Get()) return _ThrowError(VE_INVALID_PARAMETER);
    if (std::none_of(fFields.begin(), fFields.end(), [impl](const auto& f) { return f.Get() == impl; }))
      fFields.push_back(VRefPtr<FieldImpl>(impl));
    return VE_OK;
  }
  sLONG CountFields() const override { return sLONG(fFields.size()); }
  CStrataField* GetNthField(sLONG n) const override {
    return n >= 1 && size_t(n) <= fFields.size() ? fFields[size_t(n - 1)].Get() : nullptr;
  }

 private:
  ~FieldCacheCollectionImpl() override = default;
  VRefPtr<TableImpl> fTable;
  std::vector<VRefPtr<FieldImpl>> fFields;
};

}  // namespace

CStrataFieldCacheCollection* TableImpl::NewFieldCacheCollection(const VString&) {
  return new FieldCacheCollectionImpl(VRefPtr<TableImpl>(this));
}

}  // namespace strata_sqlite
