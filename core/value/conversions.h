// Value conversions: a cell read as a number, a boolean or text; cells to and from the platform's
// value classes; the converting copies that keep or build a target's kind; and the assignment rule of
// data sources.
//
// Rounding: "rounded" is to the nearest integer with ties to even, giving the most negative 32-bit
// value when the result does not fit; "truncated" is toward zero. Bytes of kinds 0, 2 and 24 are in the
// application's script and go through its converter.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"

namespace kelp {
class VString;
class VValueSingle;
class IRefCountable;
}  // namespace kelp

// ------------------------------------------------------------------------------------------------
// Rounding of reals into integers (the interpreter's Num2Longint and Num2Integer)

// The real rounded to the nearest integer (ties to even); the most negative 32-bit value when it does
// not fit in 32 bits (NaN included).
int32_t RoundRealToLong(double value);
// The same rounding kept in 16 bits (the low 16 bits of the 64-bit rounded value; 0 when even that
// does not fit).
int16_t RoundRealToWord(double value);

// ------------------------------------------------------------------------------------------------
// Scalar readers: out (may be null) is written also on failure, with 0; the result says whether the
// cell's kind was accepted.

int32_t cv2long(const ChampVar& cv);
bool CVToLong(const ChampVar& cv, int32_t* out, bool booleans, bool* lossy = nullptr);
bool CVToWord(const ChampVar& cv, int16_t* out, bool booleans);
bool CVToReal(const ChampVar& cv, double* out, bool booleans);
bool CVToLong8(const ChampVar& cv, int64_t* out, bool booleans);
bool CVToBool(const ChampVar& cv, bool* out, bool numbers);

// ------------------------------------------------------------------------------------------------
// Text

// Into a length-prefixed byte string of capacity bytes (the length byte included, at most 256).
// Kinds 0, 2, 24 and 33 (converted to the script); a text that does not fit is cut to a character
// boundary, and the result is then true only when cutting is allowed. Other kinds: empty and false.
bool CVToMacPString(const ChampVar& cv, unsigned char* out, int32_t capacity, bool cutAllowed);
// A new handle with the bytes of kinds 0, 2, 24, or the script conversion of 33; null and false for
// other kinds or when memory runs out.
bool CVToMacTextHandle(const ChampVar& cv, char*** out);
// Kinds 0, 2, 24 converted from the script, 33 copied; other kinds clear the string and give false.
bool CVToString(const ChampVar& cv, kelp::VString& out);
// The cell becomes kind 33 sharing the string's buffer, with a fresh tag; the previous content is
// not released.
void VStringToCV(const kelp::VString& text, ChampVar& cv);
// A kind-24 cell receives the string cut to its declared length; any other cell becomes kind 2 with a
// new text record (the previous content is not released).
void transhandle(const unsigned char* pstring, ChampVar& cv);

// A pointer (one reference, owned by the caller) from kind 23 or 40; false and null for other kinds.
// The reference *out held before is dropped.
bool CVToPointer(const ChampVar& cv, kelp::IRefCountable** out);

// ------------------------------------------------------------------------------------------------
// Platform values

// A new value that the caller owns (null with −2 for kinds without a mapping).
int32_t CVToVValue(const ChampVar& cv, kelp::VValueSingle** out);
// Stores the cell into an existing value whose kind must match (−2 otherwise).
int32_t CVToVValue(const ChampVar& cv, kelp::VValueSingle& value);
// Fills a cell that holds no value (the previous content is not released).
int32_t VValueToCV(const kelp::VValueSingle* value, ChampVar& cv);

// ------------------------------------------------------------------------------------------------
// Converting copies and assignment

// Copies source into a valid target, keeping the target's kind.
bool copycv_adjustetype(const ChampVar& source, ChampVar& target, bool booleans, bool cutAllowed);

// Flags of copycv_adjustetype_uninitialized and DataSourceSetValue.
enum : int32_t {
  kCVAdjust_Move = 2,              // the target takes over the source's storage
  kCVAdjust_Convert = 4,           // convert to the target's kind
  kCVAdjust_BoolNumbers = 8,       // booleans and numbers convert into each other
  kCVAdjust_BlobToPicture = 16,    // a BLOB may become a picture
  kCVAdjust_TextToLocalDate = 64,  // Unicode text read as a local date-time into a date
  kCVAdjust_TextToUTCDate = 128,   // ... as a UTC date-time
};

// Builds a value of the requested kind from source in a target that holds no value; true when the
// target ends with a kind other than 5.
bool copycv_adjustetype_uninitialized(const ChampVar& source, ChampVar& target, uint8_t kind,
                                      int16_t declaredLength, int32_t flags);
// Converts the elements of one text or pointer array kind into another.
int32_t _CopyAndAdjustTypeArrayElements(const ChampVar& source, ChampVar& target);
// The assignment rule of data sources: 0, −2 kind mismatch, −3 copy failure.
int32_t DataSourceSetValue(ChampVar& target, ChampVar& source, bool allowKindChange, int32_t flags);
