// Text characters, BLOB bytes and legacy value forms: one character of a text and one byte of a BLOB
// by position, BLOB resizing, and the conversions between the current value forms and the legacy forms
// older plug-ins and external routines exchange (80-bit extended reals, 42-byte pointer records,
// legacy picture handles, byte texts in the script, Unicode buffers they may write into), including
// the database's Unicode policy.
//
// Results are the value model's codes (0, −2, −3, −5, −7, −8). Conversions for a plug-in call come in
// pairs: the dispose-old flag says whether the previous storage is released by the conversion or
// kept by the caller to restore the value afterwards. A conversion that fails leaves the value as it
// was.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"

// ------------------------------------------------------------------------------------------------
// BLOB bytes and size (positions count from 0)

// The byte at position as a longint (kind 9). Results: 0; −7 outside 0..size − 1 (a longint 0);
// −2 not a BLOB (out undefined).
int32_t GetByteInBlob(const ChampVar& blob, int32_t position, ChampVar& out);
// Stores the low 8 bits of the value (read as a 32-bit integer) at position. Results: 0; −2 not a
// BLOB or a value that is no integer; −7 outside 0..size − 1.
int32_t SetByteInBlob(ChampVar& blob, int32_t position, const ChampVar& value);
// Resizes a BLOB; bytes added at the end are set to fillByte with fill, else to 0. Results: 0; −2
// not a BLOB; −5 a negative size; −3 memory (a BLOB that had a handle keeps its size).
int32_t SetBlobSize(ChampVar& blob, int32_t size, bool fill, uint8_t fillByte);

// ------------------------------------------------------------------------------------------------
// Characters (positions count from 1). With unicode, positions count UTF-16 characters of the
// value's string form; without, bytes of its form in the application's script.

// Kinds 0, 2, 24 and 33; other kinds give length 0 and −2.
int32_t GetCVCharLength(const ChampVar& value, int32_t* length, bool unicode);
// One character as a value: a one-character Unicode text with unicode, a one-byte short string
// without. −7 outside 1..length (and, for the byte form of kinds 0, 2 and 24, at a NUL byte); −2
// other kinds; −3 memory.
int32_t GetCVIndexedChar(const ChampVar& value, int32_t position, ChampVar& out, bool unicode);
// Replaces the character at position by the first character of character. −7 outside 1..length; −8
// an empty character value; −2 other kinds; −3 memory. The value is unchanged on failure.
int32_t SetCVIndexedChar(ChampVar& value, int32_t position, const ChampVar& character, bool unicode);

// ------------------------------------------------------------------------------------------------
// Reals in the 10-byte extended form: a 16-bit word with the sign (top bit) and the exponent biased
// by 16,383, then the 64-bit significand with its explicit integer bit as four 16-bit words from the
// most significant, every word in machine order.

// Rounded to the nearest double (ties to even); out-of-range values become infinities or zeros,
// encodings the format does not define (an exponent with a clear integer bit) NaN.
void Convert10To8(const void* source, double* destination);
// Exact.
void Convert8To10(const double* source, void* destination);

// The largest number of values the array conversions serve: their count is a 16-bit number.
constexpr int32_t kMaxConvertedReals = 32767;
// Replaces the reference by a new handle of the values converted (size / 10 values of 8 bytes, or
// size / 8 values of 10 bytes); the old handle is left to the caller. A null handle gives 0. Results:
// 0; −5 (nothing done) for more than 32,767 values; the handle layer's memory error.
int32_t ConvertArray10To8(char**& handle);
int32_t ConvertArray8To10(char**& handle);
// The same for every row of a two-dimensional real array (anything else: 0, unchanged): the reference
// is replaced by a new rows handle whose rows hold the converted elements; the previous rows and their
// elements are left to the caller. On failure nothing is changed.
int32_t ConvertArray2D8To10(char**& rows);
int32_t ConvertArray2D10To8(char**& rows);

// ------------------------------------------------------------------------------------------------
// Plug-in string buffers

// Gives each string of a Unicode text value, a Unicode text array (elements n down to 0) or a
// two-dimensional array of them a private buffer of exactly its length, so that a plug-in may write
// into it. False at the first failure; true for other kinds.
bool PrepareCVForExport(ChampVar& value);
// Repairs an inline string (20 bytes) after a plug-in wrote into it: a length beyond the capacity is
// cut, the character after the length is set to 0, and a string without a buffer gets length 0.
void CheckInlineStringAfterPluginCall(void* inlineString);

// ------------------------------------------------------------------------------------------------
// Pointers: values 40 ↔ 23, arrays 41 ↔ 20, and two-dimensional arrays of them. changed says
// whether the value was converted; the Test form only says whether it would be.

int32_t ConvertVQ7PointerToPointeurrec(ChampVar& value, bool disposeOld, bool* changed);
int32_t ConvertPointeurrecToVQ7Pointer(ChampVar& value, bool disposeOld, bool* changed);
int32_t TestConvertVQ7PointerToPointeurrec(const ChampVar& value, bool* would);

// ------------------------------------------------------------------------------------------------
// Pictures: a legacy picture handle holds the picture's data. A picture value (10) in legacy form
// holds a 32-bit byte size at offset 2 and the handle at offset 6; a picture array (19) in legacy form
// holds handles instead of picture objects. Only these conversions may read or release the legacy
// forms.

int32_t ConvertVPictureToPicHandle(ChampVar& value, bool disposeOld, bool* changed);
// destination becomes a legacy picture array with the source's count and current element; with
// disposeOld the source is released. −3 (destination undefined) when memory runs out.
int32_t ConvertVPictureArrayToPicHandleArray(ChampVar& source, ChampVar& destination, bool disposeOld);
// Kind 10 values are taken to be in legacy form. The picture options are those of the picture layer
// (it has none: they are accepted and ignored).
int32_t ConvertPicHandleToVPicture(ChampVar& value, bool optionA, bool disposeOld, bool optionB, bool* changed);
// destination becomes a picture array of new picture objects; with disposeOld the source's handles
// are freed and the source left with count 0 and no handle. −3 (destination undefined) on failure.
int32_t ConvertPicHandleArrayToVPictureArray(ChampVar& source, ChampVar& destination, bool disposeOld, bool ignored);
int32_t TestConvertVPictureToPicHandle(const ChampVar& value, bool* would);

// ------------------------------------------------------------------------------------------------
// The Unicode policy: in Unicode mode texts are kind 33 and text arrays kind 34; in legacy mode texts
// are kinds 0, 2, 24 and text arrays kinds 18 and 21.

int32_t ConformToUnicodePolicy(bool unicodeMode, ChampVar& value, bool disposeOld, bool* changed);
int32_t TestConformToUnicodePolicy(bool unicodeMode, const ChampVar& value, bool ignored, bool* would);
