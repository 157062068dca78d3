// VCodeDescriptor: the name of one piece of method code of a database (a project method, a database
// method, a trigger, a form or object method, the tag processor's code). Execution frames carry the
// descriptor of the code they run. So far the project method's descriptor and what the interpreter
// asks of a descriptor: its code, its database, its label and whether it may be edited.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VQ7Database;

// Code types.
enum ECodeType : int16_t {
  kCodeTypeProjectMethod = 1,
  kCodeTypeFormObjectMethod = 2,
  kCodeTypeFormMethod = 3,
  kCodeTypeDatabaseMethod = 5,
  kCodeTypeTrigger = 7,
  kCodeTypeTagProcessor = 9,
};

class VCodeDescriptor : public kelp::VObject, public kelp::IRefCountable {
 public:
  ECodeType GetCodeType() const { return fCodeType; }
  // The design-object ID of the code: the method number the stored tokens are found by.
  int32_t GetCodeID() const { return fCodeID; }
  // The database that owns the code; not retained.
  VQ7Database* GetDatabase() const { return fDatabase; }

  // The label of the code for a person (a method's name).
  virtual void GetLabelString(kelp::VString& label, bool decorated) const = 0;
  // Whether the code may be opened in the code editor.
  virtual bool IsEditionAllowed() const { return fDatabase != nullptr; }

 protected:
  VCodeDescriptor(ECodeType codeType, int32_t codeID, VQ7Database* database)
      : fCodeType(codeType), fCodeID(codeID), fDatabase(database) {}
  ~VCodeDescriptor() override = default;

 private:
  ECodeType fCodeType;     // kind of code
  int32_t fCodeID;         // design-object ID; 0 for the tag processor
  VQ7Database* fDatabase;  // not retained
};

// A project method by its ID and name.
class VProjectMethodDesc : public VCodeDescriptor {
 public:
  // A new descriptor with one reference.
  VProjectMethodDesc(VQ7Database* database, int32_t methodID, const kelp::VString& name)
      : VCodeDescriptor(kCodeTypeProjectMethod, methodID, database), fName(name) {}

  void GetLabelString(kelp::VString& label, bool decorated) const override;
  void GetMethodName(kelp::VString& name) const { name = fName; }

 protected:
  ~VProjectMethodDesc() override = default;

 private:
  kelp::VString fName;  // the method's name
};
