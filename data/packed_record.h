// Packed records: the current record of a table context as one self-contained block of bytes, and
// back. Plug-ins keep or transmit a record this way and later write it into the current record, or
// into a new record, of the same table.
//
// The block (every multi-byte number in the byte order of the machine that packed it):
//   int16 2                   the header (read as 512 on a machine of the other byte order)
//   { int16 field number,     from 1, in the order of the table's fields; fields holding null,
//     value }                 deleted fields and subtable fields are left out; the value is in the
//                             platform value stream form with its kind (kelp::VStream::PutValue)
//   int16 0                   the terminator
// Headers 1 and 256 name the fixed record layout of earlier versions (legacy_record.h), which is
// not read yet: such a block is refused with -4. Any other header carries no content.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelp {
class VMemoryBuffer;
}

class VDBTableContext;

// Packs the current record of context into outBuffer (its previous content dropped). Answers 0; -3
// for no context, no loaded current record or a stream failure (the buffer is then empty); the
// record wrapper's error when a field cannot be read.
int32_t PackRecord(VDBTableContext* context, kelp::VMemoryBuffer& outBuffer);

// Writes the packed record data (length bytes) into the table of context: into a new record of the
// table when newRecord is set (it becomes the current record on success), else into the current
// record, whose fields are all set to null first. Answers 0 on success; -4 when no new record can
// be made, the target has no engine record, the data is damaged or in the legacy layout; when a value
// cannot be stored, the record wrapper's error with the field's language kind in outFieldKind (12
// otherwise; may be null). Pairs that name a field number beyond the table or a deleted field are
// passed over.
//
// The block is read into a copy of the target: only a successful unpack installs it as the table's
// current record, so a failure leaves the current record exactly as it was. A block whose header is
// unknown installs the target as it is (the current record with every field null).
int32_t UnpackRecord(VDBTableContext* context, const void* data, size_t length, bool newRecord,
                     uint8_t* outFieldKind);
