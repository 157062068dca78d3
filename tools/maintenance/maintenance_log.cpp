// The texts of the maintenance logs: control characters made visible, and the outcome of a run read
// back from its log.
#include <string>

#include "tools/maintenance/data_tools.h"

using namespace kelp;

namespace {

VString ReplaceControls(const VString& text, bool withSpaces) {
  static const char* const kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",
                                         "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
                                         "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  std::string in = text.ToUTF8(), out;
  out.reserve(in.size());
  for (char c : in) {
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
  if (text.find("<verifylog") == std::string::npos) return kQ7LastStatus_Unreadable;
  size_t stop = text.find("<stop_timer");
  if (stop == std::string::npos) return kQ7LastStatus_Unfinished;
  size_t end = text.find("/>", stop);
  std::string element = text.substr(stop, end == std::string::npos ? std::string::npos : end - stop);
  auto attribute = [&element](const char* name) {
    std::string key = std::string(" ") + name + "=\"";
    size_t at = element.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    size_t close = element.find('"', at);
    return close == std::string::npos ? std::string() : element.substr(at, close - at);
  };
  if (outTime) outTime->FromXMLString(VString(attribute("time")));
  std::string success = attribute("success");
  int32_t status = success == "true" ? kQ7LastStatus_Success : success == "false" ? kQ7LastStatus_Failure
                                                                                   : kQ7LastStatus_Unknown;
  if (attribute("user_canceled") == "true") status |= kQ7LastStatus_UserCanceled;
  return status;
}
