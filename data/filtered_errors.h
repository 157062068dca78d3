// StFilteredErrors: a scope that drops the errors of chosen codes raised inside it.
#pragma once

#include <vector>

#include "platform/basalt/verror.h"

// A scope whose errors with the given codes are dropped at its end; the others go on to the
// caller's error context in their order.
class StFilteredErrors {
 public:
  explicit StFilteredErrors(std::vector<kelp::VError> codes) : fCodes(std::move(codes)) {}
  StFilteredErrors(const StFilteredErrors&) = delete;
  StFilteredErrors& operator=(const StFilteredErrors&) = delete;
  ~StFilteredErrors();

 private:
  std::vector<kelp::VError> fCodes;        // the codes dropped at the end of the scope
  kelp::StErrorContextInstaller fInstaller{true};  // collects what is raised inside the scope
};
