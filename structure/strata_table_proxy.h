// VStrataTableProxy: the program's handle on one table of a database, as the language's token lines,
// formulas and name resolution see it. Only what those read is here so far: the table's number and
// its name.
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

// Shared between whoever names the table (a formula cache key, a calcblock's default table); the
// structure keeps one proxy per table and hands out references.
class VStrataTableProxy : public kelp::IRefCountable {
 public:
  // A proxy for table number tableNumber (from 1) named name.
  VStrataTableProxy(kelp::sWORD tableNumber, const kelp::VString& name);

  kelp::sWORD GetTableNumber() const { return fTableNumber; }
  // The table's name as the structure holds it.
  void GetName(kelp::VString& outName) const { outName = fName; }

 protected:
  ~VStrataTableProxy() override = default;

 private:
  kelp::sWORD fTableNumber;  // the table's number in its database, from 1
  kelp::VString fName;       // the table's name
};
