// The web messages: the pieces of web work the request's thread sends to a web process (a session's
// or a pooled one), run there with the process's language context holding the HTTP response, and
// answered with the request's result: 0, or ('HTTP', n) (404 for a method not offered to the web,
// 401 on a refusal of On Web Authentication, 500 on a language error). Also the two routines they
// share: the call of a web database method with its seven parameters and the identity decision
// (_CallQ7DBMethod), and the filling of process variables from the form fields (_SetFormVariables).
#pragma once

#include <cstdint>
#include <string>

#include "data/web_session_manager.h"

class VDBLanguageContext;

// Database method numbers of the web.
constexpr int16_t kDBMethod_OnWebConnection = 6;
constexpr int16_t kDBMethod_OnWebAuthentication = 8;
constexpr int16_t kDBMethod_OnWebSessionSuspend = 13;

// The longest part of a textual body handed to the web database methods in their parameter 2.
constexpr size_t kWebMethodBodyMaxBytes = 32000;

class VWebMessage_CallQ7Method : public VWebMessage {
 public:
  VWebMessage_CallQ7Method(IHTTPResponse* response, const kelp::VString& methodName, const kelp::VString& parameter);

 protected:
  void DoExecute() override;

 private:
  kelp::VString fMethodName;
  kelp::VString fParameter;
};

class VWebMessage_CallQ7CGI : public VWebMessage {
 public:
  explicit VWebMessage_CallQ7CGI(IHTTPResponse* response) : VWebMessage(response) {}

 protected:
  void DoExecute() override;
};

class VWebMessage_CallQ7DBMethod : public VWebMessage {
 public:
  VWebMessage_CallQ7DBMethod(IHTTPResponse* response, int16_t methodNumber)
      : VWebMessage(response), fMethodNumber(methodNumber) {}

 protected:
  void DoExecute() override;

 private:
  int16_t fMethodNumber;
};

// A semi-dynamic page, already in the response's body, rendered by the tag processor after On Web
// Authentication; a rendering that fails answers 500, without the page's own text.
class VWebMessage_CallQ7TagsParser : public VWebMessage {
 public:
  explicit VWebMessage_CallQ7TagsParser(IHTTPResponse* response) : VWebMessage(response) {}

 protected:
  void DoExecute() override;
};

class VWebMessage_CallCooperativeAction : public VWebMessage {
 public:
  enum CooperativeActionType : int32_t { kSQLAuthentication = 0, kSynchronisation = 1 };
  VWebMessage_CallCooperativeAction(IHTTPResponse* response, CooperativeActionType type)
      : VWebMessage(response), fType(type) {}

 protected:
  void DoExecute() override;

 private:
  CooperativeActionType fType;
};

// Runs database method number in context with the request's seven parameters; for On Web
// Authentication first decides who the process runs as. 0, ('HTTP', 401), ('HTTP', 500), or
// ('kelp', 3) without response or context.
kelp::VError _CallQ7DBMethod(IHTTPResponse* response, VDBLanguageContext* context, int16_t number);
// Copies the request's form fields into the process variables of the same names, when the settings
// ask for it: only a field whose name is a plain identifier naming a process variable that exists
// already; a name is never evaluated.
void _SetFormVariables(IHTTPResponse* response, VDBLanguageContext* context);
// Parameter 2 of the web database methods: the request line, the header block, then the body when it
// is text, at most kWebMethodBodyMaxBytes of it, decoded with its character set (else the settings').
kelp::VString WebMethodRequestText(IHTTPRequest* request);
// Whether a form field name may name a process variable: a plain identifier (letters, digits and "_",
// not starting with a digit): no scope prefix, brackets, parentheses or operators.
bool IsFormVariableName(const std::string& name);
// Runs the project method "compiler_web" when the database has one.
void _CallCompilerWeb(VDBLanguageContext* context);

// What the harness and later web handlers use: the session of the request (or 503/400), the message
// sent to its process, the session given back; the request's result.
kelp::VError SendWebMessageToSession(IHTTPResponse* response, VWebMessage* message);

// Installs the web process host (the language processes of kind -3 and the web settings) into the
// session manager. Idempotent.
void InstallWebProcessHost();
