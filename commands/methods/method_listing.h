// Listing what a database holds in code: the paths of all its methods or of one explorer folder's,
// the method paths of one form, in a fixed order, optionally only the code changed after a stamp
// (VMethodPathSearchContext), and the commands that list method paths, project method names, form
// names, form method paths and explorer folders.
#pragma once

#include <cstdint>

#include "language/runtime/runtime_link.h"
#include "platform/basalt/vstring.h"

class ObjectQ7Group;
class VFormInfo;
class VMethodPathSearchContext;
class VQ7Database;

// The language errors of a form's object names.
constexpr int16_t kErrorDuplicateObjectName = -9802;
constexpr int16_t kErrorUnnamedObjectWithMethod = -9803;
// The language error of kinds that hold none of the five path kinds.
constexpr int16_t kErrorBadPathKind = -9761;

// Where a listing appends its items: a command's text array, or what a caller collects.
class IMethodPathSink {
 public:
  virtual ~IMethodPathSink() = default;
  // The number of items appended so far.
  virtual int32_t GetCount() = 0;
  // False once the item could not be appended (the reason reported).
  virtual bool Append(const kelp::VString& item) = 0;
};

// Each appends paths to sink and answers 0, or a non-zero value once an error was raised (the
// listing then ends; what was appended stays). With the stamp filter on, a listing stops as soon as
// sink holds as many items as there are changed code resources.
//
// Every path, in this order: the project methods in list order, the project forms (each through
// GetFormMethodsPaths), then, unless database is a component, in its host application database the
// database methods 1 to 16 and, table by table, its trigger and its forms. Trashed methods, forms
// and tables are left out.
int16_t GetAllMethodsPaths(runtimeq7Link* link, VQ7Database* database, const VMethodPathSearchContext& filter,
                           IMethodPathSink& sink);
// The form method, then the methods of the form's objects page by page (when its document can be
// read). An unnamed object with a method raises -9803 ("form"), a name met twice -9802 ("path").
int16_t GetFormMethodsPaths(runtimeq7Link* link, const VFormInfo* form, const VMethodPathSearchContext& filter,
                            IMethodPathSink& sink);
// The folder's project methods, triggers of its tables, its forms, then its sub-folders in turn.
int16_t GetMethodsPathsFromGroup(runtimeq7Link* link, VQ7Database* database, const ObjectQ7Group* group,
                                 const VMethodPathSearchContext& filter, IMethodPathSink& sink);

// List method paths (1163): [folder name;] kinds; text array; [stamp variable]; [*].
void do_MethodGetPaths(runtimeq7Link* link);
// List project methods (1166): text array; [filter]; [*].
void do_MethodGetNames(runtimeq7Link* link);
// List form names (1167): [table;] text array; [filter; [stamp variable]]; [*].
void do_FormGetNames(runtimeq7Link* link);
// List form method paths (1168): [table;] text array; [filter]; [stamp variable]; [*].
void do_FormGetPaths(runtimeq7Link* link);
// List explorer folders (1206): text array; [filter]; [*].
void do_MethodGetFolders(runtimeq7Link* link);
