// The directory commands: a process logs in to an LDAP server (one client per process, kept by its
// root language context), searches it and logs out. The component does the protocol; these commands
// check the parameters and turn the entries into objects.
#include <vector>

#include "commands/environment/environment_commands.h"
#include "commands/ldap_client.h"
#include "components/ldap/ldap_component.h"
#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

CLDAPComponent* sComponent = nullptr;  // the application's, installed at start-up

// The commands' own errors ('LDQ7').
enum : kelp::uLONG {
  kLoggedInAlready = 1001,
  kNoComponent = 1002,
  kNotLoggedIn = 1003,
  kUnknownScope = 1004,
  kBadParameter = 1005,
  kFlagsMismatch = 1006,
};

void PushError(kelp::uLONG number, const char* parameter = nullptr, const VString& value = VString()) {
  kelp::StThrowError error(kelp::MakeVError(kLDAPErrorSignature, number));
  if (parameter) error.SetParameter(VString(parameter), value);
}

// The client of the link's process (retained), or null.
ILDAPClient* RetainClient(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  return context ? context->RetainLDAPClient() : nullptr;
}

bool IsTextParam(runtimeq7Link* link, int32_t n) { return IsParamPassed(link, n) && IsAlphaKind(GetParamKind(link, n)); }

// What a search asks besides its base: the filter, the scope, the attributes and which of them
// always come as arrays.
struct SearchParams {
  VString fFilter;
  ILDAPClient::LdapScopeSearch fScope = ILDAPClient::kScopeBase;
  std::vector<VString> fAttributes;
  std::vector<bool> fAsArray;  // one per attribute
};

// Reads the search's parameters from position n on: [filter; [scope; [attributes; [flags]]]]. False
// when the scope is unknown (1004 raised, no search). Flags of another size raise 1006, and the
// search still runs with the flags it has (a missing one false).
bool ParseSearchParams(runtimeq7Link* link, int32_t n, SearchParams& out) {
  if (IsTextParam(link, n)) GetStringParam(link, n++, out.fFilter);
  if (IsTextParam(link, n)) {
    VString scope;
    GetStringParam(link, n++, scope);
    static const struct {
      const char* name;
      ILDAPClient::LdapScopeSearch scope;
    } kScopes[] = {{"base", ILDAPClient::kScopeBase}, {"one", ILDAPClient::kScopeOneLevel}, {"sub", ILDAPClient::kScopeSubtree}};
    bool known = false;
    for (const auto& candidate : kScopes) {
      if (scope.EqualTo(VString(candidate.name), kelp::CompareOptions::Insensitive)) {
        out.fScope = candidate.scope;
        known = true;
      }
    }
    if (!known) {
      PushError(kUnknownScope, "scope", scope);
      return false;
    }
  }
  if (IsParamPassed(link, n)) {
    VDataSource_array_link names(link, n++);
    if (!names.CompatibleKindAndReport(kCV_Text)) return false;
    for (int32_t i = 1, count = names.GetCount(); i <= count; ++i) {
      VString name;
      names.GetString(i, name);
      out.fAttributes.push_back(name);
    }
  }
  out.fAsArray.assign(out.fAttributes.size(), false);
  if (IsParamPassed(link, n)) {
    VDataSource_array_link flags(link, n);
    if (!flags.CompatibleKindAndReport(kCV_Boolean)) return false;
    const int32_t count = flags.GetCount();
    if (count != 0 && size_t(count) != out.fAttributes.size()) PushError(kFlagsMismatch);
    for (int32_t i = 1; i <= count && size_t(i) <= out.fAttributes.size(); ++i) {
      bool flag = false;
      flags.GetBool(i, &flag);
      out.fAsArray[size_t(i - 1)] = flag;
    }
  }
  return true;
}

// Whether the attribute comes as an array whenever it has two values or more.
bool IsFlagged(const SearchParams& params, const VString& name) {
  for (size_t i = 0; i < params.fAttributes.size(); ++i) {
    if (params.fAsArray[i] && params.fAttributes[i].EqualTo(name, kelp::CompareOptions::Diacritical)) return true;
  }
  return false;
}

// An entry as an object: a flagged attribute with two values or more as an array of texts, any
// other as its first value; an attribute without value adds nothing.
VRefPtr<kelp::VJSONObject> EntryToJSON(const ILDAPEntry& entry, const SearchParams& params) {
  auto object = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  for (int32_t i = 1, count = entry.CountAttributes(); i <= count; ++i) {
    VString name;
    if (!entry.GetAttributeName(i, name)) continue;
    const int32_t values = entry.CountValues(name);
    if (values < 1) continue;
    VString value;
    if (values >= 2 && IsFlagged(params, name)) {
      auto array = VRefPtr<kelp::VJSONArray>::Adopt(new kelp::VJSONArray());
      for (int32_t j = 1; j <= values; ++j) {
        entry.GetValue(name, j, value);
        array->Push(kelp::VJSONValue(value));
      }
      object->SetProperty(name, kelp::VJSONValue(array.Get()));
    } else {
      entry.GetValue(name, 1, value);
      object->SetProperty(name, kelp::VJSONValue(value));
    }
  }
  return object;
}

// Runs the search of a command whose base is parameter 1 and whose other parameters start at n.
// False when the search did not run (an error raised); entries holds the answer (none when the
// server refused), each with one reference.
bool RunSearch(runtimeq7Link* link, int32_t n, SearchParams& params, std::vector<ILDAPEntry*>& entries) {
  auto client = VRefPtr<ILDAPClient>::Adopt(RetainClient(link));
  if (!client) {
    PushError(kNotLoggedIn);
    return false;
  }
  VString base;
  GetStringParam(link, 1, base);
  if (!ParseSearchParams(link, n, params)) return false;
  if (client->Search(base, params.fFilter, params.fScope, params.fAttributes, entries) != 0) entries.clear();
  return true;
}

void ReleaseEntries(std::vector<ILDAPEntry*>& entries) {
  for (ILDAPEntry* entry : entries) entry->Release();
  entries.clear();
}

}  // namespace

void SetLDAPComponent(CLDAPComponent* component) { sComponent = component; }
CLDAPComponent* GetLDAPComponent() { return sComponent; }

void do_LDAP_Login(runtimeq7Link* link) {
  static const char* const kNames[] = {"url", "dn", "password"};
  VString texts[3];
  for (int32_t i = 0; i < 3; ++i) {
    if (!IsTextParam(link, i + 1)) {
      PushError(kBadParameter, "parameter", VString(kNames[i]));
      return;
    }
    GetStringParam(link, i + 1, texts[i]);
  }
  int32_t mode = 0;
  GetLongOptParam(link, 4, &mode);
  if (mode >= 2) {
    PushError(kBadParameter, "parameter", VString("digest"));
    return;
  }
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  if (auto existing = VRefPtr<ILDAPClient>::Adopt(context->RetainLDAPClient())) {
    PushError(kLoggedInAlready);
    return;
  }
  if (!sComponent) {
    PushError(kNoComponent);
    return;
  }
  auto options = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  options->SetProperty(VString("url"), kelp::VJSONValue(texts[0]));
  if (mode == 0) options->SetProperty(VString("digest"), kelp::VJSONValue(true));
  auto client = VRefPtr<ILDAPClient>::Adopt(sComponent->CreateLDAPClient(options.Get()));
  // The password's copy here goes as soon as the bind is made.
  const bool logged = client && client->Login(texts[1], texts[2]) == 0;
  texts[2].Clear();
  if (logged) context->SetLDAPClient(client.Get());
}

void do_LDAP_Logout(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  auto client = VRefPtr<ILDAPClient>::Adopt(context ? context->RetainLDAPClient() : nullptr);
  if (!client) {
    PushError(kNotLoggedIn);
    return;
  }
  context->SetLDAPClient(nullptr);
}

void do_LDAP_Search(runtimeq7Link* link) {
  SearchParams params;
  std::vector<ILDAPEntry*> entries;
  if (!RunSearch(link, 2, params, entries)) return;
  VRefPtr<kelp::VJSONObject> first;
  if (!entries.empty()) first = EntryToJSON(*entries.front(), params);
  ReleaseEntries(entries);
  returnJSONObject(link, first.Get());
}

void do_LDAP_Search_All(runtimeq7Link* link) {
  SearchParams params;
  std::vector<ILDAPEntry*> entries;
  if (!RunSearch(link, 3, params, entries)) return;
  auto array = VRefPtr<kelp::VJSONArray>::Adopt(new kelp::VJSONArray());
  for (ILDAPEntry* entry : entries) array->Push(kelp::VJSONValue(EntryToJSON(*entry, params).Get()));
  ReleaseEntries(entries);
  auto source = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, 2, false));
  if (!source) {
    zsyntax(45, link);
    return;
  }
  ReportDataSourceError(link->fBlock, source->SetJSONValue(kelp::VJSONValue(array.Get()), kCV_Undefined), kCV_Undefined,
                        false, 0);
}
