// The set and named-selection requests of remote clients, in both directions: random bodies handed
// to the server's handlers for every request number, and random replies handed to the client's
// readers, in either byte order. Nothing may crash or read past the bytes; a refused body changes
// nothing the sending process does not own.
#include <cstdint>
#include <vector>

#include "app/shell/language_services.h"
#include "data/named_selection.h"
#include "data/remote_set_requests.h"
#include "data/strata_base_context.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "fuzz/fuzz_process_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

namespace {

VDBLanguageContext* sContext = nullptr;

// Answers every request with the reply the fuzzer chose.
class ReplyTransport : public IQ7RequestTransport {
 public:
  bool NeedsSwap() const override { return fSwap; }
  int16_t Exchange(int16_t, const std::vector<uint8_t>&, std::vector<uint8_t>& reply) override {
    reply = fReply;
    return 0;
  }
  bool fSwap = false;
  std::vector<uint8_t> fReply;
};

ReplyTransport sTransport;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadLanguageForFuzzing();
  InstallLanguageServices();  // the semaphores and lists of a process, as the program installs them
  VStrataTableProxy* table = nullptr;
  VQ7Database* database = MakeFuzzDatabase(true, &table);
  VQ7Database::SetApplicationDatabase(database);
  auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  CStrataContext* process = manager->NewContext();  // lives as long as the fuzzer
  auto* base = new VDBBaseContext_strata(database, process);
  VDBLanguageRoot* root = VDBLanguageRoot_modeinterp::Create(database, nullptr, true);
  sContext = root->CreateContext(base, nullptr, kelp::VIntlMgr::GetCurrent());
  VDBLanguageContext::SetCurrent(sContext);
  SetQ7RequestTransport(&sTransport);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  uint8_t mode = data[0];
  int16_t number = int16_t(21 + data[1] % 18);
  bool swap = (mode & 1) != 0;
  std::vector<uint8_t> bytes(data + 2, data + size);
  kelp::StErrorContextInstaller errors(false);
  if ((mode & 2) == 0) {
    VQ7SetRequestServer server(sContext);
    kelp::VMemoryStream body(bytes.data(), bytes.size()), reply;
    body.SetNeedSwap(swap);
    body.OpenReading();
    reply.SetNeedSwap(swap);
    reply.OpenWriting();
    server.Handle(number, body, reply);
    return 0;
  }
  sTransport.fSwap = swap;
  sTransport.fReply = bytes;
  kelp::VString name("S");
  VServerSetReply set;
  int16_t table = 0;
  int32_t count = 0, position = 0;
  bool member = false;
  switch (number % 7) {
    case 0: req_UseNamedSelection(sContext, name, (mode & 4) != 0, &table, &position); break;
    case 1: req_GetNamedSelection(sContext, name, name); break;
    case 2: req_IsInSet(sContext, name, 1, 0, &table, &member); break;
    case 3: req_CountSet(sContext, name, &count); break;
    case 4: req_GetSet(sContext, name, &set); break;
    case 5: req_UseSet(sContext, name, (mode & 4) != 0, &table, &position); break;
    default: {
      VSetOperand first, second;
      first.fName = name;
      second.fName = name;
      req_CombineSets(sContext, 2, first, second, nullptr, &set);
    }
  }
  return 0;
}
