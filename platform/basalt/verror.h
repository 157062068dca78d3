// Errors: the error object, the per-task error stack and the helpers that push errors onto it.
//
// Code above the platform layer reports failures by pushing an error object on the current task's
// error stack and returning its code; callers that care read the stack. Nothing here throws.
#pragma once

#include <utility>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vlanguage_codes.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VValueBag;

// One error: its code and named text parameters that describe it (a path, a name, a position).
class VErrorBase : public IRefCountable {
 public:
  explicit VErrorBase(VError code) : fCode(code) {}

  VError GetError() const { return fCode; }
  OsType GetComponent() const { return ComponentOfError(fCode); }
  uLONG GetNumber() const { return NumberOfError(fCode); }

  void SetParameter(const VString& name, const VString& value);
  // The parameter's value; empty when it was not set.
  VString GetParameter(const VString& name) const;
  const std::vector<std::pair<VString, VString>>& GetParameters() const { return fParameters; }

  // A short technical description: the component, the number and the parameters.
  virtual VString GetDescription() const;
  // What the error means, for a person: the text of the localizer registered for the error's
  // component, else the technical description.
  virtual void GetErrorDescription(VString& out) const;
  // What was being done: the parameter "action_description"; empty when not set.
  virtual void GetActionDescription(VString& out) const;
  // The line a person reads: what the error means, then, in parentheses, the technical description
  // (its signed number, component and parameters); the technical description alone when there is no
  // text for the error.
  VString GetReport() const;

 private:
  VError fCode;
  std::vector<std::pair<VString, VString>> fParameters;
};

// The parameter that holds an error's action description.
inline constexpr const char* kErrorActionDescriptionKey = "action_description";

// Describes the errors of one component in the user's language. Registered by the component that owns
// the errors; must outlive its registration. Calls may come from any task.
class ILocalizer {
 public:
  virtual ~ILocalizer() = default;
  virtual DialectCode GetLocalizationLanguage() const = 0;
  // The description of error code into text; true when the localizer gave one.
  virtual bool LocalizeErrorMessage(VError code, VString& text) const = 0;
  // A keyed string, and one of the "dot strings" form; false when not found (text left alone).
  virtual bool LocalizeStringWithKey(const VString& key, VString& text) const = 0;
  virtual bool LocalizeStringWithDotStringsKey(const VString& key, VString& text) const = 0;
  // A named group of strings (retained), or null.
  virtual VValueBag* RetainGroupBag(const VString& name) const = 0;
};

// Registers (or, with null, removes) the localizer of a component's errors.
void RegisterErrorLocalizer(OsType component, ILocalizer* localizer);
ILocalizer* GetErrorLocalizer(OsType component);

// The errors raised in one scope of one task, oldest first.
class VErrorContext {
 public:
  void Push(VErrorBase* error);  // retains
  void Clear() { fErrors.clear(); }
  bool IsEmpty() const { return fErrors.empty(); }
  size_t GetCount() const { return fErrors.size(); }
  // The most recent error, or null.
  VErrorBase* GetLast() const { return fErrors.empty() ? nullptr : fErrors.back().Get(); }
  // The code of the most recent error, or VE_OK.
  VError GetLastError() const { return fErrors.empty() ? VE_OK : fErrors.back()->GetError(); }
  // True when an error with this code was raised in this context.
  bool Contains(VError code) const;
  const std::vector<VRefPtr<VErrorBase>>& GetErrors() const { return fErrors; }
  void Append(const VErrorContext& other);

 private:
  std::vector<VRefPtr<VErrorBase>> fErrors;
};

// The current context of the current task's error stack.
VErrorContext& GetCurrentErrorContext();

// Pushes an error with this code on the current task's error stack (VE_OK pushes nothing).
// Returns the code, so that a failure can be raised and returned in one statement.
VError _ThrowError(VError code);
// Pushes the error object (retained). Returns its code.
VError _ThrowError(VErrorBase* error);

// The code of the current task's most recent error, or VE_OK.
VError GetLastError();

// Builds an error with parameters and pushes it when it goes out of scope (unless its code is
// VE_OK or it was cancelled):
//   StThrowError err(VE_FILE_NOT_FOUND);
//   err.SetParameter("path", path);
class StThrowError {
 public:
  explicit StThrowError(VError code);
  StThrowError(const StThrowError&) = delete;
  StThrowError& operator=(const StThrowError&) = delete;
  ~StThrowError();

  StThrowError& SetParameter(const VString& name, const VString& value);
  VError GetError() const { return fError ? fError->GetError() : VE_OK; }
  void Cancel() { fError = nullptr; }

 private:
  VRefPtr<VErrorBase> fError;
};

// Installs a fresh error context for the current task for its lifetime. On exit the errors raised
// inside are appended to the outer context when keepErrors is true, and dropped otherwise.
class StErrorContextInstaller {
 public:
  explicit StErrorContextInstaller(bool keepErrors = true);
  StErrorContextInstaller(const StErrorContextInstaller&) = delete;
  StErrorContextInstaller& operator=(const StErrorContextInstaller&) = delete;
  ~StErrorContextInstaller();

  VErrorContext& GetContext();
  VError GetLastError() const;

 private:
  bool fKeepErrors;
  size_t fDepth;  // position of our context on the task's stack
};

}  // namespace kelp
