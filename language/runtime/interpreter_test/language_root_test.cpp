// Language roots and contexts: the registry of contexts by number and by root, the preemptive and
// cooperative families, context creation, the system variables, variable routing by context number,
// component contexts and the objects a root shares.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "structure/q7_database.h"
#include "commands/file_manager.h"
#include "data/named_lists.h"
#include "forms/hlist/tree_commands.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/interpreter_errors.h"
#include "testing/support/language/runtime/interpreter_doubles.h"
#include "language/runtime/operators.h"
#include "language/syntax/definition/legacy_language.h"
#include "testing/support/language/syntax/parser/fixture_world_for_tests.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vintl_mgr.h"
#include "design/debugger/debug_logger.h"
#include "language/runtime/q7_pointer.h"
#include "process/q7_task.h"
#include "process/semaphore_list.h"
#include "structure/method_list.h"
#include "testing/support/structure/method_list_test_support.h"
#include "structure/strata_table_proxy.h"
#include "language/runtime/database_language.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
using Context = VRefPtr<VDBLanguageContext>;
using Root = VRefPtr<VDBLanguageRoot_interpreted>;

class LanguageRoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(LoadFixtureLanguage(VLegacyLanguage::sInstance)); }

  static VRefPtr<VQ7Database> NewDatabase() { return VRefPtr<VQ7Database>::Adopt(new VQ7Database()); }
  // A root of database (parent: the host database's root for a component), set as its root.
  static Root NewRoot(VQ7Database* database, VDBLanguageRoot* parent = nullptr) {
    Root root = Root::Adopt(VDBLanguageRoot_interpreted::Create(database, parent, true));
    if (database) database->SetLanguageRoot(root.Get());
    return root;
  }
  static Context NewContext(VDBLanguageRoot* root, VDBLanguageContext* parent = nullptr) {
    return Context::Adopt(root->CreateContext(nullptr, parent, parent ? nullptr : kelp::VIntlMgr::GetCurrent()));
  }

  // A host database with one component, their roots, and a host context with its component context.
  struct HostWithComponent {
    VRefPtr<VQ7Database> host = NewDatabase();
    VRefPtr<VQ7Database> first = NewDatabase();
    Root hostRoot;
    Root firstRoot;
    VDBLanguageContext* context = nullptr;    // one reference
    VDBLanguageContext* component = nullptr;  // held by the context's component vector

    HostWithComponent() {
      host->AddComponent(first.Get());
      hostRoot = NewRoot(host.Get());
      firstRoot = NewRoot(first.Get(), hostRoot.Get());
      context = hostRoot->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent());
      EXPECT_TRUE(context->CreateComponentsLanguageContexts());
      component = context->GetComponentContext(1);
    }
    ~HostWithComponent() {
      context->ReleaseComponentContexts();
      context->Release();
    }
  };

  static void SetLongint(VDBLanguageContext* context, uint8_t scope, const char* name, int32_t value,
                         uint32_t number = 0) {
    ChampVar cell;
    BuildEmptyCV(kCV_Longint, 0, cell);
    CVSet<int32_t>(cell, kCVOff_Payload, value);
    EXPECT_EQ(context->SetVariable(scope, VString(name), number, &cell, 0), 0);
  }
  // The variable as DescribeValue writes it, "frozen " before it when its kind is frozen; "missing"
  // when its context has no such variable, "no context" when no context owns it (undefined, with
  // the kind reported frozen).
  static std::string Get(VDBLanguageContext* context, uint8_t scope, const char* name, uint32_t number = 0) {
    ChampVar cell;
    bool frozen = false;
    bool found = context->GetVariable(scope, VString(name), number, &cell, &frozen);
    if (!found) return frozen && cell.kind == kCV_Undefined ? "no context" : "missing";
    return (frozen ? "frozen " : "") + DescribeValue(cell);
  }
};

TEST_F(LanguageRoot, ContextsRegisterUnderBothNumbers) {
  auto database = NewDatabase();
  Root root = NewRoot(database.Get());
  uint32_t rootNumber = root->GetRootNumber();
  ASSERT_GE(rootNumber, 1u);
  ASSERT_LE(rootNumber, 1023u);

  Context first = NewContext(root.Get());
  Context second = NewContext(root.Get());
  ASSERT_TRUE(first && second);
  uint32_t n1 = first->GetContextNumber();
  uint32_t n2 = second->GetContextNumber();
  EXPECT_EQ(n1 & 0x3FF, rootNumber);
  EXPECT_EQ(n2 - n1, 1024u);

  EXPECT_EQ(root->GetLanguageContextByID(first.Get(), n2, false), second.Get());
  EXPECT_EQ(root->GetLanguageContextByID(first.Get(), n1, false), first.Get());
  // By root: the earliest registered context still registered, whichever number of the root is asked.
  EXPECT_EQ(root->GetLanguageContextByID(second.Get(), n2, true), first.Get());
  EXPECT_EQ(root->GetLanguageContextByID(nullptr, n2 + 1024 * 50, false), nullptr);

  first = nullptr;
  EXPECT_EQ(root->GetLanguageContextByID(second.Get(), n1, false), nullptr);
  EXPECT_EQ(root->GetLanguageContextByID(second.Get(), n1, true), second.Get());
  second = nullptr;
  EXPECT_EQ(root->GetLanguageContextByID(nullptr, n2, false), nullptr);
  EXPECT_EQ(root->GetLanguageContextByID(nullptr, n2, true), nullptr);
}

TEST_F(LanguageRoot, LookupKeepsPreemptiveAndCooperativeFamiliesApart) {
  auto database = NewDatabase();
  Root root = NewRoot(database.Get());
  Context preemptive, preemptiveComponent;
  RunInTask(kelp::eTaskStylePreemptive, 0, [&] {
    SetCurrentTaskKind(kQ7TaskKindPreemptive);
    preemptive = NewContext(root.Get());
    preemptiveComponent = NewContext(root.Get(), preemptive.Get());
  });
  ASSERT_TRUE(preemptive && preemptive->IsPreemptive());
  Context cooperative = NewContext(root.Get());
  ASSERT_FALSE(cooperative->IsPreemptive());
  uint32_t p = preemptive->GetContextNumber();
  uint32_t c = cooperative->GetContextNumber();

  // A cooperative process never sees a preemptive one, by number or by root (the preemptive one is
  // the root's earliest).
  EXPECT_EQ(root->GetLanguageContextByID(cooperative.Get(), p, false), nullptr);
  EXPECT_EQ(root->GetLanguageContextByID(cooperative.Get(), c, true), nullptr);
  EXPECT_EQ(root->GetLanguageContextByID(cooperative.Get(), c, false), cooperative.Get());
  // A preemptive process sees only its own family, and nothing by root.
  EXPECT_EQ(root->GetLanguageContextByID(preemptive.Get(), c, false), nullptr);
  EXPECT_EQ(root->GetLanguageContextByID(preemptive.Get(), p, true), nullptr);
  EXPECT_EQ(root->GetLanguageContextByID(preemptive.Get(), preemptiveComponent->GetContextNumber(), false),
            preemptiveComponent.Get());
  // Through variable routing: another process's variables are out of a preemptive process's reach.
  SetLongint(cooperative.Get(), 1, "x", 1);
  EXPECT_EQ(Get(preemptive.Get(), 1, "x", c), "no context");
  EXPECT_EQ(Get(cooperative.Get(), 1, "x", p), "no context");
}

TEST_F(LanguageRoot, ContextsNeedInternationalSettings) {
  auto database = NewDatabase();
  Root root = NewRoot(database.Get());
  EXPECT_EQ(root->CreateContext(nullptr, nullptr, nullptr), nullptr);

  // The host context takes a clone of the manager and its locale's collator, except for the locales
  // whose collation moves letters variable names are made of.
  for (auto [locale, collation] : {std::pair{"fr_FR", "fr_FR"}, {"tr_TR", "en_US"}, {"cs_CZ", "en_US"}}) {
    SCOPED_TRACE(locale);
    auto intl = VRefPtr<kelp::VIntlMgr>::Adopt(kelp::VIntlMgr::Create(VString(locale)));
    Context context = Context::Adopt(root->CreateContext(nullptr, nullptr, intl.Get()));
    ASSERT_TRUE(context);
    EXPECT_NE(context->GetIntlMgr(), intl.Get());
    EXPECT_EQ(context->GetIntlMgr()->GetLocaleID().ToUTF8(), locale);
    EXPECT_EQ(context->GetCollator()->GetLocaleName(), collation);
    // A component context uses its host's.
    Context component = NewContext(root.Get(), context.Get());
    ASSERT_TRUE(component);
    EXPECT_EQ(component->GetCollator(), context->GetCollator());
  }
}

TEST_F(LanguageRoot, SystemVariablesAndReinit) {
  auto database = NewDatabase();
  Root root = NewRoot(database.Get());
  Context context = NewContext(root.Get());
  EXPECT_EQ(Get(context.Get(), 1, "OK"), "frozen 0");
  EXPECT_EQ(Get(context.Get(), 1, "Document"), "frozen ''");
  EXPECT_EQ(Get(context.Get(), 1, "FldDelimit"), "frozen 9");
  EXPECT_EQ(Get(context.Get(), 1, "RecDelimit"), "frozen 13");
  EXPECT_EQ(Get(context.Get(), 1, "Error"), "frozen 0");
  EXPECT_FALSE(context->GetOKVariable());

  uint16_t field = 0, record = 0;
  context->GetImportDelimiters(&field, &record);
  EXPECT_EQ(field, 9);
  EXPECT_EQ(record, 13);
  SetLongint(context.Get(), 1, "FldDelimit", 300);
  context->GetImportDelimiters(&field, &record);
  EXPECT_EQ(field, 44);

  context->SetOKVariable(true);
  context->SetDocumentVariable(VString("/tmp/a.txt"));
  EXPECT_TRUE(context->GetOKVariable());
  VNamedSetList* sets = context->GetNamedSetList(true);
  ASSERT_TRUE(sets);
  EXPECT_FALSE(sets->IsShared());
  context->SetError(-1);
  uint32_t number = context->GetContextNumber();

  context->Reinitialize();
  EXPECT_EQ(context->GetError(), 0);
  EXPECT_EQ(context->GetNamedSetList(false), nullptr);
  EXPECT_EQ(Get(context.Get(), 1, "OK"), "frozen 1");
  EXPECT_EQ(Get(context.Get(), 1, "Document"), "frozen '/tmp/a.txt'");
  EXPECT_EQ(context->GetContextNumber(), number);
  EXPECT_NE(context->GetCollator(), nullptr);

  context->AbortContext();
  context->Reset();
  EXPECT_FALSE(context->IsAborting());
}

TEST_F(LanguageRoot, RoutingByScopeAndContextNumber) {
  auto database = NewDatabase();
  Root root = NewRoot(database.Get());
  Context a = NewContext(root.Get());
  Context b = NewContext(root.Get());
  uint32_t bn = b->GetContextNumber();

  SetLongint(b.Get(), 1, "x", 5);
  EXPECT_EQ(Get(a.Get(), 1, "x", bn), "5");        // another process's process variable
  EXPECT_EQ(Get(a.Get(), 1, "x"), "missing");      // number 0: this process
  SetLongint(a.Get(), 1, "y", 7, bn);              // written into b
  EXPECT_EQ(Get(b.Get(), 1, "y"), "7");
  EXPECT_EQ(Get(a.Get(), 1, "y", a->GetContextNumber()), "missing");
  // Interprocess variables belong to the root: reached through any context number of it.
  SetLongint(a.Get(), 2, "shared", 3, bn);
  EXPECT_EQ(Get(b.Get(), 2, "shared"), "3");

  // A number no context holds: undefined, reported with a frozen kind, and nothing written.
  uint32_t unknown = bn + (1024u << 8);
  EXPECT_EQ(Get(a.Get(), 1, "x", unknown), "no context");
  ChampVar cell;
  BuildEmptyCV(kCV_Longint, 0, cell);
  EXPECT_EQ(a->SetVariable(1, VString("x"), unknown, &cell, 0), -1);
  EXPECT_EQ(a->ReplaceVariable(1, VString("x"), unknown, &cell), -1);
  EXPECT_EQ(a->GetVariableValue(1, VString("x"), unknown), nullptr);
  EXPECT_NE(a->GetVariableValue(1, VString("x"), bn), nullptr);
}

// Component roots opened and closed in turn, far beyond 1024 of them, with one component kept open:
// every context number reaches its own database's interprocess variables, and the number of a closed
// database's context reaches none.
TEST_F(LanguageRoot, ManyComponentRootsNeverResolveInTheWrongDatabase) {
  auto host = NewDatabase();
  Root hostRoot = NewRoot(host.Get());
  Context hostContext = NewContext(hostRoot.Get());
  auto keptDatabase = NewDatabase();
  Root kept = NewRoot(keptDatabase.Get(), hostRoot.Get());
  Context keptContext = NewContext(kept.Get(), hostContext.Get());
  SetLongint(keptContext.Get(), 2, "db", -1);
  uint32_t keptNumber = keptContext->GetContextNumber();

  uint32_t staleNumber = 0;
  for (int32_t i = 0; i < 2100; ++i) {
    auto database = NewDatabase();
    Root root = NewRoot(database.Get(), hostRoot.Get());
    Context context = NewContext(root.Get(), hostContext.Get());
    ASSERT_TRUE(context);
    SetLongint(context.Get(), 2, "db", i);
    uint32_t number = context->GetContextNumber();
    ASSERT_EQ(Get(hostContext.Get(), 2, "db", number), std::to_string(i)) << i;
    ASSERT_EQ(Get(hostContext.Get(), 2, "db", keptNumber), "-1") << i;
    if (staleNumber) {
      ASSERT_EQ(Get(hostContext.Get(), 2, "db", staleNumber), "no context") << i;
    }
    staleNumber = number;
  }
}

TEST_F(LanguageRoot, ComponentContexts) {
  auto host = NewDatabase();
  auto first = NewDatabase();
  auto second = NewDatabase();
  host->AddComponent(first.Get());
  host->AddComponent(second.Get());
  Root hostRoot = NewRoot(host.Get());
  Root firstRoot = NewRoot(first.Get(), hostRoot.Get());
  Root secondRoot = NewRoot(second.Get(), hostRoot.Get());

  VDBLanguageContext* context = hostRoot->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent());
  ASSERT_TRUE(context->CreateComponentsLanguageContexts());
  ASSERT_EQ(context->CountComponentContexts(), 3u);
  EXPECT_EQ(context->GetComponentContext(0), context);
  VDBLanguageContext* component = context->GetComponentContext(2);
  EXPECT_EQ(component->GetRoot(), secondRoot.Get());
  EXPECT_EQ(component->GetParentOwner(), context);
  EXPECT_EQ(context->GetLanguageContextForDatabase(second.Get()), component);
  EXPECT_EQ(context->GetLanguageContextForDatabase(host.Get()), context);
  EXPECT_EQ(context->GetLanguageContextForDatabase(NewDatabase().Get()), nullptr);
  // The component's process variables are its own; its system variables were made too.
  EXPECT_EQ(Get(component, 1, "OK"), "frozen 0");
  // Releasing the components drops the vector's reference to the host as well.
  context->ReleaseComponentContexts();
  EXPECT_EQ(context->CountComponentContexts(), 0u);
  context->Release();

  // A component whose database has no language runtime stops the creation.
  second->SetLanguageRoot(nullptr);
  Context again = NewContext(hostRoot.Get());
  EXPECT_FALSE(again->CreateComponentsLanguageContexts());
  EXPECT_EQ(again->CountComponentContexts(), 3u);
  again->ReleaseComponentContexts();
}

// Abort and its cancelling act on the host context, for every component context; a definitive abort
// stays; an error already set is kept.
TEST_F(LanguageRoot, AbortAcrossComponentContexts) {
  HostWithComponent family;
  VDBLanguageContext* context = family.context;
  VDBLanguageContext* component = family.component;

  component->Abort(false);
  EXPECT_TRUE(context->IsAborting());
  EXPECT_TRUE(component->IsAborting());
  EXPECT_EQ(context->GetError(), -1000);
  context->CancelAbort();
  EXPECT_FALSE(component->IsAborting());
  EXPECT_EQ(context->GetError(), 0);

  context->SetError(55);
  context->Abort(false);
  EXPECT_EQ(context->GetError(), 55);
  component->CancelAbort();
  EXPECT_FALSE(context->IsAborting());
  EXPECT_EQ(context->GetError(), 55);

  context->SetError(0);
  component->Abort(true);
  context->Abort(false);  // a later abort does not make it less definitive
  context->CancelAbort();
  EXPECT_TRUE(component->IsAborting());
  EXPECT_TRUE(context->IsDefinitiveAbort());
  EXPECT_EQ(context->GetError(), 0);
  context->Reset();
  EXPECT_TRUE(context->IsAborting());

}

// An error left on the task's stack becomes the language error; handled with no error method
// enabled, it aborts the process. The error method's depth counts nested calls.
TEST_F(LanguageRoot, UnhandledErrorAborts) {
  auto host = NewDatabase();
  Root hostRoot = NewRoot(host.Get());
  Context context = NewContext(hostRoot.Get());
  kelp::StErrorContextInstaller outer(false);
  auto error = kelp::VRefPtr<kelp::VErrorBase>::Adopt(new kelp::VErrorBase(kelp::VE_INVALID_PARAMETER));
  kelp::VTask::GetCurrent()->PushError(error.Get());
  int16_t code = context->CheckErrorStack(false);
  EXPECT_NE(code, 0);
  EXPECT_EQ(context->GetError(), code);
  EXPECT_TRUE(outer.GetContext().IsEmpty());
  EXPECT_FALSE(context->IsAborting());
  EXPECT_EQ(context->CheckErrorStack(true), 0);  // nothing left on the stack
  kelp::VTask::GetCurrent()->PushError(error.Get());
  context->SetOnErrorCallback(kelp::VString("Handler"));
  EXPECT_FALSE(context->IsOnErrorCallbackEnabled());
  EXPECT_EQ(context->CheckErrorStack(true), kErrQ7Aborted);
  EXPECT_TRUE(context->IsAborting());
  context->CancelAbort();
  EXPECT_FALSE(context->IsAborting());

  context->SetExecutingOnErrorCallback(true);
  context->SetExecutingOnErrorCallback(true);
  context->SetExecutingOnErrorCallback(false);
  EXPECT_TRUE(context->IsExecutingOnErrorCallback());
  context->SetExecutingOnErrorCallback(false);
  EXPECT_FALSE(context->IsExecutingOnErrorCallback());
}

// In a language process, an error no error method takes is reported (a line on the standard error
// stream) and the method aborts; while an error disabler lives, it is only recorded. A clean command
// clears the language error unless an error method is enabled.
TEST_F(LanguageRoot, LanguageProcessReportsUnhandledErrors) {
  auto host = NewDatabase();
  Root hostRoot = NewRoot(host.Get());
  Context context = NewContext(hostRoot.Get());
  auto process = VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
  SetCurrentQ7Task(process.Get());
  kelp::StErrorContextInstaller outer(false);
  auto error = kelp::VRefPtr<kelp::VErrorBase>::Adopt(new kelp::VErrorBase(kelp::VE_INVALID_PARAMETER));

  testing::internal::CaptureStderr();
  kelp::VTask::GetCurrent()->PushError(error.Get());
  EXPECT_EQ(context->CheckErrorStack(false), kErrQ7Aborted);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Q7: error: "), std::string::npos);
  EXPECT_EQ(context->GetError(), kErrQ7Aborted);
  EXPECT_TRUE(context->IsAborting());
  EXPECT_TRUE(outer.GetContext().IsEmpty());
  context->CancelAbort();

  context->SetOnErrorCallback(VString("Handler"));
  {
    StLanguageContextErrorDisabler disabler(context.Get());
    EXPECT_EQ(process->GetErrorDisablerDepth(), 1);
    EXPECT_EQ(process->GetCloseTraceBeforePluginCalls(), 0);
    kelp::VTask::GetCurrent()->PushError(error.Get());
    int16_t code = context->CheckErrorStack(false);
    EXPECT_NE(code, 0);
    EXPECT_NE(code, kErrQ7Aborted);
    EXPECT_EQ(context->GetError(), code);
    EXPECT_FALSE(context->IsAborting());
  }
  EXPECT_EQ(process->GetErrorDisablerDepth(), 0);
  EXPECT_EQ(process->GetCloseTraceBeforePluginCalls(), 1);
  VString name;
  context->GetOnErrorCallback(name);
  EXPECT_EQ(name, VString("Handler"));
  EXPECT_FALSE(context->IsOnErrorCallbackEnabled());

  context->SetError(55);
  EXPECT_EQ(context->CheckErrorStack(false), 0);
  EXPECT_EQ(context->GetError(), 0);
  context->SetOnErrorCallbackEnabled(true);
  context->SetError(55);
  EXPECT_EQ(context->CheckErrorStack(false), 0);
  EXPECT_EQ(context->GetError(), 55);
  SetCurrentQ7Task(nullptr);
}

// An error method that cannot run reports its own failure (-10532) with the errors left, and the
// method aborts; the error method is enabled again afterwards.
TEST_F(LanguageRoot, FailingErrorMethodIsReported) {
  auto host = NewDatabase();
  Root hostRoot = NewRoot(host.Get());
  Context context = NewContext(hostRoot.Get());
  kelp::StErrorContextInstaller outer(false);
  context->SetOnErrorCallback(VString("Gone"));
  context->SetOnErrorCallbackEnabled(true);
  testing::internal::CaptureStderr();
  ExecuteOnErrorCallback(host.Get(), context.Get(), 12);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("10532"), std::string::npos);
  EXPECT_TRUE(context->IsAborting());
  EXPECT_TRUE(context->IsOnErrorCallbackEnabled());
  EXPECT_FALSE(context->IsExecutingOnErrorCallback());
  EXPECT_TRUE(outer.GetContext().IsEmpty());
}

// The language error, the Self stack and the saved debug-log states live on the host context.
TEST_F(LanguageRoot, HostContextStacks) {
  HostWithComponent family;
  VDBLanguageContext* context = family.context;
  VDBLanguageContext* component = family.component;

  EXPECT_EQ(component->SetError(37), context);
  EXPECT_EQ(context->GetError(), 37);
  EXPECT_EQ(component->GetError(), 37);

  EXPECT_EQ(context->GetSelfPointer(), nullptr);
  EXPECT_EQ(context->GetSelfObject(), nullptr);
  context->PopSelfPointer();  // nothing to pop
  component->PushSelfPointer(TheWorld().invoices);
  context->PushSelfPointer();
  EXPECT_EQ(component->GetSelfPointer(), nullptr);
  context->PopSelfPointer();
  int16_t table = 0, field = -1;
  ASSERT_NE(context->GetSelfPointer(), nullptr);
  ASSERT_TRUE(context->GetSelfPointer()->ResolveFieldPointer(table, field));
  EXPECT_EQ(table, GetTableNo(TheWorld().invoices));
  EXPECT_EQ(field, 0);
  component->PushSelfPointer(static_cast<VStrataTableProxy*>(nullptr));  // left for the context's end

  EXPECT_EQ(context->PopDebugLoggerState(), nullptr);
  auto a = VRefPtr<VDebugLoggerInfo>::Adopt(new VDebugLoggerInfo());
  auto b = VRefPtr<VDebugLoggerInfo>::Adopt(new VDebugLoggerInfo());
  context->PushDebugLoggerState(a.Get());
  component->PushDebugLoggerState(b.Get());
  auto popped = VRefPtr<VDebugLoggerInfo>::Adopt(context->PopDebugLoggerState());
  EXPECT_EQ(popped.Get(), b.Get());
  context->PushDebugLoggerState(b.Get());  // left for the context's end

}

// Between lines, the process's requests are served one at a time, a sleep before an abort, and the
// abort is definitive; a component context takes the process from its host context.
TEST_F(LanguageRoot, ProcessRequestsBetweenLines) {
  HostWithComponent family;
  VDBLanguageContext* context = family.context;
  VDBLanguageContext* component = family.component;
  // A process of a task that never runs: its abort kills that task, not the test's.
  auto task = VRefPtr<kelp::VTask>::Adopt(new kelp::VTask(nullptr, 64 * 1024, kelp::eTaskStyleFiber,
                                                          [](kelp::VTask*) -> kelp::sLONG { return 0; }));
  auto process = VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete(task.Get()));
  process->SetLanguageContext(context);
  component->SetQ7Task(process.Get());
  EXPECT_EQ(context->GetQ7Task(), process.Get());

  process->AskToSleep(0);  // nothing to serve
  EXPECT_EQ(process->GetRequests(), 0u);
  process->AskToSleep(5);
  process->Abort();
  EXPECT_TRUE(task->IsDying());
  component->CheckTaskThingsToDo();  // takes the process; serves nothing yet
  EXPECT_EQ(component->GetQ7Task(), process.Get());
  context->CheckTaskThingsToDo();
  EXPECT_EQ(process->GetRequests(), VQ7Task::kRequestAbort);
  EXPECT_FALSE(context->IsAborting());
  component->CheckTaskThingsToDo();
  EXPECT_EQ(process->GetRequests(), 0u);
  EXPECT_TRUE(context->IsAborting());
  EXPECT_TRUE(context->IsDefinitiveAbort());

  process->SetLanguageContext(nullptr);
}

// Deferred errors wait on the host context until they are thrown, in order, unless the error method
// is running.
TEST_F(LanguageRoot, PendingErrorsAreThrownInOrder) {
  auto host = NewDatabase();
  Root hostRoot = NewRoot(host.Get());
  Context context = NewContext(hostRoot.Get());
  kelp::StErrorContextInstaller outer(false);
  context->AddPendingError(nullptr);
  EXPECT_FALSE(context->ThrowPendingErrorsIfNecessary());
  for (kelp::VError code : {kelp::VE_INVALID_PARAMETER, kelp::VE_UNIMPLEMENTED}) {
    auto error = kelp::VRefPtr<kelp::VErrorBase>::Adopt(new kelp::VErrorBase(code));
    context->AddPendingError(error.Get());
  }
  EXPECT_EQ(context->CountPendingErrors(), 2u);
  context->SetExecutingOnErrorCallback(true);
  EXPECT_FALSE(context->ThrowPendingErrorsIfNecessary());
  EXPECT_TRUE(outer.GetContext().IsEmpty());
  context->SetExecutingOnErrorCallback(false);
  EXPECT_TRUE(context->ThrowPendingErrorsIfNecessary());
  EXPECT_EQ(context->CountPendingErrors(), 0u);
  EXPECT_EQ(outer.GetLastError(), kelp::VE_UNIMPLEMENTED);
  EXPECT_FALSE(outer.GetContext().IsEmpty());
  context->SetCurrentlyExecutingDatabaseMethodIndex(3);
  EXPECT_EQ(context->GetCurrentlyExecutingDatabaseMethodIndex(), 3);
}

// The method entries: no method, a removed one, a method of a database without a context here, and
// the pending errors thrown when an execution ends.
TEST_F(LanguageRoot, ProjectMethodEntries) {
  auto host = NewDatabase();
  auto other = NewDatabase();
  auto method = method_list_test::AddMethod(host.Get(), 7, "Empty");
  auto stranger = method_list_test::AddMethod(other.Get(), 8, "Elsewhere");
  ASSERT_TRUE(method && stranger);
  Root root = NewRoot(host.Get());
  Context context = NewContext(root.Get());
  kelp::StErrorContextInstaller errors(false);

  EXPECT_EQ(context->ExecuteProjectMethod(nullptr, 0, nullptr, nullptr, nullptr, 0, 0), -10508);
  EXPECT_EQ(context->GetError(), -10508);
  context->SetError(0);
  EXPECT_EQ(context->ExecuteRunnableProjectMethod(VString("Missing"), 0, nullptr, nullptr, nullptr, 0, 0), -10508);
  context->SetError(0);
  EXPECT_EQ(context->ExecuteProjectMethod(stranger.Get(), 0, nullptr, nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(context->GetError(), 0);

  auto deferred = VRefPtr<kelp::VErrorBase>::Adopt(new kelp::VErrorBase(kelp::VE_INVALID_PARAMETER));
  context->AddPendingError(deferred.Get());
  errors.GetContext().Clear();
  context->ExecuteRunnableProjectMethod(VString("Empty"), 0, nullptr, nullptr, nullptr, 0, 0);
  EXPECT_EQ(context->CountPendingErrors(), 0u);
  EXPECT_FALSE(errors.GetContext().IsEmpty());

  ASSERT_TRUE(host->GetMethodList()->Remove(7, nullptr));
  context->SetError(0);
  EXPECT_EQ(context->ExecuteRunnableProjectMethod(VString("Empty"), 0, nullptr, nullptr, nullptr, 0, 0), -10508);
  // A snapshot taken before the method was removed does not run either.
  EXPECT_EQ(context->ExecuteProjectMethod(method.Get(), 0, nullptr, nullptr, nullptr, 0, 0), -10508);

  // No server can be reached: a method sent there fails with the connection's error.
  EXPECT_EQ(context->ExecuteProjectMethodOnServer(7, 0, nullptr), -10001);
}

// The interprocess lists and the managers are made once, whoever asks first, on the host root.
TEST_F(LanguageRoot, SharedObjectsAreInstalledOnceOnTheHostRoot) {
  auto host = NewDatabase();
  auto component = NewDatabase();
  Root hostRoot = NewRoot(host.Get());
  Root componentRoot = NewRoot(component.Get(), hostRoot.Get());
  EXPECT_EQ(componentRoot->GetParentOwner(), hostRoot.Get());
  EXPECT_EQ(hostRoot->GetNamedSetList(false), nullptr);

  constexpr int kThreads = 8;
  std::vector<VNamedSetList*> sets(kThreads);
  std::vector<VQ7FileManager*> files(kThreads);
  std::vector<VTreeCommands*> trees(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      VDBLanguageRoot* root = i % 2 ? componentRoot.Get() : static_cast<VDBLanguageRoot*>(hostRoot.Get());
      sets[size_t(i)] = root->GetNamedSetList(true);
      files[size_t(i)] = root->GetQ7FileManager();
      trees[size_t(i)] = root->GetTreeCommands();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(sets[size_t(i)], sets[0]);
    EXPECT_EQ(files[size_t(i)], files[0]);
    EXPECT_EQ(trees[size_t(i)], trees[0]);
  }
  EXPECT_TRUE(sets[0]->IsShared());
  EXPECT_EQ(hostRoot->GetNamedSetList(false), sets[0]);
  VNamedSelectionList* selections = componentRoot->GetNamedSelectionList(true);
  EXPECT_EQ(hostRoot->GetNamedSelectionList(false), selections);

  VString about;
  componentRoot->SetAboutCallback(VString("Show about"));
  hostRoot->GetAboutCallback(about);
  EXPECT_EQ(about.ToUTF8(), "Show about");
  componentRoot->SetFormulaCacheSize(20);
  EXPECT_EQ(hostRoot->GetFormulaCacheSize(), 20);
}

// A root wrapped by a mode root that made its semaphore list uses that list.
TEST_F(LanguageRoot, SemaphoreListComesFromTheOwner) {
  struct ModeRoot : VDBLanguageRoot_interpreted {
    ModeRoot() : VDBLanguageRoot_interpreted(nullptr, nullptr, true) { _CreateSemaphoreList(); }
  };
  Root mode = Root::Adopt(new ModeRoot());
  Root inner = NewRoot(nullptr);
  EXPECT_EQ(inner->GetSemaphoreList(), nullptr);
  inner->SetOwner(mode.Get());
  ASSERT_NE(mode->GetSemaphoreList(), nullptr);
  EXPECT_EQ(inner->GetSemaphoreList(), mode->GetSemaphoreList());
  EXPECT_EQ(inner->GetParentOwner(), mode.Get());
}

TEST_F(LanguageRoot, AssertionsEpsilonAndTemporaryNames) {
  auto database = NewDatabase();
  Root root = NewRoot(database.Get());
  Context before = NewContext(root.Get());
  EXPECT_TRUE(before->IsAssertEnabled());
  root->SetAssertEnabledAllContexts(false);
  EXPECT_FALSE(before->IsAssertEnabled());
  EXPECT_FALSE(NewContext(root.Get())->IsAssertEnabled());
  // A component root made later starts with its host's default.
  Root component = NewRoot(NewDatabase().Get(), root.Get());
  EXPECT_FALSE(component->GetDefaultAssertions());

  // The operators compare reals with the root's tolerance.
  EXPECT_DOUBLE_EQ(GetOperatorEpsilon(before.Get()), 0.000001);
  root->SetEpsilon(0.25);
  EXPECT_DOUBLE_EQ(GetOperatorEpsilon(before.Get()), 0.25);
  EXPECT_DOUBLE_EQ(GetOperatorEpsilon(nullptr), 0.000001);

  VString name;
  before->GetTemporaryVariableName(26, name);
  EXPECT_EQ(name.ToUTF8(), "$form_1A_1");
  before->GetTemporaryVariableName(26, name);
  EXPECT_EQ(name.ToUTF8(), "$form_1A_2");

  unsigned char in[] = {5, 'a', 'b', 'c', 'd', 'e'};
  unsigned char out[4] = {};
  EXPECT_TRUE(before->ResolveVariableName(in, 1, 0, out, sizeof out));
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), 3), "abc");
  uint32_t number = 9;
  EXPECT_FALSE(before->NormalizeVariableName(1, in, &number));
  EXPECT_EQ(number, 9u);
}

}  // namespace
