// Fuzzes the reading of a synchronisation URL's query and names: any text ends (every step takes
// something or the reading stops), and every format read begins with ".".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/basalt/vstring.h"
#include "web/sql_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelp::VString text;
  text.FromUTF8(std::string(reinterpret_cast<const char*>(data), size));
  SQLSyncQuery query;
  ReadSQLSyncQuery(text, query);
  for (const kelp::VString& format : query.fFormats)
    if (format.IsEmpty() || format.View().front() != u'.') std::abort();
  // The names of a field list: each step shortens the text or stops at "[".
  kelp::VString rest = text;
  while (!rest.IsEmpty()) {
    const size_t before = rest.GetLength();
    kelp::VString name;
    GetSQLName(rest, u',', name);
    if (rest.GetLength() >= before) {
      if (rest.View().front() != u'[' || !name.IsEmpty()) std::abort();
      break;
    }
  }
  return 0;
}
