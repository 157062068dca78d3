// VDBLanguageRoot: the per-database half of the language runtime. One root per database whose
// language is running; it makes the language context of each process (CreateContext). So far what
// the interpreter asks of it: its database, its parent root, the Unicode-language flag and the
// creation of contexts by the mode's root.
#pragma once

#include "platform/basalt/vobject.h"

class VDBBaseContext;
class VDBLanguageContext;
class VDBLanguageRoot_interpreted;
class VQ7Database;

class VDBLanguageRoot : public kelp::VObject, public kelp::IRefCountable {
 public:
  VQ7Database* GetDatabase() const { return fDatabase; }
  VDBLanguageRoot* GetParent() const { return fParent; }
  // Whether the database's language runs in Unicode (texts are Unicode texts).
  bool WithUnicodeLanguage() const { return fUnicode; }

  // A new context of this root for the calling task (one reference), made by the mode's root.
  VDBLanguageContext* CreateContext(VDBBaseContext* baseContext, VDBLanguageContext* parent) {
    return DoCreateContext(baseContext, parent);
  }
  // The interpreted root of this root, or null.
  virtual VDBLanguageRoot_interpreted* GetRoot_interpreted() { return nullptr; }

 protected:
  // database is not retained: the root lives as long as its database's language. parent is retained.
  VDBLanguageRoot(VQ7Database* database, VDBLanguageRoot* parent, bool unicode);
  ~VDBLanguageRoot() override;
  virtual VDBLanguageContext* DoCreateContext(VDBBaseContext* baseContext, VDBLanguageContext* parent) = 0;

 private:
  VQ7Database* fDatabase;     // borrowed
  VDBLanguageRoot* fParent;   // retained; null for the host database's root
  bool fUnicode;              // the database's Unicode-language setting, fixed at creation
};
