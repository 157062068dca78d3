// What the method commands share when they read their parameters: the trailing `*`, the scalar and
// array forms, the common checks of the commands that write, a text array as the place a listing
// appends to, and the name filter of the listings.
#pragma once

#include <cstdint>
#include <memory>

#include "commands/methods/method_listing.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vstring.h"

class VDataSource_array_link;
class VQ7Database;
namespace kelp {
class VCollator;
}

// Whether the last parameter given is the `*` operator (the host database).
bool WithHost(runtimeq7Link* link);
// Whether parameter n is passed and is not the trailing `*`.
bool IsValueParam(runtimeq7Link* link, int32_t n);
// The array form: the first parameter is an array of paths, not a text.
bool IsArrayForm(runtimeq7Link* link);
// The common checks of the writing commands: a component (-9763), then a compiled database (-9762),
// are refused; false as well without a database.
bool PassesWritingChecks(runtimeq7Link* link, VQ7Database* database);
// Element i of a text array; false after reporting what could not be read.
bool ReadArrayText(runtimeq7Link* link, VDataSource_array_link& array, int32_t i, kelp::VString& out);

// The text array of parameter n emptied, then appended to; written back when the sink ends.
class VArrayPathSink : public IMethodPathSink {
 public:
  VArrayPathSink(runtimeq7Link* link, int32_t n);
  ~VArrayPathSink() override;
  // Whether the array could be emptied (otherwise the error is reported and nothing is to be listed).
  bool IsReady() const { return fReady; }
  int32_t GetCount() override;
  bool Append(const kelp::VString& item) override;

 private:
  runtimeq7Link* fLink;
  std::unique_ptr<VDataSource_array_link> fArray;
  bool fReady = false;
};

// The listings' name filter: the language's pattern comparison ('@' any run of characters), case
// and accents ignored; an empty pattern keeps every name.
class VNameFilter {
 public:
  explicit VNameFilter(const kelp::VString& pattern);
  ~VNameFilter();
  bool Matches(const kelp::VString& name) const;

 private:
  kelp::VString fPattern;
  struct Prepared;
  std::unique_ptr<Prepared> fPrepared;
};
