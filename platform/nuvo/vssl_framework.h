// SslFramework: what the web server asks of the TLS library beside serving: Diffie-Hellman
// parameters (made, checked and installed as the servers' default), the library's version text, the
// default cipher list and minimum protocol version, and whether a cipher list offers forward secrecy.
#pragma once

#include <string>

namespace kelp::SslFramework {

// Generates Diffie-Hellman parameters of bits bits with generator into outPEM ("DH PARAMETERS" PEM).
// 0 on success, else the library's error code (never 0).
unsigned long GenerateDHparams(int bits, int generator, std::string& outPEM);
// True when pem holds Diffie-Hellman parameters that pass the library's check (a safe prime and a
// suitable generator).
bool CheckDHparams(const std::string& pem);
// Installs pem as the parameters every TLS server started afterwards uses for DHE suites; 0 on
// success, else the library's error code. Until then the servers use the library's built-in groups.
unsigned long SetDefaultDHparams(const std::string& pem);
// The parameters installed by SetDefaultDHparams, empty when none.
std::string GetDefaultDHparams();

// The library's version text ("OpenSSL 3.0.x ...").
std::string GetSSLVersion();
// The cipher list the servers offer (TLS 1.2 and below; TLS 1.3 suites are the library's own).
std::string GetDefaultCipherList();
// The lowest protocol the servers accept, as 1 (TLS 1.0), 2 (1.1), 3 (1.2) or 4 (1.3).
int GetMinTLSVersion();
void SetMinTLSVersion(int version);
// True when the list names at least one suite with an ephemeral key exchange (ECDHE or DHE), which
// keeps recorded traffic unreadable after the server's key is stolen.
bool DoesCipherSuiteSupportPFS(const std::string& cipherList);

}  // namespace kelp::SslFramework
