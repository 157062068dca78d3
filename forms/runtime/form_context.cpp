// VFormContext: a form being run in a process.
#include "forms/runtime/form_context.h"

#include <memory>

#include "language/runtime/language_context.h"
#include "language/runtime/service_slots.h"
#include "language/runtime/subsystem_hooks.h"
#include "media/print_manager.h"
#include "platform/basalt/vstring.h"
#include "structure/current_form.h"

// Only stores its arguments; fIsCurrentForm starts at 0 from its member initializer until
// LoadCurrentForm sets it.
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

void LoadCurrentForm(VDBLanguageContext* context, const VCurrentForm& form, bool runLoadEvent) {
  // Unloading comes first, so an undefined form or a failed load still leaves the process with no
  // current form.
  context->UnloadCurrentForm();
  if (!form.IsDefined()) return;
  VQ7Database* database = form.GetDatabase();
  VDBLanguageContext* formLanguage = context->GetLanguageContextForForm(database);
  bool printing = VQ7PrintManager_KELP::Get().IsPrinting();
  std::unique_ptr<VFormContext> formContext;
  // The printing state is sampled once here; afterwards IsPrinting answers from the object's
  // class, which is what the static_cast below depends on.
  if (printing) {
    formContext = std::make_unique<VPrintingFormContext>(database, formLanguage, form.GetTable(), false);
  } else {
    formContext = std::make_unique<VFormContext>(database, formLanguage, form.GetTable(), false);
  }
  formContext->SetCurrentFormFlag(true);
  // On failure the unique_ptr deletes the context on return.
  if (!formContext->LoadForm(form, true, true, false)) return;

  VDBLanguageContext* host = context->GetParentOwner();
  // Released only after a successful load: from here the host context's current-form slot holds
  // the object, not this function.
  VFormContext* loaded = formContext.release();
  host->SetCurrentForm(loaded);
  // Recording runLoadEvent lets the close hook run the unload event only for a form whose load
  // event ran.
  host->SetUnloadCycle(runLoadEvent);
  // The print page and its printable area come with printing; the form starts at the page's origin.
  if (loaded->IsPrinting()) static_cast<VPrintingFormContext*>(loaded)->SetOffsets(0, 0);
  loaded->FormLoaded();
  // Mode 2 pairs with DeInitPlugins(2) in the close hook, both limited to printing forms.
  if (loaded->IsPrinting()) loaded->InitPlugins(2);
  if (runLoadEvent) loaded->ExecuteCycle(1);
}

void InstallCurrentFormServiceKind() {
  VServiceKind how = OwnedServiceKind<VFormContext, false>();
  how.close = [](void* object, bool runEvents) {
    auto* form = static_cast<VFormContext*>(object);
    // Close mirrors the load in reverse: event 24 runs before the printing plug-ins are stopped.
    if (runEvents) form->ExecuteCycle(24);
    if (form->IsPrinting()) form->DeInitPlugins(2);
  };
  InstallServiceKind(EServiceKind::kCurrentForm, how);
}

void InstallFormContextReaders() {
  SetFormContextReaders({[](const VFormContext* form) { return form->GetTable(); },
                         [](const VFormContext* form) { return form->GetLanguageContext(); }});
}
