// VQ7Pointer: the language's pointer value (to a variable, an array element, a table or a field),
// shared by counted reference between the value cells that hold it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDBLanguageContext;
namespace kelp {
class VJSONObject;
}

class VQ7Pointer : public kelp::IRefCountable {
 public:
  // A new pointer to a variable (one reference). scope: 0 local, 1 process, 2 interprocess.
  static VQ7Pointer* CreateVariablePointer(uint8_t scope, const kelp::VString& name, int32_t index,
                                           int32_t index2, int32_t stackFrame = 0);
  // A new pointer to a table (field 0) or a field (one reference).
  static VQ7Pointer* CreateFieldPointer(int16_t table, int16_t field);
  // A new pointer from a legacy record; null for the nil record.
  static VQ7Pointer* CreateFromLegacy(const pointeurrec& record);

  // Fills a legacy record. A variable name of 32 bytes or more has no legacy form: the nil record.
  void GetLegacyPointer(pointeurrec& record) const;

  // False for a table or field pointer; otherwise the variable's parts.
  bool ResolveVariablePointer(uint8_t& scope, kelp::VString& name, int32_t& index, int32_t& index2,
                              int32_t& stackFrame) const;
  // False for a variable pointer; otherwise the table and field numbers.
  bool ResolveFieldPointer(int16_t& table, int16_t& field) const;

  // True when both designate the same variable (scope, name, elements) or the same table or field;
  // two null pointers are equal, a null and a non-null one are not. The context is not used yet: it
  // will resolve local variables to their stack frames.
  static bool Equal(VDBLanguageContext* context, const VQ7Pointer* a, const VQ7Pointer* b);

  // The pointer's display text: "Nil" for the null pointer; the variable's name for a pointer to a
  // variable or to one of its elements; "[table]" for a table and "[table]field" for a field, by
  // number while the context knows no structure. The context may be null.
  static void ToString(const VQ7Pointer* pointer, VDBLanguageContext* context, kelp::VString& out);

  // A new pointer object (the JSON face of a pointer, one reference for the caller) holding pointer
  // (a reference added; null gives the pointer object of the nil pointer).
  static kelp::VJSONObject* CreateJSONObject(VQ7Pointer* pointer);
  // The same built from a legacy record (the nil record gives the nil pointer).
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
  uint8_t fScope = 0;          // variable: scope byte of the name flattening
  kelp::VString fName;         // variable: its name
  int32_t fIndex = -1;         // variable: element index (−1 = the whole variable)
  int32_t fIndex2 = -1;        // variable: second element index (−1 = none)
  int32_t fStackFrame = 0;     // variable: the stack frame it was taken in
  int16_t fTable = 0;          // table or field pointer
  int16_t fField = 0;          // 0 for a table pointer
  std::vector<int16_t> fPath;  // field pointer of a subtable: the path words
};
