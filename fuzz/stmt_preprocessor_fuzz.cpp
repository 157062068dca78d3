// SQL text on its way to an ODBC data source: comments removed, then references to variables and
// fields turned into parameter markers. Any text is read; the output never grows, and every
// placeholder has its marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/basalt/vstring.h"
#include "sql/stmt_preprocessor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kelp::VString text(std::string(reinterpret_cast<const char*>(data), size));
  VStmtPreprocessor preprocessor(text, nullptr);
  preprocessor.SkipComments();
  const size_t input = size_t(preprocessor.GetInputStatement().GetLength());
  if (input > size_t(text.GetLength())) abort();
  if (preprocessor.Start() != 0) abort();
  const std::u16string_view output = preprocessor.GetOutputStatement().View();
  if (output.size() > input) abort();
  size_t markers = 0;
  for (char16_t c : output)
    if (c == u'?') ++markers;
  if (size_t(preprocessor.GetPlaceholderCount()) > markers) abort();
  for (const VStmtPlaceholder& placeholder : preprocessor.GetPlaceholders())
    if (placeholder.fName.IsEmpty()) abort();
  return 0;
}
