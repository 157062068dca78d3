// VFastCGI: the client side of FastCGI 1.0, which sends one request at a time to a responder (the PHP
// interpreter) and collects its standard output, error output and end statuses.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VTCPEndPoint;
}

constexpr kelp::OsType kCOMPONENT_FCGI = kelp::MakeOsType("FCGI");
constexpr kelp::VError VE_FCGI_BAD_VERSION = kelp::MakeVError(kCOMPONENT_FCGI, 2);   // a record of another version
constexpr kelp::VError VE_FCGI_BAD_TYPE = kelp::MakeVError(kCOMPONENT_FCGI, 3);      // a record type a reply has not
constexpr kelp::VError VE_FCGI_NOTHING = kelp::MakeVError(kCOMPONENT_FCGI, 4);       // nothing to send or to parse
constexpr kelp::VError VE_FCGI_TRANSPORT = kelp::MakeVError(kCOMPONENT_FCGI, 6);     // transport or framing failure
constexpr kelp::VError VE_FCGI_NO_CONNECTION = kelp::MakeVError(kCOMPONENT_FCGI, 100);
constexpr kelp::VError VE_FCGI_TIMEOUT = kelp::MakeVError(kCOMPONENT_FCGI, 101);     // the reply did not come in time
constexpr kelp::VError VE_FCGI_SEND_REQUEST = kelp::MakeVError(kCOMPONENT_FCGI, 500);

// The request variable that carries the responder's secret on every request (see SetSecret).
inline constexpr const char* kFastCGISecretVariable = "_Q7_Secret";

enum {
  kFCGI_BEGIN_REQUEST = 1,
  kFCGI_ABORT_REQUEST = 2,
  kFCGI_END_REQUEST = 3,
  kFCGI_PARAMS = 4,
  kFCGI_STDIN = 5,
  kFCGI_STDOUT = 6,
  kFCGI_STDERR = 7,
  kFCGI_DATA = 8,
  kFCGI_GET_VALUES = 9,
  kFCGI_GET_VALUES_RESULT = 10,
  kFCGI_UNKNOWN_TYPE = 11,
};
constexpr size_t kFastCGIHeaderSize = 8;
// The content of one stream record at most: a stream longer than that (a body, many variables) takes
// several records. Its length field would allow 65,535 bytes; this is the size the reference library
// writes, so a responder sees the records it is used to.
constexpr size_t kFastCGIMaxContent = 8184;

// Decodes FastCGI name-value pairs (a length of one byte below 128, else four bytes big-endian with
// the top bit set, the name's length first); false on a pair that runs past the data or has no name.
bool DecodeFastCGINameValuePairs(const kelp::uBYTE* data, size_t length, std::map<kelp::VString, kelp::VString>& ioPairs);
// Appends one pair in that encoding.
void EncodeFastCGINameValuePair(const std::string& name, const std::string& value, std::string& ioOut);

// Reads the records of one request's reply from the bytes a connection delivers, record by record.
// Records of other request ids (left on a kept connection by an earlier request that timed out) are
// skipped; a record not yet whole stays in the pending bytes for the next call.
class VFastCGIReplyReader {
 public:
  explicit VFastCGIReplyReader(kelp::uWORD requestID) : fRequestID(requestID) {}

  // Takes every whole record from the front of ioPending. Answers VE_OK or the 'FCGI' error of the
  // first bad record (not pushed); IsComplete() once the request's end record was read.
  kelp::VError Consume(std::string& ioPending);
  bool IsComplete() const { return fComplete; }
  // Whether any record of this request arrived.
  bool HasStarted() const { return fStarted; }

  const std::string& GetStdOut() const { return fStdOut; }
  const std::string& GetStdErr() const { return fStdErr; }
  kelp::sLONG GetApplicationStatus() const { return fApplicationStatus; }
  kelp::sLONG GetProtocolStatus() const { return fProtocolStatus; }
  // The pairs of get-values-result records.
  const std::map<kelp::VString, kelp::VString>& GetValues() const { return fValues; }

 private:
  kelp::uWORD fRequestID;
  bool fComplete = false;
  bool fStarted = false;
  std::string fStdOut, fStdErr;
  kelp::sLONG fApplicationStatus = 0, fProtocolStatus = 0;
  std::map<kelp::VString, kelp::VString> fValues;
};

class VFastCGI : public kelp::VObject, public kelp::IRefCountable {
 public:
  VFastCGI();
  ~VFastCGI() override;
  VFastCGI(const VFastCGI&) = delete;
  VFastCGI& operator=(const VFastCGI&) = delete;

  // A request id for BeginRequest: never 0, 1 again after 65,535.
  static kelp::uWORD NewUniqueID();

  // The responder: a host name or address on this host (any other is refused when connecting), or,
  // beginning with "/", the path of a Unix-domain socket (the port is then only reported).
  void SetServerAddress(const kelp::VString& address) { fServerAddress = address; }
  const kelp::VString& GetServerAddress() const { return fServerAddress; }
  void SetServerPort(kelp::uWORD port);
  kelp::uWORD GetServerPort() const { return fPort; }
  // 0 or less means 30,000 ms.
  void SetConnexionTimeOut(kelp::sLONG ms) { fConnectionTimeOut = ms <= 0 ? 30000 : ms; }
  void SetSendRequestTimeOut(kelp::sLONG ms) { fReplyTimeOut = ms <= 0 ? 30000 : ms; }
  // The responder's secret, sent with every request as the variable kFastCGISecretVariable (an empty
  // one is not sent). Never reported in errors.
  void SetSecret(const kelp::VString& secret);
  kelp::VString GetSecret() const;

  // Forgets the previous request (its outputs too) and starts one with this id (0: a new one) and role.
  void BeginRequest(kelp::uWORD id, kelp::uWORD role);
  // Adds or replaces a request variable; an empty name is ignored.
  void AddEnvironmentVariable(const kelp::VString& name, const kelp::VString& value);
  void AddEnvironmentVariables(const std::map<kelp::VString, kelp::VString>& variables);
  // The request body (empty when bytes is null or length is 0 or less).
  void SetStdIn(const void* bytes, kelp::sLONG8 length);

  // The whole exchange: the request's records are written, the reply read record by record. Each
  // output may be null; they get what arrived also after a failure. Errors are pushed, then
  // VE_FCGI_SEND_REQUEST with "context", "ip" and "port", which is answered.
  kelp::VError SendRequest(std::string* outStdOut, std::string* outStdErr, kelp::sLONG* outApplicationStatus,
                           kelp::sLONG* outProtocolStatus);
  void GetResults(std::string* outStdOut, std::string* outStdErr, kelp::sLONG* outApplicationStatus,
                  kelp::sLONG* outProtocolStatus) const;

  void CloseConnexion();
  bool IsConnected() const { return fConnection != nullptr; }
  // How many connections this client opened: one while a kept connection serves.
  kelp::sLONG GetConnectionsOpened() const { return fConnectionsOpened; }
  void CleanupRequest(bool keepResults);

  // The records of the current request as they are written (also for comparing with other clients).
  std::string MakeRequestRecords() const;

 private:
  void _DefineDefaultEnvirVariables();
  kelp::VError _OpenConnexion();
  kelp::VError _Exchange(const std::string& records);
  kelp::VError _Transfer(const std::string& records, VFastCGIReplyReader& reader, bool& outWriteFailed);
  void _Fail(kelp::VError code, const char* what);

  kelp::VString fServerAddress;
  kelp::uWORD fPort = 0;
  kelp::sLONG fConnectionTimeOut = 30000;
  kelp::sLONG fReplyTimeOut = 30000;
  std::map<kelp::VString, kelp::VString> fDefaultVariables;
  kelp::uWORD fRole = 0;
  kelp::uWORD fRequestID = 0;
  std::map<kelp::VString, kelp::VString> fRequestVariables;
  kelp::VTCPEndPoint* fConnection = nullptr;
  kelp::sLONG fReadWait = 200;
  std::string fStdIn;
  std::string fData;  // filter data: nothing sets it
  std::string fStdOut, fStdErr;
  // Bytes the connection delivered that no reply took yet (a record not yet whole); they belong to the
  // connection, not to a request.
  std::string fPending;
  kelp::sLONG fApplicationStatus = 0, fProtocolStatus = 0;
  kelp::sLONG fConnectionsOpened = 0;

  static kelp::uWORD sUniqueID;
  static std::mutex sMutexForUniqueID;
};
