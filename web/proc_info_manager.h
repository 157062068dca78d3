// VProcInfoManager: the prototypes of the project methods offered as web services (which parameters
// and variables each takes in and gives out, under which SOAP names and with which value kinds),
// found by analysing the methods' code and kept as 'PrTo' design resources.
//
// Web processes read prototypes while method saves rebuild them: a prototype, once published in the
// table, never changes. Changes build a new cell and a new table and swap the table in; readers hold
// the cells they use (shared pointers), so a cell outlives every reader even when it is replaced.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VQ7Database;
class VQ7Tokens;
class VMethodListIterator;

// A saved prototype that is truncated or forged ("method": the method's id).
constexpr kelp::VError VE_SOAP_PROTOTYPE_DAMAGED = kelp::MakeVError(kelp::MakeOsType("SOAP"), 1);

// The design resource type of saved prototypes.
constexpr uint32_t kPrototypeResourceType = 0x5072546F;  // 'PrTo'

// One argument of a prototype.
class VProcInfoArgument : public kelp::VObject {
 public:
  // An input passed in the call ($N, N >= 0).
  bool isRealArgument() const { return fOutput == 0 && fNumber >= 0; }
  // The language name ("$2" or a variable); "$N" of the number when none was set.
  kelp::VString getq7Name() const;
  // The language name; a name "$" followed by a digit also gives the number.
  void setq7Name(const kelp::VString& name);
  // The SOAP name; "Qseven_argN" of the number when none was set.
  kelp::VString getSoapName() const;

  kelp::VString fSoapName;
  kelp::VString fQ7Name;
  int16_t fNumber = -1;  // parameter number ($0 is 0), -1 for a variable
  int32_t fOutput = 0;   // 1 output, 0 input
  uint8_t fKind = 0;     // value kind

  uint8_t GetKind() const { return fKind; }
};

// The prototype of one method.
class VProcInfoCell : public kelp::VObject {
 public:
  VProcInfoCell(int32_t id, VQ7Database* database, const kelp::VString& name)
      : fID(id), fName(name), fDatabase(database) {}
  VProcInfoCell(const VProcInfoCell& other);

  int32_t GetID() const { return fID; }
  const kelp::VString& GetName() const { return fName; }
  VQ7Database* GetDatabase() const { return fDatabase; }
  const std::vector<std::unique_ptr<VProcInfoArgument>>& GetArguments() const { return fArguments; }

  // Comments cleared, arguments deleted.
  void Reset();
  VProcInfoArgument* AddArgument(std::unique_ptr<VProcInfoArgument> argument);
  VProcInfoArgument* CreateArg();
  VProcInfoArgument* GetOrCreateArgById(int16_t number);
  // By SOAP name (ASCII case ignored); an empty name always creates one.
  VProcInfoArgument* GetOrCreateArgByName(const kelp::VString& soapName);
  const VProcInfoArgument* getArgumentById(int16_t number) const;
  // The first input whose SOAP name equals name (ASCII case ignored); null for an empty name.
  const VProcInfoArgument* GetArgumentByName(const kelp::VString& name) const;
  // The highest number among the inputs, 0 when none.
  int16_t getNbRealArgs() const;

  // The method's comment, loaded on first use (empty when none).
  kelp::VString getComments() const;
  void shouldReloadComments() const;

  // The 'PrTo' bytes of the arguments.
  std::string GetResourceBytes() const;
  // Fills the arguments from 'PrTo' bytes. False, with the arguments cleared, for bytes that are
  // truncated or forged (an unterminated string, a field missing, a kind that is no number or out of
  // range, more than 100 arguments).
  bool ReadResourceBytes(const void* bytes, size_t size);
  // The cell's 'PrTo' resource from the database's resource manager (none: no arguments); false when
  // there is no resource manager, or when the resource is refused (VE_SOAP_PROTOTYPE_DAMAGED pushed).
  bool LoadOneResource();
  // Writes the 'PrTo' resource into the current container of the database's resource manager.
  bool SaveInResource() const;

 private:
  int32_t fID;
  kelp::VString fName;
  mutable std::mutex fCommentsLock;
  mutable kelp::VString fComments;
  mutable bool fCommentsLoaded = false;
  std::vector<std::unique_ptr<VProcInfoArgument>> fArguments;  // in creation order
  VQ7Database* fDatabase;  // the application database or a component's
};

using VProcInfoCellRef = std::shared_ptr<const VProcInfoCell>;

class VMethodInfo_resource;

class VProcInfoManager : public kelp::VObject {
 public:
  static constexpr int kBucketCount = 43;

  explicit VProcInfoManager(VQ7Database* database);
  ~VProcInfoManager() override;

  // The application's manager (gProcInfoManager), or null.
  static VProcInfoManager* Get();
  // Re-analyses the prototype of method id of the application's manager, if there is one (the callers
  // of method saves and structure changes).
  static void AnalyzeOneMethodById(int32_t id, bool save);

  VQ7Database* GetDatabase() const { return fDatabase; }

  void LoadAllResources();
  void Resfresh(VQ7Database* database, int32_t methodID);
  void ReleaseMethod(VQ7Database* database, int32_t methodID);
  void AnalyzeMethod(int32_t methodID, bool save);
  // Puts cell in the table in place of the cell of the same (id, database).
  void AddPrototype(std::unique_ptr<VProcInfoCell> cell);
  VProcInfoCellRef findPrototype(VQ7Database* database, int32_t methodID) const;
  // The prototype of the web-service method named name (diacritics ignored); null for an empty name or
  // one longer than 31 characters.
  VProcInfoCellRef findPrototypeByName(const kelp::VString& name) const;
  // Collects the kinds of the arguments of the WSDL methods and the naming errors; true when there are
  // naming errors (kinds and text then read through GetKindsInUse and GetErrorText).
  bool FindErrors(std::vector<uint8_t>& outKinds, kelp::VString& outErrorText) const;
  // The next method offered as a web service (and in the WSDL with a valid name), 0 at the end. A
  // WSDL method whose name is refused adds its line to errors when given.
  int32_t getNextWebServiceMethod(VMethodListIterator& iterator) const;
  int32_t getNextPublishedMethod(VMethodListIterator& iterator, kelp::VString* errors = nullptr) const;
  // The methods of the WSDL, in the method list's order: each one's name and prototype (null when it
  // has none). One reading serves every pass of a description, so the passes agree.
  struct VPublishedMethod {
    kelp::VString name;
    VProcInfoCellRef cell;
  };
  std::vector<VPublishedMethod> GetWsdlMethods() const;
  // Analyses tokens into cell's arguments.
  static void AnalyzeTokens(VProcInfoCell& cell, const VQ7Tokens& tokens);
  // Analyses method cell's code into it, and saves it when save.
  void AnalyzeOneMethod(VProcInfoCell& cell, bool save);

  // Every cell, for tests and the WSDL.
  std::vector<VProcInfoCellRef> GetAllPrototypes() const;

 private:
  using Bucket = std::vector<VProcInfoCellRef>;
  using Table = std::array<Bucket, kBucketCount>;

  std::shared_ptr<const Table> Snapshot() const;
  // Replaces (or with null, removes) the cell of (id, database), publishing a new table.
  void Publish(VQ7Database* database, int32_t id, VProcInfoCellRef cell);
  static size_t BucketOf(int32_t id);

  VQ7Database* fDatabase;
  mutable std::mutex fTableLock;    // guards fTable, the pointer only
  std::shared_ptr<const Table> fTable;
  std::mutex fWriteLock;            // one change at a time
};

// Makes the application's manager for database and loads the saved prototypes; null releases it.
void Soap_InitProcInfoManager(VQ7Database* database);
// Forgets the application's manager when it was made for database (which is closing).
void Soap_DeInitProcInfoManager(VQ7Database* database);
// The design-resource listener of 'PrTo' (a remote database's prototypes changed on the server).
void Soap_UpdateRes(uint32_t type, int32_t methodID, int16_t action);
// The comment of method id of the application database; true when not empty.
bool SOAP_GetMethodComments(int32_t methodID, kelp::VString& out);

class IHTTPResponse;
// Whether a SOAP answer to response's request may be compressed: the program's own HTTP client, a
// request that asks for it in "X-Q7WS-Compression", else an Accept-Encoding with deflate or gzip.
bool SOAP_UseHTTPCompression(const IHTTPResponse* response);
