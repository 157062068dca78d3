// Client requests. With no server connection in this build, Send refuses every request.
#include "network/q7_request.h"

#include "platform/basalt/vstream.h"

VQ7Request::VQ7Request(int16_t number)
    : fNumber(number),
      fOutput(std::make_unique<kelp::VMemoryStream>()),
      fInput(std::make_unique<kelp::VMemoryStream>()) {
  fOutput->OpenWriting();
}

VQ7Request::~VQ7Request() = default;

kelp::VStream* VQ7Request::GetOutputStream() { return fOutput.get(); }

kelp::VStream* VQ7Request::GetInputStream() { return fInput.get(); }

int16_t VQ7Request::Send() {
  fOutput->CloseWriting();
  // No server connection exists: the request never leaves, and its empty reply is never read.
  fError = kErrorNoConnection;
  return fError;
}

StQ7Request::StQ7Request(int16_t number) : fRequest(new VQ7Request(number)) {}

StQ7Request::~StQ7Request() { fRequest->Release(); }
