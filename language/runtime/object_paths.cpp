// Members, subscripts and object-path statements.
#include "language/runtime/object_paths.h"

#include <cmath>
#include <cstring>
#include <string>

#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/calls.h"
#include "language/runtime/expression_evaluator.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/language_context.h"
#include "language/syntax/definition/member_function.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vjson_value.h"

namespace {

// Without a context, the raw setting 0 is still passed through ConvertJSONOptions, so every caller
// gets options in the same form.
int32_t JSONOptions(calculLink* link) {
  VDBLanguageContext* context = link->GetContext();
  return ConvertJSONOptions(context ? context->GetJSONConversion() : 0);
}

// Replaces cell (released first) by the language value of a JSON value.
void SetFromJSON(ChampVar* cell, const kelp::VJSONValue& value, calculLink* link) {
  effcv(*cell);
  if (value.IsUndefined()) return;  // a missing member reads as undefined
  // The _uninitialized conversion writes into the cell as it is; effcv above has already released
  // any earlier contents.
  VJSONValueToCV_uninitialized(value, *cell, JSONOptions(link));
}

bool IsLength(const kelp::VString& name) { return name.ToUTF8() == "length"; }

bool CallFollows(calculLink* link) { return link->peekchamp()->kind == kToken_OpenParen; }

// The result of a member function call on a collection, into result (undefined on entry).
void CallCollectionFunction(kelp::VJSONArray* array, const VQ7MemberFunction* function, ChampVar* result,
                            calculLink* link) {
  calcul_subanalyse(-1, result, link->fBlock, link, const_cast<VQ7MemberFunction*>(function), nullptr, array);
}

}  // namespace

bool ParseMemberSubscriptIndex(bool isObject, const champoper* token, int32_t* index, kelp::VString& name,
                               bool* byName, calculLink* link) {
  *index = -1;
  // By-name keys leave *index at -1. A member token already holds its name, so nothing is
  // evaluated for it.
  if (token->kind == kToken_Member) {
    name = GetTokenName(token);
    *byName = true;
    return true;
  }
  ChampVar key;
  BuildEmptyCV(kCV_Undefined, 0, key);
  // A subscript key is any expression, and its value decides below whether it is an index or a
  // name.
  calcul_subexpress(&key, link, false, nullptr);
  if (link->GetError() != 0) {
    effcv(key);
    return false;
  }
  bool lossy = false;
  int32_t n;
  // Worked case: key 3.0 gives n 3, index 3 and name "3"; a real such as 2.5 that converts is
  // marked lossy and rejected; -1 passes as index -1 and is left to the caller's range checks.
  if (CVToLong(key, &n, false, &lossy)) {
    // A real with a fractional part is no index: it would be rounded to one.
    if (key.kind == kCV_Real && CVGet<double>(key, kCVOff_Payload) != double(n)) lossy = true;
    effcv(key);
    if (lossy) {
      syntax(kErrQ7NegativeIndex, link);
      return false;
    }
    *index = n;
    name = kelp::VString(std::to_string(n));
    *byName = false;
    return true;
  }
  // A key that is not numeric must convert to text; the error for one that cannot depends on
  // whether the container is an object.
  bool text = CVToString(key, name);
  effcv(key);
  if (!text) {
    syntax(isObject ? kErrQ7NotJSON : kErrQ7NotCollectionKey, link);
    return false;
  }
  *byName = true;
  return true;
}

// Reads token by token until the next token is neither a member nor a subscript or an error is
// set, each step replacing value with what it reaches, so a.b[2].c is read in three steps.
void ApplyMembers(ChampVar* value, calculLink* link) {
  for (;;) {
    if (link->GetError() != 0) return;
    uint8_t next = link->peekchamp()->kind;
    if (next != kToken_Member && next != kToken_LeftSubscript) return;
    const champoper* token = link->nextchamp();
    int32_t index;
    kelp::VString name;
    bool byName = false;
    if (!ParseMemberSubscriptIndex(value->kind == kCV_Object, token, &index, name, &byName, link)) {
      effcv(*value);
      return;
    }
    switch (value->kind) {
      case kCV_Collection: {
        kelp::VJSONArray* array = CVCollection(*value);
        // A null collection still answers length, as a Longint built empty; any other key on it is
        // an error.
        if (!array) {
          if (byName && IsLength(name)) {
            effcv(*value);
            BuildEmptyCV(kCV_Longint, 0, *value);
          } else {
            effcv(*value);
            syntax(kErrQ7NullCollection, link);
          }
          break;
        }
        if (!byName) {
          // Indexes count from 0: on three elements, 0 to 2 read, 3 is past the end and -1 is
          // negative.
          if (index < 0 || index >= array->GetCount()) {
            effcv(*value);
            syntax(index < 0 ? kErrQ7NegativeIndex : kErrQ7IndexPastEnd, link);
            return;
          }
          kelp::VJSONValue element = array->GetNth(index);
          SetFromJSON(value, element, link);
        } else if (IsLength(name)) {
          int32_t count = int32_t(array->GetCount());
          effcv(*value);
          BuildEmptyCV(kCV_Longint, 0, *value);
          CVSet<int32_t>(*value, kCVOff_Payload, count);
        } else {
          // Any other name is looked up among the collection member functions; without a following
          // call, a known name just leaves value released, and only an unknown one is an error.
          const VQ7MemberFunction* function = VLegacyLanguage::sInstance.GetArrayMemberFunction(name);
          if (CallFollows(link)) {
            if (!function) {
              effcv(*value);
              syntax(kErrQ7CallOfNonFunction, link);
              return;
            }
            // The extra reference keeps the array alive for the call independently of value, which
            // is released only after the call.
            array->Retain();
            ChampVar result;
            BuildEmptyCV(kCV_Undefined, 0, result);
            CallCollectionFunction(array, function, &result, link);
            array->Release();
            effcv(*value);
            // The bytes of result move into value without a copy; result is not released
            // afterwards, so its contents now belong to value.
            std::memcpy(value, &result, sizeof(ChampVar));
          } else {
            effcv(*value);
            if (!function) syntax(kErrQ7NoCollectionMember, link);
          }
        }
        break;
      }
      case kCV_Object: {
        kelp::VJSONObject* object = CVObject(*value);
        // A null object read by name silently ends released; only a positional read reports an
        // error.
        if (!object) {
          effcv(*value);
          if (!byName) syntax(kErrQ7NullObject, link);
          break;
        }
        kelp::VJSONValue property;
        if (byName) {
          property = object->GetProperty(name);
        } else if (index < 0 || index >= object->GetCount()) {
          effcv(*value);
          syntax(kErrQ7NoPropertyAtPosition, link);
          return;
        } else {
          property = object->GetNthValue(index);
        }
        if (CallFollows(link)) {
          // A member function held by the property is called on the object.
          const VQ7MemberFunction* function = GetMemberFunctionOfValue(property);
          if (!function || !function->GetObjectRoutine()) {
            effcv(*value);
            syntax(kErrQ7CallOfNonFunction, link);
            return;
          }
          kelp::VRefPtr<kelp::VJSONObject> receiver(object);
          ChampVar result;
          BuildEmptyCV(kCV_Undefined, 0, result);
          calcul_subanalyse(-1, &result, link->fBlock, link, const_cast<VQ7MemberFunction*>(function), object,
                            nullptr);
          effcv(*value);
          std::memcpy(value, &result, sizeof(ChampVar));
          break;
        }
        SetFromJSON(value, property, link);
        break;
      }
      // Members and subscripts of undefined stay undefined without error, so a.b.c on a missing a
      // reads as undefined; only a call through it fails.
      case kCV_Undefined:
        if (CallFollows(link)) syntax(kErrQ7CallOfNonFunction, link);
        break;
      default:
        // Every kind other than collection, object and undefined ends the chain with an error.
        effcv(*value);
        syntax(kErrQ7NotObjectOrCollection, link);
        return;
    }
  }
}

namespace {

// The container an object path has reached and the key pending on it.
struct PathState {
  // While fKeyPending is true this holds an object or an array: every ParseKey call in
  // ExecuteObjectPathStatement comes after a check of that.
  kelp::VJSONValue fContainer;  // an object or an array
  // True once a key is parsed and not yet applied; the last pending key is the one an assignment
  // writes.
  bool fKeyPending = false;
  bool fByName = false;
  int32_t fIndex = -1;
  kelp::VString fName;
};

// Applies the pending key to go down one level; the value reached must itself be an object or an
// array, so a missing property b in a.b.c fails here with the not-object error.
bool StepInto(PathState& path, calculLink* link) {
  kelp::VJSONValue next;
  if (kelp::VJSONObject* object = path.fContainer.GetObject()) {
    if (path.fByName) {
      next = object->GetProperty(path.fName);
    } else if (path.fIndex < 0 || path.fIndex >= object->GetCount()) {
      syntax(kErrQ7NoPropertyAtPosition, link);
      return false;
    } else {
      next = object->GetNthValue(path.fIndex);
    }
  } else if (kelp::VJSONArray* array = path.fContainer.GetArray()) {
    if (path.fByName) {
      syntax(kErrQ7CollectionByName, link);
      return false;
    }
    if (path.fIndex < 0 || path.fIndex >= array->GetCount()) {
      syntax(path.fIndex < 0 ? kErrQ7NegativeIndex : kErrQ7IndexPastEnd, link);
      return false;
    }
    next = array->GetNth(path.fIndex);
  }
  if (!next.IsObject() && !next.IsArray()) {
    syntax(kErrQ7NotObjectOrCollection, link);
    return false;
  }
  path.fContainer = std::move(next);
  path.fKeyPending = false;
  return true;
}

bool ParseKey(PathState& path, const champoper* token, calculLink* link) {
  if (!ParseMemberSubscriptIndex(path.fContainer.IsObject(), token, &path.fIndex, path.fName, &path.fByName, link))
    return false;
  path.fKeyPending = true;
  return true;
}

void AssignPath(PathState& path, ChampVar& value, calculLink* link) {
  kelp::VJSONValue json;
  // An undefined value becomes JSON undefined, which deletes the property of an object or stores
  // null into a collection.
  if (value.kind == kCV_Undefined) {
    json.SetUndefined();
  } else if (CVToVJSONValue(value, json, JSONOptions(link)) != 0) {
    effcv(value);
    syntax(kErrQ7NotJSON, link);
    return;
  }
  effcv(value);
  if (kelp::VJSONArray* array = path.fContainer.GetArray()) {
    if (path.fByName) {
      syntax(IsLength(path.fName) ? kErrQ7CollectionLength : kErrQ7CollectionByName, link);
      return;
    }
    if (path.fIndex < 0) {
      syntax(kErrQ7NegativeIndex, link);
      return;
    }
    if (json.IsUndefined()) json.SetNull();
    array->SetNth(path.fIndex, json);  // beyond the end the collection grows with nulls
    return;
  }
  // The container is an object or an array whenever a key is pending, so whatever is not an array
  // is handled as an object here.
  kelp::VJSONObject* object = path.fContainer.GetObject();
  if (!path.fByName) {
    syntax(kErrQ7NoPropertyAtPosition, link);
    return;
  }
  if (json.IsUndefined()) {
    object->RemoveProperty(path.fName);
  } else {
    object->SetProperty(path.fName, json);
  }
}

// The value of the pending key of the path (a property or an element) into value (undefined on
// entry). False after an error.
bool ReadPending(PathState& path, ChampVar* value, calculLink* link) {
  // The cell is made undefined first, so it is in a defined state even when an error returns
  // false.
  BuildEmptyCV(kCV_Undefined, 0, *value);
  kelp::VJSONValue json;
  if (kelp::VJSONObject* object = path.fContainer.GetObject()) {
    json = path.fByName ? object->GetProperty(path.fName) : object->GetNthValue(path.fIndex);
  } else if (kelp::VJSONArray* array = path.fContainer.GetArray()) {
    if (path.fByName || path.fIndex < 0 || path.fIndex >= array->GetCount()) {
      syntax(path.fByName ? kErrQ7CollectionByName : path.fIndex < 0 ? kErrQ7NegativeIndex : kErrQ7IndexPastEnd, link);
      return false;
    }
    json = array->GetNth(path.fIndex);
  }
  SetFromJSON(value, json, link);
  return true;
}

// The value of the variable or field a pointer designates, into value (undefined on entry).
void Dereference(const ChampVar& pointer, ChampVar& value, calculLink* link) {
  kelp::IRefCountable* counted = nullptr;
  if (!CVToPointer(pointer, &counted) || !counted) {
    syntax(kErrQ7NilPointer, link);
    return;
  }
  uint8_t scope;
  kelp::VString name;
  int32_t index, index2, frame;
  // A variable pointer is read through the context with frame as its stamp; a single element is
  // taken only when an index is given and the variable is an array.
  if (static_cast<VQ7Pointer*>(counted)->ResolveVariablePointer(scope, name, index, index2, frame)) {
    ChampVar shared;
    VDBLanguageContext* context = link->GetContext();
    context->GetVariable(scope, name, uint32_t(frame), &shared, nullptr);
    if (index >= 0 && IsArrayKind(shared.kind)) {
      gettabvar(&shared, &value, link, index, index2);
    } else {
      copycv(shared, value);
    }
  } else {
    int16_t table = 0, field = 0;
    // Otherwise a field pointer with a nonzero field is read as a field operand; a pointer that
    // resolves to neither leaves value undefined without error.
    if (static_cast<VQ7Pointer*>(counted)->ResolveFieldPointer(table, field) && field != 0) {
      champoper token;
      FieldTokenOfPointer(static_cast<VQ7Pointer*>(counted), &token);
      ReadFieldOperand(link, token, &value);
    }
  }
  counted->Release();
}

}  // namespace

// Worked case: for a.b.c := 1, the head a stops at .b, b becomes the pending key, .c steps into
// a.b and leaves c pending, and := assigns into it.
EPathStatement ExecuteObjectPathStatement(calculLink* link, ChampVar* pointer) {
  int16_t start = link->fReadPosition;
  link->fStoppedAtMember = 0;
  link->fStoppedAtAssignment = 0;
  // Target mode is on only while the head is evaluated; fStoppedAtMember, cleared just before, is
  // what tells below whether the head ended at a member.
  link->fTargetMode = 1;
  ChampVar head;
  BuildEmptyCV(kCV_Undefined, 0, head);
  calcul_subexpress(&head, link, false, nullptr);
  link->fTargetMode = 0;
  if (link->GetError() != 0) {
    effcv(head);
    return EPathStatement::kDone;
  }
  // A head that did not stop at a member is an ordinary statement, and the read position is put
  // back so nothing is consumed.
  if (!link->fStoppedAtMember) {
    effcv(head);
    link->fReadPosition = start;
    return EPathStatement::kPlain;
  }
  PathState path;
  int16_t headError = 0;
  // Null objects and null collections get their own errors before the head is converted to the
  // JSON container.
  if (head.kind == kCV_Object && !CVObject(head)) {
    headError = kErrQ7NullObject;
  } else if (head.kind == kCV_Collection && !CVCollection(head)) {
    headError = kErrQ7NullCollection;
  } else if (CVToVJSONValue(head, path.fContainer, JSONOptions(link)) != 0 ||
             (!path.fContainer.IsObject() && !path.fContainer.IsArray())) {
    headError = kErrQ7NotObjectOrCollection;
  }
  effcv(head);
  if (headError != 0) {
    syntax(headError, link);
    return EPathStatement::kDone;
  }
  if (!ParseKey(path, link->fStopToken, link)) return EPathStatement::kDone;

  for (;;) {
    if (link->GetError() != 0) return EPathStatement::kDone;
    uint8_t next = link->peekchamp()->kind;
    if (next == kToken_OpenParen) {
      // A member function call on the container, named by the pending key.
      kelp::VJSONArray* array = path.fContainer.GetArray();
      // Only a by-name key on a collection can name a function here; properties of objects cannot
      // be called in a path statement.
      const VQ7MemberFunction* function =
          (array && path.fByName) ? VLegacyLanguage::sInstance.GetArrayMemberFunction(path.fName) : nullptr;
      if (!function) {
        syntax(kErrQ7NotAFunction, link);
        return EPathStatement::kDone;
      }
      ChampVar result;
      BuildEmptyCV(kCV_Undefined, 0, result);
      CallCollectionFunction(array, function, &result, link);
      kelp::VJSONValue json;
      // The conversion status is not checked: a result that is not an object or collection is
      // caught by the next member step, and with no key pending a following assignment is
      // rejected.
      CVToVJSONValue(result, json, JSONOptions(link));
      effcv(result);
      path.fContainer = std::move(json);
      path.fKeyPending = false;
    } else if (next == kToken_Member || next == kToken_LeftSubscript) {
      const champoper* token = link->nextchamp();
      // A pending key is applied only when another key follows, so the final key stays pending for
      // the assignment.
      if (path.fKeyPending && !StepInto(path, link)) return EPathStatement::kDone;
      if (!path.fContainer.IsObject() && !path.fContainer.IsArray()) {
        syntax(kErrQ7NotObjectOrCollection, link);
        return EPathStatement::kDone;
      }
      if (!ParseKey(path, token, link)) return EPathStatement::kDone;
    } else if (next == kToken_LeftBracket) {
      syntax(kErrQ7BraceInPath, link);
      return EPathStatement::kDone;
    } else if (next == kToken_Pointer && path.fKeyPending) {
      // A property holding a pointer: what it designates is the target, or the path goes on in it.
      if (!ReadPending(path, pointer, link)) return EPathStatement::kDone;
      if (pointer->kind != kCV_Pointer && pointer->kind != kCV_LegacyPointer) {
        effcv(*pointer);
        syntax(kErrQ7BadPointer, link);
        return EPathStatement::kDone;
      }
      link->nextchamp();  // "->"
      uint8_t after = link->peekchamp()->kind;
      // Without a following member or subscript, the pointer itself is the target, and pointer
      // stays with the caller to release.
      if (after != kToken_Member && after != kToken_LeftSubscript) return EPathStatement::kPointerTarget;
      ChampVar pointed;
      BuildEmptyCV(kCV_Undefined, 0, pointed);
      Dereference(*pointer, pointed, link);
      // Otherwise the path continues inside what the pointer designates, and the pointer value is
      // released here.
      effcv(*pointer);
      kelp::VJSONValue json;
      int32_t status = CVToVJSONValue(pointed, json, JSONOptions(link));
      effcv(pointed);
      if (link->GetError() != 0) return EPathStatement::kDone;
      if (status != 0 || (!json.IsObject() && !json.IsArray())) {
        syntax(kErrQ7NotObjectOrCollection, link);
        return EPathStatement::kDone;
      }
      path.fContainer = std::move(json);
      path.fKeyPending = false;
      if (!ParseKey(path, link->nextchamp(), link)) return EPathStatement::kDone;
    } else {
      break;
    }
  }

  const champoper* token = link->nextchamp();
  // The statement must end with an assignment to a pending key, or with no key pending after a
  // call; anything else, such as a bare a.b, gets the call-after-target error.
  if (token->kind == kToken_Assign && path.fKeyPending) {
    ChampVar value;
    BuildEmptyCV(kCV_Undefined, 0, value);
    calcul_subexpress(&value, link, false, nullptr);
    if (link->GetError() != 0) {
      effcv(value);
      return EPathStatement::kDone;
    }
    AssignPath(path, value, link);
    return EPathStatement::kDone;
  }
  if (token->kind == kToken_End && !path.fKeyPending) return EPathStatement::kDone;  // a call through the path
  syntax(kErrQ7CallAfterTarget, link);
  return EPathStatement::kDone;
}
