// The building blocks of the monitor's stream forms (monitor_stream.h).
#include "server/controllers/monitor_stream.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <vector>

#include "core/text/localization_manager.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"

using kelp::VError;
using kelp::VStream;

// The float's bits travel as an int32, so the stream's byte swapping applies to them as to any
// integer and the value comes back bit for bit, NaNs and signed zeros included.
VError PutMonitorFloat(VStream* stream, float value) {
  return stream->PutLong(std::bit_cast<int32_t>(value));
}

// The counterpart of PutMonitorFloat: the int32 read is reinterpreted as the float's bits,
// unchanged.
float GetMonitorFloat(VStream* stream) { return std::bit_cast<float>(stream->GetLong()); }

VError PutMonitorTime(VStream* stream, const kelp::VTime& time) {
  return stream->PutLong8(time.IsNull() ? 0 : time.GetMilliseconds());
}

// The read error is checked before the milliseconds are used, so a short stream leaves time
// untouched; a nonzero count that VTime refuses becomes VE_STREAM_BAD_DATA on the stream.
VError GetMonitorTime(VStream* stream, kelp::VTime& time) {
  kelp::sLONG8 milliseconds = stream->GetLong8();
  if (VError err = stream->GetLastError()) return err;
  kelp::VTime read;
  if (milliseconds == 0) read.SetNull(true);
  else if (!read.FromMilliseconds(milliseconds)) return stream->SetError(kelp::VE_STREAM_BAD_DATA);
  // time is assigned only here, after every check has passed.
  time = read;
  return kelp::VE_OK;
}

// The body goes into a memory stream first so its length is known before the header is written;
// the body takes the outer stream's swap setting so its integers match the rest of the stream.
VError PutMonitorTypedItem(VStream* stream, int32_t type, const std::function<VError(VStream*)>& write) {
  kelp::VMemoryStream body;
  body.SetNeedSwap(stream->NeedSwap());
  body.OpenWriting();
  VError err = write(&body);
  VError closeErr = body.CloseWriting();
  // An error of the write callback is kept over one of closing the body.
  if (err == kelp::VE_OK) err = closeErr;
  if (err != kelp::VE_OK) return stream->SetError(err);
  // The length field is an int32, so a larger body cannot be described; it is refused before
  // anything reaches stream.
  if (body.GetDataSize() > kelp::VSize(INT32_MAX)) return stream->SetError(kelp::VE_STREAM_BAD_DATA);
  stream->PutLong(type);
  stream->PutLong(int32_t(body.GetDataSize()));
  return stream->PutData(body.GetDataPtr(), body.GetDataSize());
}

VError GetMonitorTypedItem(VStream* stream, const std::function<VError(int32_t, VStream*)>& read) {
  int32_t type = stream->GetLong();
  int32_t length = stream->GetLong();
  if (VError err = stream->GetLastError()) return err;
  // Compared with the bytes left in stream, so a huge length in a short stream is refused before
  // the vector below is sized.
  if (length < 0 || length > stream->GetSize() - stream->GetPos()) {
    return stream->SetError(kelp::VE_STREAM_BAD_DATA);
  }
  // The bytes are there (checked above), so the buffer is no larger than what was received.
  std::vector<kelp::uBYTE> bytes(static_cast<size_t>(length));
  if (VError err = stream->GetData(bytes.data(), bytes.size())) return err;
  kelp::VConstPtrStream item(bytes.data(), bytes.size());
  item.SetNeedSwap(stream->NeedSwap());
  item.OpenReading();
  // The callback's own error comes first; otherwise any error left on the item stream by its reads
  // is reported.
  VError err = read(type, &item);
  if (err == kelp::VE_OK) err = item.GetLastError();
  item.CloseReading();
  // Setting the error on the outer stream lets callers that read on see it through GetLastError.
  if (err != kelp::VE_OK) return stream->SetError(err);
  return kelp::VE_OK;
}

// For example, 100 bytes left and size 12 gives 8; a count above this cannot be real, so readers
// use it as the max of GetMonitorCount. size must be above 0.
int32_t MonitorRecordsLeft(VStream* stream, int32_t size) {
  int64_t left = stream->GetSize() - stream->GetPos();
  if (left <= 0) return 0;
  return int32_t(std::min<int64_t>(left / size, INT32_MAX));
}

// count is set to 0 on each failure, so a caller that loops on it without checking the error does
// nothing.
VError GetMonitorCount(VStream* stream, int32_t max, int32_t& count) {
  count = stream->GetLong();
  if (VError err = stream->GetLastError()) {
    count = 0;
    return err;
  }
  if (count < 0 || count > max) {
    count = 0;
    return stream->SetError(kelp::VE_STREAM_BAD_DATA);
  }
  return kelp::VE_OK;
}

// GetByte's byte is signed here: 1 to 127 read as true, 0 and 128 to 255 (negatives) as false.
bool GetMonitorFlag(VStream* stream) { return stream->GetByte() > 0; }

// fallback is used when the lookup fails, gives an empty text, or gives a text that begins with
// the custom localization prefix.
kelp::VString MonitorLocalizedText(const char* key, const char* fallback) {
  kelp::VString text;
  if (!LocalizeQ7String(kelp::VString(key), text) || text.IsEmpty() ||
      text.BeginsWith(kelp::VString(XLIFF_CUSTOM_LOCALIZATION_STRING_PREFIX))) {
    text = kelp::VString(fallback);
  }
  return text;
}
