// The binary form of JSON values: the writer, the checking reader (both without recursion) and the
// registry of factories for objects with binary content.
#include "platform/basalt/vjson_binary.h"

#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"

namespace kelp {

namespace {

// The header is these four bytes and the version byte: kHeaderSize is 4 + 1 = 5.
constexpr uBYTE kMagic[4] = {'k', 'j', 's', 'b'};
constexpr uBYTE kVersion = 1;
constexpr size_t kHeaderSize = 5;

// ---------------------------------------------------------------------------------------------
// Factory registry

struct FactoryRegistry {
  std::mutex fLock;
  std::unordered_map<OsType, JSONBinaryObjectFactory> fFactories;  // tag → factory; tags are never 0
};

// Built on first use, so that libraries may register from their static initialisers.
FactoryRegistry& Registry() {
  // A function-local static is built on the first call, and that construction is thread-safe.
  static FactoryRegistry registry;
  return registry;
}

// ---------------------------------------------------------------------------------------------
// Writing

struct WriteFailure {
  VError fError;
};

// _ThrowError records the error and gives back its code; the throw unwinds the builder to
// WriteValue, which returns the code.
[[noreturn]] void Fail(VError err) { throw WriteFailure{_ThrowError(err)}; }

class BinaryBuilder {
 public:
  explicit BinaryBuilder(std::vector<uBYTE>& out) : fOut(out) {}

  // Writes the header and then the tree depth-first without recursion: a container's header is
  // written by Value, its frame pushed, and the loop writes its members, always of the innermost
  // frame, so each container's members follow its header directly, as the reader expects.
  void Run(const VJSONValue& root) {
    for (uBYTE b : kMagic) fOut.push_back(b);  // (a range insert here trips a false GCC 12 overflow warning at -O2)
    fOut.push_back(kVersion);
    Value(root);
    while (!fStack.empty()) {
      Frame& frame = fStack.back();
      if (frame.fObject) {
        // An invalid iterator means every property has been written; popping also takes the object
        // off the cycle path.
        if (!frame.fProperty.IsValid()) {
          Pop();
          continue;
        }
        Units(frame.fProperty.GetName().View());
        // The iterator is advanced before Value, because Value may append to fStack and move the
        // frames, leaving frame dangling.
        const VJSONValue& value = frame.fProperty.GetValue();  // held by the object
        ++frame.fProperty;
        Value(value);  // may grow the stack: frame is not used after this
      } else {
        if (frame.fNext >= frame.fArray->GetCount()) {
          Pop();
          continue;
        }
        // The element is taken as a copy and fNext advanced before Value, for the same reason.
        VJSONValue value = frame.fArray->GetNth(frame.fNext++);
        Value(value);
      }
    }
  }

 private:
  struct Frame {
    explicit Frame(const VJSONObject* object) : fObject(object), fProperty(object) {}
    explicit Frame(const VJSONArray* array) : fArray(array), fProperty(nullptr) {}

    const VJSONObject* fObject = nullptr;         // the object being written, or null
    const VJSONArray* fArray = nullptr;           // else the array
    VJSONPropertyConstOrderedIterator fProperty;  // the object's next property
    VIndex fNext = 0;                             // the array's next element
  };

  void Byte(uBYTE b) { fOut.push_back(b); }
  // Little-endian: 2020 (0x07E4) is written E4 07.
  void U16(uWORD v) {
    Byte(uBYTE(v));
    Byte(uBYTE(v >> 8));
  }
  void U32(uLONG v) {
    for (int i = 0; i < 4; ++i) Byte(uBYTE(v >> (8 * i)));
  }
  void U64(uLONG8 v) {
    for (int i = 0; i < 8; ++i) Byte(uBYTE(v >> (8 * i)));
  }
  // A text is its count of UTF-16 units, then each unit low byte first: "é" gives 01 00 00 00 E9
  // 00.
  void Units(std::u16string_view text) {
    U32(uLONG(text.size()));
    size_t at = fOut.size();
    fOut.resize(at + 2 * text.size());
    for (char16_t c : text) {
      fOut[at++] = uBYTE(c);
      fOut[at++] = uBYTE(c >> 8);
    }
  }

  void Value(const VJSONValue& value) {
    // The type byte is the value of the JSON type, which the reader's switch expects.
    Byte(uBYTE(value.GetType()));
    switch (value.GetType()) {
      case JSON_string: {
        VString text;
        value.GetString(text);
        Units(text.View());
        return;
      }
      case JSON_number: {
        Real number = value.GetNumber();
        uLONG8 bits;
        // The double's bits are copied out whole, so NaN, infinities and -0 come back unchanged.
        std::memcpy(&bits, &number, sizeof bits);
        U64(bits);
        return;
      }
      case JSON_date: {
        sLONG y, m, d;
        value.GetDate(y, m, d);
        // The year takes 16 bits and the reader sign-extends them, so years from -32768 to 32767
        // come back as written.
        U16(uWORD(y));
        Byte(uBYTE(m));
        Byte(uBYTE(d));
        return;
      }
      case JSON_object: {
        const VJSONObject* object = value.GetObject();
        // Depth and cycle are checked before anything of the object is written.
        Push(object);
        VJSONBinaryContent content;
        // A tag of 0 marks an object without binary content, so content under tag 0 is not
        // written.
        if (object->GetBinaryContent(content) && content.fTag != 0) {
          // The reader takes the size as 32 bits, so larger content cannot be written.
          if (content.fBytes.size() > 0xFFFFFFFFu) Fail(VE_CANNOT_FLATTEN);
          U32(content.fTag);
          U32(uLONG(content.fBytes.size()));
          fOut.insert(fOut.end(), content.fBytes.begin(), content.fBytes.end());
        } else {
          U32(0);
        }
        U32(uLONG(object->GetCount()));
        // The properties are written by Run's loop once this frame is innermost.
        fStack.emplace_back(object);
        return;
      }
      case JSON_array: {
        const VJSONArray* array = value.GetArray();
        Push(array);
        U32(uLONG(array->GetCount()));
        fStack.emplace_back(array);
        return;
      }
      default:  // null, false, true, undefined: the type alone
        return;
    }
  }

  // Checks that one more container may be opened: the reader's depth limit, and no cycle.
  void Push(const void* container) {
    // The same limit the reader applies, so any tree written can be read back.
    if (fStack.size() >= size_t(kJSONMaxDepth)) Fail(VE_JSON_TOO_DEEP);
    // A container already on the path from the root is its own ancestor; one shared by two
    // siblings passes, since Pop removes it from the path.
    if (!fOnPath.insert(container).second) Fail(VE_JSON_CYCLE);
  }

  void Pop() {
    const Frame& frame = fStack.back();
    // Whichever of the two pointers the frame holds is the key put in fOnPath.
    fOnPath.erase(frame.fObject ? static_cast<const void*>(frame.fObject) : frame.fArray);
    fStack.pop_back();
  }

  std::vector<uBYTE>& fOut;
  std::vector<Frame> fStack;                // objects and arrays being written, innermost last
  std::unordered_set<const void*> fOnPath;  // the containers of fStack
};

// ---------------------------------------------------------------------------------------------
// Reading

class BinaryReader {
 public:
  BinaryReader(const uBYTE* data, VSize size) : fData(data), fSize(size) {}

  VError Run(VJSONValue& out) {
    // A short buffer, wrong magic or other version is refused before any value is read.
    if (fSize < kHeaderSize || std::memcmp(fData, kMagic, 4) != 0 || fData[4] != kVersion) return Malformed();
    fPos = kHeaderSize;
    VJSONValue root;
    if (VError err = Value(root)) return err;
    while (!fStack.empty()) {
      Frame& frame = fStack.back();
      // A container with no members left is complete.
      if (frame.fLeft == 0) {
        fStack.pop_back();
        continue;
      }
      // The count is lowered before Value, which may push a frame and move this one.
      --frame.fLeft;
      VJSONValue child;
      // The container pointer is copied out for the same reason.
      if (VJSONObject* object = frame.fObject) {
        VString name;
        if (VError err = Units(name)) return err;
        if (VError err = Value(child)) return err;  // may grow the stack: frame is not used after this
        if (VError err = object->SetProperty(name, child)) return err;
      } else {
        VJSONArray* array = frame.fArray;
        if (VError err = Value(child)) return err;
        if (VError err = array->Push(child)) return err;
      }
    }
    // All bytes must be consumed: "kjsb", 1, a null type byte and one more byte is malformed.
    if (fPos != fSize) return Malformed();  // bytes after the value
    // out is set only on success; on error it keeps what ImportValue gave it.
    out = std::move(root);
    return VE_OK;
  }

 private:
  // An object or array being filled: held by its parent (or the root), with the count of members
  // still to read.
  struct Frame {
    VJSONObject* fObject;
    VJSONArray* fArray;
    uLONG fLeft;
  };

  // Cannot wrap, since fPos never passes fSize.
  VSize Left() const { return fSize - fPos; }

  // The error carries fPos as its offset; Value steps back first for a bad type byte or date, so
  // the offset names the value's start.
  VError Malformed() {
    StThrowError error(VE_JSON_BINARY_MALFORMED);
    VString offset;
    offset.AppendLong(sLONG8(fPos));
    error.SetParameter("offset", offset);
    return VE_JSON_BINARY_MALFORMED;
  }

  // Nothing is consumed when too few bytes are left.
  bool Bytes(void* to, VSize count) {
    if (Left() < count) return false;
    std::memcpy(to, fData + fPos, count);
    fPos += count;
    return true;
  }
  bool U32(uLONG& v) {
    uBYTE b[4];
    if (!Bytes(b, 4)) return false;
    v = uLONG(b[0]) | (uLONG(b[1]) << 8) | (uLONG(b[2]) << 16) | (uLONG(b[3]) << 24);
    return true;
  }

  VError Units(VString& out) {
    uLONG count;
    // 2 * count bytes must remain, and the count must fit the string's index: with 3 bytes left,
    // at most 1 unit.
    if (!U32(count) || count > Left() / 2 || count > uLONG(INT32_MAX)) return Malformed();
    if (count == 0) {
      out.Clear();
      return VE_OK;
    }
    VStringBuffer* buffer = VStringBuffer::New(VIndex(count));
    if (!buffer) return _ThrowError(VE_MEMORY_FULL);
    UniChar* chars = buffer->Chars();
    const uBYTE* p = fData + fPos;
    for (uLONG i = 0; i < count; ++i) chars[i] = UniChar(p[2 * i] | (p[2 * i + 1] << 8));
    chars[count] = 0;
    fPos += 2 * VSize(count);
    out = VString(buffer, VIndex(count));
    return VE_OK;
  }

  // Reads one value; an object or array is made empty and queued to be filled.
  VError Value(VJSONValue& out) {
    uBYTE type;
    if (!Bytes(&type, 1)) return Malformed();
    switch (type) {
      case JSON_null: out.SetNull(); return VE_OK;
      case JSON_false: out.SetBool(false); return VE_OK;
      case JSON_true: out.SetBool(true); return VE_OK;
      case JSON_undefined: out.SetUndefined(); return VE_OK;
      case JSON_string: {
        VString text;
        if (VError err = Units(text)) return err;
        out.SetString(text);
        return VE_OK;
      }
      case JSON_number: {
        uBYTE b[8];
        if (!Bytes(b, 8)) return Malformed();
        uLONG8 bits = 0;
        // From b[7] down, so b[0] ends up as the lowest byte, as the writer put it.
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
        Real number;
        std::memcpy(&number, &bits, sizeof number);
        out.SetNumber(number);
        return VE_OK;
      }
      case JSON_date: {
        uBYTE b[4];
        if (!Bytes(b, 4)) return Malformed();
        // The bytes E4 07 give 2020, and FF FF gives -1.
        sLONG year = sWORD(uWORD(b[0] | (b[1] << 8)));
        VError err;
        {
          StErrorContextInstaller quiet(false);  // a refused date is reported as malformed below
          err = out.SetDate(year, b[2], b[3]);
        }
        if (err != VE_OK) {
          // Back to the date's first byte so the malformed offset points at it.
          fPos -= 4;
          return Malformed();
        }
        return VE_OK;
      }
      case JSON_object: return Object(out);
      case JSON_array: {
        uLONG count;
        if (!U32(count) || count > Left()) return Malformed();  // each element takes a byte at least
        // Checked before the array is made, so too deep an input allocates nothing more.
        if (fStack.size() >= size_t(kJSONMaxDepth)) return _ThrowError(VE_JSON_TOO_DEEP);
        out = VJSONValue(JSON_array);
        fStack.push_back({nullptr, out.GetArray(), count});
        return VE_OK;
      }
      // Back over the type byte so the offset names the unknown type.
      default: --fPos; return Malformed();
    }
  }

  // Reads an object's header: its tag, for a non-zero tag the size and bytes made into the object
  // by the registered factory, then its property count; the properties are read by Run's loop.
  VError Object(VJSONValue& out) {
    uLONG tag;
    if (!U32(tag)) return Malformed();
    VRefPtr<VJSONObject> object;
    if (tag != 0) {
      uLONG size;
      // The size must fit in the bytes left; the view points into the input, which the factory
      // reads as it stands.
      if (!U32(size) || size > Left()) return Malformed();
      std::string_view bytes(reinterpret_cast<const char*>(fData + fPos), size);
      fPos += size;
      if (VError err = CreateJSONObjectFromBinaryContent(tag, bytes, object)) return err;
    } else {
      // Tag 0: a plain empty object.
      object = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
    }
    uLONG count;
    // Each property takes 5 bytes at least: the length of its name and the type of its value.
    if (!U32(count) || count > Left() / 5) return Malformed();
    if (fStack.size() >= size_t(kJSONMaxDepth)) return _ThrowError(VE_JSON_TOO_DEEP);
    // out refers to the object before its properties are read; the frame fills it later.
    out.SetObject(object.Get());
    fStack.push_back({object.Get(), nullptr, count});
    return VE_OK;
  }

  const uBYTE* fData;
  VSize fSize;
  VSize fPos = 0;            // next byte to read, ≤ fSize
  std::vector<Frame> fStack;  // objects and arrays being filled, innermost last
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public functions

void RegisterJSONBinaryObjectFactory(OsType tag, JSONBinaryObjectFactory factory) {
  // Tag 0 means no binary content and cannot have a factory; a null factory is ignored.
  if (tag == 0 || !factory) return;
  FactoryRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.fLock);
  // Registering a tag again replaces its factory.
  registry.fFactories[tag] = factory;
}

VError CreateJSONObjectFromBinaryContent(OsType tag, std::string_view bytes, VRefPtr<VJSONObject>& out) {
  out = nullptr;
  // The factory is copied out under the lock and called after it is released, so the lock is not
  // held while it runs.
  JSONBinaryObjectFactory factory = nullptr;
  {
    FactoryRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.fLock);
    auto found = registry.fFactories.find(tag);
    if (found != registry.fFactories.end()) factory = found->second;
  }
  if (!factory) {
    StThrowError error(VE_JSON_UNKNOWN_BINARY_OBJECT);
    // The tag's four bytes, highest first, as Latin-1 text for the error's "tag" parameter.
    char text[5] = {char(tag >> 24), char(tag >> 16), char(tag >> 8), char(tag), 0};
    VString name;
    name.FromBytes(text, 4, CharSet::ISO8859_1);
    error.SetParameter("tag", name);
    return VE_JSON_UNKNOWN_BINARY_OBJECT;
  }
  VJSONObject* object = factory(bytes);
  // A factory that returns null has refused the bytes, which is reported as malformed input.
  if (!object) return _ThrowError(VE_JSON_BINARY_MALFORMED);
  // The factory's returned reference is adopted, not retained again.
  out = VRefPtr<VJSONObject>::Adopt(object);
  return VE_OK;
}

VError VJSONBinaryWriter::WriteValue(const VJSONValue& value, std::vector<uBYTE>& out) const {
  // out is cleared on every failure too, so it never holds a partial encoding.
  out.clear();
  try {
    BinaryBuilder(out).Run(value);
    return VE_OK;
  } catch (const WriteFailure& failure) {
    out.clear();
    return failure.fError;
  } catch (const std::bad_alloc&) {
    out.clear();
    return _ThrowError(VE_MEMORY_FULL);
  } catch (const std::length_error&) {
    out.clear();
    return _ThrowError(VE_MEMORY_FULL);
  }
}

VError VJSONBinaryImporter::ImportValue(VJSONValue& out) const {
  out.SetUndefined();
  try {
    // A reader is built per call, so the importer's data is only read and calls do not share
    // position or stack.
    return BinaryReader(fData, fSize).Run(out);
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
}

}  // namespace kelp
