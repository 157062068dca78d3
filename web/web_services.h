// What the web server's settings hand to the rest of the web subsystem when they load: whether the
// web server may offer TLS, whether SOAP requests are served, and the SOAP server's texts. Any
// thread may read them.
#pragma once

#include "platform/basalt/vstring.h"

namespace SecurityStub {
// Records whether the web server may offer TLS (the web settings' choice).
void SetSecurityForWebServer(bool allow);
// True when the web server offers TLS: the TLS library is usable and the settings allow it.
bool GetSecurityForWebServerState();
// Whether the program's TLS library is usable (said once at start-up).
void SetSecurityLibraryAvailable(bool available);
}  // namespace SecurityStub

// Whether SOAP requests are served.
void SetAllowSoapServer(bool allow);
bool GetAllowSoapServer();

// The SOAP service name, its namespace and the method prefix of the web service client wizard.
kelp::VString GetSoapServiceName();
kelp::VString GetSoapNamespace();
kelp::VString GetSoapWizardPrefix();
void SetSoapServiceName(const kelp::VString& name);
void SetSoapNamespace(const kelp::VString& name);
void SetSoapWizardPrefix(const kelp::VString& prefix);

// The defaults of the three texts.
inline constexpr char kDefaultSoapServiceName[] = "A_WebService";
inline constexpr char kDefaultSoapNamespace[] = "http://www.q7project.org/namespace/default";
inline constexpr char kDefaultSoapWizardPrefix[] = "proxy_";
