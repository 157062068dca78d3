// TLS over a non-blocking TCP socket for the SQL server's protocol, on OpenSSL: the server's own key
// and certificate made at first start, handshakes and frame reads bounded in time.
#include "platform/querant/querant_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>

#include "platform/basalt/vtask.h"

namespace kelp {

namespace fs = std::filesystem;

int64_t QuerantNowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

SSL* AsSSL(void* ssl) { return static_cast<SSL*>(ssl); }

// Keeps SIGPIPE from the calling thread while the TLS library writes to a socket the peer may have
// closed: the write fails instead of ending the program. A SIGPIPE raised meanwhile is taken back.
class StNoSigPipe {
 public:
  StNoSigPipe() {
    sigset_t pending;
    sigpending(&pending);
    fWasPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    fBlocked = pthread_sigmask(SIG_BLOCK, &block, &fOld) == 0;
  }
  ~StNoSigPipe() {
    if (!fBlocked) return;
    if (!fWasPending) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        const timespec none{0, 0};
        sigtimedwait(&only, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &fOld, nullptr);
  }
  StNoSigPipe(const StNoSigPipe&) = delete;
  StNoSigPipe& operator=(const StNoSigPipe&) = delete;

 private:
  sigset_t fOld;
  bool fWasPending = false, fBlocked = false;
};

// Makes a P-256 key and a certificate it signs, valid ten years, into folder ("key.pem" mode 0600).
bool MakeServerIdentity(const std::string& folder) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  bool ok = key && certificate;
  if (ok) {
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    X509_set_version(certificate, 2);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 10L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Q7 SQL server"), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    ok = ok && X509_set_pubkey(certificate, key) && X509_sign(certificate, key, EVP_sha256()) > 0;
  }
  if (ok) {
    const std::string keyPath = folder + "/key.pem";
    const int descriptor = open(keyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FILE* file = descriptor >= 0 ? fdopen(descriptor, "w") : nullptr;
    ok = file && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (file) fclose(file);
    else if (descriptor >= 0) close(descriptor);
  }
  if (ok) {
    FILE* file = fopen((folder + "/cert.pem").c_str(), "w");
    ok = file && PEM_write_X509(file, certificate);
    if (file) fclose(file);
  }
  X509_free(certificate);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

VQuerantTLSContext::~VQuerantTLSContext() { SSL_CTX_free(static_cast<SSL_CTX*>(fContext)); }

std::shared_ptr<VQuerantTLSContext> VQuerantTLSContext::MakeServer(const std::string& folder, VError& outError) {
  outError = VE_OK;
  const std::string keyPath = folder + "/key.pem", certificatePath = folder + "/cert.pem";
  std::error_code ignored;
  if (!fs::exists(keyPath, ignored) && !fs::exists(certificatePath, ignored) && !MakeServerIdentity(folder)) {
    outError = VE_QRNT_TLS_FAILED;
    return nullptr;
  }
  // A key others may read is no secret any more: refused like one that does not load.
  struct stat status {};
  if (stat(keyPath.c_str(), &status) != 0 || (status.st_mode & 077) != 0) {
    outError = VE_QRNT_TLS_FAILED;
    return nullptr;
  }
  auto context = std::shared_ptr<VQuerantTLSContext>(new VQuerantTLSContext);
  SSL_CTX* native = SSL_CTX_new(TLS_server_method());
  context->fContext = native;
  if (!native || !SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) ||
      SSL_CTX_use_certificate_chain_file(native, certificatePath.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(native, keyPath.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    outError = VE_QRNT_TLS_FAILED;
    return nullptr;
  }
  SSL_CTX_set_cipher_list(native, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM");
  return context;
}

std::shared_ptr<VQuerantTLSContext> VQuerantTLSContext::MakeClient() {
  auto context = std::shared_ptr<VQuerantTLSContext>(new VQuerantTLSContext);
  SSL_CTX* native = SSL_CTX_new(TLS_client_method());
  context->fContext = native;
  if (!native) return nullptr;
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // The chain is not judged by a CA: the caller compares the certificate with the one it pinned.
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  return context;
}

VQuerantChannel::VQuerantChannel(int socket, std::shared_ptr<VQuerantTLSContext> context)
    : fSocket(socket), fContext(std::move(context)) {
  fcntl(fSocket, F_SETFL, fcntl(fSocket, F_GETFL, 0) | O_NONBLOCK);
}

VQuerantChannel::~VQuerantChannel() {
  StNoSigPipe quiet;
  if (fSSL) SSL_free(AsSSL(fSSL));
  if (fSocket >= 0) close(fSocket);
}

void VQuerantChannel::Shutdown() {
  if (fSocket >= 0) shutdown(fSocket, SHUT_RDWR);
}

bool VQuerantChannel::WaitFor(bool write, int64_t deadline) {
  // A process (a fiber, or the main task that runs them) waits in short slices and lets the other
  // tasks of its thread run between them: the server it waits for may be this very program, whose
  // connections run their statements in processes of that thread.
  VTask* self = VTask::GetCurrent();
  const bool sharesThread = self && (self->IsFiber() || self->IsMain());
  for (;;) {
    const int64_t left = deadline < 0 ? -1 : deadline - QuerantNowMs();
    if (deadline >= 0 && left <= 0) return false;
    pollfd entry{fSocket, short(write ? POLLOUT : POLLIN), 0};
    if (sharesThread) {
      const int ready = poll(&entry, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 0) return ready > 0;
      VTask::Sleep(2);
      continue;
    }
    const int ready = poll(&entry, 1, int(left < 0 ? -1 : left));
    if (ready < 0 && errno == EINTR) continue;
    // A hang-up or an error is "ready": the next read or write tells what happened.
    return ready > 0;
  }
}

VError VQuerantChannel::Handshake(bool server, int64_t deadline) {
  StNoSigPipe quiet;
  for (;;) {
    ERR_clear_error();
    const int result = server ? SSL_accept(AsSSL(fSSL)) : SSL_connect(AsSSL(fSSL));
    if (result == 1) return VE_OK;
    const int why = SSL_get_error(AsSSL(fSSL), result);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(why == SSL_ERROR_WANT_WRITE, deadline)) return VE_QRNT_TIMEOUT;
      continue;
    }
    ERR_clear_error();
    return VE_QRNT_TLS_FAILED;
  }
}

VError VQuerantChannel::Accept(sLONG timeoutMs) {
  fSSL = SSL_new(static_cast<SSL_CTX*>(fContext->Native()));
  if (!fSSL || SSL_set_fd(AsSSL(fSSL), fSocket) != 1) return VE_QRNT_TLS_FAILED;
  return Handshake(true, QuerantNowMs() + timeoutMs);
}

VError VQuerantChannel::Connect(const std::string& serverName, sLONG timeoutMs) {
  fSSL = SSL_new(static_cast<SSL_CTX*>(fContext->Native()));
  if (!fSSL || SSL_set_fd(AsSSL(fSSL), fSocket) != 1) return VE_QRNT_TLS_FAILED;
  if (!serverName.empty()) SSL_set_tlsext_host_name(AsSSL(fSSL), serverName.c_str());
  return Handshake(false, QuerantNowMs() + timeoutMs);
}

std::string VQuerantChannel::PeerFingerprint() const {
  if (!fSSL) return std::string();
  X509* certificate = SSL_get1_peer_certificate(AsSSL(fSSL));
  if (!certificate) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = X509_digest(certificate, EVP_sha256(), digest, &length) == 1;
  X509_free(certificate);
  if (!ok) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

VError VQuerantChannel::WriteFrame(uBYTE type, const std::vector<uBYTE>& payload, sLONG timeoutMs) {
  if (!fSSL) return VE_QRNT_CLOSED;
  const std::vector<uBYTE> frame = MakeQuerantFrame(type, payload);
  const int64_t deadline = QuerantNowMs() + timeoutMs;
  StNoSigPipe quiet;
  size_t done = 0;
  while (done < frame.size()) {
    ERR_clear_error();
    size_t written = 0;
    const int result = SSL_write_ex(AsSSL(fSSL), frame.data() + done, frame.size() - done, &written);
    if (result == 1) {
      done += written;
      continue;
    }
    const int why = SSL_get_error(AsSSL(fSSL), result);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(why == SSL_ERROR_WANT_WRITE, deadline)) return VE_QRNT_TIMEOUT;
      continue;
    }
    ERR_clear_error();
    return VE_QRNT_CONNECTION_LOST;
  }
  return VE_OK;
}

VError VQuerantChannel::ReadFrame(VQuerantFrame& out, size_t maxPayload, sLONG firstByteMs, sLONG restMs) {
  if (!fSSL) return VE_QRNT_CLOSED;
  int64_t deadline = firstByteMs < 0 ? -1 : QuerantNowMs() + firstByteMs;
  bool started = !fPending.empty();
  if (started) deadline = QuerantNowMs() + restMs;
  for (;;) {
    size_t consumed = 0;
    switch (ParseQuerantFrame(fPending.data(), fPending.size(), maxPayload, out, consumed)) {
      case EQuerantParse::kComplete: fPending.erase(fPending.begin(), fPending.begin() + consumed); return VE_OK;
      case EQuerantParse::kInvalid: return VE_QRNT_PROTOCOL;
      case EQuerantParse::kNeedMore: break;
    }
    uBYTE buffer[16384];
    size_t got = 0;
    // A read may write too (a TLS 1.3 key update or an alert).
    StNoSigPipe quiet;
    ERR_clear_error();
    const int result = SSL_read_ex(AsSSL(fSSL), buffer, sizeof buffer, &got);
    if (result == 1) {
      fPending.insert(fPending.end(), buffer, buffer + got);
      if (!started) {
        // The rest of a frame must follow the first byte within its own time.
        started = true;
        deadline = QuerantNowMs() + restMs;
      }
      continue;
    }
    const int why = SSL_get_error(AsSSL(fSSL), result);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(why == SSL_ERROR_WANT_WRITE, deadline)) return started ? VE_QRNT_PROTOCOL : VE_QRNT_TIMEOUT;
      continue;
    }
    ERR_clear_error();
    return VE_QRNT_CONNECTION_LOST;
  }
}

}  // namespace kelp
