// Legacy text records: a length and a handle of script bytes, limited to 32,000 bytes when they enter
// a record from a handle.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/value/champvar.h"

int64_t ccrecord::GetLength() const {
  if (!h) return 0;
  return len == -1 ? gethsize(h) : len;
}

bool ccrecord_Allocate(ccrecord& record, int64_t length) {
  char** h = record.h;
  if (length < 1) {
    effhandle(h);
    record.h = nullptr;
    record.len = 0;
    return true;
  }
  if (h) {
    if (sethsize(h, length) != 0) return false;
  } else {
    h = nouvhandle(length);
    if (!h) return false;
    record.h = h;
  }
  record.len = int16_t(length > kMaxTextRecordLength ? -1 : length);
  return true;
}

bool ccrecord::Assign(const char* bytes, int64_t length) {
  if (h && bytes >= *h && bytes < *h + gethsize(h)) {
    // The bytes live in our own handle, which may move: take a copy first.
    std::string copy(bytes, size_t(length));
    return Assign(copy.data(), length);
  }
  if (!ccrecord_Allocate(*this, length)) return false;
  if (length > 0) std::memcpy(*h, bytes, size_t(length));
  return true;
}

bool ccrecord::Assign(const ccrecord& other) {
  if (&other == this || (other.h && other.h == h)) return true;
  int64_t length = other.GetLength();
  return Assign(length > 0 ? *other.h : nullptr, length);
}

bool ccrecord::Concat(const char* bytes1, const char* bytes2, int64_t length1, int64_t length2) {
  std::string joined;
  joined.reserve(size_t(std::max<int64_t>(0, length1) + std::max<int64_t>(0, length2)));
  if (length1 > 0) joined.append(bytes1, size_t(length1));
  if (length2 > 0) joined.append(bytes2, size_t(length2));
  return Assign(joined.data(), int64_t(joined.size()));
}

void ccrecord_FromHandle(char** handle, ccrecord& record) {
  record.h = handle;
  record.len = 0;
  if (!handle) return;
  int64_t size = gethsize(handle);
  if (size > kMaxTextRecordLength) {
    // In a non-Roman script the cut moves back to the last whole character, so that a two-byte
    // character is never split; the bytes themselves are kept as they are.
    size = GetScriptCutLength(*handle, size, kMaxTextRecordLength);
    sethsize(handle, size);
  }
  record.len = int16_t(size);
}

bool ccrecord_From_ccrecord(const ccrecord& source, ccrecord& record) {
  record.h = nullptr;
  record.len = 0;
  int64_t length = source.GetLength();
  if (length <= 0) return true;
  return record.Assign(*source.h, length);
}

bool ccrecord_FromConcat(const char* bytes1, const char* bytes2, int64_t length1, int64_t length2,
                         ccrecord& record) {
  record.h = nullptr;
  record.len = 0;
  length1 = std::clamp<int64_t>(length1, 0, kMaxTextRecordLength);
  length2 = std::clamp<int64_t>(length2, 0, kMaxTextRecordLength - length1);
  return record.Concat(bytes1, bytes2, length1, length2);
}
