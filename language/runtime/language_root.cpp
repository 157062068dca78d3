// VDBLanguageRoot: construction and destruction.
#include "language/runtime/language_root.h"

VDBLanguageRoot::VDBLanguageRoot(VQ7Database* database, VDBLanguageRoot* parent, bool unicode)
    : fDatabase(database), fParent(parent), fUnicode(unicode) {
  if (fParent) fParent->Retain();
}

VDBLanguageRoot::~VDBLanguageRoot() {
  if (fParent) fParent->Release();
}
