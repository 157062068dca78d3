// The web subsystem's shared switches and SOAP texts.
#include "web/web_services.h"

#include <atomic>
#include <mutex>

using kelp::VString;

namespace {
// TLS is offered only while both this flag and sSecurityLibraryAvailable are true. It starts
// allowed, so until the settings load, the library flag alone decides.
std::atomic<bool> sWebServerTLSAllowed{true};
// Starts false, so GetSecurityForWebServerState reports no TLS until start-up declares the library
// usable.
std::atomic<bool> sSecurityLibraryAvailable{false};
std::atomic<bool> sAllowSoapServer{true};
std::mutex sSoapMutex;
VString gSoapServiceName(kDefaultSoapServiceName);  // the three texts: guarded by sSoapMutex
VString gSoapNamespace(kDefaultSoapNamespace);
VString gSoapWizardPrefix(kDefaultSoapWizardPrefix);

// Returns a copy made under the lock, so a caller never holds a reference into a text that another
// thread's Write may replace.
VString Read(const VString& text) {
  std::lock_guard lock(sSoapMutex);
  return text;
}
void Write(VString& text, const VString& value) {
  std::lock_guard lock(sSoapMutex);
  text = value;
}
}  // namespace

void SecurityStub::SetSecurityForWebServer(bool allow) { sWebServerTLSAllowed = allow; }
// The two flags are read one after the other, not as one atomic pair.
bool SecurityStub::GetSecurityForWebServerState() { return sSecurityLibraryAvailable && sWebServerTLSAllowed; }
void SecurityStub::SetSecurityLibraryAvailable(bool available) { sSecurityLibraryAvailable = available; }

void SetAllowSoapServer(bool allow) { sAllowSoapServer = allow; }
bool GetAllowSoapServer() { return sAllowSoapServer; }

VString GetSoapServiceName() { return Read(gSoapServiceName); }
VString GetSoapNamespace() { return Read(gSoapNamespace); }
VString GetSoapWizardPrefix() { return Read(gSoapWizardPrefix); }
void SetSoapServiceName(const VString& name) { Write(gSoapServiceName, name); }
void SetSoapNamespace(const VString& name) { Write(gSoapNamespace, name); }
void SetSoapWizardPrefix(const VString& prefix) { Write(gSoapWizardPrefix, prefix); }
