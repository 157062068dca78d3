// Basic scalar types, error codes and four-character codes of the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelp {

using sBYTE = int8_t;
using uBYTE = uint8_t;
using sWORD = int16_t;
using uWORD = uint16_t;
using sLONG = int32_t;
using uLONG = uint32_t;
using sLONG8 = int64_t;
using uLONG8 = uint64_t;
using Real = double;
using UniChar = char16_t;

// Character positions and counts. Negative values are never valid positions.
using VIndex = sLONG;
using VSize = size_t;

// A four-character code: the first character is the most significant byte ('kelp' = 0x6B656C70).
using OsType = uLONG;

constexpr OsType MakeOsType(const char (&s)[5]) {
  return (uLONG(uBYTE(s[0])) << 24) | (uLONG(uBYTE(s[1])) << 16) | (uLONG(uBYTE(s[2])) << 8) |
         uLONG(uBYTE(s[3]));
}

// An error code: the component's four-character signature in the upper 32 bits, the error number
// in the lower 32 bits. Zero is "no error".
using VError = uLONG8;

constexpr VError VE_OK = 0;

constexpr VError MakeVError(OsType component, uLONG number) {
  return (VError(component) << 32) | number;
}
constexpr OsType ComponentOfError(VError err) { return OsType(err >> 32); }
constexpr uLONG NumberOfError(VError err) { return uLONG(err & 0xFFFFFFFFu); }

constexpr OsType kCOMPONENT_KELP = MakeOsType("kelp");
// System errors: the number is the Linux errno value.
constexpr OsType kCOMPONENT_POSIX = MakeOsType("POSX");
// Errors of the legacy system interfaces, by their classic negative result codes.
constexpr OsType kCOMPONENT_CARBON = MakeOsType("CARB");

// Errors of the platform layer itself (component 'kelp'). The numbers are part of what the system's
// own code stores and compares, so they never change.
constexpr VError VE_UNIMPLEMENTED = MakeVError(kCOMPONENT_KELP, 1);  // operation not supported
constexpr VError VE_INVALID_PARAMETER = MakeVError(kCOMPONENT_KELP, 2);
constexpr VError VE_CANNOT_FLATTEN = MakeVError(kCOMPONENT_KELP, 3);  // value has no stream form
constexpr VError VE_USER_ABORT = MakeVError(kCOMPONENT_KELP, 6);      // the user stopped the work
constexpr VError VE_MEMORY_FULL = MakeVError(kCOMPONENT_KELP, 100);
constexpr VError VE_STREAM_EOF = MakeVError(kCOMPONENT_KELP, 200);  // reading beyond the end
constexpr VError VE_STREAM_NOT_OPENED = MakeVError(kCOMPONENT_KELP, 201);
constexpr VError VE_STREAM_CANNOT_READ = MakeVError(kCOMPONENT_KELP, 202);
constexpr VError VE_STREAM_CANNOT_WRITE = MakeVError(kCOMPONENT_KELP, 203);
constexpr VError VE_STREAM_BAD_POSITION = MakeVError(kCOMPONENT_KELP, 204);
constexpr VError VE_STREAM_NO_HANDLE = MakeVError(kCOMPONENT_KELP, 205);
constexpr VError VE_STREAM_ALREADY_OPENED = MakeVError(kCOMPONENT_KELP, 206);
constexpr VError VE_STREAM_BAD_DATA = MakeVError(kCOMPONENT_KELP, 207);  // malformed serialized data
constexpr VError VE_STRING_CONVERSION_FAILED = MakeVError(kCOMPONENT_KELP, 300);
constexpr VError VE_STRING_INVALID_UTF = MakeVError(kCOMPONENT_KELP, 301);
// A missing file is 600: the maintenance tools test that number.
constexpr VError VE_FILE_NOT_FOUND = MakeVError(kCOMPONENT_KELP, 600);
constexpr VError VE_FILE_ALREADY_EXISTS = MakeVError(kCOMPONENT_KELP, 501);
constexpr VError VE_FILE_ACCESS_DENIED = MakeVError(kCOMPONENT_KELP, 502);
constexpr VError VE_FILE_CANNOT_OPEN = MakeVError(kCOMPONENT_KELP, 503);
constexpr VError VE_FILE_CANNOT_CREATE = MakeVError(kCOMPONENT_KELP, 504);
constexpr VError VE_FILE_CANNOT_DELETE = MakeVError(kCOMPONENT_KELP, 505);
constexpr VError VE_FILE_CANNOT_RENAME = MakeVError(kCOMPONENT_KELP, 506);
constexpr VError VE_FILE_IO = MakeVError(kCOMPONENT_KELP, 507);
constexpr VError VE_FOLDER_NOT_FOUND = MakeVError(kCOMPONENT_KELP, 510);
constexpr VError VE_FOLDER_CANNOT_CREATE = MakeVError(kCOMPONENT_KELP, 511);
constexpr VError VE_FOLDER_NOT_EMPTY = MakeVError(kCOMPONENT_KELP, 512);
constexpr VError VE_INVALID_PATH = MakeVError(kCOMPONENT_KELP, 513);
constexpr VError VE_DISK_FULL = MakeVError(kCOMPONENT_KELP, 514);
constexpr VError VE_FILE_BUSY = MakeVError(kCOMPONENT_KELP, 515);      // in use by another process
constexpr VError VE_FILE_LOCKED = MakeVError(kCOMPONENT_KELP, 516);    // read-only file or volume
constexpr VError VE_RESOURCE_NOT_FOUND = MakeVError(kCOMPONENT_KELP, 520);
constexpr VError VE_JSON_NOT_CLONABLE = MakeVError(kCOMPONENT_KELP, 610);

}  // namespace kelp
