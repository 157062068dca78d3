// Form objects as the language designates them: VFormObjectRef (an object name pattern, or the
// variable or field an object shows, read in a language context), VFormObject (an object of a running
// form, which tells whether a designation names it) and VFormObjectIterator (the objects of a running
// form in their order).
#pragma once

#include <cstdint>

#include "language/runtime/operand_reference.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDBLanguageContext;
class VFormContext;

class VFormObjectRef : public kelp::IRefCountable {
 public:
  // The objects whose name matches the pattern.
  explicit VFormObjectRef(const kelp::VString& name);
  // The objects that show the variable or field of operand (copied; null: none), or, without operand,
  // whose name matches name; the operand is read in context (borrowed).
  VFormObjectRef(const champoper_runtime* operand, const kelp::VString& name, VDBLanguageContext* context);

  bool HasOperand() const { return fHasOperand; }
  const champoper_runtime& GetOperand() const { return fOperand; }
  const kelp::VString& GetName() const { return fName; }
  VDBLanguageContext* GetLanguageContext() const { return fContext; }

 private:
  bool fHasOperand = false;
  champoper_runtime fOperand{};      // valid when fHasOperand
  kelp::VString fName;               // the name pattern
  VDBLanguageContext* fContext = nullptr;  // borrowed
};

class VFormObject {
 public:
  virtual ~VFormObject() = default;
  // Whether the designation names this object.
  virtual bool MatchForReference(const VFormObjectRef& ref) const = 0;
};

// The objects of a running form, first to last. Forms cannot be loaded yet, so a form context has no
// objects and the walk is empty.
class VFormObjectIterator {
 public:
  explicit VFormObjectIterator(VFormContext* context) : fContext(context) {}
  // The current object (borrowed); null past the end.
  VFormObject* Current() const { return nullptr; }
  VFormObjectIterator& operator++() { return *this; }
  VFormContext* GetFormContext() const { return fContext; }

 private:
  VFormContext* fContext;  // borrowed
};
