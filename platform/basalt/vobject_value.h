// VObjectValue: a value (kind VK_OBJECT) that holds a counted reference to a JSON object, so that
// objects can travel where values do (record fields, value bags, the engine).
#pragma once

#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vvalue_single.h"

namespace kelp {

class VObjectValue final : public VValueSingle {
 public:
  VObjectValue() = default;
  // Shares object (a reference is added; null means no object).
  explicit VObjectValue(VJSONObject* object) { SetObject(object); }

  // The object (borrowed), or null.
  VJSONObject* GetObject() const { return fObject.Get(); }
  void SetObject(VJSONObject* object) {
    fObject.Set(object);
    GotValue();
  }

  ValueKind GetValueKind() const override { return VK_OBJECT; }
  // A copy shares the object, as copies of the language's object values do.
  VObjectValue* Clone() const override { return new VObjectValue(*this); }
  void SetNull(bool isNull) override;
  VError FromValue(const VValueSingle& source) override;
  VError FromValueSameKind(const VValue* source) override;

  // Objects have no serial form until the JSON writer exists: these answer VE_CANNOT_FLATTEN.
  VError WriteToStream(VStream* stream) const override;
  VError ReadFromStream(VStream* stream) override;
  VSize GetSpace() const override { return 0; }
  void* WriteToPtr(void* dst) const override { return dst; }
  const void* LoadFromPtr(const void* src) override { return src; }

 private:
  VRefPtr<VJSONObject> fObject;
};

}  // namespace kelp
