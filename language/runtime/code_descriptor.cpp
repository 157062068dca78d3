// VCodeDescriptor: labels of the descriptors.
#include "language/runtime/code_descriptor.h"

void VProjectMethodDesc::GetLabelString(kelp::VString& label, bool) const { label = fName; }
