// Designations of form objects.
#include "forms/runtime/form_objects.h"

VFormObjectRef::VFormObjectRef(const kelp::VString& name) : fName(name) {}

VFormObjectRef::VFormObjectRef(const champoper_runtime* operand, const kelp::VString& name,
                               VDBLanguageContext* context)
    : fHasOperand(operand != nullptr), fName(name), fContext(context) {
  // Without an operand, fOperand keeps its value-initialized default and fHasOperand stays false,
  // so readers check HasOperand first.
  if (operand) fOperand = *operand;
}
