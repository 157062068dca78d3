// VQ7Pointer: the language's pointer value (to a variable, an array element, a table or a field,
// possibly a field of a subtable), shared by counted reference between the value cells that hold it;
// its legacy record (pointeurrec), its run-time operand form (champoper_runtime), its text form and
// the parsing of that text, equality in a language context, and its JSON face.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDBLanguageContext;
class VStrataTableProxy;
struct champoper;
struct champoper_runtime;
namespace kelp {
class VJSONObject;
}

class VQ7Pointer : public kelp::IRefCountable {
 public:
  // ----- Construction: each answers a new pointer (one reference) or null.
  // A variable pointer. scope: 0 local, 1 process, 2 interprocess (any other scope gives null);
  // stackFrame: the frame that owns a local, or the context number for the other scopes (0 none).
  // Null for an empty name.
  static VQ7Pointer* CreateVariablePointer(uint8_t scope, const kelp::VString& name, int32_t index,
                                           int32_t index2, int32_t stackFrame = 0);
  static VQ7Pointer* CreateVariablePointerWithStackFrame(uint8_t scope, const kelp::VString& name, int32_t index,
                                                         int32_t index2, uint32_t stackFrame);
  // The same through context, which supplies the stack frame (its CreateVariablePointer); without a
  // context, frame 0.
  static VQ7Pointer* CreateVariablePointer(VDBLanguageContext* context, uint8_t scope, const kelp::VString& name,
                                           int32_t index, int32_t index2);
  // A table (field 0) or field pointer by numbers, with the subtable path below the table's field
  // (each entry a field of the subtable reached so far, the last the field meant).
  static VQ7Pointer* CreateFieldPointer(int16_t table, int16_t field, const std::vector<int16_t>& path = {});
  // A table pointer (field 0) or a field pointer of a table or subtable proxy: the table number and
  // path are found from the structure (GetCyFromField). Null for a null table.
  static VQ7Pointer* CreateTablePointer(VStrataTableProxy* table);
  static VQ7Pointer* CreateFieldPointer(VStrataTableProxy* table, int16_t field);
  // From a field token (kind 3) with a non-zero table number; null otherwise.
  static VQ7Pointer* CreateFieldPointer(const champoper& token);
  // From a legacy record; null for the nil record. A variable record gives the second index -1.
  static VQ7Pointer* CreateFromLegacy(const pointeurrec& record);
  // From a reference block: kind 42 or 9 with a name (9 gives the second index -1), kind 3 with a
  // non-zero table; null otherwise.
  static VQ7Pointer* CreateFromToken(const champoper_runtime& token);
  // Parses the written form of a variable, with element indexes in braces when it has them, through
  // the formula tokenizer of the context's database. Null with error -108 when the text cannot be
  // tokenized, with 0 for an empty text, with 77 when the text does not start with a variable.
  static VQ7Pointer* CreateFromString(VDBLanguageContext* context, const kelp::VString& text, int16_t* error);

  // ----- Conversion and resolution
  bool IsVariablePointer() const { return fIsVariable; }
  // Fills a legacy record. A variable name of 32 bytes or more has no legacy form: the nil record.
  // The record keeps the stack frame but no second index, and at most five path levels.
  void GetLegacyPointer(pointeurrec& record) const;
  // Fills a reference block (reference mark 1): kind 42 for a variable, kind 3 for a table or field
  // (at most five path levels, as in the legacy record).
  void ConvertToToken(champoper_runtime& token) const;
  // False for a table or field pointer; otherwise the variable's parts as held.
  bool ResolveVariablePointer(uint8_t& scope, kelp::VString& name, int32_t& index, int32_t& index2,
                              int32_t& stackFrame) const;
  // The same through context (its ResolveVariableName); without a context an encoded name (5 bytes
  // or more, the first below 8) does not resolve. On failure the name is cleared and the outputs
  // are scope 1, frame 0 and indexes -1.
  bool ResolveVariablePointer(VDBLanguageContext* context, uint8_t& scope, kelp::VString& name, int32_t& index,
                              int32_t& index2, uint32_t& stackFrame) const;
  // The same into a buffer: the name in token form as a length byte and its bytes, cut to capacity - 1
  // bytes when longer (nothing written when capacity is 0); the other outputs written when given.
  // False, outputs untouched, for a table or field pointer.
  bool ResolveVariablePointer(uint8_t* scope, uint8_t* name, size_t capacity, int32_t* index, int32_t* index2,
                              uint32_t* stackFrame) const;
  // False for a variable pointer; otherwise the table number and the field above the path.
  bool ResolveFieldPointer(int16_t& table, int16_t& field) const;
  // The subtable path of a field pointer (empty for a field of a table, and for a variable pointer).
  const std::vector<int16_t>& GetFieldPath() const { return fPath; }
  // The table (or subtable) proxy and the field finally meant, walking the path from the table
  // through its subtable fields; a null table (and false) for a variable pointer, a table number
  // without proxy, or a path step that is no longer a subtable field.
  bool ResolveFieldPointer(VStrataTableProxy** table, int16_t* field) const;
  // The pointer to the whole variable (retained): this pointer for a table or field pointer or a
  // pointer to a whole variable; otherwise a new pointer without indexes.
  VQ7Pointer* RetainBasePointer();

  // True when both designate the same thing: two null pointers; two table or field pointers with the
  // same table, field and path; two variable pointers with the same indexes whose variables are the
  // same cell in the context, or, when neither exists, plain names of the same scope and owning
  // context that the host context's collator counts equal. Without a context the names must match.
  static bool Equal(VDBLanguageContext* context, const VQ7Pointer* a, const VQ7Pointer* b);

  // "Nil" for the null pointer, else the text form with the arrow.
  static void ToString(const VQ7Pointer* pointer, VDBLanguageContext* context, kelp::VString& out);
  // The text form: "->" when withArrow; a variable as "$name" (local), "<>name" (interprocess) or
  // "name", its indexes in braces, "n/a" when its name does not resolve; a table as "[Table]", a field
  // as "[Table]Field" and a subtable field path with "'" before each level's field name. A table that
  // the structure does not know shows its number.
  void ToString(VDBLanguageContext* context, kelp::VString& out, bool withArrow) const;

  // ----- JSON face
  // A new pointer object (the JSON face of a pointer, one reference for the caller) holding pointer
  // (a reference added; null gives the pointer object of the nil pointer).
  static kelp::VJSONObject* CreateJSONObject(VQ7Pointer* pointer);
  // The same built from a legacy record; null for the nil record.
  static kelp::VJSONObject* CreateJSONObject(const pointeurrec& record);
  // True when object is a pointer object; pointer is then its pointer (null for the nil pointer, no
  // reference added).
  static bool CastJSONObject(const kelp::VJSONObject* object, VQ7Pointer*& pointer);

  // The binary form of a pointer, the binary content of its JSON object (kBinaryTag), little-endian:
  // the byte 1, the scope byte, int32 index, int32 second index, int32 stack frame, uint32 count and
  // the UTF-16 units of the name; or the byte 2, int16 table, int16 field, uint16 count and the
  // subtable path words. The nil pointer is no bytes.
  static constexpr kelp::OsType kBinaryTag = kelp::MakeOsType("Q7pt");
  void GetBinaryForm(std::string& out) const;
  // Reads that form: false for bytes that are not one; otherwise out is the new pointer (one
  // reference) or null for the nil pointer.
  static bool CreateFromBinaryForm(std::string_view in, VQ7Pointer*& out);

  // Installs the services through which the value model builds and reads pointers, and the factory
  // that rebuilds pointer objects from the binary JSON form.
  static void InstallValueServices();

 protected:
  ~VQ7Pointer() override = default;

 private:
  VQ7Pointer() = default;

  bool fIsVariable = false;
  uint8_t fScope = 0;          // variable: 0 local, 1 process, 2 interprocess
  kelp::VString fName;         // variable: its name (never empty)
  int32_t fIndex = -1;         // variable: element index (-1 = the whole variable)
  int32_t fIndex2 = -1;        // variable: second element index (-1 = none)
  int32_t fStackFrame = 0;     // variable: the frame of a local, the context number otherwise
  int16_t fTable = 0;          // table or field pointer: the table number (0 none)
  int16_t fField = 0;          // 0 for a table pointer; the subtable field when fPath is not empty
  std::vector<int16_t> fPath;  // field pointer of a subtable: the fields below fField
};

// Whether a variable name is an encoded reference made by compiled code (5 characters or more, the
// first below 8) rather than a plain name.
bool IsEncodedVariableName(const kelp::VString& name);
