// The error object, error contexts and the throw helpers over the current task's error stack.
#include "platform/basalt/verror.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/basalt/vtask.h"

namespace kelp {

// ---------------------------------------------------------------------------------------------
// VErrorBase

void VErrorBase::SetParameter(const VString& name, const VString& value) {
  // Setting a name twice keeps one entry with the newer value, in the place where the name was
  // first set, which is the order GetDescription lists them in.
  for (auto& [n, v] : fParameters) {
    if (n == name) {
      v = value;
      return;
    }
  }
  fParameters.emplace_back(name, value);
}

VString VErrorBase::GetParameter(const VString& name) const {
  for (const auto& [n, v] : fParameters)
    if (n == name) return v;
  return {};
}

VString VErrorBase::GetDescription() const {
  OsType c = GetComponent();
  // The component's four bytes, high byte first, become a printable signature, with unprintable
  // bytes shown as "?"; a zero byte is left alone and ends the signature early.
  char sig[5] = {char(c >> 24), char(c >> 16), char(c >> 8), char(c), 0};
  for (char& ch : sig)
    if (ch && (ch < 32 || ch > 126)) ch = '?';
  char head[64];
  // The numbers are signed: -10509 is how the system's own code writes that error.
  std::snprintf(head, sizeof head, "error %ld of component '%s'", long(sLONG(GetNumber())), sig);
  VString text(head);
  for (const auto& [n, v] : fParameters) {
    text.AppendUTF8(", ").AppendString(n).AppendUTF8(": ").AppendString(v);
  }
  return text;
}

void VErrorBase::GetErrorDescription(VString& out) const {
  out.Clear();
  // A localizer that returns false or empty text falls through to the fallbacks below.
  if (ILocalizer* localizer = GetErrorLocalizer(GetComponent()))
    if (localizer->LocalizeErrorMessage(fCode, out) && !out.IsEmpty()) return;
  // The output is cleared again because a localizer that failed may have written into it.
  out.Clear();
  if (GetComponent() == kCOMPONENT_POSIX) {
    // The system's own text of an errno value.
    char buffer[256] = {};
    // The text comes from the returned pointer, which may point outside buffer.
    const char* text = strerror_r(int(GetNumber()), buffer, sizeof buffer);
    if (text && *text) {
      out = VString(text);
      return;
    }
  }
  out = GetDescription();
}

VString VErrorBase::GetReport() const {
  VString text, technical = GetDescription();
  GetErrorDescription(text);
  // With no text, GetErrorDescription returns GetDescription, so the equality test keeps the
  // technical text from being repeated in parentheses.
  if (text.IsEmpty() || text == technical) return technical;
  text.AppendUTF8(" (").AppendString(technical).AppendUTF8(")");
  return text;
}

void VErrorBase::GetActionDescription(VString& out) const { out = GetParameter(kErrorActionDescriptionKey); }

// ---------------------------------------------------------------------------------------------
// Localizers

namespace {
std::mutex sLocalizersMutex;
// The map is a function-local static, so it is built on first use whatever order static objects
// are initialized in.
std::map<OsType, ILocalizer*>& Localizers() {
  static std::map<OsType, ILocalizer*> localizers;
  return localizers;
}
}  // namespace

void RegisterErrorLocalizer(OsType component, ILocalizer* localizer) {
  std::lock_guard lock(sLocalizersMutex);
  // A null localizer removes the component's entry, so later lookups return null.
  if (localizer) Localizers()[component] = localizer;
  else Localizers().erase(component);
}

ILocalizer* GetErrorLocalizer(OsType component) {
  std::lock_guard lock(sLocalizersMutex);
  auto it = Localizers().find(component);
  // The pointer is used after the lock is released, so the localizer must stay alive while it is
  // registered.
  return it == Localizers().end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// VErrorContext

void VErrorContext::Push(VErrorBase* error) {
  // A null error is ignored, so the context never holds null entries.
  if (error) fErrors.emplace_back(error);
}

bool VErrorContext::Contains(VError code) const {
  for (const auto& e : fErrors)
    if (e->GetError() == code) return true;
  return false;
}

void VErrorContext::Append(const VErrorContext& other) {
  // The other context's error objects are shared, not duplicated; its own list is left as it was.
  fErrors.insert(fErrors.end(), other.fErrors.begin(), other.fErrors.end());
}

// ---------------------------------------------------------------------------------------------
// Throwing

VErrorContext& GetCurrentErrorContext() { return VTask::GetCurrent()->GetErrorContext(); }

VError _ThrowError(VError code) {
  if (code == VE_OK) return VE_OK;
  // Adopt takes the object's first reference and Push retains it, so once error goes out of scope
  // the context is its only holder.
  auto error = VRefPtr<VErrorBase>::Adopt(new VErrorBase(code));
  GetCurrentErrorContext().Push(error.Get());
  return code;
}

VError _ThrowError(VErrorBase* error) {
  // A null error pushes nothing and reports VE_OK, matching the VE_OK case of the code overload.
  if (!error) return VE_OK;
  GetCurrentErrorContext().Push(error);
  return error->GetError();
}

VError GetLastError() { return GetCurrentErrorContext().GetLastError(); }

StThrowError::StThrowError(VError code) {
  // For VE_OK no object is built, so SetParameter and the destructor do nothing.
  if (code != VE_OK) fError = VRefPtr<VErrorBase>::Adopt(new VErrorBase(code));
}

StThrowError::~StThrowError() {
  // The error is pushed only at scope end, after every parameter has been set; Cancel clears
  // fError so that nothing is pushed.
  if (fError) _ThrowError(fError.Get());
}

StThrowError& StThrowError::SetParameter(const VString& name, const VString& value) {
  if (fError) fError->SetParameter(name, value);
  return *this;
}

// ---------------------------------------------------------------------------------------------
// StErrorContextInstaller

StErrorContextInstaller::StErrorContextInstaller(bool keepErrors)
    : fKeepErrors(keepErrors), fDepth(VTask::GetCurrent()->PushErrorContext()) {}

StErrorContextInstaller::~StErrorContextInstaller() {
  // The depth recorded at construction tells the task which context to pop; fKeepErrors decides
  // whether its errors are appended to the outer context.
  VTask::GetCurrent()->PopErrorContext(fDepth, fKeepErrors);
}

// This is the task's current context, which is this installer's own only while no inner installer
// is active.
VErrorContext& StErrorContextInstaller::GetContext() { return VTask::GetCurrent()->GetErrorContext(); }

VError StErrorContextInstaller::GetLastError() const {
  return VTask::GetCurrent()->GetErrorContext().GetLastError();
}

}  // namespace kelp
