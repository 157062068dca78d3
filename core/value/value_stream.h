// The value stream form: one value cell written to and read from a platform stream (the form in which
// a variable is stored into a BLOB and read back).
//
// An item is the kind byte and the payload of that kind. Integers follow the stream's byte order
// (little-endian, big-endian when the stream swaps); reals are 10-byte extended values, never swapped,
// as are byte strings and raw element blocks. Objects and collections are JSON blocks: the int32 0
// for none, else the UTF-8 JSON text (int32 length and bytes) written with the writer options of the
// date setting, or the JSON string "bin" followed by an int64 size and the binary JSON form when the
// text cannot hold the value exactly.
//
// The reader trusts nothing: counts, lengths and sizes are checked against the bytes that remain
// before anything is allocated, a row of a two-dimensional array must be a one-dimensional array
// item, counts must not be negative and a fixed-length string array's element size must be even and
// at most 256. Such items are refused with VE_STREAM_BAD_DATA and the cell is released to kind 5.
#pragma once

#include "core/value/champvar.h"
#include "core/value/values_json.h"
#include "platform/basalt/types.h"

namespace kelp {
class VStream;
class VJSONValue;
}  // namespace kelp
class VDBLanguageContext;

// Writes one item. context serves pointers to variables (may be null); setting is its date setting
// (JSONConversion), which chooses the writer options of JSON blocks. Returns VE_OK or the error of
// the last write: VE_CANNOT_FLATTEN (pushed) for a kind without stream form, whose kind byte is
// already written; the stream's errors.
kelp::VError WriteChampVarToStream(kelp::VStream& stream, const ChampVar& cv, VDBLanguageContext* context,
                                   int32_t setting = kJSONConversionDate);

// Reads one item into a cell that holds no value (its previous content is ignored). Kinds without
// stream form give kind 5 and VE_OK without reading further. On any failure the cell is kind 5 and
// the error is returned (except for kinds 4, 8, 9, 11 and 25, whose read failure stays in the
// stream's error).
kelp::VError ReadChampVarFromStream(kelp::VStream& stream, ChampVar& cv, VDBLanguageContext* context);

// The serialisation buffer lays its items out as the stream does, with these differences.
struct VValueItemForm {
  // The null value (kind 255) is written as its kind byte alone instead of having no form.
  bool nullWritten = false;
  // A pointer to a variable read without a context is rebuilt from the interpreter's flattened name
  // instead of reading back nil.
  bool namesWithoutContext = false;
  // A JSON block whose text the parser refuses is an error; when false it reads as whatever value the
  // parser left, with success.
  bool parseErrorsReported = true;
};
kelp::VError WriteValueItem(kelp::VStream& stream, const ChampVar& cv, VDBLanguageContext* context, int32_t setting,
                            const VValueItemForm& form);
kelp::VError ReadValueItem(kelp::VStream& stream, ChampVar& cv, VDBLanguageContext* context,
                           const VValueItemForm& form);

// The pieces, for the forms that share them.
kelp::VError WriteChampVarToStream_quelq(kelp::VStream& stream, const ccrecord& text);
kelp::VError WriteChampVarToStream_picture(kelp::VStream& stream, const kelp::VPicture* picture);
kelp::VError WriteChampVarToStream_pointer(kelp::VStream& stream, kelp::IRefCountable* pointer,
                                           VDBLanguageContext* context);
// A null value (no object) is the int32 0.
kelp::VError WriteChampVarToStream_JSONValue(kelp::VStream& stream, const kelp::VJSONValue& value,
                                             VDBLanguageContext* context, int32_t setting);
kelp::VError ReadChampVarFromStream_quelq(kelp::VStream& stream, ccrecord& text);
kelp::VError ReadChampVarFromStream_picture(kelp::VStream& stream, kelp::VPicture** picture);
kelp::VError ReadChampVarFromStream_inlineString(kelp::VStream& stream, void* inlineString);
// reportParseErrors false: a text the parser refuses gives VE_OK and whatever value the parser left.
kelp::VError ReadChampVarFromStream_JSONValue(kelp::VStream& stream, kelp::VJSONValue& value,
                                              bool reportParseErrors = true);

// Whether values of kind have a stream form (the undefined kind included); the readers take any other
// kind byte for an undefined value.
bool HasValueStreamForm(uint8_t kind);
