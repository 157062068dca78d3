// VStrataTableProxy: the program's handle on one table.
#include "structure/strata_table_proxy.h"

VStrataTableProxy::VStrataTableProxy(kelp::sWORD tableNumber, const kelp::VString& name)
    : fTableNumber(tableNumber), fName(name) {}
