// Client requests, carried by the installed transport; without one, Send refuses every request.
#include "structure/q7_request.h"

#include <atomic>

#include "platform/basalt/vstream.h"

namespace {
std::atomic<IQ7RequestTransport*> sTransport{nullptr};
}  // namespace

void SetQ7RequestTransport(IQ7RequestTransport* transport) { sTransport.store(transport); }

IQ7RequestTransport* GetQ7RequestTransport() { return sTransport.load(); }

VQ7Request::VQ7Request(int16_t number)
    : fNumber(number),
      fOutput(std::make_unique<kelp::VMemoryStream>()),
      fInput(std::make_unique<kelp::VMemoryStream>()) {
  IQ7RequestTransport* transport = sTransport.load();
  fNeedSwap = transport && transport->NeedsSwap();
  fOutput->SetNeedSwap(fNeedSwap);
  fOutput->OpenWriting();
}

VQ7Request::~VQ7Request() = default;

kelp::VStream* VQ7Request::GetOutputStream() { return fOutput.get(); }

kelp::VStream* VQ7Request::GetInputStream() { return fInput.get(); }

int16_t VQ7Request::Send() {
  fOutput->CloseWriting();
  IQ7RequestTransport* transport = sTransport.load();
  if (!transport) {
    // No server connection exists: the request never leaves, and its empty reply is never read.
    fError = kErrorNoConnection;
    return fError;
  }
  std::vector<uint8_t> reply;
  fError = transport->Exchange(fNumber, fOutput->StealData(), reply);
  fInput = std::make_unique<kelp::VMemoryStream>(reply.data(), reply.size());
  fInput->SetNeedSwap(fNeedSwap);
  fInput->OpenReading();
  return fError;
}

StQ7Request::StQ7Request(int16_t number) : fRequest(new VQ7Request(number)) {}

StQ7Request::~StQ7Request() { fRequest->Release(); }
