// Fuzzes the reading of the PHP interpreter's reply: any output and error output give headers, errors
// and a function result, never a fault; the body left is a suffix of the output, and the raw reading
// keeps the output whole.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "web/php/vcall_script_php.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte splits the rest into the output and the error output.
  size_t split = size > 1 ? size_t(data[0]) % size : 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  split = std::min(split, rest.size());
  const std::string output = rest.substr(0, split), errorOutput = rest.substr(split);

  std::multimap<kelp::VString, kelp::VString> headers, errors, rawHeaders, rawErrors;
  std::string body = output, raw = output, result, rawResult;
  bool hasErrors = ParsePHPReply(body, errorOutput, false, headers, errors, result);
  bool rawHasErrors = ParsePHPReply(raw, errorOutput, true, rawHeaders, rawErrors, rawResult);
  if (raw != output || rawHasErrors != hasErrors || result != rawResult || headers.size() != rawHeaders.size())
    std::abort();
  if (body.size() > output.size() || output.compare(output.size() - body.size(), body.size(), body) != 0) std::abort();
  if (!errorOutput.empty() && !hasErrors) std::abort();
  return 0;
}
