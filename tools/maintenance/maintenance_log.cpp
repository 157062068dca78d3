// The texts of the maintenance logs: control characters made visible, and the outcome of a run read
// back from its log.
#include <string>

#include "platform/basalt/vvalue_bag.h"
#include "structure/q7_log_files.h"
#include "tools/maintenance/data_tools.h"

using namespace kelp;

namespace {

// Copies the text byte by byte through UTF-8. Each byte of 32 or above is kept, and each byte
// below 32 becomes either one space or its name in parentheses. For example, "a\tb" gives "a b"
// with spaces and "a(HT)b" without. Byte 127 is kept as it is.
VString ReplaceControls(const VString& text, bool withSpaces) {
  static const char* const kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",
                                         "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                         "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  std::string in = text.ToUTF8(), out;
  out.reserve(in.size());
  for (char c : in) {
    // The cast to unsigned makes the bytes of multi-byte UTF-8 sequences (128 and above) pass the
    // test below unchanged. It also keeps the index into kNames within 0 to 31.
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 32) {
      out += c;
    } else if (withSpaces) {
      out += ' ';
    } else {
      out += '(';
      out += kNames[u];
      out += ')';
    }
  }
  return VString(out);
}

}  // namespace

VString AbbreviateControlCharacters(const VString& text) { return ReplaceControls(text, false); }

VString SpaceControlCharacters(const VString& text) { return ReplaceControls(text, true); }

int32_t StatusOfMaintenanceLog(const std::string& text, VTime* outTime) {
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  // The reader needs a value bag, so a fresh one is made here and released on return. Only the
  // status it answers and whatever it writes to outTime reach the caller.
  return ReadQ7MaintenanceLogStatus(text, *bag, outTime);
}
