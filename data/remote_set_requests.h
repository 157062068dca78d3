// The requests of a remote client for its process sets and named selections, which live on the
// server inside the server's image of the client process: one request per operation.
//
// Client side (the req_ functions): each opens a request of its number, writes its fields in the
// connection's byte order, sends it and, only when the server answered no error, reads the reply.
// The server's error is answered unchanged; replies cut short or naming a table that cannot be
// retained build nothing.
//
// Server side (VQ7SetRequestServer): one handler per request, run on the server's image of the
// sending client process with the semantics of the set and named-selection functions there. Every
// field is read against the bytes left: a body cut short or lying is refused. Only the process
// names of that image are reached: a name that would be interprocess on the server is refused.
//
// VQ7LoopbackTransport carries requests to a VQ7SetRequestServer in the same program, with the
// server's byte order chosen by its maker; it stands for the client connection until there is one.
#pragma once

#include <cstdint>
#include <vector>

#include "structure/q7_request.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VStream;
}  // namespace kelp

class CStrataSelection;
class CStrataSet;
class VDBLanguageContext;
class VNamedSelection;

// The request numbers.
enum : int16_t {
  kRequest_UseNamedSelection = 21,
  kRequest_ClearNamedSelection = 22,
  kRequest_StoreNamedSelection = 23,
  kRequest_GetNamedSelection = 24,
  kRequest_IsInSet = 26,
  kRequest_CountSet = 27,
  kRequest_StoreSet = 28,
  kRequest_CreateEmptySet = 29,
  kRequest_AddToSet = 30,
  kRequest_AddRangeToSet = 31,
  kRequest_ClearSet = 32,
  kRequest_GetSet = 34,
  kRequest_DeleteSet = 35,
  kRequest_UseSet = 36,
  kRequest_CombineSets = 37,
  kRequest_CopySet = 38,
};

// Modes of request 23.
enum : uint8_t {
  kStoreNamedSelection_Given = 0,  // a given selection, stored without the cut flag
  kStoreNamedSelection_Copy = 1,   // a copy of the table's current selection
  kStoreNamedSelection_Cut = 2,    // the named selection takes the selection over
};

// The error a server answers for a request it refuses: a body cut short, lying, or reaching past
// the sending process.
constexpr int16_t kSetRequestErr_Refused = -1;

// ------------------------------------------------------------------------------------------------
// Client side. name is the decorated name as the user gave it.

// 21: makes the named selection the current selection of its table; its table and position in the
// out-parameters (each may be null). -1 when the reply cannot be installed.
int16_t req_UseNamedSelection(VDBLanguageContext* context, const kelp::VString& name, bool gotoRecord,
                              int16_t* outTable = nullptr, int32_t* outPosition = nullptr);
int16_t req_ClearNamedSelection(VDBLanguageContext* context, const kelp::VString& name);  // 22
// 23: selection may be null (a table without current selection).
int16_t req_StoreNamedSelection(VDBLanguageContext* context, const kelp::VString& name, uint8_t mode, int16_t table,
                                int32_t position, CStrataSelection* selection);
// 24: a detached copy named plainName, or null (an error, or a table that cannot be retained).
kelp::VRefPtr<VNamedSelection> req_GetNamedSelection(VDBLanguageContext* context, const kelp::VString& name,
                                                     const kelp::VString& plainName);

// What request 34 (and 37 with a returned result) reads back.
struct VServerSetReply {
  int16_t fTable = 0;
  int32_t fRecordID = -1;
  int32_t fPosition = -1;
  uint32_t fStamp = 0;
  kelp::VRefPtr<CStrataSet> fSet;  // null when no set could be built
};

// 26: table is the table remembered for the name (0 none), recordNumber -1 for none. The set's
// table and the membership byte come back; the membership stays false on error.
int16_t req_IsInSet(VDBLanguageContext* context, const kelp::VString& name, int16_t table, int32_t recordNumber,
                    int16_t* outTable, bool* outMember);
int16_t req_CountSet(VDBLanguageContext* context, const kelp::VString& name, int32_t* outCount);  // 27, 0 on error
// 28: kind 0 with set's content; -108 and nothing sent for a null set.
int16_t req_StoreSet(VDBLanguageContext* context, const kelp::VString& name, int16_t table, int32_t recordID,
                     int32_t position, CStrataSet* set);
// 28: kind 1 with selection's content; -108 and nothing sent for a null selection.
int16_t req_StoreSetFromSelection(VDBLanguageContext* context, const kelp::VString& name, int16_t table,
                                  int32_t recordID, int32_t position, CStrataSelection* selection);
// 28 and 31 with a named selection's content; -108 and nothing sent for a null one.
int16_t req_StoreSetFromSelection(VDBLanguageContext* context, const kelp::VString& name, int16_t table,
                                  int32_t recordID, int32_t position, VNamedSelection* selection);
int16_t req_AddRangeToSet(VDBLanguageContext* context, const kelp::VString& name, int16_t table, int32_t first,
                          int32_t last, VNamedSelection* selection);
int16_t req_CreateEmptySet(VDBLanguageContext* context, const kelp::VString& name, int16_t table);  // 29
int16_t req_AddToSet(VDBLanguageContext* context, const kelp::VString& name, int16_t table, int32_t recordNumber,
                     bool add);  // 30
// 31: the records of selection between two positions; -108 and nothing sent for a null selection.
int16_t req_AddRangeToSet(VDBLanguageContext* context, const kelp::VString& name, int16_t table, int32_t first,
                          int32_t last, CStrataSelection* selection);
int16_t req_ClearSet(VDBLanguageContext* context, const kelp::VString& name, int16_t table);  // 32
int16_t req_GetSet(VDBLanguageContext* context, const kelp::VString& name, VServerSetReply* out);  // 34
int16_t req_DeleteSet(VDBLanguageContext* context, const kelp::VString& name);  // 35
int16_t req_UseSet(VDBLanguageContext* context, const kelp::VString& name, bool gotoRecord,
                   int16_t* outTable = nullptr, int32_t* outPosition = nullptr);  // 36, as 21

// An operand of request 37: by name when it lives on the server, else by table and content.
struct VSetOperand {
  bool fServerSide = true;
  kelp::VString fName;
  int16_t fTable = 0;
  CStrataSet* fSet = nullptr;  // borrowed; the content of a client-side operand
};
// 37: operation 1 intersection, 2 union, 3 difference. resultName null asks the server to return
// the result, read into outResult (fTable and fSet).
int16_t req_CombineSets(VDBLanguageContext* context, int16_t operation, const VSetOperand& first,
                        const VSetOperand& second, const kelp::VString* resultName, VServerSetReply* outResult);
int16_t req_CopySet(VDBLanguageContext* context, const kelp::VString& source, const kelp::VString& destination);  // 38

// ------------------------------------------------------------------------------------------------
// Server side

// What the sets of one client's image may hold on the server: a set's room counts its table's
// records (the most it can take), a bit each.
struct VClientSetBounds {
  int64_t fBytes = int64_t(512) << 20;
  int32_t fSets = 4096;
};

class VQ7SetRequestServer {
 public:
  // Serves the client process whose image on the server is process (borrowed; a local process of
  // the server's database). A request that would make the image hold more sets, or more room, than
  // bounds allow is refused with -108 (the memory error), nothing changed.
  explicit VQ7SetRequestServer(VDBLanguageContext* process, VClientSetBounds bounds = {})
      : fProcess(process), fBounds(bounds) {}

  // Runs request number with its body (open for reading, in the client's byte order), writing the
  // reply fields to reply (open for writing, same order); answers 0 or the language error.
  int16_t Handle(int16_t number, kelp::VStream& body, kelp::VStream& reply);

 private:
  int16_t UseNamedSelection(kelp::VStream& body, kelp::VStream& reply);
  int16_t StoreNamedSelection(kelp::VStream& body);
  int16_t GetNamedSelection(kelp::VStream& body, kelp::VStream& reply);
  int16_t IsInSet(kelp::VStream& body, kelp::VStream& reply);
  int16_t StoreSet(kelp::VStream& body);
  int16_t AddRangeToSet(kelp::VStream& body);
  int16_t GetSet(kelp::VStream& body, kelp::VStream& reply);
  int16_t UseSet(kelp::VStream& body, kelp::VStream& reply);
  int16_t CombineSets(kelp::VStream& body, kelp::VStream& reply);
  // Reads a set name and checks that it names a process set of the image; false refuses.
  bool ReadProcessSetName(kelp::VStream& body, kelp::VString& outName);
  // The reply of 21 and 36 once the image has installed the selection of table.
  int16_t WriteCurrentSelectionReply(kelp::VStream& reply, int16_t table, int32_t position, bool gotoRecord);
  // Reads a name and checks that it names a process name of the image; false refuses the request.
  bool ReadProcessName(kelp::VStream& body, kelp::VString& outName);
  // Applies the read-only states the client sent; false for a form cut short or lying.
  bool ApplyReadOnlyStates(kelp::VStream& body);
  // One past the highest record number table has given (no set of it holds more), or -1.
  int64_t CapacityOf(int16_t table) const;
  // 0 when the image may keep one more set of table under the decorated name (replacing the set of
  // that name), else -108.
  int16_t CheckRoomFor(int16_t table, const kelp::VString& name) const;

  VDBLanguageContext* fProcess;
  VClientSetBounds fBounds;
};

// The client connection of the tests: each request is handed to server in the same program.
class VQ7LoopbackTransport : public IQ7RequestTransport {
 public:
  // swap: the server's byte order differs from ours, so that every multi-byte field travels swapped.
  VQ7LoopbackTransport(VQ7SetRequestServer* server, bool swap) : fServer(server), fSwap(swap) {}

  bool NeedsSwap() const override { return fSwap; }
  int16_t Exchange(int16_t number, const std::vector<uint8_t>& body, std::vector<uint8_t>& reply) override;

  // What travelled, for the tests: the numbers of the requests, the last body and the last reply.
  const std::vector<int16_t>& GetRequestNumbers() const { return fNumbers; }
  const std::vector<uint8_t>& GetLastBody() const { return fLastBody; }
  const std::vector<uint8_t>& GetLastReply() const { return fLastReply; }
  void Forget() { fNumbers.clear(); }

 private:
  VQ7SetRequestServer* fServer;  // borrowed
  bool fSwap;
  std::vector<int16_t> fNumbers;
  std::vector<uint8_t> fLastBody;
  std::vector<uint8_t> fLastReply;
};
