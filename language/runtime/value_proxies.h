// Working copies of array and BLOB values held by a data source.
//
// A working copy loads the value of its source once (a borrowed view: it shares the source's element
// storage or BLOB handle), lets the caller change it element by element or byte by byte, and writes it
// back when flushed or destroyed. Element and byte changes made in place only need the source's stamp
// bumped ("touched"); changes of the value's header (size, handle, current element, kind) need the
// value handed back with SetValue ("modified"). These are plain objects (on the stack of a command
// routine, members of a list box column), not data sources.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/value/array_elements.h"
#include "core/value/array_statistics.h"
#include "language/runtime/data_source.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VCollator;
}  // namespace kelp

struct vardef;
struct champoper_runtime;

class VDataSource_proxy : public kelp::VObject {
 public:
  // Works for source (retained; null allowed).
  explicit VDataSource_proxy(VDataSource* source);
  // An owned working copy: an empty value of the kind, loaded, with a value source over the proxy's
  // own cell (kind change not allowed) as its source.
  VDataSource_proxy(uint8_t kind, int16_t declaredLength);
  // The same source, retained; an empty working copy.
  VDataSource_proxy(const VDataSource_proxy& other);
  VDataSource_proxy& operator=(const VDataSource_proxy&) = delete;
  // A variable of the context (options 4). Defined with the language sources.
  VDataSource_proxy(VDBLanguageContext* context, const vardef& definition);
  VDataSource_proxy(VDBLanguageContext* context, uint8_t scope, const unsigned char* name);
  VDataSource_proxy(VDBLanguageContext* context, uint8_t scope, const kelp::VString& name);
  // A command's run-time operand: a value marked writable (reference byte 4, reset to 0) is worked on
  // in its own cell (the context's JSON options, kind change allowed); a variable reference (9, 42)
  // gives a variable source, a method parameter (13) a parameter source of the context's current
  // block (options 4); anything else no source. Defined with the language sources.
  VDataSource_proxy(VDBLanguageContext* context, champoper_runtime* operand);
  // Flushes; a write-back that fails here is pushed on the task's error stack and logged.
  ~VDataSource_proxy() override;

  // Writes the working copy back (modified) or bumps the source's stamp (touched), then forgets it.
  // An owned working copy is never flushed. -1 without source; otherwise the source's answer.
  EDataSourceError Flush();
  // Flushes, then the source's value (borrowed).
  EDataSourceError GetValue(ChampVar* cell);
  uint8_t GetValueKind(int16_t* declaredLength = nullptr);
  bool CanChangeKind();
  // Moves an owned working copy into cell (which then owns it); -5 when the copy is not owned.
  EDataSourceError ForgetOwnedValue(ChampVar* cell);

  VDataSource* GetSource() const { return fSource; }
  bool IsLoaded() const { return fLoaded; }
  bool IsModified() const { return fModified; }
  bool IsTouched() const { return fTouched; }
  bool IsOwned() const { return fOwned; }
  // The working copy itself (kind 5 when nothing is loaded).
  const ChampVar& GetWorkingCopy() const { return fCell; }

 protected:
  // Loads the source's value into the working copy; -1 without source.
  virtual EDataSourceError _Load();
  // Loads unless loaded; the load's error.
  EDataSourceError Load() { return fLoaded ? kDS_OK : _Load(); }
  void WriteBack() {
    fLoaded = true;
    fModified = true;
  }
  void Touch() { fTouched = true; }
  // Before the working copy is replaced by a new value: an owned one is freed, another flushed.
  void LetGo();
  void AdoptSource(VDataSource* source);  // takes over one reference

  // The working copy. Every change goes through Cell(), which forgets the direct views of longint
  // and Unicode text elements below; only the element routines that checked the cell set them again.
  ChampVar& Cell() {
    fLongsHandle = nullptr;
    fLongsLimit = 0;
    fLongsWriteLimit = 0;
    fTextsHandle = nullptr;
    fTextsWriteLimit = 0;
    return fCell;
  }
  const ChampVar& Cell() const { return fCell; }

  // Longint elements 0 to fLongsLimit - 1 of the loaded cell, read directly through the cell's handle
  // (the block may move when the source grows it), and written directly below fLongsWriteLimit, set
  // only once the copy is touched so that a write has nothing else to record. Neither the handle nor
  // the size_t bounds can be aliased by an element store.
  char** fLongsHandle = nullptr;
  size_t fLongsLimit = 0;
  size_t fLongsWriteLimit = 0;
  // Unicode text elements 0 to fTextsWriteLimit - 1 of the loaded, touched cell, written directly
  // through the cell's handle, as the longint view.
  char** fTextsHandle = nullptr;
  size_t fTextsWriteLimit = 0;

 private:
  ChampVar fCell;

 protected:
  VDataSource* fSource = nullptr;  // one reference, may be null
  bool fLoaded = false;
  bool fModified = false;
  bool fTouched = false;
  bool fOwned = false;
};

// A working copy of an array: element reads and writes, resizing, sorting and searching.
class VDataSource_array : public VDataSource_proxy {
 public:
  using VDataSource_proxy::VDataSource_proxy;
  VDataSource_array(const VDataSource_array& other) : VDataSource_proxy(other) {}

  // A new working copy over the same source (retained), nothing loaded.
  virtual VDataSource_array* Clone() const { return new VDataSource_array(*this); }

  int32_t GetCount();
  int32_t GetCurrentIndex();
  EDataSourceError SetCurrentIndex(int32_t index);
  bool ValidIndex(int32_t index);
  EDataSourceError DeleteElements(int32_t position, int32_t count);
  EDataSourceError InsertElements(int32_t position, int32_t count);
  // Makes the array hold elements 0 to n of a kind that stores kind (5: the current kind); with reset,
  // n + 1 empty elements. A source without array gets a new one; an incompatible array is replaced
  // when the source may change kind, else -2 and nothing changes.
  EDataSourceError ResizeForKind(int32_t n, uint8_t kind, int16_t declaredLength, bool reset);
  EDataSourceError Redefine(uint8_t kind, int16_t declaredLength);
  EDataSourceError Redefine2D(uint8_t kind, int16_t declaredLength);
  EDataSourceError Resize2D(int32_t n, bool reset);
  // Sorts this array and moves the other's elements in step; false unless both are arrays.
  bool Sort(VDataSource_array& other, bool ascending, kelp::VCollator* collator);
  bool CompatibleKind(uint8_t kind);
  EDataSourceError FindValue(const ChampVar& value, int32_t start, int32_t* index, int32_t* count);
  EDataSourceError FindLong(int32_t value, int32_t start, int32_t* index, int32_t* count);
  // Text arrays only: the element number or -1 in found; else found -1 and -2.
  EDataSourceError FindString(const kelp::VString& text, int32_t start, int32_t* found);

  // Typed elements: -2 not an array or a kind the operation does not serve, -7 index outside 0..n;
  // reads then give zero, empty or null.
  // Longint elements of a loaded array are read and written here directly once an element routine has
  // checked the cell: loops over every element of large arrays stay close to plain memory access.
  EDataSourceError GetLong(int32_t i, int32_t* out) {
    if (size_t(uint32_t(i)) < fLongsLimit) {
      *out = reinterpret_cast<const int32_t*>(*fLongsHandle)[i];
      return kDS_OK;
    }
    return GetLongElement(i, out);
  }
  EDataSourceError SetLong(int32_t i, int32_t value) {
    if (size_t(uint32_t(i)) < fLongsWriteLimit) {
      reinterpret_cast<int32_t*>(*fLongsHandle)[i] = value;
      return kDS_OK;
    }
    return SetLongElement(i, value);
  }
  EDataSourceError GetLong8(int32_t i, int64_t* out);
  EDataSourceError SetLong8(int32_t i, int64_t value);
  EDataSourceError GetWord(int32_t i, int16_t* out);
  EDataSourceError SetWord(int32_t i, int16_t value);
  EDataSourceError GetReal(int32_t i, double* out);
  EDataSourceError SetReal(int32_t i, double value);
  EDataSourceError GetBool(int32_t i, bool* out);
  EDataSourceError SetBool(int32_t i, bool value);
  EDataSourceError GetDate(int32_t i, datum* out);
  EDataSourceError SetDate(int32_t i, const datum& value);
  EDataSourceError GetTime(int32_t i, int32_t* seconds);
  EDataSourceError SetTime(int32_t i, int32_t seconds);
  EDataSourceError GetPointer(int32_t i, kelp::VRefPtr<VQ7Pointer>& out);
  EDataSourceError SetPointer(int32_t i, VQ7Pointer* pointer);
  // Not retained.
  EDataSourceError GetObject(int32_t i, kelp::VJSONObject** out);
  EDataSourceError SetObject(int32_t i, kelp::VJSONObject* object);
  EDataSourceError GetString(int32_t i, kelp::VString& out);
  EDataSourceError SetString(int32_t i, const kelp::VString& value);
  EDataSourceError SetUniChars(int32_t i, const uint16_t* chars, int32_t count);
  EDataSourceError GetMacPString(int32_t i, unsigned char* out, int32_t size);
  EDataSourceError SetMacPString(int32_t i, const unsigned char* value);
  EDataSourceError SetVPicture(int32_t i, const kelp::VPicture& picture);

  // Appends element n + 1.
  EDataSourceError AddLong(int32_t value);
  EDataSourceError AddLong8(int64_t value);
  EDataSourceError AddReal(double value);
  EDataSourceError AddBool(bool value);
  EDataSourceError AddDate(const datum& value);
  EDataSourceError AddPointer(VQ7Pointer* pointer);
  EDataSourceError AddObject(kelp::VJSONObject* object);
  EDataSourceError AddString(const kelp::VString& value);
  EDataSourceError AddMacPString(const unsigned char* value);
  EDataSourceError AddVPicture(const kelp::VPicture& picture);
  EDataSourceError AddValue(const ChampVar& value);
  EDataSourceError AddVValue(const kelp::VValueSingle& value);

  // Element i as a cell (integer arrays give kind 8); built says the caller owns and frees it.
  EDataSourceError GetElementValue(int32_t i, ChampVar* out, bool* built);
  EDataSourceError SetElementValue(int32_t i, const ChampVar& value, uint32_t flags);
  // Element i (of column of a two-dimensional array, -1 none); a longint read as a time with asTime.
  EDataSourceError GetVValue(int32_t i, kelp::VValueSingle& out, bool asTime, int32_t column);
  EDataSourceError GetVValue(int32_t i, const kelp::VValueSingle** out, bool asTime, int32_t column);
  EDataSourceError SetVValue(int32_t i, const kelp::VValueSingle& value, uint32_t flags, int32_t column);
  // SetVValue of a one-dimensional array, with the same result; a longint into a longint array and a
  // string into a Unicode text array skip the cell that SetVValue builds: column fills call it per row.
  EDataSourceError StoreVValue(int32_t i, const kelp::VValueSingle& value, uint32_t flags);
  // StoreVValue of text as a string value into a loaded Unicode text array, the element taking the
  // text's buffer: true when done (text is then empty). False, with nothing changed, for any other
  // array or an index outside 0..n; StoreVValue does those.
  bool TakeString(int32_t i, kelp::VString& text);
  EDataSourceError ClearElement(int32_t i);
  EDataSourceError ComputeStatistics(EStatisticalFunction function, kelp::VCollator* collator,
                                     kelp::VValueSingle** out);

  // Calls back once with the raw elements 0 to n of a longint, real or boolean array (else -2).
  using LongsCallback = int16_t (*)(int32_t* elements, int32_t count, void* userData);
  using RealsCallback = int16_t (*)(double* elements, int32_t count, void* userData);
  using BoolsCallback = int16_t (*)(unsigned char* bits, int32_t count, void* userData);
  EDataSourceError ApplyOnLongs(LongsCallback callback, void* userData, int16_t* result);
  EDataSourceError ApplyOnReals(RealsCallback callback, void* userData, int16_t* result);
  EDataSourceError ApplyOnBools(BoolsCallback callback, void* userData, int16_t* result);
  // Elements start to start + count - 1 after ResizeForKind(count + start - 1, longint, 0, reset).
  EDataSourceError SetLongs(const int32_t* values, int32_t count, int32_t start, bool reset);
  EDataSourceError SetAllBools(bool value);

 protected:
  // Loads; -2 when the loaded value is not an array.
  EDataSourceError _Load() override;

 private:
  // Loads and checks: -2 not an array (or a failed load), -7 index outside 0..n.
  EDataSourceError LoadAndCheckIndex(int32_t i);
  // LoadAndCheckIndex, then -2 unless the array is of one of the kinds.
  EDataSourceError CheckElement(int32_t i, std::initializer_list<uint8_t> kinds);
  // The element's bytes for the fixed-size numeric kinds.
  char* ElementBytes(int32_t i);
  EDataSourceError Appended(int32_t result);
  EDataSourceError GetLongElement(int32_t i, int32_t* out);
  EDataSourceError SetLongElement(int32_t i, int32_t value);
  // Lets GetLong and SetLong reach the elements directly while the cell stays a loaded longint array.
  void ViewLongs();
  // Lets TakeString reach the elements directly while the cell stays a loaded, touched Unicode array.
  void ViewTexts();
};

// A working copy of a BLOB: byte reads and writes in place.
class VDataSource_blob : public VDataSource_proxy {
 public:
  using VDataSource_proxy::VDataSource_proxy;

  // The working copy's own handle (null for an empty BLOB); the caller may change it and give it
  // back with SetBlob.
  EDataSourceError GetBlob(char*** handle);
  // The working copy's own handle, changed by the caller: written back once. Any other handle: the
  // source receives a BLOB made of it (taken over with handOver).
  EDataSourceError SetBlob(char** handle, bool handOver);
  // The size; 0 for another kind or without source.
  int32_t GetSize();
  // New bytes are zeros, or the fill byte with fill.
  EDataSourceError SetSize(int32_t size, bool fill = false, char fillByte = 0);
  // Writes count bytes at offset, growing the BLOB; a gap past the old end is set to zeros.
  EDataSourceError SetBytes(int32_t offset, const void* bytes, int32_t count);
  EDataSourceError FillBytes(int32_t offset, char byte, int32_t count);
  EDataSourceError AppendBytes(const void* bytes, int32_t count);
  // Inserts count zero bytes at offset (past the end: the BLOB grows with zeros).
  EDataSourceError InsertSpaces(int32_t offset, int32_t count);
  EDataSourceError RemoveBytes(int32_t offset, int32_t count);
  // -5 when offset + count passes the end.
  EDataSourceError GetBytes(int32_t offset, void* bytes, int32_t count);
  EDataSourceError Clear();

 protected:
  // Loads; -2 when the loaded value is not a BLOB (or the read failed).
  EDataSourceError _Load() override;

 private:
  // The bytes of [offset, offset + count) after growth; nullptr with the error in code.
  char* PrepareWrite(int32_t offset, int32_t count, EDataSourceError& code);
};
