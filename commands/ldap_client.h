// ILDAPClient: the LDAP login of a process, made by the LDAP commands over the LDAP component and kept
// by the process's language context until the logout.
#pragma once

#include "platform/basalt/vobject.h"

class ILDAPClient : public kelp::IRefCountable {
 protected:
  ~ILDAPClient() override = default;
};
