// Fuzzes the SOAP envelope parser and its any-type second pass: any bytes are parsed without fault;
// the state stays within its bounds (at most 100 arguments, indexes in range) and a refused document
// leaves an error text.
#include <cstdint>
#include <cstdlib>

#include "platform/basalt/vobject.h"
#include "web/soap_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::VXMLUntrustedLimits limits;
  limits.fMaxBytes = 1 << 20;
  auto context = kelp::VRefPtr<VSOAPContext>::Adopt(SOAP_ParseXML(data, size, &limits));
  if (context->GetArgumentCount() < 0 || context->GetArgumentCount() > kSOAPMaxArguments) std::abort();
  if (context->GetErrorState() != VSOAPContext::kNoError && context->GetErrorText().empty()) std::abort();
  for (const auto& [index, name] : context->GetAnyTypeArguments())
    if (index < 0 || index >= kSOAPMaxArguments || name.IsEmpty()) std::abort();
  for (int32_t i = 0; i < context->GetArgumentCount(); ++i)
    if (!context->getArg(i)) std::abort();
  SOAP_ParseXML(context.Get(), data, size, nullptr, nullptr);
  return 0;
}
