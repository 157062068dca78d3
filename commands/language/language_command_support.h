// What the routines of the language commands share.
#pragma once

#include <cstdint>

#include "language/runtime/data_source.h"

struct runtimeq7Link;

// The operator codes of an operator keyword passed as an argument.
constexpr uint8_t kOperatorLess = 4;
constexpr uint8_t kOperatorGreater = 5;

// Whether the link's database runs its language in Unicode.
bool IsUnicodeLanguage(const runtimeq7Link* link);
// The code of the operator keyword passed as parameter n; 0 when it is none.
uint8_t OperatorParam(const runtimeq7Link* link, int32_t n);

// A retained source, released when it goes.
class SourceHolder {
 public:
  explicit SourceHolder(VDataSource* source) : fSource(source) {}
  ~SourceHolder() {
    if (fSource) fSource->Release();
  }
  SourceHolder(const SourceHolder&) = delete;
  SourceHolder& operator=(const SourceHolder&) = delete;
  VDataSource* operator->() const { return fSource; }
  VDataSource* Get() const { return fSource; }
  explicit operator bool() const { return fSource != nullptr; }

 private:
  VDataSource* fSource;
};
