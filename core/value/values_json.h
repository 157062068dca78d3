// Values and JSON: a value cell to a JSON value and back, the date options of those conversions, the
// program's JSON writer with the direct JSON text of a cell, and the program's JSON cloner.
//
// Objects (38) and collections (42) are JSON objects and arrays already and cross by reference. Pictures
// travel as picture objects and pointers as pointer objects (see pointer_services.h). Dates travel as
// JSON date values, or as the ISO 8601 text of the time stamp of their midnight (UTC or local).
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "platform/basalt/vjson_cloner.h"
#include "platform/basalt/vjson_writer.h"

namespace kelp {
class VJSONValue;
class VString;
}  // namespace kelp
class VDBLanguageContext;

// Date options of the conversions (a bit set).
enum ECVtoJSONOptions : int32_t {
  kCVtoJSON_Default = 0,
  kCVtoJSON_LocalTime = 1,    // dates are taken at local midnight (otherwise UTC)
  kCVtoJSON_DateAsString = 2, // dates travel as ISO 8601 date-time strings (otherwise JSON dates)
};

// The language context's date setting (JSONConversion): 0 dates as UTC strings, 1 as local strings,
// anything else as JSON date values.
constexpr int32_t kJSONConversionUTCString = 0;
constexpr int32_t kJSONConversionLocalString = 1;
constexpr int32_t kJSONConversionDate = 2;

// The cell kind that the language reports for a JSON type (255 null, 6 booleans, 2 string, 1 number,
// 38 object, 42 array, 5 undefined, 4 date, 5 for anything else).
uint8_t JSONTypeToQ7Kind(int32_t jsonType);
// The conversion options of a date setting: 0 → 2, 1 → 3, otherwise 0.
int32_t ConvertJSONOptions(int32_t setting);
// The data-source option word of a date setting: 0 → 512, 1 → 544, otherwise 4.
int32_t ConvertToSVOOptions(int32_t setting);
// The conversion options of a data-source option word: 0 without bit 512; with it 3 when bit 32 is
// set too, else 2.
int32_t ConvertSVOOptions(int32_t word);
// The writer options that store values under a date setting: 0 → 257, 1 → 385, 2 → 769, else 257.
int32_t JSONWriterOptionsForSetting(int32_t setting);

// The cell as a JSON value (out is replaced). Results: 0; −2 a kind without JSON form (two-dimensional
// arrays, 64-bit integer arrays, BLOBs and BLOB arrays, field-only kinds); −3 a text that cannot be
// converted or an array that cannot be sized; −4 a picture object that cannot be made. An array whose
// export stops early is still set, with the elements done so far.
int32_t CVToVJSONValue(const ChampVar& cv, kelp::VJSONValue& out, int32_t options);

// Fills a cell that holds no value (its previous content is ignored) with the kind the JSON type
// implies: null 255, booleans 6, string 33, number 1, object 40 (pointer object), 10 (picture object,
// a copy of the picture) or 38, array 42, undefined 5, date 4. References are added for what the cell
// then shares.
void VJSONValueToCV_uninitialized(const kelp::VJSONValue& value, ChampVar& cv, int32_t options);

// Stores the JSON value into a valid cell, converting it to the cell's kind. replaced is true when the
// cell's previous storage was overwritten without being released (kinds 2, 5, 23, 33, 38, 40, 42):
// the caller keeps a shallow copy (copy2cv) of the cell beforehand and releases it then. Results: 0;
// −2 for a kind that takes no JSON, a picture cell given anything but null, undefined or a picture
// object, a null cell given anything but null; the text conversion's error for text cells (the text is
// then empty); −3 when a string element cannot be stored; the array operations' errors. A failed
// conversion leaves a cell valid for its kind.
int32_t VJSONValueToCV(const kelp::VJSONValue& value, ChampVar& cv, int32_t options, bool& replaced);

// The program's JSON writer: the platform writer with the program's options and the language context.
// setting is the context's date setting (JSONConversion), which the date text of StringifyCV follows;
// with no context yet the caller passes it.
class VJSONWriterQ7 : public kelp::VJSONWriter {
 public:
  VJSONWriterQ7(VDBLanguageContext* context, int32_t writerOptions, int32_t setting = kJSONConversionDate)
      : kelp::VJSONWriter(writerOptions), fContext(context), fSetting(setting) {}

  // Replaces text with the cell's JSON text (see values_json.cpp for each kind). Returns VE_OK, or the
  // platform error, pushed onto the error stack (text is then empty): VE_MEMORY_FULL for a text that
  // cannot be read, VE_CANNOT_FLATTEN for a kind without JSON text, the writer's own errors.
  kelp::VError StringifyCV(const ChampVar& cv, kelp::VString& text);

  VDBLanguageContext* GetContext() const { return fContext; }

 private:
  VDBLanguageContext* fContext;  // not owned; may be null
  int32_t fSetting;              // the date setting of the context
};

// The program's JSON cloner: clones exactly as the platform cloner does; flags are passed to it.
class VJSONClonerQ7 : public kelp::VJSONCloner {
 public:
  VJSONClonerQ7(VDBLanguageContext* context, int32_t flags) : kelp::VJSONCloner(flags), fContext(context) {}
  VDBLanguageContext* GetContext() const { return fContext; }

 private:
  VDBLanguageContext* fContext;  // not owned; may be null
};
