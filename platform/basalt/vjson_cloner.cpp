// Deep copies of JSON graphs, driven by an explicit work stack and a map from originals to copies.
#include "platform/basalt/vjson_cloner.h"

#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_binary.h"
#include "platform/basalt/vjson_value.h"

namespace kelp {

namespace {

bool IsContainer(const VJSONValue& value) { return value.IsObject() || value.IsArray(); }

const void* ContainerOf(const VJSONValue& value) {
  return value.IsObject() ? static_cast<const void*>(value.GetObject()) : static_cast<const void*>(value.GetArray());
}

// One deep copy. Each original container gets an empty copy the first time it is met (recorded
// in fCopies and queued in fWork); popping it from fWork fills the copy, whose children are
// either plain values or the copies of other containers.
class CloneRun {
 public:
  // Copies the graph under source (an object or array) into out; VE_MEMORY_FULL is pushed and
  // returned when memory is short.
  VError Run(const VJSONValue& source, VJSONValue& out) {
    VError err = VE_OK;
    try {
      err = CopyOf(source, out);
      while (err == VE_OK && !fWork.empty()) {
        auto [original, copy] = std::move(fWork.back());
        fWork.pop_back();
        err = Fill(original, copy);
      }
    } catch (const std::bad_alloc&) {
      err = _ThrowError(VE_MEMORY_FULL);
    }
    if (err != VE_OK) {
      // The partial copy may already hold cycles; empty every piece so that nothing leaks.
      for (auto& [original, copy] : fCopies) {
        if (VJSONObject* object = copy.GetObject()) object->Clear();
        if (VJSONArray* array = copy.GetArray()) array->Clear();
      }
      out.SetUndefined();
    }
    return err;
  }

 private:
  // Sets out to the copy of a container, made (empty) and queued when it is first met. An object
  // with binary content is copied by the factory of its kind, so that the copy is of the same
  // subclass; VE_JSON_NOT_CLONABLE when no factory rebuilds it. May throw bad_alloc.
  VError CopyOf(const VJSONValue& original, VJSONValue& out) {
    const void* key = ContainerOf(original);
    auto found = fCopies.find(key);
    if (found != fCopies.end()) {
      out = found->second;
      return VE_OK;
    }
    VJSONValue copy(original.GetType());  // a new empty object or array
    VJSONBinaryContent content;
    if (original.IsObject() && original.GetObject()->GetBinaryContent(content)) {
      VRefPtr<VJSONObject> object;
      VError err;
      {
        StErrorContextInstaller quiet(false);  // reported as not clonable below
        err = CreateJSONObjectFromBinaryContent(content.fTag, content.fBytes, object);
      }
      if (err != VE_OK) return _ThrowError(VE_JSON_NOT_CLONABLE);
      copy.SetObject(object.Get());
    } else if (original.IsObject()) {
      if (VJSONObject* made = original.GetObject()->CreateEmptyCopy()) {
        copy.SetObject(made);
        made->Release();
      }
    }
    fCopies.emplace(key, copy);
    fWork.emplace_back(original, copy);
    out = std::move(copy);
    return VE_OK;
  }

  // The value to store in a copy for value: itself, or the copy of a container.
  VError Member(const VJSONValue& value, VJSONValue& out) {
    if (!IsContainer(value)) {
      out = value;
      return VE_OK;
    }
    return CopyOf(value, out);
  }

  VError Fill(const VJSONValue& original, const VJSONValue& copy) {
    VJSONValue member;
    if (const VJSONObject* from = original.GetObject()) {
      VJSONObject* to = copy.GetObject();
      for (VJSONPropertyConstOrderedIterator it(from); it.IsValid(); ++it) {
        VError err = Member(it.GetValue(), member);
        if (err == VE_OK) err = to->SetProperty(it.GetName(), member);
        if (err != VE_OK) return err;
      }
    } else {
      const VJSONArray* source = original.GetArray();
      VJSONArray* to = copy.GetArray();
      VError err = to->Resize(source->GetCount());
      for (VIndex i = 0; err == VE_OK && i < source->GetCount(); ++i) {
        err = Member(source->GetNth(i), member);
        if (err == VE_OK) err = to->SetNth(i, member);
      }
      return err;
    }
    return VE_OK;
  }

  // Original container → the value holding its copy. Holding the copies here keeps them alive
  // until the whole graph is built.
  std::unordered_map<const void*, VJSONValue> fCopies;
  // (original, copy) pairs whose copy is still empty.
  std::vector<std::pair<VJSONValue, VJSONValue>> fWork;
};

}  // namespace

VError VJSONCloner::CloneValue(const VJSONValue& source, VJSONValue& out) {
  if (!IsContainer(source)) {
    out = source;
    return VE_OK;
  }
  VJSONValue copy;
  VError err = CloneRun().Run(source, copy);
  if (err == VE_OK) out = std::move(copy);
  return err;
}

VError VJSONCloner::CloneObject(const VJSONObject* source, VJSONObject** out) {
  if (out) *out = nullptr;
  if (!source || !out) return _ThrowError(VE_INVALID_PARAMETER);
  VJSONValue copy;
  // The value only holds a reference to source while it is read; nothing writes through it.
  VError err = CloneValue(VJSONValue(const_cast<VJSONObject*>(source)), copy);
  if (err != VE_OK) return err;
  *out = copy.GetObject();
  (*out)->Retain();
  return VE_OK;
}

VError VJSONCloner::CloneArray(const VJSONArray* source, VJSONArray** out) {
  if (out) *out = nullptr;
  if (!source || !out) return _ThrowError(VE_INVALID_PARAMETER);
  VJSONValue copy;
  VError err = CloneValue(VJSONValue(const_cast<VJSONArray*>(source)), copy);
  if (err != VE_OK) return err;
  *out = copy.GetArray();
  (*out)->Retain();
  return VE_OK;
}

}  // namespace kelp
