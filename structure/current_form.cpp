// VCurrentForm: the designation of a form.
#include "structure/current_form.h"

#include <utility>

#include "structure/q7_database.h"
#include "structure/form_list.h"

// The copy shares other's description, so it takes its own reference here; the destructor's
// ReleaseInfo gives it back. The change count is copied along with the rest.
VCurrentForm::VCurrentForm(const VCurrentForm& other)
    : fDatabase(other.fDatabase),
      fTable(other.fTable),
      fFormNumber(other.fFormNumber),
      fName(other.fName),
      fInfo(other.fInfo),
      fChangeCount(other.fChangeCount) {
  if (fInfo) fInfo->Retain();
}

VCurrentForm& VCurrentForm::operator=(const VCurrentForm& other) {
  if (this == &other) return *this;
  // The new description is retained before the old one is released. When both objects hold the
  // same description, its count therefore never falls to zero in between.
  if (other.fInfo) other.fInfo->Retain();
  ReleaseInfo();
  fInfo = other.fInfo;
  fDatabase = other.fDatabase;
  fTable = other.fTable;
  fFormNumber = other.fFormNumber;
  fName = other.fName;
  // The change count is raised, not copied from other, so a holder that compares it with an
  // earlier reading sees that the form changed.
  ++fChangeCount;
  return *this;
}

VCurrentForm::~VCurrentForm() { ReleaseInfo(); }

void VCurrentForm::ReleaseInfo() {
  // fInfo is set to null before Release runs, so the member never points at a reference already
  // given back.
  if (fInfo) std::exchange(fInfo, nullptr)->Release();
}

void VCurrentForm::UseFormByResourceID(int32_t number, const kelp::VString& name) {
  ReleaseInfo();
  fFormNumber = number;
  fName = name;
  ++fChangeCount;
}

void VCurrentForm::UseFormByResourceID(int32_t number, const kelp::VString* name) {
  UseFormByResourceID(number, name ? *name : kelp::VString());
}

void VCurrentForm::UseForm(VFormInfo* info) {
  if (info) info->Retain();
  ReleaseInfo();
  fInfo = info;
  // Designating by description drops any number; the name comes from the description, or stays
  // empty for null.
  fFormNumber = 0;
  fName.Clear();
  if (info) info->GetName(fName);
  ++fChangeCount;
}

void VCurrentForm::FromOtherSameTable(const VCurrentForm& other) {
  if (this == &other) return;
  if (other.fInfo) other.fInfo->Retain();
  ReleaseInfo();
  fInfo = other.fInfo;
  fFormNumber = other.fFormNumber;
  fName = other.fName;
  ++fChangeCount;
}

VFormInfo* VCurrentForm::RetainFormInfo() const {
  if (fInfo) {
    fInfo->Retain();
    return fInfo;
  }
  // Without a description, number 0 or a missing database gives null. Otherwise the database looks
  // the number up among the forms of fTable and returns a reference for the caller.
  if (fFormNumber == 0 || !fDatabase) return nullptr;
  return fDatabase->RetainFormInfo(fTable, fFormNumber);
}
