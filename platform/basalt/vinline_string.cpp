// Inline strings over VString's counted buffers.
#include "platform/basalt/vinline_string.h"

#include <atomic>
#include <cstring>

namespace kelp::VInlineString {

namespace {

// Process-wide source of tags; only the atomicity of fetch_add matters for uniqueness, so relaxed
// ordering is enough.
std::atomic<uLONG> sTagCounter{0};

struct Fields {
  sLONG length;
  VStringBuffer* buffer;
  sLONG capacity;
  uLONG tag;
};

// Copies each field out of its fixed offset with memcpy, so the 20 bytes may sit at any alignment
// inside the holder's record.
Fields Load(const void* at) {
  const auto* p = static_cast<const char*>(at);
  Fields f;
  std::memcpy(&f.length, p, 4);
  std::memcpy(&f.buffer, p + 4, 8);
  std::memcpy(&f.capacity, p + 12, 4);
  std::memcpy(&f.tag, p + 16, 4);
  return f;
}

void Store(void* at, const Fields& f) {
  auto* p = static_cast<char*>(at);
  std::memcpy(p, &f.length, 4);
  std::memcpy(p + 4, &f.buffer, 8);
  std::memcpy(p + 12, &f.capacity, 4);
  std::memcpy(p + 16, &f.tag, 4);
}

// The buffer reference fills exactly the bytes from 4 to 12, so a pointer of any other width would
// overlap the capacity field.
static_assert(sizeof(VStringBuffer*) == 8, "the inline layout holds an 8-byte buffer reference");

// Fields for text, taking one reference to its buffer.
Fields FieldsOf(const VString& text, uLONG tag) {
  VStringBuffer* buffer = text.RetainBuffer();
  return {text.GetLength(), buffer, buffer ? buffer->fCapacity : 0, tag};
}

}  // namespace

// fetch_add returns the value before the increment, so the first tag handed out is 1.
uLONG NewTag() { return sTagCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

void InitEmpty(void* at) { Store(at, {0, nullptr, 0, NewTag()}); }

void InitFromString(void* at, const VString& text) { Store(at, FieldsOf(text, NewTag())); }

// The temporary VString shares the source's buffer; the new inline string takes its own reference
// and a fresh tag, and the temporary's reference goes when it is destroyed.
void InitFromInline(void* at, const void* source) { InitFromString(at, ToString(source)); }

// The bytes still hold the released pointer afterwards, which is why they must be initialised
// again.
void Dispose(void* at) { VStringBuffer::Release(Load(at).buffer); }

void Clear(void* at) {
  Dispose(at);
  InitEmpty(at);
}

void Assign(void* at, const VString& text) {
  Fields old = Load(at);
  Fields now = FieldsOf(text, old.tag);
  Store(at, now);
  VStringBuffer::Release(old.buffer);  // after the new reference, in case both are the same buffer
}

// Safe when source and at are the same bytes, because Assign retains the new buffer before
// releasing the old one.
void AssignInline(void* at, const void* source) { Assign(at, ToString(source)); }

VIndex GetLength(const void* at) { return Load(at).length; }
VStringBuffer* GetBuffer(const void* at) { return Load(at).buffer; }
uLONG GetTag(const void* at) { return Load(at).tag; }

// The buffer is retained before it is handed to the VString, so the inline bytes keep their own
// reference.
VString ToString(const void* at) {
  Fields f = Load(at);
  VStringBuffer::Retain(f.buffer);
  return VString(f.buffer, f.length);
}

}  // namespace kelp::VInlineString
