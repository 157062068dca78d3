// CLDAPComponent: the directory component ('LDAP'), which makes LDAP clients over OpenLDAP's client
// library. Nothing above the components includes the library's headers: they see these interfaces.
#pragma once

#include <cstdint>
#include <mutex>

#include "components/ldap/ldap_client.h"
#include "platform/basalt/types.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "platform/quor/vcomponent_manager.h"

namespace kelp {
class VJSONObject;
}

constexpr kelp::OsType kCOMPONENT_LDAP = kelp::MakeOsType("LDAP");
// The signature of every directory error, the commands' and the component's.
constexpr kelp::OsType kLDAPErrorSignature = kelp::MakeOsType("LDQ7");

// The component's own errors. Failures the library or the server report keep the LDAP result code
// as their number ('LDQ7', code: 49 invalid credentials, -7 a filter that does not parse, 4 the
// size limit, -5 the time limit, -1 a server that cannot be reached); each carries the parameters
// "message" (the result code's text) and, when the server sent one, "diagnostic".
// A simple bind that would send the password in clear: the URL is plain ldap:// and the server
// cannot start TLS.
constexpr kelp::VError kLDAPErrorClearPassword = kelp::MakeVError(kLDAPErrorSignature, 1101);
// The options name no URL, or one the library cannot read.
constexpr kelp::VError kLDAPErrorBadURL = kelp::MakeVError(kLDAPErrorSignature, 1102);

// What every client of the component is made with; changed by the program's settings.
struct VLDAPSettings {
  int32_t fSizeLimit = 10000;   // entries one search may answer; 0: the server's own limit
  int32_t fTimeLimit = 30;      // seconds for connecting, binding and each search
  kelp::VString fCAFile;        // authorities that verify servers' certificates; empty: the system's
};

class CLDAPComponent : public kelp::CComponent {
 public:
  CLDAPComponent() : kelp::CComponent(kCOMPONENT_LDAP) {}

  // Registers the component's maker with the component manager (once is enough; again is harmless).
  static void RegisterComponent();

  // A new client (one reference for the caller) for the options {"url": text, "digest": true}: with
  // "digest" true the login is a SASL DIGEST-MD5 exchange, else a simple bind, made only where the
  // password cannot be read on the way (ldaps://, ldapi://, or ldap:// after StartTLS). Null, with
  // the error pushed, when the URL is missing or does not parse.
  ILDAPClient* CreateLDAPClient(const kelp::VJSONObject* options);

  VLDAPSettings GetSettings() const;
  void SetSettings(const VLDAPSettings& settings);

 protected:
  ~CLDAPComponent() override = default;

 private:
  mutable std::mutex fMutex;  // guards fSettings: a process may log in while the settings change
  VLDAPSettings fSettings;
};
