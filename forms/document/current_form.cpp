// VCurrentForm: the designation of a form.
#include "forms/document/current_form.h"

// Raised on every call, even when the number and name repeat the current ones.
void VCurrentForm::UseFormByResourceID(int32_t number, const kelp::VString& name) {
  fFormNumber = number;
  fName = name;
  ++fChangeCount;
}

void VCurrentForm::UseFormByResourceID(int32_t number, const kelp::VString* name) {
  // A null name stores an empty string.
  UseFormByResourceID(number, name ? *name : kelp::VString());
}
