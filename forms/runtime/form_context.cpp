// VFormContext: a form being run in a process.
#include "forms/runtime/form_context.h"

#include "platform/basalt/vstring.h"

VFormContext::VFormContext(VQ7Database* database, VDBLanguageContext* context, VStrataTableProxy* table,
                           bool isSubform)
    : fDatabase(database), fContext(context), fTable(table), fIsSubform(isSubform) {}

VFormContext::~VFormContext() = default;

bool VFormContext::LoadForm(const VCurrentForm&, bool, bool, bool) {
  // Forms have no runtime yet: nothing can be loaded, so the caller makes nothing current.
  return false;
}

void VFormContext::FormLoaded() {}

void VFormContext::InitPlugins(int32_t) {}

void VFormContext::DeInitPlugins(int32_t) {}

int16_t VFormContext::ExecuteCycle(int32_t) { return 0; }

void VFormContext::ComputeFormVirtualSize(int32_t* width, int32_t* height) const {
  // No form is ever loaded yet, so there is nothing to measure.
  if (width) *width = 0;
  if (height) *height = 0;
}

void VFormContext::GetFormTitle(kelp::VString& out) const { out.Clear(); }
