// Number formats: reals to text and back in the language's rules, numeric masks with sections and
// special formats, text masks, named formats, and the stored display-format record of form objects.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

// What number formatting needs of a language context and its database. The interpreter's contexts
// implement it; until they exist, callers pass null (no named formats, no localized references).
class INumberFormatHost {
 public:
  virtual ~INumberFormatHost() = default;
  // The database's named formats (its filter manager): how many, and the pattern stored under a name
  // (false, out untouched, when no format has that name).
  virtual int32_t CountFilters() const = 0;
  virtual bool GetFilterValue(const kelp::VString& name, kelp::VString& out) const = 0;
  // The database setting "period_and_commas_in_numerics".
  virtual bool PeriodAndCommasInNumerics() const = 0;
  // Replaces a localized-string reference (":group,index") by the database's string; other texts
  // are left unchanged.
  virtual void ResolveLocalizedReference(kelp::VString& text) const = 0;
};

// The context of the calling task (set by the interpreter for each process) and the application
// database's, for the functions that take none. Null when none is set.
void SetCurrentNumberFormatHost(INumberFormatHost* host);
INumberFormatHost* GetCurrentNumberFormatHost();
void SetApplicationNumberFormatHost(INumberFormatHost* host);
INumberFormatHost* GetApplicationNumberFormatHost();

// ------------------------------------------------------------------------------------------------
// Reals and text

// The real read from text; separator 0 means the system decimal separator. Digit-free text gives 0.
double EvalReal(const kelp::VString& text, kelp::UniChar separator = 0);
// EvalReal on a length-prefixed byte string, with '.' as separator when usePoint, else the system one.
void evalreel(const unsigned char* text, double* out, bool usePoint);
// The text of a real: integers plainly, "NaN", "INF"/"-INF", fractions below 1 without exponent,
// otherwise 13 significant digits. The database argument is not used.
void strreel(const void* database, double value, kelp::VString& out, bool usePoint);
// strreel into a length-prefixed byte string of at most 80 characters.
void strreel2(const double* value, unsigned char* out, bool usePoint);

bool bonreel(const double* value);      // finite
bool isundefreal(const double* value);  // NaN
// The larger / smaller; when one is NaN the other is the answer.
double maxr(const double* a, const double* b);
double minr(const double* a, const double* b);

// ------------------------------------------------------------------------------------------------
// Masks

// Applies a numeric mask to the text of a number (normally from strreel with the system separator).
// real, when given, is the number itself (used by the '&' formats). The first form uses the calling
// task's context.
void TransUsing(kelp::VString& value, const kelp::VString& mask, const double* real);
void TransUsing(const INumberFormatHost* context, kelp::VString& value, const kelp::VString& mask,
                const double* real);
// Legacy form on length-prefixed byte strings; writes back at most 255 characters.
void transusing(unsigned char* value, const unsigned char* mask);
// Applies a text mask.
void TextTransUsing(kelp::VString& text, const kelp::VString& mask);

// Prepares a mask for a value kind: named format, localized reference, separators.
void transformat(const INumberFormatHost* context, kelp::VString& mask, uint8_t kind);
// The same on a byte string of 256 bytes; nothing for an empty one or one beginning below 32; writes
// back at most 80 characters.
void transformat(const INumberFormatHost* context, unsigned char* mask, uint8_t kind);
// A named-format reference ("|name") resolved for the application database; empty without named formats.
kelp::VString findstyle(const kelp::VString& name);
void findstyle(kelp::VString& out, const kelp::VString& name);
// The string group of the predefined numeric formats: 74, or 82 with period_and_commas_in_numerics.
int32_t GetNumFormatsResID();

// ------------------------------------------------------------------------------------------------
// Stored display formats

// A form object's display format: a length byte, then a pattern's text, or (length 4, byte 1 zero) a
// coded format: byte 3 the format number, byte 4 the value kind (3 picture, 4 date, 11 time).
struct BinaryUnion {
  unsigned char bytes[256];
};

// Normalises a stored format for a value kind (kind is updated for legacy time and picture codes);
// true when it is a coded format.
bool updateFormat(BinaryUnion* format, uint8_t& kind);
