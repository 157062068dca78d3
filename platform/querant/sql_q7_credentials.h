// The credentials this program logs in with when it administers another copy's SQL server (starting
// or stopping it): read from a file only its owner may read, one server a line, never built in.
#pragma once

#include <string>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

// The credentials' errors (signature 'qrnt', the connector's; 30 and up).
constexpr VError VE_QRNT_NO_CREDENTIALS = MakeVError(MakeOsType("qrnt"), 30);       // none for that server
constexpr VError VE_QRNT_CREDENTIALS_EXPOSED = MakeVError(MakeOsType("qrnt"), 31);  // others may read the file

}  // namespace kelp

// The file holds lines "address:port<TAB>user<TAB>password" (the password is the rest of the line,
// spaces and tabs included); empty lines and lines beginning with "#" are skipped. The address and
// port are written as the server is reached, as in the file of pinned certificates. A file that is
// not a regular file of this user, or that its group or others may read or write, is not used at all.
class SQLQ7Credentials {
 public:
  // The user and password configured for address:port: VE_OK, VE_QRNT_NO_CREDENTIALS when the file
  // or its line is missing, VE_QRNT_CREDENTIALS_EXPOSED when the file is not private. The outputs are
  // left empty unless VE_OK. The caller clears outPassword once used.
  static kelp::VError Find(const kelp::VString& address, kelp::sLONG port, kelp::VString& outUser,
                           kelp::VString& outPassword);
  // The file: by default "sql_servers.credentials" in the preferences folder, beside the pins.
  static void SetFile(const std::string& path);
  static std::string GetFile();
};
