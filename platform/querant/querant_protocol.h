// The framing and value encoding of the SQL server's network protocol: frames of a typed message with
// a length in front, the messages' fields read with bounds checks, and language values written so that
// the peer gets back the same kind and content.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VValueSingle;

// The connector's errors (signature 'qrnt').
constexpr OsType kQuerantSignature = MakeOsType("qrnt");
constexpr VError VE_QRNT_CONNECT_FAILED = MakeVError(kQuerantSignature, 1);   // no connection was made in time
constexpr VError VE_QRNT_TLS_FAILED = MakeVError(kQuerantSignature, 2);       // the TLS handshake failed
constexpr VError VE_QRNT_CERT_CHANGED = MakeVError(kQuerantSignature, 3);     // the server's certificate is not the pinned one
constexpr VError VE_QRNT_LOGIN_REFUSED = MakeVError(kQuerantSignature, 4);    // wrong user or password
constexpr VError VE_QRNT_TOO_MANY_LOGINS = MakeVError(kQuerantSignature, 5);  // failed logins from this address
constexpr VError VE_QRNT_PROTOCOL = MakeVError(kQuerantSignature, 6);         // a frame or message that does not read
constexpr VError VE_QRNT_TIMEOUT = MakeVError(kQuerantSignature, 7);          // the peer did not answer in time
constexpr VError VE_QRNT_CONNECTION_LOST = MakeVError(kQuerantSignature, 8);  // the peer closed or the link broke
constexpr VError VE_QRNT_NOT_AVAILABLE = MakeVError(kQuerantSignature, 9);    // a route this program does not offer
constexpr VError VE_QRNT_TOO_LARGE = MakeVError(kQuerantSignature, 10);       // a statement or frame over the limit
constexpr VError VE_QRNT_NOT_LOGGED_IN = MakeVError(kQuerantSignature, 11);   // a request before the login
constexpr VError VE_QRNT_CLOSED = MakeVError(kQuerantSignature, 12);          // the connection was closed here
constexpr VError VE_QRNT_BUSY = MakeVError(kQuerantSignature, 13);            // a result of the connection is still open
constexpr VError VE_QRNT_NO_MORE_ROWS = MakeVError(kQuerantSignature, 20);    // a result read past its last row

// The protocol version a client states in its login.
constexpr sLONG kQuerantProtocolVersion = 1;

// Message types. Client to server below 0x40, server to client from 0x40.
enum EQuerantMessage : uBYTE {
  kQuerantLogin = 1,        // version (i32), user (text), password (text)
  kQuerantExecute = 2,      // statement (text), batch rows wanted (i32), parameter count (u32), values
  kQuerantFetch = 3,        // the next batch of the open result
  kQuerantCloseResult = 4,  // the open result is no longer needed
  kQuerantStartSQL = 5,     // start the server's SQL service for others
  kQuerantStopSQL = 6,      // stop it
  kQuerantBye = 7,          // the client closes
  kQuerantLoginOK = 0x41,   // the user's number (i32)
  kQuerantResult = 0x42,    // row count (i64), column count (i32), aliases, then a batch
  kQuerantRows = 0x43,      // a batch: row count (u32), values row by row, more to come (u8)
  kQuerantDone = 0x44,      // a request without a result succeeded
  kQuerantError = 0x45,     // the error's code (i64) and its text
};

// One frame on the wire: a 4-byte big-endian length of what follows, the message type, the payload.
constexpr size_t kQuerantFrameHeader = 5;

struct VQuerantFrame {
  uBYTE fType = 0;
  std::vector<uBYTE> fPayload;
};

enum class EQuerantParse { kComplete, kNeedMore, kInvalid };

// Reads one frame at the start of data. kComplete: out holds it and outConsumed its size on the wire;
// kNeedMore: the frame is not all there yet; kInvalid: a length of 0 or above maxPayload + 1, or a type
// that no message has. The length is judged before any payload byte is awaited.
EQuerantParse ParseQuerantFrame(const uBYTE* data, size_t size, size_t maxPayload, VQuerantFrame& out,
                                size_t& outConsumed);
// The frame's bytes on the wire.
std::vector<uBYTE> MakeQuerantFrame(uBYTE type, const std::vector<uBYTE>& payload);
bool IsQuerantMessageType(uBYTE type);

// Builds a payload.
class VQuerantWriter {
 public:
  void PutByte(uBYTE value) { fData.push_back(value); }
  void PutLong(sLONG value);
  void PutLong8(sLONG8 value);
  void PutReal(Real value);
  void PutText(const VString& text);
  void PutBytes(const void* data, size_t size);
  // A value with its kind; null for SQL NULL. Kinds without a wire form go as their text.
  void PutValue(const VValueSingle* value);
  std::vector<uBYTE>& Data() { return fData; }

 private:
  std::vector<uBYTE> fData;
};

// Reads a payload. A read past the end, or a value that does not read, fails the reader: every later
// read answers empty, and Failed() tells.
class VQuerantReader {
 public:
  VQuerantReader(const uBYTE* data, size_t size) : fData(data), fSize(size) {}
  explicit VQuerantReader(const std::vector<uBYTE>& data) : VQuerantReader(data.data(), data.size()) {}

  uBYTE GetByte();
  sLONG GetLong();
  sLONG8 GetLong8();
  Real GetReal();
  VString GetText();
  std::string GetBytes();
  // A value as PutValue wrote it: null for SQL NULL (and on failure).
  std::unique_ptr<VValueSingle> GetValue();
  // A count that must leave room for at least minBytes bytes per item.
  uLONG GetCount(size_t minBytes);

  bool Failed() const { return fFailed; }
  bool AtEnd() const { return fPos == fSize; }

 private:
  bool Take(size_t size, const uBYTE*& out);

  const uBYTE* fData;
  size_t fSize;
  size_t fPos = 0;
  bool fFailed = false;
};

// A client's request as the server reads it from a frame.
struct VQuerantRequest {
  uBYTE fType = 0;
  sLONG fVersion = 0;                                   // login
  VString fUser, fPassword;                             // login
  VString fStatement;                                   // execute
  sLONG fBatchRows = 0;                                 // execute
  std::vector<std::unique_ptr<VValueSingle>> fValues;  // execute: null for SQL NULL
};
// Reads frame as a client's request: false for a server's message type, a payload that does not
// read, or bytes left over after it.
bool DecodeQuerantRequest(const VQuerantFrame& frame, VQuerantRequest& out);

}  // namespace kelp
