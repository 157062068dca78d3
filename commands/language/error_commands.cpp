// The error-handling method, the last error stack, assertions, running methods and formula texts,
// the names of methods and commands, tracing and aborting.
#include <cstring>
#include <mutex>
#include <set>

#include "commands/language/language_command_support.h"
#include "commands/language/language_commands.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "core/value/formula_utilities.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/formula_checks.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/syntax/definition/language_command.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/syntax_check.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "structure/q7_database.h"

namespace {

// The error number ThrowAssertion raises, with the asserted text set as its "assertion" parameter.
constexpr int16_t kAssertionError = -10518;
// Answered by ExecuteMethodByName when the link has no language context, and by do_ExecuteMethod
// when the link has no block; any nonzero answer leaves OK false.
constexpr int16_t kNoMethodError = -10508;

// The processes whose code asked to be traced: with no debugger window to show, the request is
// kept (by context number) and the run goes on.
std::mutex sTraceLock;
// The set is a function-local static, so it is built on first use. Every read or change of it
// shown here (IsTraceRequested, do_Trace, do_NoTrace) holds sTraceLock first.
std::set<uint32_t>& TraceRequests() {
  static std::set<uint32_t> requests;
  return requests;
}

// The assertion error, with the asserted text.
void ThrowAssertion(runtimeq7Link* link) {
  kelp::VString text;
  // The text comes from the optional second parameter when it is passed. Otherwise it is rebuilt
  // from the first argument's formula of the call at fCallPosition. With neither, it stays empty
  // and the error is still raised.
  if (IsParamPassed(link, 2)) {
    GetStringParam(link, 2, text);
  } else if (calcblock* block = link->fBlock; block && block->fCurrentFormula) {
    // The asserted expression as the method writes it.
    calcrec** formula = ExtractFirstFunctionCallParameterFormula(block->fCurrentFormula, link->fCallPosition);
    // The extraction can answer null, and the text then stays empty. A formula it does answer is
    // detokenized with the block's default table and then disposed here.
    if (formula) {
      wDetokenize(block->fDefaultTable, formula, text, false);
      DisposeFormula(formula);
    }
  }
  // The error is made here and handed to ThrowErrorAndRelease on the link's block.
  auto* error = new VErrorQ7_generic(kAssertionError);
  error->SetParameter(kelp::VString("assertion"), text);
  ThrowErrorAndRelease(link->fBlock, error, false);
}

// The four characters of a component signature.
kelp::VString ComponentText(kelp::OsType component) {
  // The most significant byte comes first: a component 0x41424344 gives "ABCD". The fifth char is
  // a terminator that the four-byte view leaves out.
  char chars[5] = {char(component >> 24), char(component >> 16), char(component >> 8), char(component), 0};
  kelp::VString text;
  text.FromUTF8(std::string_view(chars, 4));
  return text;
}

// A parameter block for a routine run in place of a method: the caller's block and the parameters
// after the result.
runtimeq7Link ForwardedLink(runtimeq7Link* link, int32_t resultPosition, ChampVar* result, int32_t command) {
  runtimeq7Link forwarded;
  forwarded.fResult = result;
  forwarded.fBlock = link->fBlock;
  // For example, with 5 parameters and resultPosition 2, the routine sees 3 parameters starting at
  // fParameters + 2, so its parameter 1 is the caller's parameter 3. When resultPosition is at or
  // past the last parameter, count is 0 and fParameters is null.
  int32_t count = link->fParameterCount - resultPosition;
  forwarded.fParameterCount = count > 0 ? count : 0;
  forwarded.fParameters = count > 0 ? link->fParameters + resultPosition : nullptr;
  // 0 for a project method patch, the command number for a forwarded ":C<n>" command.
  forwarded.fCommandNumber = command;
  forwarded.fCallPosition = link->fCallPosition;
  return forwarded;
}

// A command number written ":C<n>": n when it is a command of the table, else 0.
int32_t CommandNumberOfName(const kelp::VString& name) {
  std::string text = name.ToUTF8();
  // For example, ":C12" gives 12 when the table has at least 12 commands. ":C", ":c12" and ":C1a"
  // give 0, and so does ":C0", which callers treat as no command.
  if (text.size() < 3 || text[0] != ':' || text[1] != 'C') return 0;
  int64_t number = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    number = number * 10 + (text[i] - '0');
    // The bound is checked after every digit, so a long run of digits returns 0 before number can
    // overflow.
    if (number > VLegacyLanguage::sInstance.GetCommandCount()) return 0;
  }
  return int32_t(number);
}

// Runs the named method with the parameters after resultPosition and stores its result in the
// parameter at resultPosition (unless it is "*" or missing). Answers the run's error (0 success).
int16_t ExecuteMethodByName(runtimeq7Link* link, const kelp::VString& name, int32_t resultPosition,
                            VStrataTableProxy* table, VFormContext* formContext, int16_t rootTable, int32_t formEvent) {
  // Three ways are tried in order: a project method patch registered under the name, then a
  // ":C<n>" command, then the project method itself through the context. The first two always
  // answer 0.
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return kNoMethodError;
  // A target source is made only when the result parameter is passed and is not "*". Otherwise
  // store disposes the result with effcv.
  SourceHolder target(IsParamPassed(link, resultPosition) && !IsStarParam(link, resultPosition)
                          ? CreateDataSource(link, resultPosition, false)
                          : nullptr);
  // An undefined result is left alone. A stored one is handed over to the target, and a
  // data-source error is reported on the block rather than answered.
  auto store = [&](ChampVar& result, uint32_t options) {
    if (result.kind == kCV_Undefined) return;
    if (target) {
      EDataSourceError code = target->SetValue(result, options | kDSOption_HandOver);
      ReportDataSourceError(link->fBlock, code, kCV_AnyNumber, false, 0);
    } else {
      effcv(result);
    }
  };
  ChampVar result;
  BuildEmptyCV(kCV_Undefined, 0, result);
  VQ7Database* database = link->GetDatabase();
  if (ProjectMethodPatch patch = database ? database->GetProjectMethodPatch(name) : nullptr) {
    runtimeq7Link forwarded = ForwardedLink(link, resultPosition, &result, 0);
    patch(&forwarded);
    store(result, kDSOption_Touch | kDSOption_Convert);
    return 0;
  }
  if (int32_t command = CommandNumberOfName(name); command > 0) {
    runtimeq7Link forwarded = ForwardedLink(link, resultPosition, &result, command);
    runtimeq7(&forwarded);
    store(result, kDSOption_Convert);
    return 0;
  }
  // cells holds count+1 ChampVars. Cell 0 receives the method's result, and cells 1..count are
  // copied from the caller's parameters after resultPosition. For example, 4 parameters with
  // resultPosition 2 give count 2 and three cells, filled from parameters 3 and 4. The byte size
  // is computed in 64 bits.
  int32_t count = link->fParameterCount - resultPosition;
  if (count < 0) count = 0;
  char** cells = nouvhandle(int64_t(count + 1) * int64_t(sizeof(ChampVar)), 0);
  // Nothing has been stored yet when the handle can't be allocated.
  if (!cells) return -108;
  // Every cell starts undefined, so effcv_array below can dispose all of them even when the method
  // fills none.
  for (int32_t i = 0; i <= count; ++i) BuildEmptyCV(kCV_Undefined, 0, reinterpret_cast<ChampVar*>(*cells)[i]);
  for (int32_t i = 1; i <= count; ++i) GetParamCV(link, resultPosition + i, &reinterpret_cast<ChampVar*>(*cells)[i]);
  int16_t error = context->ExecuteRunnableProjectMethod(name, count, cells, table, formContext, rootTable, formEvent);
  auto* cell = reinterpret_cast<ChampVar*>(*cells);
  // The result is moved out of cell 0: its bytes are copied, its refmark is cleared and the cell
  // is emptied. Then effcv_array does not dispose what store hands to the target.
  if (error == 0 && cell[0].kind != kCV_Undefined) {
    std::memcpy(&result, &cell[0], sizeof(ChampVar));
    result.refmark = 0;
    BuildEmptyCV(kCV_Undefined, 0, cell[0]);
    store(result, kDSOption_Touch | kDSOption_Convert);
  }
  effcv_array(&cells, &count);
  return error;
}

}  // namespace

// Requests are keyed by the context number of the context's parent owner, so contexts with the
// same owner share one request. A null context answers false.
bool IsTraceRequested(const VDBLanguageContext* context) {
  std::lock_guard<std::mutex> lock(sTraceLock);
  return context && TraceRequests().count(const_cast<VDBLanguageContext*>(context)->GetParentOwner()->GetContextNumber()) > 0;
}

// An empty name both stores the empty callback and disables it; any other name enables it.
void do_OnErrorCall(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  kelp::VString name;
  GetStringParam(link, 1, name);
  context->SetOnErrorCallback(name);
  context->SetOnErrorCallbackEnabled(!name.IsEmpty());
}

void do_GetOnErrorCall(runtimeq7Link* link) {
  kelp::VString name;
  // Without a context, the answer is an empty text.
  if (VDBLanguageContext* context = GetLinkContext(link)) context->GetOnErrorCallback(name);
  returnString(link, name);
}

void do_GetLastError(runtimeq7Link* link) {
  VDataSource_array_link codes(link, 1), components(link, 2), descriptions(link, 3);
  // The three arrays are emptied and typed first, and the command stops if any of them can't be.
  // They are then filled in step, so index i of each describes the same error of the last error
  // context.
  if (!codes.ResizeForKindAndReport(0, kCV_Longint, 0, true) ||
      !components.ResizeForKindAndReport(0, kCV_Text, 0, true) ||
      !descriptions.ResizeForKindAndReport(0, kCV_Text, 0, true))
    return;
  VDBLanguageContext* context = GetLinkContext(link);
  const kelp::VErrorContext* last = context ? context->GetLastErrorContext() : nullptr;
  // With no context or no last error context, the command returns after the resize, without the
  // flushes below.
  if (!last) return;
  for (const auto& error : last->GetErrors()) {
    kelp::VString description;
    error->GetErrorDescription(description);
    // The number passes through uint32_t, so it is stored by its bit pattern.
    codes.AddLong(int32_t(uint32_t(error->GetNumber())));
    components.AddString(ComponentText(error->GetComponent()));
    descriptions.AddString(description);
  }
  // The flushes stop at the first failure, and only that code is reported.
  EDataSourceError code = codes.Flush();
  if (code == kDS_OK) code = components.Flush();
  if (code == kDS_OK) code = descriptions.Flush();
  ReportDataSourceError(link->fBlock, code, kCV_Undefined, false, 0);
}

void do_Abort(runtimeq7Link* link) {
  if (VDBLanguageContext* context = GetLinkContext(link)) context->Abort(false);
}

// Only records the request; the run goes on.
void do_Trace(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  std::lock_guard<std::mutex> lock(sTraceLock);
  TraceRequests().insert(context->GetParentOwner()->GetContextNumber());
}

void do_NoTrace(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  // The debug window is hidden before the request is dropped; erasing a number that is not in the
  // set changes nothing.
  context->HideDebugWindow();
  std::lock_guard<std::mutex> lock(sTraceLock);
  TraceRequests().erase(context->GetParentOwner()->GetContextNumber());
}

void do_CommandName(runtimeq7Link* link) {
  int32_t number = GetLongParam(link, 1);
  VQ7LanguageCommand* command = VLegacyLanguage::sInstance.GetCommand(number);
  // An unknown number answers an empty name and sets OK false. A known command sets OK true even
  // when it is undefined or private.
  if (!command) {
    returnString(link, kelp::VString());
    SetOKVariable(link, false);
    return;
  }
  kelp::VString name, theme;
  bool preemptive = false;
  // An undefined command answers an empty name, 0 and an empty theme. A private one answers an
  // empty name but still reports its flag and theme.
  if (!command->IsUndefined()) {
    if (!command->IsPrivate()) name = command->GetName();
    preemptive = (command->GetFlags() & kCommandFlagPreemptive) != 0;
    if (command->GetThemaID() != 0) VLegacyLanguage::sInstance.GetThemaNameByID(int64_t(command->GetThemaID()), theme);
  }
  returnString(link, name);
  // Parameters 2 and 3 are written only when they are passed.
  if (IsParamPassed(link, 2)) SetLongParam(link, 2, preemptive ? 1 : 0);
  if (IsParamPassed(link, 3)) SetStringParam(link, 3, theme);
  SetOKVariable(link, true);
}

void do_GetCurrentMethodName(runtimeq7Link* link) {
  kelp::VString label;
  if (VDBLanguageContext* context = GetLinkContext(link)) {
    int32_t line = 0;
    // The context retains the descriptor of the code now running, and it is released after the
    // label is read. A "*" as parameter 1 passes false as GetLabelString's second argument.
    if (VCodeDescriptor* descriptor = context->RetainCurrentCodeDescriptor(&line)) {
      descriptor->GetLabelString(label, !IsStarParam(link, 1));
      descriptor->Release();
    }
  }
  returnString(link, label);
}

void do_ExecuteMethod(runtimeq7Link* link) {
  kelp::VString name;
  GetStringParam(link, 1, name);
  calcblock* block = link->fBlock;
  // Parameter 1 names the method, parameter 2 takes its result, and parameters 3 and on are passed
  // to it. The block's default table, executing form context, root table and form event go with
  // the run.
  int16_t error = block ? ExecuteMethodByName(link, name, 2, block->fDefaultTable, block->GetExecutingFormContext(),
                                              block->fRootTableNumber, int32_t(block->fFormEvent))
                        : kNoMethodError;
  SetOKVariable(link, error == 0);
}

// No form can be loaded in this program, so no subform object exists to run the method in: the
// command answers as for a missing subform.
void do_CallMethodInSubform(runtimeq7Link* link) { SetOKVariable(link, false); }

void do_exec(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  calcblock* block = link->fBlock;
  // With no context or block, or a text that fails to tokenize, nothing runs and nothing is
  // reported.
  if (!context || !block) return;
  kelp::VString text;
  GetStringParam(link, 1, text);
  // The text runs in the caller's block, through the caller's context and its command table: with
  // the caller's rights and nothing more.
  calcrec** formula = wTokenize(block->fDefaultTable, text, link->GetDatabase(), false, false);
  if (!formula) return;
  // The formula is disposed only after the run returns.
  context->DoExecuteFormulaInContext(*block, formula, nullptr);
  DisposeFormula(formula);
}

void do_Assert(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  // A null context does not turn assertions off: the condition is still tested, and a false one
  // throws.
  if (context && !context->IsAssertEnabled()) return;
  if (!GetBoolParam(link, 1)) ThrowAssertion(link);
}

void do_Asserted(runtimeq7Link* link) {
  bool holds = GetBoolParam(link, 1);
  VDBLanguageContext* context = GetLinkContext(link);
  // Unlike do_Assert, a null context means nothing is thrown. The condition is answered whether or
  // not it held.
  if (!holds && context && context->IsAssertEnabled()) ThrowAssertion(link);
  returnBool(link, holds);
}

void do_GetAssertEnabled(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  returnBool(link, context && context->IsAssertEnabled());
}

void do_SetAssertEnabled(runtimeq7Link* link) {
  bool on = GetBoolParam(link, 1);
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  // A "*" as parameter 2 changes only this context. Otherwise every context of the root is set,
  // and nothing changes when there is no root.
  if (IsStarParam(link, 2)) context->SetAssertEnabled(on);
  else if (context->GetRoot()) context->GetRoot()->SetAssertEnabledAllContexts(on);
}
