// The project methods of a database: VMethodInfo_resource (one method's information: its stored
// name, id, invisible mark, published attributes and, until method resources are stored, its token
// lines), VMethodList_resource (the list in order) and VMethodListIterator.
//
// Stored, the list is the design resource 'TPQ7': a 16-bit marker -1, 16 reserved bits, a 32-bit
// count, then count 76-byte records (the name as a length byte and up to 31 characters of the
// application's 8-bit character set, the method's id, which is also the id of its 'CCQ7' token
// stream, the owner and access groups, then one byte each: invisible, published as web service, in
// the WSDL, for the web, trashed, preemptive mode, shared, published for SQL, executed on server,
// REST mode; a 16-bit REST table and 20 reserved bytes). Integers are in host order.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VMethodInfo_resource : public kelp::IRefCountable {
 public:
  VMethodInfo_resource(kelp::sLONG id, const kelp::VString& name);

  void GetName(kelp::VString& outName) const { outName = fName; }
  kelp::sLONG GetID() const { return fID; }
  // False for a method marked invisible.
  bool IsVisible(bool) const { return !fInvisible; }
  void SetInvisible(bool invisible) { fInvisible = invisible; }
  bool IsHidden() const { return fHidden; }
  void SetHidden(bool hidden) { fHidden = hidden; }
  // The "publishedWeb" attribute (non-zero: callable from the web and from restricted formulas).
  uint8_t GetPublishedWeb() const { return fPublishedWeb; }
  void SetPublishedWeb(uint8_t published) { fPublishedWeb = published; }
  bool IsPublishedSQL() const { return fPublishedSQL; }
  // Shared with the host database (a component's method that its host may call).
  bool IsShared() const { return fShared; }
  void SetShared(bool shared) { fShared = shared; }
  void SetPublishedSQL(bool published) { fPublishedSQL = published; }
  // In the trash (its name begins with "(").
  bool IsTrashed() const { return fTrashed; }
  void SetTrashed(bool trashed) { fTrashed = trashed; }
  // Removed from the design (listings skip it; it cannot run).
  bool IsRemoved() const { return fRemoved; }
  void SetRemoved(bool removed) { fRemoved = removed; }
  // Whether the current user may run the method. Every user may until method access rights exist.
  bool IsAllowed() const { return true; }
  // The "executedOnServer" attribute: a client runs the method on the server.
  bool IsExecutedOnServer() const { return fExecutedOnServer; }
  void SetExecutedOnServer(bool onServer) { fExecutedOnServer = onServer; }
  // The execution-mode byte of the method record: 2 asks that the method run in a preemptive process
  // (honoured only for compiled methods that the compiler found thread-safe).
  uint8_t GetExecutionMode() const { return fExecutionMode; }
  void SetExecutionMode(uint8_t mode) { fExecutionMode = mode; }

  // The method's stored token lines, each the bytes of one line handle.
  const std::vector<std::vector<uint8_t>>& GetTokenLines() const { return fTokenLines; }
  void SetTokenLines(std::vector<std::vector<uint8_t>> lines) { fTokenLines = std::move(lines); }

 protected:
  ~VMethodInfo_resource() override = default;

 private:
  kelp::sLONG fID;
  kelp::VString fName;
  bool fInvisible = false;
  bool fHidden = false;
  uint8_t fPublishedWeb = 0;
  bool fPublishedSQL = false;
  bool fShared = false;
  bool fRemoved = false;
  bool fTrashed = false;
  bool fExecutedOnServer = false;
  uint8_t fExecutionMode = 0;
  std::vector<std::vector<uint8_t>> fTokenLines;
};

class VQ7Database;

class VMethodList_resource : public kelp::IRefCountable {
 public:
  static constexpr uint32_t kResType = 0x54505137;  // 'TPQ7'
  static constexpr size_t kHeaderSize = 8;
  static constexpr size_t kRecordSize = 76;

  VMethodList_resource();

  // The data of a new, empty stored list: 84 bytes (the header and one zero record) with the marker.
  // A new handle the caller owns; null without memory.
  static char** CreateNewMethodListResourceHandle();
  // The list stored in data: null when its size is below 8 + 76 x count or its marker is not -1; an
  // empty block is taken as a new list. Bytes after the last counted record are ignored.
  static VMethodList_resource* CreateFromResourceData(const void* data, size_t size);
  // The list of the database's design resource ('TPQ7', id); null when there is none or it fails the
  // size and marker test.
  static VMethodList_resource* LoadProjectMethodList(VQ7Database* database, int32_t id);
  // The stored form of the list (the layout above).
  void GetResourceData(std::vector<uint8_t>& out) const;

  // Appends a method (retained).
  void Add(VMethodInfo_resource* method);
  kelp::sLONG GetCount() const { return kelp::sLONG(fMethods.size()); }
  // The method at 0-based position i (not retained); null outside.
  VMethodInfo_resource* GetNth(kelp::sLONG i) const;
  // The method named name (exact comparison, case ignored), retained; null when none.
  VMethodInfo_resource* RetainMethodByName(const kelp::VString& name) const;
  // The method of that id, retained; null when none.
  VMethodInfo_resource* RetainMethodByID(kelp::sLONG id) const;
  // Some method is shared and not in the trash.
  bool HasAtLeastOneExportedMethod() const;

 protected:
  ~VMethodList_resource() override;

 private:
  std::vector<kelp::VRefPtr<VMethodInfo_resource>> fMethods;
};

// Walks the methods of a list in order. Next gives each method in turn (held by the iterator until
// the next call), then null.
class VMethodListIterator {
 public:
  explicit VMethodListIterator(const VMethodList_resource* list);
  VMethodInfo_resource* Next();

 private:
  kelp::VRefPtr<const VMethodList_resource> fList;
  kelp::VRefPtr<VMethodInfo_resource> fCurrent;
  kelp::sLONG fIndex = 0;
};
