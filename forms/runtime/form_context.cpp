// VFormContext: a form being run in a process.
#include "forms/runtime/form_context.h"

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
