// Script byte texts at the legacy borders: the application's script converter and script flag, and
// the conversions between strings and byte strings, text handles and byte texts of that script.
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"

namespace kelp {
class VString;
}
class VUniToMacConverter;

// Legacy text values and plug-in texts are limited to this many bytes.
constexpr int64_t kMaxQ7TextHandleSize = 32000;

// Result codes of the text-handle conversions (those of the data sources).
enum : int16_t {
  kTextHandleErr_None = 0,
  kTextHandleErr_Memory = -3,
};

// ------------------------------------------------------------------------------------------------
// The application's script. Set at start-up; read by every task afterwards.

// The converter of a script, made on first request from the resources' "Language Support" folder and
// kept for the life of the process (no reference is added for the caller). Null when no data file
// exists for the script. Safe from any task.
VUniToMacConverter* GetUniToMacConverter(kelp::sLONG script);

// Start-up: the application converter becomes the converter of the system dialect's script (none
// when that script has no data file) and the script flag is set when the system dialect's script is
// not 0. Called on first use of the application converter if start-up did not; calling it again
// reads the system dialect again.
void InitApplicationScript();
// Makes the application work in a script (start-up and tests): the converter of the script and the
// script flag (on for every script but 0). False, changing nothing, when the script has no data file.
bool SetApplicationScript(kelp::sLONG script);

// The application converter. Null when the application's script has no data file; every
// conversion below then maps bytes to the first 256 code points and back.
VUniToMacConverter* GetApplicationConverter();
// True when the application works in a script other than Roman (possibly double-byte).
bool GetScriptFlag();

// ------------------------------------------------------------------------------------------------
// Conversions. Without a converter argument they use the application converter.

// Converts length script bytes into out, one UTF-16 unit per character. A length below 1 gives an
// empty string. False, with out emptied, when memory runs out; true otherwise.
bool MacStringToVString(const char* bytes, int64_t length, kelp::VString& out,
                        const VUniToMacConverter* converter);
bool MacStringToVString(const char* bytes, int64_t length, kelp::VString& out);

// A string to a length-prefixed byte string in a buffer of size bytes, the length byte included (size
// is at most 256: 81 for 80-character strings, 256 for 255-character ones). The text is cut where the
// buffer is full, never inside a two-byte character.
void VStringToMacPString(const kelp::VString& text, unsigned char* buffer, kelp::sLONG size);

// A string to a new handle of script bytes of at most 32,000 bytes. An empty string gives a null
// handle. Returns 0, or -3 when memory runs out (the handle is then null).
int16_t VStringToQ7TextHandle(const kelp::VString& text, char*** handle);
// A string into an existing handle, resized to the bytes written (at most 31,999; none for an empty
// string). Returns 0, or -3 for a null handle or when memory runs out.
int16_t VStringToQ7TextHandle(const kelp::VString& text, char** handle);
// The same as the form above, with the same 32,000-byte cap.
int16_t VStringToQ7TextHandleUnbounded(const kelp::VString& text, char** handle);

// ------------------------------------------------------------------------------------------------
// Byte strings in the application's script

// The character code of the first character of a byte text: its first byte, or, in a non-Roman
// script, the one or two bytes of the first character combined high byte first. 0 for length 0.
uint16_t firstAsciiDoubleByteValue(const char* bytes, kelp::sLONG length);

// The number of bytes the first count characters of length bytes in the application's script take
// (one or two bytes each in a non-Roman script; every byte when the text has fewer characters).
int64_t GetScriptCharsByteLength(const char* bytes, int64_t length, int64_t count);

// Cuts a length-prefixed byte string to length bytes (never lengthens it). In a non-Roman script the
// cut moves back so that no two-byte character is split, the result being then one byte shorter.
void _truncate(unsigned char* byteString, kelp::sLONG length);

// The length, at most limit, to which length bytes of a text in the application's script can be cut:
// limit itself in the Roman script, else the last character boundary at or before limit.
int64_t GetScriptCutLength(const char* bytes, int64_t length, int64_t limit);
