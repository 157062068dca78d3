// The building blocks shared by the monitor's stream forms: the errors of a missing stream, 32-bit
// reals, and typed items. Integers and reals go in the stream's byte order; texts in the string's own
// stream form.
//
// A typed item is a type (int32), the length in bytes of the form that follows (int32) and the form.
// The length lets a reader pass over an item whose type it does not know and go on with the rest of
// the stream, and confines a reader that does know the type to the item's own bytes.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/basalt/types.h"

namespace kelp {
class VStream;
class VString;
class VTime;
}  // namespace kelp

// A null stream given to a reader or to a writer of the monitor's forms.
constexpr kelp::VError kVE_MonitorNullStreamRead = kelp::MakeVError(kelp::kCOMPONENT_KELP, 203);
constexpr kelp::VError kVE_MonitorNullStreamWrite = kelp::MakeVError(kelp::kCOMPONENT_KELP, 204);

kelp::VError PutMonitorFloat(kelp::VStream* stream, float value);

// A time in the time's own stream form (its milliseconds); a null time goes as 0 and 0 reads back as
// a null time (no time of interest lies at the start of the time scale). time is only replaced when
// the stream reads.
kelp::VError PutMonitorTime(kelp::VStream* stream, const kelp::VTime& time);
kelp::VError GetMonitorTime(kelp::VStream* stream, kelp::VTime& time);
float GetMonitorFloat(kelp::VStream* stream);

// Writes type, then the length and the bytes of what write puts into a stream of the same byte order.
kelp::VError PutMonitorTypedItem(kelp::VStream* stream, int32_t type,
                                 const std::function<kelp::VError(kelp::VStream*)>& write);

// Reads one typed item: read is given the type and a stream over the item's bytes only (same byte
// order). A length that is negative or goes past the end of the stream is refused
// (VE_STREAM_BAD_DATA) before anything is allocated. When read fails, its error is set on stream.
kelp::VError GetMonitorTypedItem(kelp::VStream* stream,
                                 const std::function<kelp::VError(int32_t type, kelp::VStream* item)>& read);

// The most records of size bytes each that the rest of stream can hold: the bound of a count read.
int32_t MonitorRecordsLeft(kelp::VStream* stream, int32_t size);

// Reads a count (int32) that must lie in 0..max; anything else sets VE_STREAM_BAD_DATA on stream.
kelp::VError GetMonitorCount(kelp::VStream* stream, int32_t max, int32_t& count);

// A flag byte: true for any value above 0.
bool GetMonitorFlag(kelp::VStream* stream);

// A text of the localization files for the monitor's displays; fallback when the files lack the key.
kelp::VString MonitorLocalizedText(const char* key, const char* fallback);
