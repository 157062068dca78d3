// ILDAPClient: the LDAP login of a process, made by the LDAP commands over the LDAP component and kept
// by the process's language context until the logout. The interface is the component's own.
#pragma once

#include "components/ldap/ldap_client.h"
