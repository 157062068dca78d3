// What the BLOB commands share: the destination BLOB parameter.
#pragma once

#include "core/value/champvar.h"
#include "language/runtime/language_data_sources.h"

namespace blob_commands {

// Whether the destination BLOB can be written: a variable holding nothing yet becomes an empty BLOB;
// a value of another kind is the kind error (reported).
inline bool IsWritableBlobAndReport(VDataSource_blob_link& blob) {
  return blob.IsValidAndReport(blob.GetValueKind() == kCV_Undefined);
}

}  // namespace blob_commands
