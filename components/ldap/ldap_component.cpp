// The directory component over OpenLDAP's client library: one LDAP handle per client, a simple or
// DIGEST-MD5 login, searches whose entries are copied into plain objects, and every failure turned
// into an 'LDQ7' error that carries the server's own words.
#include "components/ldap/ldap_component.h"

#include <ldap.h>
#include <sasl/sasl.h>
#include <signal.h>
#include <string.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vpassword_hash.h"

namespace {

using kelp::VString;

// ------------------------------------------------------------------------------------------------
// Failures

// Blocks the broken-pipe signal for the life of a library call: a server that went away must give
// the call an error, not end the program. A signal the call raised is taken away again.
class StNoBrokenPipe {
 public:
  StNoBrokenPipe() {
    sigemptyset(&fPipeOnly);
    sigaddset(&fPipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &fPipeOnly, &fPrevious);
    sigset_t pending;
    sigpending(&pending);
    fWasPending = sigismember(&pending, SIGPIPE) == 1;
  }
  ~StNoBrokenPipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!fWasPending && sigismember(&pending, SIGPIPE) == 1) {
      timespec none{0, 0};
      sigtimedwait(&fPipeOnly, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &fPrevious, nullptr);
  }
  StNoBrokenPipe(const StNoBrokenPipe&) = delete;
  StNoBrokenPipe& operator=(const StNoBrokenPipe&) = delete;

 private:
  sigset_t fPipeOnly, fPrevious;
  bool fWasPending = false;
};

// Pushes the 'LDQ7' error code for a failure of the library or the server, with the code's text and
// the server's diagnostic (when the handle holds one). Answers code.
int32_t PushLDAPError(LDAP* ld, int code, const char* action) {
  kelp::StThrowError error(kelp::MakeVError(kLDAPErrorSignature, kelp::uLONG(int32_t(code))));
  error.SetParameter(VString("message"), VString(ldap_err2string(code)));
  error.SetParameter(VString(kelp::kErrorActionDescriptionKey), VString(action));
  char* diagnostic = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS && diagnostic) {
    if (*diagnostic) error.SetParameter(VString("diagnostic"), VString(diagnostic));
    ldap_memfree(diagnostic);
  }
  return code;
}

// Overwrites a secret before its memory is given back.
void Wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// A value as text: its UTF-8 text, or the Base64 text of bytes that are no text (pictures,
// certificates, binary identifiers).
VString ValueText(const berval* value) {
  std::string_view bytes(value->bv_val, value->bv_len);
  VString text;
  if (bytes.find('\0') == std::string_view::npos && text.FromUTF8(bytes)) return text;
  return kelp::EncodeBase64(value->bv_val, kelp::VSize(value->bv_len));
}

// ------------------------------------------------------------------------------------------------
// Entries

class VLDAPEntry final : public ILDAPEntry {
 public:
  int32_t CountAttributes() const override { return int32_t(fAttributes.size()); }
  bool GetAttributeName(int32_t i, VString& outName) const override {
    outName.Clear();
    if (i < 1 || i > CountAttributes()) return false;
    outName = fAttributes[size_t(i - 1)].first;
    return true;
  }
  int32_t CountValues(const VString& name) const override {
    const Values* values = Find(name);
    return values ? int32_t(values->size()) : 0;
  }
  bool GetValue(const VString& name, int32_t j, VString& outValue) const override {
    outValue.Clear();
    const Values* values = Find(name);
    if (!values || j < 1 || j > int32_t(values->size())) return false;
    outValue = (*values)[size_t(j - 1)];
    return true;
  }

  void Add(VString name, std::vector<VString> values) { fAttributes.emplace_back(std::move(name), std::move(values)); }

 private:
  using Values = std::vector<VString>;

  // Attribute names are matched without regard to case, as the directory itself matches them.
  const Values* Find(const VString& name) const {
    const std::string wanted = name.ToUTF8();
    for (const auto& [attribute, values] : fAttributes) {
      if (strcasecmp(attribute.ToUTF8().c_str(), wanted.c_str()) == 0) return &values;
    }
    return nullptr;
  }

  std::vector<std::pair<VString, Values>> fAttributes;  // in the server's order
};

// ------------------------------------------------------------------------------------------------
// Clients

// What the DIGEST-MD5 exchange asks of the caller: the user's name and password, no separate
// authorization identity, and the realm the server offers.
struct SaslIdentity {
  const char* fAuthName;
  const char* fPassword;
};

int SaslInteract(LDAP*, unsigned, void* defaults, void* prompts) {
  const auto* identity = static_cast<const SaslIdentity*>(defaults);
  for (auto* prompt = static_cast<sasl_interact_t*>(prompts); prompt->id != SASL_CB_LIST_END; ++prompt) {
    const char* answer = nullptr;
    switch (prompt->id) {
      case SASL_CB_AUTHNAME: answer = identity->fAuthName; break;
      case SASL_CB_PASS: answer = identity->fPassword; break;
      case SASL_CB_USER: answer = ""; break;
      default: answer = prompt->defresult; break;
    }
    if (!answer) answer = "";
    prompt->result = answer;
    prompt->len = unsigned(strlen(answer));
  }
  return LDAP_SUCCESS;
}

// The socket of a client's connection, known from the library's connection callbacks, so that a
// call that outlives the time limit can be cut off.
struct VConnectionSocket {
  std::mutex fMutex;
  int fSocket = -1;  // -1 while no connection is open

  static int Added(LDAP*, Sockbuf* buffer, LDAPURLDesc*, sockaddr*, ldap_conncb* callbacks) {
    auto* self = static_cast<VConnectionSocket*>(callbacks->lc_arg);
    ber_socket_t socket = -1;
    ber_sockbuf_ctrl(buffer, LBER_SB_OPT_GET_FD, &socket);
    std::lock_guard<std::mutex> lock(self->fMutex);
    self->fSocket = socket;
    return 0;
  }
  static void Removed(LDAP*, Sockbuf*, ldap_conncb* callbacks) {
    auto* self = static_cast<VConnectionSocket*>(callbacks->lc_arg);
    std::lock_guard<std::mutex> lock(self->fMutex);
    self->fSocket = -1;
  }
  void ShutDown() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fSocket >= 0) shutdown(fSocket, SHUT_RDWR);
  }
};

// Bounds one library call in time. The library's own timeouts cover connecting and waiting for
// answers, but not a TLS handshake with a server that never answers (it retries without end): past
// the limit, and a grace second, the connection is shut down under the call, which then fails.
class StCallDeadline {
 public:
  StCallDeadline(VConnectionSocket& socket, int32_t seconds) {
    if (seconds <= 0) return;
    fWatcher = std::thread([this, &socket, seconds] {
      std::unique_lock<std::mutex> lock(fMutex);
      if (!fDone.wait_for(lock, std::chrono::seconds(seconds + 1), [this] { return fFinished; })) socket.ShutDown();
    });
  }
  ~StCallDeadline() {
    if (!fWatcher.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fFinished = true;
    }
    fDone.notify_one();
    fWatcher.join();
  }
  StCallDeadline(const StCallDeadline&) = delete;
  StCallDeadline& operator=(const StCallDeadline&) = delete;

 private:
  std::mutex fMutex;
  std::condition_variable fDone;
  bool fFinished = false;
  std::thread fWatcher;
};

class VLDAPClient final : public ILDAPClient {
 public:
  VLDAPClient(LDAP* ld, std::string scheme, bool digest, const VLDAPSettings& settings)
      : fLD(ld), fScheme(std::move(scheme)), fDigest(digest), fSettings(settings) {
    fCallbacks.lc_add = &VConnectionSocket::Added;
    fCallbacks.lc_del = &VConnectionSocket::Removed;
    fCallbacks.lc_arg = &fSocket;
    ldap_set_option(fLD, LDAP_OPT_CONNECT_CB, &fCallbacks);
  }

  int32_t Login(const VString& dn, const VString& password) override;
  int32_t Search(const VString& base, const VString& filter, LdapScopeSearch scope,
                 const std::vector<VString>& attributes, std::vector<ILDAPEntry*>& outEntries) override;

 protected:
  ~VLDAPClient() override {
    StNoBrokenPipe guard;
    StCallDeadline deadline(fSocket, fSettings.fTimeLimit);
    ldap_unbind_ext_s(fLD, nullptr, nullptr);
  }

 private:
  // Makes the password unreadable on the way for a simple bind: nothing to do over TLS from the
  // first byte or a local socket; StartTLS on plain ldap://, and a refusal when that fails.
  int32_t SecureForSimpleBind();

  LDAP* fLD;            // owned; unbound when the client goes
  VConnectionSocket fSocket;
  ldap_conncb fCallbacks{};  // registered with fLD; lives as long as it
  std::string fScheme;  // "ldap", "ldaps" or "ldapi"
  bool fDigest;         // DIGEST-MD5 rather than a simple bind
  VLDAPSettings fSettings;
};

int32_t VLDAPClient::SecureForSimpleBind() {
  if (fScheme != "ldap" || ldap_tls_inplace(fLD)) return LDAP_SUCCESS;
  int code = ldap_start_tls_s(fLD, nullptr, nullptr);
  if (code == LDAP_SUCCESS) return code;
  PushLDAPError(fLD, code, "StartTLS");
  kelp::StThrowError error(kLDAPErrorClearPassword);
  error.SetParameter(VString("message"),
                     VString("The server did not start TLS: the password is not sent in clear. Use ldaps://, "
                             "a server that offers StartTLS, or a digest login."));
  return int32_t(kelp::NumberOfError(kLDAPErrorClearPassword));
}

int32_t VLDAPClient::Login(const VString& dn, const VString& password) {
  StNoBrokenPipe guard;
  StCallDeadline deadline(fSocket, fSettings.fTimeLimit);
  std::string name = dn.ToUTF8();
  std::string secret = password.ToUTF8();
  int code = LDAP_SUCCESS;
  if (fDigest) {
    SaslIdentity identity{name.c_str(), secret.c_str()};
    code = ldap_sasl_interactive_bind_s(fLD, nullptr, "DIGEST-MD5", nullptr, nullptr, LDAP_SASL_QUIET, SaslInteract,
                                        &identity);
  } else if (!name.empty() && secret.empty()) {
    // A name without password is an unauthenticated bind that many servers accept as anonymous:
    // the login would report success for a user who proved nothing.
    code = LDAP_INAPPROPRIATE_AUTH;
  } else if (int32_t secured = SecureForSimpleBind(); secured != LDAP_SUCCESS) {
    Wipe(secret);
    return secured;
  } else {
    berval credentials{ber_len_t(secret.size()), secret.data()};
    code = ldap_sasl_bind_s(fLD, name.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
  }
  Wipe(secret);
  return code == LDAP_SUCCESS ? 0 : PushLDAPError(fLD, code, "Login");
}

int32_t VLDAPClient::Search(const VString& base, const VString& filter, LdapScopeSearch scope,
                            const std::vector<VString>& attributes, std::vector<ILDAPEntry*>& outEntries) {
  StNoBrokenPipe guard;
  StCallDeadline deadline(fSocket, fSettings.fTimeLimit);
  outEntries.clear();
  std::vector<std::string> names;
  names.reserve(attributes.size());
  for (const VString& attribute : attributes) names.push_back(attribute.ToUTF8());
  std::vector<char*> list;
  for (std::string& name : names) list.push_back(name.data());
  list.push_back(nullptr);
  const std::string baseText = base.ToUTF8();
  const std::string filterText = filter.ToUTF8();
  timeval limit{fSettings.fTimeLimit, 0};
  LDAPMessage* result = nullptr;
  int code = ldap_search_ext_s(fLD, baseText.c_str(), int(scope), filterText.empty() ? nullptr : filterText.c_str(),
                               names.empty() ? nullptr : list.data(), 0, nullptr, nullptr,
                               fSettings.fTimeLimit > 0 ? &limit : nullptr, fSettings.fSizeLimit, &result);
  if (code != LDAP_SUCCESS) {
    // A result cut at the size or time limit is a failure too: a partial answer read as whole would
    // be a wrong answer.
    if (result) ldap_msgfree(result);
    return PushLDAPError(fLD, code, "Search");
  }
  for (LDAPMessage* message = ldap_first_entry(fLD, result); message; message = ldap_next_entry(fLD, message)) {
    auto* entry = new VLDAPEntry();
    BerElement* position = nullptr;
    for (char* attribute = ldap_first_attribute(fLD, message, &position); attribute;
         attribute = ldap_next_attribute(fLD, message, position)) {
      std::vector<VString> values;
      if (berval** found = ldap_get_values_len(fLD, message, attribute)) {
        for (berval** value = found; *value; ++value) values.push_back(ValueText(*value));
        ldap_value_free_len(found);
      }
      entry->Add(VString(attribute), std::move(values));
      ldap_memfree(attribute);
    }
    if (position) ber_free(position, 0);
    outEntries.push_back(entry);
  }
  ldap_msgfree(result);
  return 0;
}

// Sets the options every handle is used with: protocol 3, no referral chasing (a referral would
// carry the login to another server), the time limit on connecting and on every answer, and
// certificates verified against the system's authorities or the settings' file.
int ConfigureHandle(LDAP* ld, const VLDAPSettings& settings) {
  int version = LDAP_VERSION3;
  int code = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  if (code == LDAP_OPT_SUCCESS) code = ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  if (settings.fTimeLimit > 0) {
    timeval limit{settings.fTimeLimit, 0};
    if (code == LDAP_OPT_SUCCESS) code = ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    if (code == LDAP_OPT_SUCCESS) code = ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
  }
  int demand = LDAP_OPT_X_TLS_DEMAND;
  if (code == LDAP_OPT_SUCCESS) code = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  const std::string caFile = settings.fCAFile.ToUTF8();
  if (code == LDAP_OPT_SUCCESS && !caFile.empty()) code = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, caFile.c_str());
  // The handle's own TLS context takes the options above; without it the library's shared one would.
  int server = 0;
  if (code == LDAP_OPT_SUCCESS) code = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server);
  return code;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// The component

void CLDAPComponent::RegisterComponent() {
  kelp::VComponentManager::RegisterComponent(kCOMPONENT_LDAP, [] { return new CLDAPComponent(); });
}

VLDAPSettings CLDAPComponent::GetSettings() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fSettings;
}

void CLDAPComponent::SetSettings(const VLDAPSettings& settings) {
  std::lock_guard<std::mutex> lock(fMutex);
  fSettings = settings;
}

ILDAPClient* CLDAPComponent::CreateLDAPClient(const kelp::VJSONObject* options) {
  VString url;
  if (options) options->GetProperty(VString("url")).GetString(url);
  const bool digest = options && options->GetProperty(VString("digest")).IsTrue();
  const std::string urlText = url.ToUTF8();
  LDAPURLDesc* description = nullptr;
  if (urlText.empty() || ldap_url_parse(urlText.c_str(), &description) != LDAP_URL_SUCCESS) {
    kelp::StThrowError error(kLDAPErrorBadURL);
    error.SetParameter(VString("url"), url);
    return nullptr;
  }
  std::string scheme = description->lud_scheme ? description->lud_scheme : "";
  ldap_free_urldesc(description);
  for (char& c : scheme) c = char(tolower(static_cast<unsigned char>(c)));
  if (scheme != "ldap" && scheme != "ldaps" && scheme != "ldapi") {
    kelp::StThrowError error(kLDAPErrorBadURL);
    error.SetParameter(VString("url"), url);
    return nullptr;
  }
  LDAP* ld = nullptr;
  int code = ldap_initialize(&ld, urlText.c_str());
  if (code == LDAP_SUCCESS) code = ConfigureHandle(ld, GetSettings());
  if (code != LDAP_SUCCESS) {
    PushLDAPError(ld, code, "Connect");
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    return nullptr;
  }
  return new VLDAPClient(ld, std::move(scheme), digest, GetSettings());
}
