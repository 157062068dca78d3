// VDBBaseContext: the data context of a process (its table contexts, record stacks and engine
// context). The language contexts of a process share it. So far it holds nothing.
#pragma once

#include "platform/basalt/vobject.h"

class VDBBaseContext : public kelp::IRefCountable {
 public:
  VDBBaseContext();
  // Brings the context back to the state of a fresh process.
  virtual void Reinit();
  // Empties the record stacks of the tables.
  virtual void PopAllRecords();

 protected:
  ~VDBBaseContext() override;
};
