// Fuzzes the interpreter on stored methods: any method token stream the loader accepts is run as a
// method, through the line loop, the statements and the evaluator, with the real variable table
// and the doubles of the pieces the interpreter calls (commands, methods). Whatever the lines hold (unbalanced
// structures, ends without heads, misplaced tokens, deep nesting, a method calling itself) the run
// must end with a language error or none, never a crash. The runs take turns in one fiber with a
// process's stack (mapping and unmapping a fresh stack cost more than most runs). A run that loops is
// aborted (-1000) after a budget of lines, as a user's abort request served at a line would end it; one
// that spins without reaching a line (inside a command or an expression) is killed after a while, which
// the interpreter turns into the same abort, and the next run gets a new fiber.
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "app/shell/language_services.h"
#include "fuzz/fuzz_language.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/current_process.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/tokens/method_tokens.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "testing/support/language/runtime/interpreter_doubles.h"
#include "testing/support/language/runtime/stand_in_process.h"

namespace {

VQ7Database* sDatabase = nullptr;
VDBLanguageRoot_interpreted* sRoot = nullptr;

// The process the runs stand in: it keeps a request pending, so that the line loop asks it at every
// line, and aborts the run's context once the run has gone through kLineBudget lines. The budget is far
// above what a run without a loop goes through, and a looping run reaches it in a few milliseconds
// (the 25 ms stop below cost every looping input its whole 25 ms).
class LineBudget : public VStandInProcess {
 public:
  static constexpr int32_t kLineBudget = 20000;

  void Start(VDBLanguageContext* context) {
    fContext = context;
    fLines = 0;
    fRequests.store(1, std::memory_order_release);
  }
  void Stop() { fContext = nullptr; }

 protected:
  void ServeRequests() override {
    if (++fLines == kLineBudget && fContext) fContext->Abort(true);
  }

 private:
  int32_t fLines = 0;
};

LineBudget* sBudget = new LineBudget();  // lives as long as the fuzzer

struct Run {
  VQ7Tokens* tokens;
  int16_t result = 0;
  bool done = false;
};

Run* sWaiting = nullptr;  // the run handed to the fiber, until it is done

void RunMethod(Run* run) {
  auto context = kelp::VRefPtr<VDBLanguageContext>::Adopt(sRoot->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent()));
  VDBLanguageContext::SetCurrent(context.Get());
  context->SetQ7Task(sBudget);
  sBudget->Start(context.Get());
  calcblock block(context.Get(), nullptr, 0, nullptr);
  auto descriptor = kelp::VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(sDatabase, 1, kelp::VString("m")));
  run->result = context->DoExecute(block, descriptor.Get());
  sBudget->Stop();
  context->SetQ7Task(nullptr);
  VDBLanguageContext::SetCurrent(nullptr);
}

// The fiber: runs each run handed to it, then gives the thread back, until it is killed. Nothing of a
// run stays behind for the next one (the error stack is emptied, the context goes with the run).
kelp::sLONG Serve(kelp::VTask* task) {
  while (!task->IsDying()) {
    if (Run* run = sWaiting) {
      RunMethod(run);
      kelp::GetCurrentErrorContext().Clear();
      // The command double records every call; kept, the record would grow with every run, and a run
      // that ends with more allocations than it freed makes libFuzzer run it again and scan the whole
      // process for leaks.
      RecordedCalls().clear();
      run->done = true;
      sWaiting = nullptr;
    }
    kelp::VTaskMgr::YieldNow();
  }
  return 0;
}

kelp::VRefPtr<kelp::VTask> sFiber;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLanguageServices();  // the commands the methods call, as the program binds them
  LoadLanguageForFuzzing();
  VQ7Pointer::InstallValueServices();
  VStrataTableProxy* table = nullptr;
  sDatabase = MakeFuzzDatabase(true, &table);
  sRoot = VDBLanguageRoot_interpreted::Create(sDatabase, nullptr, true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  int16_t error = 0;
  auto tokens = kelp::VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(data, int32_t(size), error));
  if (!tokens || tokens->WriteResource(sDatabase, 1) != 0) return 0;

  if (!sFiber) {
    sFiber = kelp::VRefPtr<kelp::VTask>::Adopt(new kelp::VTask(nullptr, 512 * 1024, kelp::eTaskStyleFiber, &Serve));
    if (!sFiber->Run()) {
      sFiber = nullptr;
      return 0;
    }
  }
  Run run{tokens.Get()};
  sWaiting = &run;
  // A run that spins without reaching a line (so the budget never ends it) is stopped after 25 ms.
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(25);
  // The fiber runs on this thread: YieldNow gives it the thread at once, and it gives it back after its
  // turn. (Yield would keep the thread until this task's own turn is over, spinning here.)
  while (!run.done && !sFiber->IsDead()) {
    if (std::chrono::steady_clock::now() > limit && !sFiber->IsDying()) sFiber->Kill();
    kelp::VTaskMgr::YieldNow();
  }
  if (sFiber->IsDying() || sFiber->IsDead()) {
    // A killed fiber ends once it is given the thread again; the next run starts a new one.
    while (!sFiber->IsDead()) kelp::VTaskMgr::YieldNow();
    sFiber = nullptr;
    sWaiting = nullptr;
  }
  // Every language error is a number the language knows: nothing else may come out of a run.
  if (run.result < -32000) std::abort();
  return 0;
}
