// Declarations, array creation and resizing, value tests and conversions, and pointers.
#include <algorithm>

#include "commands/language/language_command_support.h"
#include "commands/language/language_commands.h"
#include "core/value/array_elements.h"
#include "core/value/champvar.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vstring.h"
#include "structure/strata_table_proxy.h"

namespace {

// The action text of array creation, insertion, deletion and append failures (group 91).
constexpr int16_t kActionArrays = 62;
// The action text of a copy that runs out of memory.
constexpr int16_t kActionCopy = 68;

// The kind a declaration command declares.
uint8_t DeclaredKind(int32_t command, bool unicode) {
  // Command numbers not listed answer kCV_Undefined. 284 and 293 give Unicode text in a Unicode
  // language, so the two are not told apart there.
  switch (command) {
    case 282: case 283: case 352: return kCV_Longint;
    case 284: return unicode ? kCV_Unicode : kCV_Text;
    case 285: return kCV_Real;
    case 286: return kCV_Picture;
    case 293: return unicode ? kCV_Unicode : kCV_FixedString;
    case 301: return kCV_Pointer;
    case 305: return kCV_Boolean;
    case 306: return kCV_Time;
    case 307: return kCV_Date;
    case 354: return kCV_Long8;
    case 604: return kCV_Blob;
    case 1216: return kCV_Object;
    case 1488: return kCV_Collection;
    default: return kCV_Undefined;
  }
}

// The array kind an array command makes.
uint8_t ArrayKind(int32_t command, bool unicode) {
  // 218 and 222 both give a Unicode text array in a Unicode language. In a byte language, 218
  // makes a string array, whose length do_genarray reads, and 222 makes a text array.
  switch (command) {
    case 218: return unicode ? kCV_UnicodeArray : kCV_StringArray;
    case 219: return kCV_RealArray;
    case 220: return kCV_IntegerArray;
    case 221: return kCV_LongintArray;
    case 222: return unicode ? kCV_UnicodeArray : kCV_TextArray;
    case 223: return kCV_BooleanArray;
    case 224: return kCV_DateArray;
    case 279: return kCV_PictureArray;
    case 280: return kCV_PointerArray;
    case 1221: return kCV_ObjectArray;
    case 1222: return kCV_BlobArray;
    case 1223: return kCV_TimeArray;
    default: return kCV_Undefined;
  }
}

// Declares the variable or the method parameters one reference names.
void Declare(runtimeq7Link* link, const champoper_runtime& reference, uint8_t kind, int16_t length) {
  // A variable reference is defined by name through the context, and a parameter reference
  // redefines block parameters. Any other reference kind, or a missing context or block, does
  // nothing.
  VDBLanguageContext* context = GetLinkContext(link);
  calcblock* block = link->fBlock;
  if (!context || !block) return;
  if (reference.kind == kRef_Variable || reference.kind == kRef_Variable9) {
    const char* name = reinterpret_cast<const char*>(&reference) + kRefOff_VarName;
    kelp::VString text;
    // The name is stored in the reference as a length byte followed by that many UTF-8 bytes.
    text.FromUTF8(std::string_view(name + 1, size_t(uint8_t(name[0]))));
    // A -1 from DefineVariable is reported as kDS_NoValue; any other nonzero code is reported as
    // it is.
    int32_t code = context->DefineVariable(RefGet<uint8_t>(reference, kRefOff_VarScope), text, kind, length);
    // A variable that cannot take the kind (an array declared as a scalar) keeps its value.
    if (code != 0) ReportDataSourceError(block, code == -1 ? kDS_NoValue : code, kind, false, 0);
    return;
  }
  if (reference.kind != kRef_Parameter) return;
  int32_t number = RefGet<int16_t>(reference, kRefOff_Parameter);
  int32_t first = number, last = number;
  // A negative number stands for that parameter and all after it: -2 in a block of 5 parameters
  // redefines 2 through 5. When first exceeds last (-4 with 3 parameters), the loop runs zero
  // times.
  if (number < 0) {
    first = -number;
    last = block->fParameterCount;
  }
  for (int32_t n = first; n <= last; ++n) {
    VDataSource_parameter parameter(block, n, kDSOption_Convert);
    // Errors are reported only for a single parameter, never in the range form.
    if (EDataSourceError code = parameter.Redefine(kind, length); code != kDS_OK && number >= 0)
      ReportDataSourceError(block, code, kind, false, 0);
  }
}

}  // namespace

bool IsUnicodeLanguage(const runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  // False when the link has no context or the context has no root.
  return context && context->GetRoot() && context->GetRoot()->WithUnicodeLanguage();
}

uint8_t OperatorParam(const runtimeq7Link* link, int32_t n) {
  const champoper_runtime* reference = ReferenceParam(link, n);
  // Non-references and references of another kind both answer 0.
  if (!reference || reference->kind != kRef_Operator) return 0;
  return RefGet<uint8_t>(*reference, kRefOff_Operator);
}

int32_t TypeNumberOfKind(uint8_t kind) {
  // Kinds other than the five listed pass through as their own numbers.
  switch (kind) {
    case kCV_Picture: return 3;
    case kCV_Unicode: return 2;
    case kCV_UnicodeArray: return 18;
    case kCV_Pointer: return 23;
    case kCV_PointerArray: return 20;
    default: return kind;
  }
}

void do_forcetyp(runtimeq7Link* link) {
  uint8_t kind = DeclaredKind(link->fCommandNumber, IsUnicodeLanguage(link));
  int16_t length = 0;
  int32_t first = 1;
  // Only command 293 takes a length, as parameter 1, and its variables start at parameter 2. The
  // 1..255 check applies only to a fixed string. In a Unicode language the length is read but not
  // checked, and it stays 0.
  if (link->fCommandNumber == 293) {
    int32_t declared = GetLongParam(link, 1);
    if (kind == kCV_FixedString && (declared < 1 || declared > 255)) {
      zsyntax(59, link);
      return;
    }
    length = kind == kCV_FixedString ? int16_t(declared) : 0;
    first = 2;
  }
  // Parameters that are not references are skipped without an error.
  for (int32_t n = first; n <= link->fParameterCount; ++n) {
    const champoper_runtime* reference = ReferenceParam(link, n);
    if (reference) Declare(link, *reference, kind, length);
  }
}

void do_genarray(runtimeq7Link* link) {
  bool fixed = link->fCommandNumber == 218;
  uint8_t kind = ArrayKind(link->fCommandNumber, IsUnicodeLanguage(link));
  int16_t length = 0;
  int32_t first = 1;
  // For 218, the layout is length; array; size[; columns], and otherwise array; size[; columns].
  // For example, a string array call with (12; as; 2) gives length 12, the array at parameter 2
  // and the size at parameter 3.
  if (fixed) {
    int32_t declared = GetLongParam(link, 1);
    if (kind == kCV_StringArray && (declared < 1 || declared > 255)) {
      zsyntax(59, link);
      return;
    }
    length = kind == kCV_StringArray ? int16_t(declared) : 0;
    first = 2;
  }
  int32_t size = GetLongParam(link, first + 1);
  bool twoDimensions = IsParamPassed(link, first + 2);
  int32_t columns = twoDimensions ? GetLongParam(link, first + 2) : 0;
  // Reading the numeric parameters can set a context error, and the array is left untouched then.
  if (GetLinkContext(link) && GetLinkContext(link)->GetError() != 0) return;
  VDataSource_array_link array(link, first);
  EDataSourceError code;
  // Each step runs only when the one before it succeeded. Flush runs only when all of them did,
  // and the first failing code is reported with kActionArrays.
  if (twoDimensions) {
    code = array.Redefine2D(kind, length);
    if (code == kDS_OK) code = array.ResizeForKind(size, kCV_Undefined, 0, false);
    if (code == kDS_OK) code = array.Resize2D(columns, false);
  } else {
    code = array.Redefine(kind, length);
    if (code == kDS_OK) code = array.ResizeForKind(size, kCV_Undefined, 0, false);
  }
  if (code == kDS_OK) code = array.Flush();
  ReportDataSourceError(link->fBlock, code, kCV_Undefined, false, kActionArrays);
}

void do_indefini(runtimeq7Link* link) { returnBool(link, GetParamKind(link, 1) == kCV_Undefined); }

void do_efface(runtimeq7Link* link) {
  SourceHolder source(CreateDataSource(link, 1, false));
  // Without a data source, kDS_NoValue is reported.
  EDataSourceError code = source ? source->Clear() : kDS_NoValue;
  ReportDataSourceError(link->fBlock, code, kCV_Undefined, false, 0);
}

// 214 answers true; any other command number routed here answers false.
void do_TrueFalse(runtimeq7Link* link) { returnBool(link, link->fCommandNumber == 214); }

void do_copyarray(runtimeq7Link* link) {
  SourceHolder from(CreateDataSource(link, 1, true));
  if (!from) return;
  ChampVar value;
  // When the source can't be opened or read, the command returns without reporting anything.
  if (from->GetValue(&value) != kDS_OK) return;
  // A private copy first: the destination may be the source itself.
  ChampVar copy;
  BuildEmptyCV(kCV_Undefined, 0, copy);
  if (!copycv(value, copy)) {
    procerr7(link->fBlock, kActionCopy, -108);
    return;
  }
  SourceHolder to(CreateDataSource(link, 2, false));
  // With no destination source, the copy is disposed and kDS_NotAssignable is reported.
  EDataSourceError code = kDS_NotAssignable;
  if (to) code = to->SetValue(copy, kDSOption_Convert | kDSOption_HandOver | kDSOption_Touch);
  else effcv(copy);
  // A memory failure is raised through procerr7 like the copy failure above; any other code goes
  // through ReportDataSourceError.
  if (code == kDS_Memory) procerr7(link->fBlock, kActionCopy, -108);
  else ReportDataSourceError(link->fBlock, code, kCV_Undefined, false, 0);
}

void do_insdelrows(runtimeq7Link* link) {
  int32_t position = GetLongParam(link, 2);
  // The count defaults to 1 when parameter 3 is absent.
  int32_t count = 1;
  GetLongOptParam(link, 3, &count);
  if (GetLinkContext(link) && GetLinkContext(link)->GetError() != 0) return;
  VDataSource_array_link array(link, 1);
  // Command 227 inserts; any other command number routed here deletes.
  EDataSourceError code = link->fCommandNumber == 227 ? array.InsertElements(position, count)
                                                      : array.DeleteElements(position, count);
  if (code == kDS_OK) code = array.Flush();
  ReportDataSourceError(link->fBlock, code, kCV_Undefined, false, kActionArrays);
}

void do_countparams(runtimeq7Link* link) {
  // No block, or a negative parameter count, answers 0.
  int32_t count = link->fBlock ? link->fBlock->fParameterCount : 0;
  returnLong(link, std::max(count, 0));
}

void do_arraysize(runtimeq7Link* link) {
  SourceHolder source(CreateDataSource(link, 1, true));
  ChampVar value;
  // A value that can't be read, or isn't an array, raises syntax error 52 instead of answering a
  // size.
  if (!source || source->GetValue(&value) != kDS_OK || !IsArrayKind(value.kind)) {
    zsyntax(52, link);
    return;
  }
  returnLong(link, GetArraySize(value));
}

void do_isavar(runtimeq7Link* link) {
  kelp::VRefPtr<VQ7Pointer> pointer;
  GetPointerParam(link, 1, pointer);
  returnBool(link, pointer && pointer->IsVariablePointer());
}

void do_isnil(runtimeq7Link* link) {
  kelp::VRefPtr<VQ7Pointer> pointer;
  GetPointerParam(link, 1, pointer);
  // True only when parameter 1 gives no pointer.
  returnBool(link, !pointer);
}

void do_type(runtimeq7Link* link) {
  const champoper_runtime* reference = ReferenceParam(link, 1);
  // For a field reference, the field's kind comes from its table. When that lookup fails, or for
  // any other parameter, the passed value's kind is used.
  if (reference && reference->kind == kRef_Field) {
    VStrataTableProxy* table = nullptr;
    int16_t field = 0;
    calcblock* block = link->fBlock;
    if (GetFieldFromCy(block ? block->fDefaultTable : nullptr, *reference, &table, &field)) {
      returnLong(link, TypeNumberOfKind(VStrataTableProxy::GetFieldKind(table, field, nullptr, false)));
      return;
    }
  }
  returnLong(link, TypeNumberOfKind(GetParamKind(link, 1)));
}

// Unlike do_type, this looks only at the passed value's kind and never at a field.
void do_ValueType(runtimeq7Link* link) { returnLong(link, TypeNumberOfKind(GetParamKind(link, 1))); }

void do_stringtoptr(runtimeq7Link* link) {
  kelp::VString text;
  GetStringParam(link, 1, text);
  int16_t error = 0;
  auto pointer = kelp::VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFromString(GetLinkContext(link), text, &error));
  // On a nonzero error, zsyntax raises it and no pointer is answered.
  if (error != 0) {
    zsyntax(error, link);
    return;
  }
  returnPointer(link, pointer.Get());
}

// No form can be loaded in this program, so no form object has the focus, no form is shown in a
// subform and no object can be named in one: those selectors answer nil.
void do_self(runtimeq7Link* link) {
  int32_t selector = 0;
  GetLongOptParam(link, 1, &selector);
  VDBLanguageContext* context = GetLinkContext(link);
  // Only selector 0, the default when parameter 1 is absent, answers the context's self pointer.
  // Any other selector, or no context, answers nil.
  returnPointer(link, selector == 0 && context ? context->GetSelfPointer() : nullptr);
}

// Form objects carry no names in this program (no form can be loaded): the answer is empty.
void do_selfname(runtimeq7Link* link) { returnString(link, kelp::VString()); }

void do_ResolvePointer(runtimeq7Link* link) {
  kelp::VRefPtr<VQ7Pointer> pointer;
  GetPointerParam(link, 1, pointer);
  kelp::VString name;
  int32_t first = 0, second = 0;
  // A variable pointer answers its name and two indexes; an unresolvable one answers an empty name
  // and -1, -1. Any other pointer answers its table and field numbers with an empty name, and nil
  // answers an empty name and 0, 0.
  if (pointer && pointer->IsVariablePointer()) {
    uint8_t scope = 1;
    uint32_t frame = 0;
    if (pointer->ResolveVariablePointer(GetLinkContext(link), scope, name, first, second, frame)) {
      // Scope 1 names stay bare, scope 2 names get "<>" in front, and any other scope gets "$".
      if (scope != 1) {
        kelp::VString prefixed(scope == 2 ? "<>" : "$");
        prefixed += name;
        name = prefixed;
      }
    } else {
      name.Clear();
      first = second = -1;
    }
  } else if (pointer) {
    int16_t table = 0, field = 0;
    pointer->ResolveFieldPointer(table, field);
    first = table;
    second = field;
  }
  SetStringParam(link, 2, name);
  SetLongParam(link, 3, first);
  SetLongParam(link, 4, second);
}

void do_AppendToArray(runtimeq7Link* link) {
  ChampVar value;
  GetParamCV(link, 2, &value);
  VDataSource_array_link array(link, 1);
  EDataSourceError code = kDS_OK;
  // An undefined array first becomes an empty array of the kind GuessBestArrayKind gives for the
  // value. When it gives none, kDS_NoValue is reported and nothing is added.
  if (array.GetValueKind() == kCV_Undefined) {
    uint8_t kind = value.kind;
    int16_t length = 0;
    GetCVKind(value, &length);
    code = GuessBestArrayKind(kind, length) ? array.ResizeForKind(0, kind, length, true) : kDS_NoValue;
  }
  if (code == kDS_OK) code = array.AddValue(value);
  if (code == kDS_OK) code = array.Flush();
  // The value is disposed whether or not the append succeeded.
  effcv(value);
  ReportDataSourceError(link->fBlock, code, kCV_Undefined, false, kActionArrays);
}

void do_Select(runtimeq7Link* link) {
  // A boolean selector picks parameter 2 for true and 3 for false. A number n picks parameter n+2,
  // truncated: 0 gives 2 and 1.7 gives 3. A negative selector, one too large, or one past the last
  // parameter gives -1.
  int32_t chosen = -1;  // the parameter number of the chosen value; -1 out of range
  if (GetParamKind(link, 1) == kCV_Boolean) {
    chosen = GetBoolParam(link, 1) ? 2 : 3;
  } else {
    double selector = GetRealParam(link, 1);
    if (selector >= 0 && selector < 2147483646.0) chosen = int32_t(selector) + 2;
  }
  if (chosen > link->fParameterCount) chosen = -1;
  EDataSourceError code = kDS_OK;
  // A value that is not a reference is handed over to the result. A reference is read through a
  // data source and set without hand-over.
  if (chosen > 0 && !ReferenceParam(link, chosen)) {
    ChampVar value;
    GetParamCV(link, chosen, &value);
    VDataSource_value result(link->fResult, kDSOption_Convert, true);
    code = result.SetValue(value, kDSOption_HandOver);
  } else if (chosen > 0) {
    SourceHolder source(CreateDataSource(link, chosen, true));
    ChampVar value;
    if (source && source->GetValue(&value) == kDS_OK) {
      VDataSource_value result(link->fResult, kDSOption_Convert, true);
      code = result.SetValue(value, 0);
    }
  } else if (!ReferenceParam(link, 2) && IsParamPassed(link, 2)) {
    int16_t length = 0;
    uint8_t kind = GetCVKind(*reinterpret_cast<const ChampVar*>(link->fParameters[1]), &length);
    ChampVar empty;
    BuildEmptyCV(kind, kind == kCV_FixedString ? 80 : length, empty);
    VDataSource_value result(link->fResult, kDSOption_Convert, true);
    code = result.SetValue(empty, kDSOption_HandOver);
  }
  ReportDataSourceError(link->fBlock, code, kCV_AnyNumber, false, 0);
}

void do_Null(runtimeq7Link* link) {
  ChampVar null;
  BuildEmptyCV(kCV_Null, 0, null);
  VDataSource_value result(link->fResult, kDSOption_Convert, true);
  ReportDataSourceError(link->fBlock, result.SetValue(null, kDSOption_HandOver), kCV_AnyNumber, false, 0);
}

void do_Bool(runtimeq7Link* link) {
  ChampVar value;
  GetParamCV(link, 1, &value);
  bool truth = false;
  // Only numbers and booleans can be true; any other kind, text included, answers false.
  switch (value.kind) {
    case kCV_Real: truth = CVGet<double>(value, kCVOff_Payload) != 0; break;
    case kCV_Integer: truth = CVGet<int16_t>(value, kCVOff_Payload) != 0; break;
    case kCV_Longint: truth = CVGet<int32_t>(value, kCVOff_Payload) != 0; break;
    case kCV_Long8: truth = CVGet<int64_t>(value, kCVOff_Payload) != 0; break;
    case kCV_Boolean: truth = CVGet<uint8_t>(value, kCVOff_Payload) != 0; break;
    default: break;
  }
  effcv(value);
  returnBool(link, truth);
}
