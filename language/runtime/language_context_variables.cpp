// VDBLanguageContext: the international settings, the system variables, the routing of variables
// to the context that owns them, variable names, the component contexts and reinitialisation.
#include <cstdio>
#include <cstring>

#include "structure/q7_database.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/base_context.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/runtime/subsystem_hooks.h"
#include "language/runtime/variables.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vintl_mgr.h"
#include "language/runtime/database_language.h"

namespace {

// Makes the cell an empty longint, then copies the 32-bit value into its payload, so one helper
// gives every longint system variable its cell.
void LongintCell(int32_t value, ChampVar& cell) {
  BuildEmptyCV(kCV_Longint, 0, cell);
  std::memcpy(CVPayload(cell), &value, sizeof value);
}

// The set options of the system variables: the table takes the value, converted to the variable's
// kind.
constexpr uint32_t kSystemVariableOptions = kSetValueTakePayload | kSetValueConvert;

// A process variable read as a longint; fallback when it is missing or not a number.
int32_t ReadLongint(VDBLanguageContext* context, const char* name, int32_t fallback) {
  ChampVar cell;
  // Scope 1 with number 0 goes through GetVariableContext to the owner, or to this context when it
  // has none, so the same process variable is read whichever context asks.
  if (!context->GetVariable(1, kelp::VString(name), 0, &cell, nullptr)) return fallback;
  int32_t value = fallback;
  // A value that does not convert also gives the fallback, not a partial result: text stored in
  // FldDelimit still reads as 9.
  if (!CVToLong(cell, &value, true)) value = fallback;
  return value;
}

// Uppercase hex with no leading zeros or prefix: 255 gives "FF" and 0 gives "0". Sixteen bytes
// hold a 32-bit value's eight digits and the terminator.
void AppendHex(uint32_t value, kelp::VString& out) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%X", value);
  out.AppendString(kelp::VString(digits));
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// International settings

void VDBLanguageContext::SetIntlMgr(kelp::VIntlMgr* intlMgr) {
  // The manager lives on the host so every context of the process shares it. The new one is
  // retained before the old is released, so setting the same manager again never drops its count
  // to zero in between. Null clears it.
  VDBLanguageContext* host = GetParentOwner();
  if (intlMgr) intlMgr->Retain();
  if (host->fIntlMgr) host->fIntlMgr->Release();
  host->fIntlMgr = intlMgr;
}

// Same retain-then-release order and host placement as SetIntlMgr.
void VDBLanguageContext::SetCollator(kelp::VCollator* collator) {
  VDBLanguageContext* host = GetParentOwner();
  if (collator) collator->Retain();
  if (host->fCollator) host->fCollator->Release();
  host->fCollator = collator;
}

// ------------------------------------------------------------------------------------------------
// System variables

void VDBLanguageContext::InitSystemVariables() {
  ChampVar cell;
  LongintCell(0, cell);
  // A result of 0 means the table took the payload. Only a nonzero result leaves the cell to be
  // freed here, and the cell is then reused for the next variable.
  if (SetVariable(1, kelp::VString("OK"), 0, &cell, kSystemVariableOptions) != 0) effcv(cell);
  // Freezing right after the first set fixes OK as a longint. Later sets, made with
  // kSetValueConvert, are converted to that kind.
  FreezeVariableDataType(1, kelp::VString("OK"));

  // With no root, Document is built as Unicode text. Otherwise the root's language setting chooses
  // between an empty VString cell and an empty non-Unicode text cell.
  bool unicode = GetRoot() ? GetRoot()->WithUnicodeLanguage() : true;
  if (unicode) {
    VStringToCV(kelp::VString(), cell);
  } else {
    BuildEmptyCV(kCV_Text, 0, cell);
  }
  if (SetVariable(1, kelp::VString("Document"), 0, &cell, kSystemVariableOptions) != 0) effcv(cell);
  FreezeVariableDataType(1, kelp::VString("Document"));

  static const struct {
    const char* name;
    int32_t value;
  } kLongints[] = {{"FldDelimit", 9}, {"RecDelimit", 13}, {"Error", 0}};
  for (const auto& variable : kLongints) {
    LongintCell(variable.value, cell);
    if (SetVariable(1, kelp::VString(variable.name), 0, &cell, kSystemVariableOptions) != 0) effcv(cell);
    FreezeVariableDataType(1, kelp::VString(variable.name));
  }
}

void VDBLanguageContext::SetOKVariable(bool ok) {
  ChampVar cell;
  LongintCell(ok ? 1 : 0, cell);
  // Unlike initialisation, this set adds kSetValueTouchAlways, and it leaves the type frozen as it
  // is.
  if (SetVariable(1, kelp::VString("OK"), 0, &cell, kSystemVariableOptions | kSetValueTouchAlways) != 0) effcv(cell);
}

// Only a value above 0 is true. A missing or non-numeric OK reads as the fallback 0, so it is
// false.
bool VDBLanguageContext::GetOKVariable() { return ReadLongint(this, "OK", 0) > 0; }

void VDBLanguageContext::SetDocumentVariable(const kelp::VString& path) {
  ChampVar cell;
  VStringToCV(path, cell);
  if (SetVariable(1, kelp::VString("Document"), 0, &cell, kSystemVariableOptions | kSetValueTouchAlways) != 0) {
    effcv(cell);
  }
}

void VDBLanguageContext::GetImportDelimiters(uint16_t* field, uint16_t* record) {
  // Only the low byte is kept: a FldDelimit of 300 yields 44. A null pointer skips its delimiter.
  if (field) *field = uint16_t(ReadLongint(this, "FldDelimit", 9) & 0xFF);
  if (record) *record = uint16_t(ReadLongint(this, "RecDelimit", 13) & 0xFF);
}

// ------------------------------------------------------------------------------------------------
// Routing

VDBLanguageContext* VDBLanguageContext::GetVariableContext(uint8_t scope, const kelp::VString& name,
                                                           uint32_t number) {
  // A reference made by compiled code: a first character below 8 and at least 5 characters.
  bool compiledReference = name.GetLength() >= 5 && name.GetCPointer()[0] <= 7;
  VDBLanguageRoot* root = GetRoot();
  if (compiledReference) {
    // For a compiled reference to this context's own number, scope 2 in a preemptive context
    // resolves to null, so the access fails. Any other scope resolves to this context.
    if (number == fContextNumber) return scope == 2 && IsPreemptive() ? nullptr : this;
    if (number == 0) {
      if (!fOwner) return this;
      // Number 0 from compiled code goes to the owner's compiled context, or to this context when
      // there is no owner.
      return fOwner->GetContext_compiled();
    }
    if (!root) return nullptr;
    if (scope == 2) return root->GetLanguageContextByID(this, number, true);
    VDBLanguageContext* found = root->GetLanguageContextByID(this, number, false);
    // A scope 0 variable found in a context of another host is refused. Scope 0 stays within one
    // process's family.
    if (scope == 0 && found && found->GetParentOwner() != GetParentOwner()) return nullptr;
    return found;
  }
  // Interpreted scope 0 ignores the number and always resolves to the owner's interpreted context.
  if (scope == 0) {
    if (!fOwner) return this;
    return fOwner->GetContext_interpreted();
  }
  if (number == fContextNumber) return this;
  if (number == 0) return fOwner ? fOwner : this;
  return root ? root->GetLanguageContextByID(this, number, scope == 2) : nullptr;
}

bool VDBLanguageContext::GetVariable(uint8_t scope, const kelp::VString& name, uint32_t number, ChampVar* cell,
                                     bool* typeFrozen) {
  VDBLanguageContext* owner = GetVariableContext(scope, name, number);
  // Only scope 0 passes the number on, as the stamp. For other scopes the number only chose the
  // context, so 0 is passed.
  uint32_t stamp = scope == 0 ? number : 0;
  if (owner) return owner->GetContextVariable(scope, name, stamp, cell, typeFrozen);
  // With no owning context the cell reads as undefined and the type as frozen, so the caller
  // neither uses nor retypes it.
  if (cell) BuildEmptyCV(kCV_Undefined, 0, *cell);
  if (typeFrozen) *typeFrozen = true;
  return false;
}

int32_t VDBLanguageContext::SetVariable(uint8_t scope, const kelp::VString& name, uint32_t number,
                                        const ChampVar* value, uint32_t options) {
  VDBLanguageContext* owner = GetVariableContext(scope, name, number);
  // -1 marks that no context owns the variable. ReplaceVariable, SetVariableDimmed and the null or
  // 0 results of the getters below follow the same rule.
  return owner ? owner->SetContextVariable(scope, name, scope == 0 ? number : 0, value, options) : -1;
}

int32_t VDBLanguageContext::ReplaceVariable(uint8_t scope, const kelp::VString& name, uint32_t number,
                                            const ChampVar* value) {
  VDBLanguageContext* owner = GetVariableContext(scope, name, number);
  return owner ? owner->ReplaceContextVariable(scope, name, scope == 0 ? number : 0, value) : -1;
}

ChampVar* VDBLanguageContext::GetVariableValue(uint8_t scope, const kelp::VString& name, uint32_t number) {
  VDBLanguageContext* owner = GetVariableContext(scope, name, number);
  return owner ? owner->GetContextVariableValue(scope, name, scope == 0 ? number : 0) : nullptr;
}

uint32_t VDBLanguageContext::GetVariableStamp(uint8_t scope, const kelp::VString& name, uint32_t number) {
  VDBLanguageContext* owner = GetVariableContext(scope, name, number);
  return owner ? owner->GetContextVariableStamp(scope, name, scope == 0 ? number : 0) : 0;
}

// ------------------------------------------------------------------------------------------------
// Names

bool VDBLanguageContext::ResolveVariableName(const unsigned char* name, uint8_t, uint32_t, unsigned char* out,
                                             int32_t capacity) {
  // Names are a length byte followed by bytes. A capacity below 1 writes nothing and still reports
  // success.
  if (capacity < 1) return true;
  int32_t length = name ? name[0] : 0;
  // The name is truncated to fit: a 40-byte name in capacity 32 copies 31 bytes and stores 31 as
  // the length.
  if (length > capacity - 1) length = capacity - 1;
  out[0] = uint8_t(length);
  if (length > 0) std::memcpy(out + 1, name + 1, size_t(length));
  return true;
}

bool VDBLanguageContext::IsVariableDimmed(uint8_t scope, const kelp::VString& name, uint32_t number) {
  VDBLanguageContext* owner = GetVariableContext(scope, name, number);
  bool dimmed = false;
  // True only when the owner is found, the lookup succeeds and it reports dimmed.
  return owner && owner->GetContextVariableDimmed(scope, name, scope == 0 ? number : 0, &dimmed) && dimmed;
}

int32_t VDBLanguageContext::SetVariableDimmed(uint8_t scope, const kelp::VString& name, uint32_t number, bool dimmed) {
  VDBLanguageContext* owner = GetVariableContext(scope, name, number);
  return owner ? owner->SetContextVariableDimmed(scope, name, scope == 0 ? number : 0, dimmed) : -1;
}

bool VDBLanguageContext::NormalizeVariableName(uint8_t, unsigned char*, uint32_t*) { return false; }

// Stamp 26 gives "$form_1A_".
void VDBLanguageContext::GetTemporaryVariableNamePrefix(uint32_t stamp, kelp::VString& out) {
  out = kelp::VString("$form_");
  AppendHex(stamp, out);
  out.AppendString(kelp::VString("_"));
}

void VDBLanguageContext::GetTemporaryVariableName(uint32_t stamp, kelp::VString& out) {
  // The counter lives on the host and is incremented before use, so the first name for stamp 26 is
  // "$form_1A_1". Every context of the process draws from the same count.
  uint32_t count = ++GetParentOwner()->fTemporaryNameCount;
  GetTemporaryVariableNamePrefix(stamp, out);
  AppendHex(count, out);
}

// ------------------------------------------------------------------------------------------------
// Component contexts

bool VDBLanguageContext::CreateComponentsLanguageContexts() {
  VDBLanguageContext* host = GetParentOwner();
  VQ7Database* database = GetRoot() ? GetRoot()->GetDatabase() : nullptr;
  int32_t count = database ? database->CountComponents() : 0;
  std::vector<VDBLanguageContext*>& components = host->fComponents;
  // Entries beyond the database's component count are released and dropped. Entry 0 is always the
  // calling context.
  while (components.size() > size_t(count) + 1) {
    if (components.back()) components.back()->Release();
    components.pop_back();
  }
  components.resize(size_t(count) + 1, nullptr);
  // This context is retained before the old entry 0 is released, so re-running from the same
  // context keeps it alive.
  if (components[0] != this) {
    Retain();
    if (components[0]) components[0]->Release();
    components[0] = this;
  }
  for (int32_t i = 1; i <= count; ++i) {
    // Each component context is made again on every call. An entry's old context is released only
    // after its replacement exists.
    VDBLanguageContext* made = ::CreateLanguageContext(database->GetNthComponent(i), GetBaseContext(), this);
    // On failure the entries already replaced stay new and the later ones stay old.
    if (!made) return false;
    if (components[size_t(i)]) components[size_t(i)]->Release();
    components[size_t(i)] = made;
  }
  // Linking gives every context the full vector and stops at the first context that fails.
  bool linked = true;
  for (VDBLanguageContext* context : components) {
    linked = context->LinkComponents(database, components);
    if (!linked) break;
  }
  return linked;
}

void VDBLanguageContext::ReleaseComponentContexts() {
  // Entry 0 may be this context's last reference: take the vector first.
  std::vector<VDBLanguageContext*> components;
  // Swapping empties the host's vector before any release, so code run by a release sees no
  // components. Reverse order releases entry 0 last.
  components.swap(GetParentOwner()->fComponents);
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (*it) (*it)->Release();
  }
}

VDBLanguageContext* VDBLanguageContext::GetLanguageContextForDatabase(VQ7Database* database) {
  // The context's own database is checked first, then every entry of the host's vector, entry 0
  // included.
  if (GetRoot() && GetRoot()->GetDatabase() == database) return this;
  for (VDBLanguageContext* context : GetParentOwner()->fComponents) {
    if (context && context->GetRoot() && context->GetRoot()->GetDatabase() == database) return context;
  }
  return nullptr;
}

// ------------------------------------------------------------------------------------------------
// Named sets and selections of the process

VNamedSetList* VDBLanguageContext::GetNamedSetList(bool create) {
  VDBLanguageContext* host = GetParentOwner();
  // Without create, a list never made yet comes back null rather than being made.
  return static_cast<VNamedSetList*>(create ? host->fNamedSets.GetOrMake() : host->fNamedSets.Get());
}

VNamedSelectionList* VDBLanguageContext::GetNamedSelectionList(bool create) {
  VDBLanguageContext* host = GetParentOwner();
  return static_cast<VNamedSelectionList*>(create ? host->fNamedSelections.GetOrMake() : host->fNamedSelections.Get());
}

// ------------------------------------------------------------------------------------------------
// Reinitialisation

void VDBLanguageContext::Reinitialize() {
  HideDebugWindow();
  CancelProcessPrintJob();
  // The calling context is reinitialised first, then every component context the host holds.
  _Reinit();
  // A copy: reinitialising does not change the vector, but the host is in it too.
  std::vector<VDBLanguageContext*> components = GetParentOwner()->fComponents;
  for (VDBLanguageContext* context : components) {
    if (context) context->_Reinit();
  }
}

void VDBLanguageContext::_Reinit() {
  // The base context is reinitialised before the named lists and errors are cleared and the
  // services are reinitialised.
  if (fBaseContext) fBaseContext->Reinit();
  fNamedSets.Reset();
  fNamedSelections.Reset();
  fLastErrorContext.reset();
  fLanguageError = 0;
  ReinitServices();
}

// Unlike Reinitialize, Reset keeps variables, named lists and services. It only pops every record
// of the base context and cancels a pending abort.
void VDBLanguageContext::Reset() {
  HideDebugWindow();
  CancelProcessPrintJob();
  if (fBaseContext) fBaseContext->PopAllRecords();
  CancelAbort();
}
