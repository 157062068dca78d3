// The FastCGI client: request records, the reply read record by record, the kept connection.
#include "web/php/vfastcgi.h"

#include <algorithm>

#include "platform/basalt/verror.h"
#include "platform/basalt/vsystem.h"
#include "platform/nuvo/vtcp_endpoint.h"
#include "web/web_server.h"

using kelp::sLONG;
using kelp::uBYTE;
using kelp::uWORD;
using kelp::VE_OK;
using kelp::VError;
using kelp::VString;

namespace {

constexpr int kConnectAttempts = 41;
constexpr size_t kReadChunk = 8192;

void AppendRecordHeader(std::string& out, int type, uWORD id, size_t length) {
  out.push_back(char(1));
  out.push_back(char(type));
  out.push_back(char(id >> 8));
  out.push_back(char(id & 0xFF));
  out.push_back(char((length >> 8) & 0xFF));
  out.push_back(char(length & 0xFF));
  out.push_back(char(0));  // no padding
  out.push_back(char(0));
}

// A stream: its content in records of at most kFastCGIMaxContent bytes, then the empty record that
// ends it.
void AppendStream(std::string& out, int type, uWORD id, const std::string& content) {
  for (size_t start = 0; start < content.size(); start += kFastCGIMaxContent) {
    size_t length = std::min(kFastCGIMaxContent, content.size() - start);
    AppendRecordHeader(out, type, id, length);
    out.append(content, start, length);
  }
  AppendRecordHeader(out, type, id, 0);
}

bool ReadPairLength(const uBYTE* data, size_t length, size_t& ioPosition, size_t& outValue) {
  if (ioPosition >= length) return false;
  uBYTE first = data[ioPosition];
  if (first < 0x80) {
    outValue = first;
    ioPosition += 1;
    return true;
  }
  if (length - ioPosition < 4) return false;
  outValue = (size_t(first & 0x7F) << 24) | (size_t(data[ioPosition + 1]) << 16) | (size_t(data[ioPosition + 2]) << 8) |
             size_t(data[ioPosition + 3]);
  ioPosition += 4;
  return true;
}

void AppendPairLength(std::string& out, size_t length) {
  if (length < 128) {
    out.push_back(char(length));
    return;
  }
  out.push_back(char(((length >> 24) & 0x7F) | 0x80));
  out.push_back(char((length >> 16) & 0xFF));
  out.push_back(char((length >> 8) & 0xFF));
  out.push_back(char(length & 0xFF));
}

}  // namespace

bool DecodeFastCGINameValuePairs(const uBYTE* data, size_t length, std::map<VString, VString>& ioPairs) {
  size_t position = 0;
  while (position < length) {
    size_t nameLength = 0, valueLength = 0;
    if (!ReadPairLength(data, length, position, nameLength) || !ReadPairLength(data, length, position, valueLength))
      return false;
    if (nameLength == 0 || nameLength > length - position || valueLength > length - position - nameLength) return false;
    std::string_view name(reinterpret_cast<const char*>(data) + position, nameLength);
    std::string_view value(reinterpret_cast<const char*>(data) + position + nameLength, valueLength);
    ioPairs[VString(name)] = VString(value);
    position += nameLength + valueLength;
  }
  return true;
}

void EncodeFastCGINameValuePair(const std::string& name, const std::string& value, std::string& ioOut) {
  AppendPairLength(ioOut, name.size());
  AppendPairLength(ioOut, value.size());
  ioOut.append(name);
  ioOut.append(value);
}

VError VFastCGIReplyReader::Consume(std::string& ioPending) {
  size_t position = 0;
  VError result = VE_OK;
  const auto* bytes = reinterpret_cast<const uBYTE*>(ioPending.data());
  while (!fComplete && ioPending.size() - position >= kFastCGIHeaderSize) {
    const uBYTE* header = bytes + position;
    if (header[0] != 1) {
      result = VE_FCGI_BAD_VERSION;
      break;
    }
    int type = header[1];
    if (type != kFCGI_END_REQUEST && type != kFCGI_STDOUT && type != kFCGI_STDERR && type != kFCGI_GET_VALUES_RESULT) {
      result = VE_FCGI_BAD_TYPE;
      break;
    }
    uWORD id = uWORD((header[2] << 8) | header[3]);
    size_t contentLength = size_t((header[4] << 8) | header[5]);
    size_t recordLength = kFastCGIHeaderSize + contentLength + header[6];
    if (ioPending.size() - position < recordLength) break;  // the rest comes with a later read
    const uBYTE* content = header + kFastCGIHeaderSize;
    position += recordLength;
    if (type == kFCGI_GET_VALUES_RESULT) {
      // A management record (id 0): its values, though this client never asks for any.
      if (!DecodeFastCGINameValuePairs(content, contentLength, fValues)) {
        result = VE_FCGI_TRANSPORT;
        break;
      }
      continue;
    }
    if (id != fRequestID) continue;  // what an earlier request left on the connection
    fStarted = true;
    if (type == kFCGI_STDOUT) {
      fStdOut.append(reinterpret_cast<const char*>(content), contentLength);
    } else if (type == kFCGI_STDERR) {
      fStdErr.append(reinterpret_cast<const char*>(content), contentLength);
    } else {
      if (contentLength < 8) {
        result = VE_FCGI_TRANSPORT;
        break;
      }
      fApplicationStatus = sLONG((uint32_t(content[0]) << 24) | (uint32_t(content[1]) << 16) |
                                 (uint32_t(content[2]) << 8) | uint32_t(content[3]));
      fProtocolStatus = content[4];
      fComplete = true;
    }
  }
  ioPending.erase(0, position);
  return result;
}

// ---------------------------------------------------------------------------------------------

uWORD VFastCGI::sUniqueID = 0;
std::mutex VFastCGI::sMutexForUniqueID;

VFastCGI::VFastCGI() { _DefineDefaultEnvirVariables(); }

VFastCGI::~VFastCGI() { CloseConnexion(); }

uWORD VFastCGI::NewUniqueID() {
  std::lock_guard<std::mutex> lock(sMutexForUniqueID);
  ++sUniqueID;
  if (sUniqueID == 0) sUniqueID = 1;
  return sUniqueID;
}

void VFastCGI::_DefineDefaultEnvirVariables() {
  VString server;
  MakeServerString(server, true);
  std::vector<VString> addresses = kelp::NuvoTools::GetHostIPs();
  VString address = addresses.empty() ? kelp::NuvoTools::GetLoopbackIP() : addresses.front();
  VString port = VString(std::to_string(fPort).c_str());
  fDefaultVariables = {
      {"SERVER_SOFTWARE", server},      {"SERVER_PROTOCOL", "HTTP/1.1"}, {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_NAME", "localhost"},     {"SERVER_ADDR", address},        {"REMOTE_ADDR", address},
      {"REMOTE_HOST", address},         {"SERVER_PORT", port},           {"REMOTE_PORT", port},
      {"SERVER_PORT_SECURE", "0"},      {"HTTP_ACCEPT", "*/*"},          {"HTTP_HOST", "localhost"},
      {"HTTPS", "off"},                 {"REQUEST_METHOD", "GET"},       {"CONTENT_LENGTH", "0"},
  };
}

void VFastCGI::SetServerPort(uWORD port) {
  fPort = port;
  VString text(std::to_string(port).c_str());
  fDefaultVariables[VString("SERVER_PORT")] = text;
  fDefaultVariables[VString("REMOTE_PORT")] = text;
}

void VFastCGI::SetSecret(const VString& secret) {
  if (secret.IsEmpty())
    fDefaultVariables.erase(VString(kFastCGISecretVariable));
  else
    fDefaultVariables[VString(kFastCGISecretVariable)] = secret;
}

VString VFastCGI::GetSecret() const {
  auto found = fDefaultVariables.find(VString(kFastCGISecretVariable));
  return found == fDefaultVariables.end() ? VString() : found->second;
}

void VFastCGI::BeginRequest(uWORD id, uWORD role) {
  CleanupRequest(false);
  fRole = role;
  fRequestID = id;
}

void VFastCGI::AddEnvironmentVariable(const VString& name, const VString& value) {
  if (!name.IsEmpty()) fRequestVariables[name] = value;
}

void VFastCGI::AddEnvironmentVariables(const std::map<VString, VString>& variables) {
  for (const auto& [name, value] : variables) AddEnvironmentVariable(name, value);
}

void VFastCGI::SetStdIn(const void* bytes, kelp::sLONG8 length) {
  if (!bytes || length <= 0)
    fStdIn.clear();
  else
    fStdIn.assign(static_cast<const char*>(bytes), size_t(length));
}

void VFastCGI::CleanupRequest(bool keepResults) {
  fRole = 0;
  fRequestID = 0;
  fRequestVariables.clear();
  fStdIn.clear();
  fData.clear();
  if (!keepResults) {
    fStdOut.clear();
    fStdErr.clear();
    fApplicationStatus = 0;
    fProtocolStatus = 0;
  }
}

void VFastCGI::CloseConnexion() {
  if (fConnection) {
    fConnection->Close();
    fConnection->Release();
    fConnection = nullptr;
  }
  fPending.clear();  // the start of a record of a connection that is gone means nothing on the next
}

std::string VFastCGI::MakeRequestRecords() const {
  std::string out;
  AppendRecordHeader(out, kFCGI_BEGIN_REQUEST, fRequestID, 8);
  out.push_back(char(fRole >> 8));
  out.push_back(char(fRole & 0xFF));
  out.push_back(char(1));  // keep the connection
  out.append(5, '\0');

  std::map<VString, VString> variables = fRequestVariables;
  for (const auto& [name, value] : fDefaultVariables) variables.emplace(name, value);
  std::string params;
  for (const auto& [name, value] : variables) {
    std::string nameBytes = name.ToUTF8();
    if (nameBytes.empty()) continue;
    EncodeFastCGINameValuePair(nameBytes, value.ToUTF8(), params);
  }
  AppendStream(out, kFCGI_PARAMS, fRequestID, params);
  AppendStream(out, kFCGI_STDIN, fRequestID, fStdIn);
  if (!fData.empty()) AppendStream(out, kFCGI_DATA, fRequestID, fData);
  return out;
}

void VFastCGI::_Fail(VError code, const char* what) {
  kelp::StThrowError error(code);
  if (what) error.SetParameter(VString("reason"), VString(what));
}

VError VFastCGI::_OpenConnexion() {
  if (fConnection) return VE_OK;
  fPending.clear();
  VError failure = VE_OK;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    fConnection = kelp::VTCPEndPointFactory::CreateClientConnection(fServerAddress, fPort, false, true,
                                                                    fConnectionTimeOut, failure);
    if (fConnection) break;
    // An address that is not allowed or not known stays so: no point trying again.
    if (failure == kelp::VE_SRVR_BAD_ADDRESS) break;
  }
  if (!fConnection) {
    kelp::StThrowError error(failure);
    error.SetParameter(VString("address"), fServerAddress);
    return kelp::_ThrowError(VE_FCGI_NO_CONNECTION);
  }
  ++fConnectionsOpened;
  fConnection->SetReadWait(fReadWait);
  return VE_OK;
}

// Writes records while reading what the responder sends meanwhile (a responder may answer before it
// has read the whole body), then reads until the end record of this request or the deadline.
VError VFastCGI::_Transfer(const std::string& records, VFastCGIReplyReader& reader, bool& outWriteFailed) {
  outWriteFailed = false;
  size_t written = 0;
  kelp::sLONG8 deadline = kelp::VSystem::GetCurrentTime() + fReplyTimeOut;
  char chunk[kReadChunk];
  while (!reader.IsComplete()) {
    bool writing = written < records.size();
    kelp::sLONG8 left = deadline - kelp::VSystem::GetCurrentTime();
    if (left <= 0) {
      // A request not written whole would run into the next one: only a whole one leaves the
      // connection fit for reuse (its late reply is skipped then).
      if (writing) CloseConnexion();
      _Fail(VE_FCGI_TRANSPORT, "the responder did not answer in time");
      return kelp::_ThrowError(VE_FCGI_TIMEOUT);
    }
    int ready = fConnection->Wait(writing, sLONG(std::min<kelp::sLONG8>(left, fReadWait)));
    if (ready < 0) {
      CloseConnexion();
      _Fail(VE_FCGI_TRANSPORT, "the connection cannot be watched");
      return VE_FCGI_TRANSPORT;
    }
    if (writing && (ready & kelp::VTCPEndPoint::kWritable)) {
      size_t count = 0;
      if (fConnection->WriteSome(records.data() + written, records.size() - written, count) != VE_OK) {
        outWriteFailed = true;
        // What arrived before may already hold the whole answer; otherwise the caller decides.
        if (reader.Consume(fPending) == VE_OK && reader.IsComplete()) {
          CloseConnexion();
          return VE_OK;
        }
        return VE_FCGI_TRANSPORT;
      }
      written += count;
      // The reply's time starts once the request is sent; a body that moves keeps the write alive.
      if (count > 0) deadline = kelp::VSystem::GetCurrentTime() + fReplyTimeOut;
    }
    if (!(ready & kelp::VTCPEndPoint::kReadable)) continue;
    kelp::uLONG length = sizeof(chunk);
    VError err = fConnection->Read(chunk, length);
    if (err == kelp::VE_SRVR_NOTHING_READ) continue;
    if (err != VE_OK) {
      bool truncated = !fPending.empty();
      bool complete = reader.Consume(fPending) == VE_OK && reader.IsComplete();
      CloseConnexion();  // the peer closed it or it broke
      if (complete) return VE_OK;
      kelp::_ThrowError(err);
      _Fail(VE_FCGI_TRANSPORT, truncated ? "the connection closed inside a record" : "the connection closed before the reply ended");
      return VE_FCGI_TRANSPORT;
    }
    fPending.append(chunk, length);
    if (VError bad = reader.Consume(fPending); bad != VE_OK) {
      // The stream can no longer be framed: the connection is of no further use.
      CloseConnexion();
      _Fail(bad, nullptr);
      return bad;
    }
  }
  // A responder that answered before the whole request was written would read the rest as the start
  // of the next request: the connection ends with this one.
  if (written < records.size()) CloseConnexion();
  return VE_OK;
}

VError VFastCGI::_Exchange(const std::string& records) {
  if (records.empty()) return kelp::_ThrowError(VE_FCGI_NOTHING);
  // A kept connection the responder closed meanwhile (it ends its connections after so many requests)
  // is replaced before anything is written: the request then goes out exactly once.
  if (fConnection) {
    std::vector<uBYTE> bytes;
    if (fConnection->IsClosedByPeer(bytes)) CloseConnexion();
    else fPending.append(bytes.begin(), bytes.end());
  }
  if (VError err = _OpenConnexion(); err != VE_OK) return err;

  VFastCGIReplyReader reader(fRequestID);
  bool writeFailed = false;
  VError err = _Transfer(records, reader, writeFailed);
  if (err != VE_OK && writeFailed && !reader.HasStarted()) {
    // The connection broke under the write before the responder answered anything: once more on a
    // new one.
    CloseConnexion();
    if (VError open = _OpenConnexion(); open != VE_OK) return open;
    reader = VFastCGIReplyReader(fRequestID);
    err = _Transfer(records, reader, writeFailed);
  }
  if (err != VE_OK && writeFailed) {
    CloseConnexion();
    _Fail(VE_FCGI_TRANSPORT, "the request could not be written");
  }
  fStdOut = reader.GetStdOut();
  fStdErr = reader.GetStdErr();
  if (err == VE_OK) {
    fApplicationStatus = reader.GetApplicationStatus();
    fProtocolStatus = reader.GetProtocolStatus();
    for (const auto& [name, value] : reader.GetValues()) fRequestVariables[name] = value;
  }
  return err;
}

VError VFastCGI::SendRequest(std::string* outStdOut, std::string* outStdErr, sLONG* outApplicationStatus,
                             sLONG* outProtocolStatus) {
  if (fRequestID == 0) fRequestID = NewUniqueID();  // 0 names the connection, not a request
  fStdOut.clear();
  fStdErr.clear();
  fApplicationStatus = 0;
  fProtocolStatus = 0;
  VError err = _Exchange(MakeRequestRecords());
  GetResults(outStdOut, outStdErr, outApplicationStatus, outProtocolStatus);
  CleanupRequest(true);
  if (err == VE_OK) return VE_OK;
  kelp::StThrowError error(VE_FCGI_SEND_REQUEST);
  error.SetParameter(VString("context"), VString("SendRequest"));
  error.SetParameter(VString("ip"), fServerAddress);
  error.SetParameter(VString("port"), VString(std::to_string(fPort).c_str()));
  return VE_FCGI_SEND_REQUEST;
}

void VFastCGI::GetResults(std::string* outStdOut, std::string* outStdErr, sLONG* outApplicationStatus,
                          sLONG* outProtocolStatus) const {
  if (outStdOut) *outStdOut = fStdOut;
  if (outStdErr) *outStdErr = fStdErr;
  if (outApplicationStatus) *outApplicationStatus = fApplicationStatus;
  if (outProtocolStatus) *outProtocolStatus = fProtocolStatus;
}
