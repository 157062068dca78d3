// The TLS library's side of the web server's parameters, on OpenSSL 3: Diffie-Hellman parameters
// through the EVP parameter generator and checker, the version and cipher texts.
#include "platform/nuvo/vssl_framework.h"

#include <openssl/bio.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace kelp::SslFramework {

namespace {

// sMutex guards sDefaultDHparams. The setter and getter both copy the string under the lock, so
// neither sees a half-written value.
std::mutex sMutex;
std::string sDefaultDHparams;
// Starts at 3, which the header lists as TLS 1.2. It is atomic, so it needs no mutex.
std::atomic<int> sMinTLSVersion{3};

// The suites offered with TLS 1.2 and below: ephemeral key exchanges with authenticated ciphers first.
constexpr char kDefaultCipherList[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256";

// Deleters for unique_ptr, so every early return below frees what was made so far.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Takes the oldest queued error and clears the rest, so the next call starts clean. It answers 1
// when the queue is empty, so a failure is never reported as the success value 0.
unsigned long LastError() {
  unsigned long error = ERR_get_error();
  ERR_clear_error();
  return error ? error : 1;
}

// Answers null unless the PEM parses and holds DH parameters, so parameters for another key type
// are refused too. The memory BIO only views pem, which outlives it here.
std::unique_ptr<EVP_PKEY, KeyFree> ReadParameters(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  if (!bio) return nullptr;
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_Parameters(bio.get(), nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_DH) return nullptr;
  return key;
}

}  // namespace

// outPEM is emptied first so a failure leaves it empty. The error queue is cleared so LastError
// reports this call's failure, not an older one.
unsigned long GenerateDHparams(int bits, int generator, std::string& outPEM) {
  outPEM.clear();
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  if (!context || EVP_PKEY_paramgen_init(context.get()) <= 0) return LastError();
  // Safe-prime parameters (the PKCS #3 form, the library's default for "DH") with the asked
  // generator, as a dhparam file holds.
  if (EVP_PKEY_CTX_set_dh_paramgen_prime_len(context.get(), bits) <= 0 ||
      EVP_PKEY_CTX_set_dh_paramgen_generator(context.get(), generator) <= 0)
    return LastError();
  EVP_PKEY* made = nullptr;
  if (EVP_PKEY_paramgen(context.get(), &made) <= 0) return LastError();
  std::unique_ptr<EVP_PKEY, KeyFree> key(made);
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_Parameters(bio.get(), key.get()) <= 0) return LastError();
  char* data = nullptr;
  // BIO_get_mem_data points data at the BIO's own buffer and answers its length; the text is not
  // NUL-terminated. It is copied with that length before the BIO is freed.
  long size = BIO_get_mem_data(bio.get(), &data);
  outPEM.assign(data, size_t(size));
  return 0;
}

// Both paths clear the error queue, so a refused text leaves no error behind for a later
// LastError.
bool CheckDHparams(const std::string& pem) {
  auto key = ReadParameters(pem);
  if (!key) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // EVP_PKEY_param_check passes only when it answers 1; 0 and negative answers both count as
  // invalid.
  bool valid = context && EVP_PKEY_param_check(context.get()) == 1;
  ERR_clear_error();
  return valid;
}

// Only checks that the text parses as DH parameters, without EVP_PKEY_param_check. It stores the
// PEM text itself, not the parsed key.
unsigned long SetDefaultDHparams(const std::string& pem) {
  if (!ReadParameters(pem)) return LastError();
  std::lock_guard lock(sMutex);
  sDefaultDHparams = pem;
  return 0;
}

std::string GetDefaultDHparams() {
  std::lock_guard lock(sMutex);
  return sDefaultDHparams;
}

std::string GetSSLVersion() { return OpenSSL_version(OPENSSL_VERSION); }

std::string GetDefaultCipherList() { return kDefaultCipherList; }

int GetMinTLSVersion() { return sMinTLSVersion.load(); }
void SetMinTLSVersion(int version) { sMinTLSVersion.store(version); }

// A throwaway server context lets the library expand the list. A list the library refuses entirely
// answers false.
bool DoesCipherSuiteSupportPFS(const std::string& cipherList) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!context) return false;
  if (SSL_CTX_set_cipher_list(context.get(), cipherList.c_str()) != 1) {
    ERR_clear_error();
    return false;
  }
  // The context's list also holds the TLS 1.3 suites, which are configured separately, so they are
  // skipped below. Their protocol id has high byte 0x13 (for example 0x1301).
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context.get());
  for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    // TLS 1.3 suites are always ephemeral; the list given may only add the older ones.
    if (SSL_CIPHER_get_protocol_id(cipher) >> 8 == 0x13) continue;
    // The PSK variants of ECDHE and DHE are ephemeral too and count. RSA key transport does not.
    int exchange = SSL_CIPHER_get_kx_nid(cipher);
    if (exchange == NID_kx_ecdhe || exchange == NID_kx_dhe || exchange == NID_kx_ecdhe_psk ||
        exchange == NID_kx_dhe_psk)
      return true;
  }
  // Also reached for an empty expanded list.
  return false;
}

}  // namespace kelp::SslFramework
