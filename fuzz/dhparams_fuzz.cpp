// Fuzzes the check of a Diffie-Hellman parameters file (the web server reads "dhparams.pem" from the
// certificates folder): any bytes are either refused or accepted as parameters, never a fault, and
// accepted ones can be installed as the servers' default.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/nuvo/vssl_framework.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Large primes only make the check slow, not different.
  if (size > 2048) return 0;
  std::string pem(reinterpret_cast<const char*>(data), size);
  if (kelp::SslFramework::CheckDHparams(pem) && kelp::SslFramework::SetDefaultDHparams(pem) != 0) std::abort();
  return 0;
}
