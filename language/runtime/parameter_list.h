// VLanguageParameterList: the parameters and the result of a method run on behalf of a caller that is
// not interpreted code (another process, another machine, the web server, the engine's and the SQL
// component's callbacks), laid out exactly as a method's parameter block: a handle of value cells,
// element 0 the result ($0), element i the parameter $i. Typed accessors fill and read it; its stream
// forms carry it between processes and machines.
//
// Stream forms (32-bit integers in the stream's byte order; value records those of the value buffer,
// core/value/buffer_temp.h, in the same byte order):
//   whole list (WriteToStream / ReadFromStream)   count N, byte length L, N records (element 0 first)
//   parameters for the server (WriteParamsToStream) count N, length L, the records of elements 1..N-1,
//                                                  pointers to variables replaced by substitutes
//   result from the server (ReadResultFromStream)  length L (0: none), one record
//   pointed values back (ReadPointerValuesFromStream) entry count M, length L, M entries: a
//                                                  length-prefixed name ("p<k>") and one record
// Counts and lengths read from a stream come from outside: they are checked against the bytes the
// stream still holds and against the configured limits before anything is allocated, and a list that
// does not fit is refused with the toolbox error 100.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VJSONValue;
class VStream;
class VString;
class VValueSingle;
}  // namespace kelp
class VDBLanguageContext;

// The toolbox errors of the lists: a value that has no place in an element, and malformed data.
constexpr kelp::VError kVE_ParameterListBadValue = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);
constexpr kelp::VError kVE_ParameterListBadData = kelp::MakeVError(kelp::kCOMPONENT_KELP, 100);

class VLanguageParameterList : public kelp::VObject {
 public:
  // count elements (element 0 included): element 0 of kind resultKind, the others undefined. count
  // <= 0, or a handle that cannot be allocated, gives an empty list.
  VLanguageParameterList(int32_t count, uint8_t resultKind);
  ~VLanguageParameterList() override;
  VLanguageParameterList(const VLanguageParameterList&) = delete;
  VLanguageParameterList& operator=(const VLanguageParameterList&) = delete;

  // Exchanges the contents of the two lists.
  void swap(VLanguageParameterList& other);
  // Empties the list, then makes it stand over count cells of a caller (element 0 included) that it
  // does not own: the caller keeps them alive, and must call ForgetCells before the list is
  // destroyed or emptied so that they are not freed here. count <= 0 or no cells: an empty list.
  void BorrowCells(int32_t count, char** cells);
  // Lets go of the cells without freeing them; the list becomes empty.
  void ForgetCells();

  // The number of elements, element 0 included; the parameter count a method receives is one less.
  int32_t GetCount() const { return fCount; }
  int32_t GetParameterCount() const { return fCount > 0 ? fCount - 1 : 0; }
  // The cells handle (null when empty); a method runs directly on it.
  char** GetCells() const { return fCells; }
  // Element i, or null outside 0..count-1.
  ChampVar* GetElement(int32_t i) const;

  // ----- Typed accessors: i counts from 0 (the result). Outside 0..count-1 a setter does nothing and
  // a getter answers the empty value. A setter converts the value into the element's kind; an
  // undefined element takes the value's own kind.
  void SetBool(int32_t i, bool value);
  bool GetBool(int32_t i) const;
  void SetLong(int32_t i, int32_t value);
  int32_t GetLong(int32_t i) const;
  void SetText(int32_t i, const kelp::VString& text);
  void SetJSONValue(int32_t i, const kelp::VJSONValue& value, int32_t options);
  // The element as JSON; undefined out of range or when it has no JSON form.
  void GetJSONValue(int32_t i, kelp::VJSONValue& out, int32_t options) const;
  // 0; kVE_ParameterListBadValue out of range or when the element's kind refuses the value;
  // kVE_ParameterListBadData for a value that has no language form.
  kelp::VError SetVValue(int32_t i, const kelp::VValueSingle& value);
  // The element is freed and takes value's payload (a shallow copy: the caller gives it up). Out of
  // range, nothing happens and the caller keeps its value.
  void SetValue(int32_t i, const ChampVar& value);

  // ----- Stream forms; each answers the toolbox error (0 on success).
  // The whole list; a value that cannot be written throws and answers kVE_ParameterListBadData.
  kelp::VError WriteToStream(kelp::VStream* stream, VDBLanguageContext* context) const;
  // Replaces the list by the one read (empty first). A read error is answered as it is; malformed or
  // oversized data throws and answers kVE_ParameterListBadData, the list staying empty; memory
  // exhaustion answers 0 with the list empty.
  kelp::VError ReadFromStream(kelp::VStream* stream);
  // The parameters (elements 1 and up) for a method run on the server: a pointer to a variable goes
  // as a pointer to the substitute "p<j>" (j the first parameter designating that variable) followed
  // by the variable's value the first time, by an undefined byte after.
  kelp::VError WriteParamsToStream(kelp::VStream* stream, VDBLanguageContext* context) const;
  // The result a server answered, into element 0 (converted to its kind unless it is undefined).
  kelp::VError ReadResultFromStream(kelp::VStream* stream);
  // The values the server gave back for the variables passed by pointer: each is assigned, in
  // context, to the variable its parameter points to. Entries naming no parameter of the list, or a
  // parameter that is not a pointer to a variable, are ignored. Answers a read error of the header,
  // kVE_ParameterListBadData for a length that does not fit, else 0.
  kelp::VError ReadPointerValuesFromStream(kelp::VStream* stream, VDBLanguageContext* context);

  // ----- Limits on what a stream may ask for (process-wide; defaults kDefaultMax...).
  static constexpr int32_t kDefaultMaxCount = 32768;
  static constexpr int32_t kDefaultMaxBytes = 256 * 1024 * 1024;
  static void SetStreamLimits(int32_t maxCount, int32_t maxBytes);
  static int32_t GetMaxCount();
  static int32_t GetMaxBytes();

 private:
  // Frees every element and the handle; the list becomes empty.
  void Clear();
  // The whole list, or (forServer) the parameters with pointers to variables resolved.
  kelp::VError WriteRecords(kelp::VStream* stream, VDBLanguageContext* context, bool forServer) const;

  char** fCells = nullptr;  // count consecutive cells; null when empty. Owned, with the payloads.
  int32_t fCount = 0;       // elements, element 0 included
};
