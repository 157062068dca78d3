// The listings of method paths, project methods, forms and explorer folders, and their commands.
#include "commands/methods/method_listing.h"

#include <algorithm>
#include <set>
#include <vector>

#include "commands/methods/method_command_support.h"
#include "commands/methods/method_lookup.h"
#include "core/value/champvar.h"
#include "design/explorer/explorer_updates.h"
#include "forms/document/layout_document.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/method_path.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"

using kelp::VString;

namespace {

// The listing goes on (0), is complete (every changed object listed), or ended by an error.
enum EStep { kGoOn = 0, kComplete = 1, kFailed = 2 };

// With the stamp filter on, the listing is done once the sink holds as many items as there are
// changed numbers. For example, three changed resources and three items appended means stop, which
// callers report as kComplete. The count covers everything in the sink, including items from
// earlier forms listed into the same sink.
bool EarlyStop(const VMethodPathSearchContext& filter, IMethodPathSink& sink) {
  return filter.IsStampFilterOn() && size_t(sink.GetCount()) >= filter.GetChangedNumbers().size();
}

// A mask of several kinds ORed together asks whether any one of them is wanted.
bool Wants(const VMethodPathSearchContext& filter, int32_t kind) { return (filter.GetKinds() & kind) != 0; }

// The only failure here is the sink refusing the text; the sink reports the reason itself.
EStep AppendPath(const VMethodPath& path, IMethodPathSink& sink) {
  VString text;
  path.GetPath(text);
  return sink.Append(text) ? kGoOn : kFailed;
}

// A null table, as for a project form, gives an empty name.
VString TableName(VStrataTableProxy* table) {
  VString name;
  if (table) table->GetName(name);
  return name;
}

// Walks a database, form or folder while holding the link, filter and sink by reference, so it
// must not outlive them; each public function builds it as a temporary. Every step answers an
// EStep, and anything other than kGoOn is passed straight up to end the whole walk.
class Lister {
 public:
  Lister(runtimeq7Link* link, const VMethodPathSearchContext& filter, IMethodPathSink& sink)
      : fLink(link), fFilter(filter), fSink(sink) {}

  EStep Form(const VFormInfo* form) {
    VString formName;
    form->GetName(formName);
    VStrataTableProxy* table = form->GetTable();
    const VString tableName = TableName(table);
    // Picks one of four path forms: table form or project form, each for the form method (empty
    // object name) or an object method. For example, table "T" with object "Btn" gives a table
    // form object method path.
    auto formPath = [&](const VString& object) {
      VMethodPath path;
      if (table && object.IsEmpty()) path.InitFromTableFormMethod(tableName, formName);
      else if (table) path.InitFromTableFormObjectMethod(tableName, formName, object);
      else if (object.IsEmpty()) path.InitFromProjectFormMethod(formName);
      else path.InitFromProjectFormObjectMethod(formName, object);
      return path;
    };
    // Checked before the form method and again after it, so a full sink never opens the layout
    // document.
    if (EarlyStop(fFilter, fSink)) return kComplete;
    // A method ID of 0 means the form has no form method.
    if (form->GetMethodID() != 0 && fFilter.PassesStampFilter(form->GetMethodID()))
      if (AppendPath(formPath(VString()), fSink) == kFailed) return kFailed;
    if (EarlyStop(fFilter, fSink)) return kComplete;
    // Without a document the form gives its form method alone.
    auto* document = new VLayoutDocument(table, form->GetID(), 0, form->GetDatabase());
    EStep step = kGoOn;
    if (document->ReadLayout(0)) step = Objects(document, formName, tableName, formPath);
    document->Release();
    return step;
  }

  // Pages run from 0 up to and including GetPageCount(). Names are compared case-insensitively
  // against every earlier name. The duplicate check comes before the method check, so two objects
  // with the same name fail even when neither has a method. Unnamed objects without a method are
  // skipped and not recorded.
  template <typename PathOf>
  EStep Objects(VLayoutDocument* document, const VString& formName, const VString& tableName, PathOf pathOf) {
    std::vector<VString> met;
    auto seen = [&](const VString& name) {
      return std::any_of(met.begin(), met.end(),
                         [&](const VString& other) { return other.EqualTo(name, kelp::CompareOptions::Insensitive); });
    };
    const int32_t last = document->GetPageCount();
    for (int32_t page = 0; page <= last; ++page) {
      for (LayoutObjectIterator it(document->GetFirstOfPage(page), false, true, true); it.Current(); ++it) {
        if (EarlyStop(fFilter, fSink)) return kComplete;
        LayoutObject* object = it.Current();
        VString name;
        object->GetName(name);
        const int32_t method = object->GetNumProc();
        if (name.IsEmpty() && method != 0) {
          auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
          // Table forms are shown as "[Table]Form", and project forms by their name alone.
          VString shown = tableName.IsEmpty() ? formName : VString("[") + tableName + VString("]") + formName;
          bag->SetAttribute(VString("form"), shown);
          // fLink may be null; the error is then raised with a null block.
          ThrowErrorQ7(fLink ? fLink->fBlock : nullptr, kErrorUnnamedObjectWithMethod, *bag);
          return kFailed;
        }
        if (!name.IsEmpty() && seen(name)) {
          VString text;
          // The error carries the method path the duplicated object would have.
          pathOf(name).GetPath(text);
          ThrowErrorQ7WithPath(fLink ? fLink->fBlock : nullptr, kErrorDuplicateObjectName, text);
          return kFailed;
        }
        if (!name.IsEmpty()) met.push_back(name);
        if (method != 0 && fFilter.PassesStampFilter(method))
          if (AppendPath(pathOf(name), fSink) == kFailed) return kFailed;
      }
    }
    return kGoOn;
  }

  // A null list counts as no forms, and invisible forms are skipped.
  EStep FormList(const VFormList* list) {
    if (!list) return kGoOn;
    for (VFormListIterator it(list); it.Current(); ++it) {
      if (!it.Current()->IsVisible()) continue;
      if (EStep step = Form(it.Current()); step != kGoOn) return step;
    }
    return kGoOn;
  }

  EStep Trigger(VQ7Database* database, VStrataTableProxy* table) {
    if (EarlyStop(fFilter, fSink)) return kComplete;
    // An ID of 0 means the table has no trigger.
    const int32_t id = database->GetTriggerMethodID(table);
    if (id == 0 || !fFilter.PassesStampFilter(id)) return kGoOn;
    VMethodPath path;
    path.InitFromTriggerMethod(TableName(table));
    return AppendPath(path, fSink);
  }

  // Project methods and project forms come from database itself. Database methods, triggers and
  // table forms come from its host application. A component stops after its project forms.
  EStep All(VQ7Database* database) {
    if (Wants(fFilter, VMethodPath::kProjectMethod)) {
      for (VMethodListIterator it(database->GetMethodList()); it.Current(); ++it) {
        if (EarlyStop(fFilter, fSink)) return kComplete;
        VMethodInfo_resource* info = it.Current();
        if (info->IsTrashed() || !fFilter.PassesStampFilter(info->GetID())) continue;
        VString name;
        info->GetName(name);
        VMethodPath path;
        path.InitFromProjectMethod(name);
        if (AppendPath(path, fSink) == kFailed) return kFailed;
      }
    }
    if (Wants(fFilter, VMethodPath::kProjectForm))
      if (EStep step = FormList(database->GetProjectFormList()); step != kGoOn) return step;
    if (database->IsComponent()) return kGoOn;
    VQ7Database* host = GetHostApplication(database);
    if (!host) return kGoOn;
    if (Wants(fFilter, VMethodPath::kDatabaseMethod)) {
      // Database methods are numbered 1 to 16; a number with no path name, no method or no stamp
      // match is skipped.
      for (int32_t number = 1; number <= 16; ++number) {
        if (EarlyStop(fFilter, fSink)) return kComplete;
        const int32_t id = host->GetDatabaseMethodID(int16_t(number));
        VString name;
        if (id == 0 || !fFilter.PassesStampFilter(id) || !VMethodPath::GetDatabaseMethodPathName(number, name))
          continue;
        VMethodPath path;
        path.InitFromDatabaseMethod(name);
        if (AppendPath(path, fSink) == kFailed) return kFailed;
      }
    }
    // The combined mask lets the table loop run when either triggers or table forms are wanted;
    // each is then tested on its own.
    if (!Wants(fFilter, VMethodPath::kTrigger | VMethodPath::kTableForm)) return kGoOn;
    const int16_t last = GetLastTableNo(host);
    // The number > 0 test ends the loop should the increment past 32767 wrap to a negative value.
    for (int16_t number = 1; number > 0 && number <= last; ++number) {
      VStrataTableProxy* table = GetCritHandle(host, number);
      if (!table || table->IsTrashed()) continue;
      if (Wants(fFilter, VMethodPath::kTrigger))
        if (EStep step = Trigger(host, table); step != kGoOn) return step;
      if (Wants(fFilter, VMethodPath::kTableForm))
        if (EStep step = FormList(host->GetTableFormList(table)); step != kGoOn) return step;
    }
    return kGoOn;
  }

  // Depth first: the folder's own methods, triggers and forms, then each sub-folder recursively.
  // The first failure or completion ends the whole walk.
  EStep Group(VQ7Database* database, const ObjectQ7Group* group) {
    if (!group) return kGoOn;
    if (Wants(fFilter, VMethodPath::kProjectMethod)) {
      for (ObjectQ7* method : group->GetList(kGroupObjMethod)) {
        if (EarlyStop(fFilter, fSink)) return kComplete;
        // For a method entry, its number is what the stamp filter is given.
        if (!fFilter.PassesStampFilter(method->GetNumber())) continue;
        VString name;
        method->GetName(name);
        VMethodPath path;
        path.InitFromProjectMethod(name);
        if (AppendPath(path, fSink) == kFailed) return kFailed;
      }
    }
    if (Wants(fFilter, VMethodPath::kTrigger)) {
      for (ObjectQ7* object : group->GetList(kGroupObjTable)) {
        VStrataTableProxy* table = GetCritHandle(database, int16_t(object->GetNumber()));
        if (!table) continue;
        if (EStep step = Trigger(database, table); step != kGoOn) return step;
      }
    }
    if (Wants(fFilter, VMethodPath::kProjectForm | VMethodPath::kTableForm)) {
      for (ObjectQ7* object : group->GetList(kGroupObjForm)) {
        VStrataTableProxy* table = object->GetTable();
        // A form entry without a table is a project form, so the two kinds are filtered
        // separately.
        if (!Wants(fFilter, table ? VMethodPath::kTableForm : VMethodPath::kProjectForm)) continue;
        // RetainFormInfo hands back a retained form, so it is released whatever Form answers.
        VFormInfo* form = database->RetainFormInfo(table, object->GetNumber());
        if (!form) continue;
        EStep step = Form(form);
        form->Release();
        if (step != kGoOn) return step;
      }
    }
    for (ObjectQ7* sub : group->GetList(kGroupObjGroup))
      if (EStep step = Group(database, static_cast<ObjectQ7Group*>(sub)); step != kGoOn) return step;
    return kGoOn;
  }

 private:
  runtimeq7Link* fLink;
  const VMethodPathSearchContext& fFilter;
  IMethodPathSink& fSink;
};

// Completion counts as success, so only kFailed gives a non-zero answer.
int16_t Answer(EStep step) { return step == kFailed ? 1 : 0; }

// The stamp of the database's design resources now.
int32_t CurrentStamp(VQ7Database* database) {
  // The database resource file is preferred, with the manager's current file as fallback; with
  // neither, or no database, the stamp is 0.
  CPseudoResManager* manager = database ? database->GetResourceManager() : nullptr;
  CPseudoResContainer* container = manager ? manager->GetDBResFile() : nullptr;
  if (!container && manager) container = manager->GetCurFile();
  return container ? int32_t(container->GetDatabaseStamp()) : 0;
}

// The optional table of the form commands at parameter 1: its form list, through outList. Answers
// the number of the next parameter; with a table, null list for a component or a number of no table.
int32_t ReadFormList(runtimeq7Link* link, VQ7Database* database, VFormList*& outList) {
  // If parameter 1 is a table, answers 2 even when no list was found. For example, a trashed table
  // number leaves outList null and the commands list nothing. Without a table, the project form
  // list is used and the answer is 1.
  outList = nullptr;
  int16_t number = 0;
  if (link->fParameterCount >= 1 && GetTableParam(link, 1, &number, false)) {
    if (database && !database->IsComponent()) {
      VQ7Database* host = GetHostApplication(database);
      VStrataTableProxy* table = host ? GetCritHandle(host, number) : nullptr;
      if (table && !table->IsTrashed()) outList = host->GetTableFormList(table);
    }
    return 2;
  }
  if (database) outList = database->GetProjectFormList();
  return 1;
}

}  // namespace

int16_t GetAllMethodsPaths(runtimeq7Link* link, VQ7Database* database, const VMethodPathSearchContext& filter,
                           IMethodPathSink& sink) {
  // A null database lists nothing and counts as success.
  if (!database) return 0;
  return Answer(Lister(link, filter, sink).All(database));
}

int16_t GetFormMethodsPaths(runtimeq7Link* link, const VFormInfo* form, const VMethodPathSearchContext& filter,
                            IMethodPathSink& sink) {
  if (!form) return 0;
  // A null form lists nothing and counts as success.
  return Answer(Lister(link, filter, sink).Form(form));
}

int16_t GetMethodsPathsFromGroup(runtimeq7Link* link, VQ7Database* database, const ObjectQ7Group* group,
                                 const VMethodPathSearchContext& filter, IMethodPathSink& sink) {
  if (!database) return 0;
  // A null group is handled inside Group as an empty folder.
  return Answer(Lister(link, filter, sink).Group(database, group));
}

void do_MethodGetPaths(runtimeq7Link* link) {
  VQ7Database* database = GetDatabase(link, WithHost(link));
  // n tracks the next parameter. ("F"; kinds; array; stamp) gives folder 1, kinds 2, array 3,
  // stamp 4. Without a folder these become kinds 1, array 2, stamp 3. A text first parameter is
  // what marks the folder.
  int32_t n = 1;
  VString folder;
  const bool withFolder = IsAlphaKind(GetParamKind(link, 1));
  if (withFolder) GetStringParam(link, n++, folder);
  const int32_t kinds = GetLongParam(link, n++);
  // The kinds must hold at least one bit of kAllKinds.
  if ((kinds & VMethodPath::kAllKinds) == 0) {
    ThrowErrorQ7(link->fBlock, kErrorBadPathKind);
    return;
  }
  const int32_t arrayParam = n++;
  // Only when a stamp variable is passed is the filter limited to code changed after its value.
  const bool withStamp = IsValueParam(link, n);
  VMethodPathSearchContext filter(database, kinds);
  if (withStamp) filter.SetStampFilter(GetLongParam(link, n));
  {
    VArrayPathSink sink(link, arrayParam);
    // If the array cannot be used, the command returns without touching the stamp variable.
    if (!sink.IsReady()) return;
    if (!withFolder) {
      GetAllMethodsPaths(link, database, filter, sink);
    } else if (database && !database->IsComponent()) {
      VQ7Database* host = GetHostApplication(database);
      // The folder is looked up among the host's groups; an unknown folder lists nothing, but the
      // stamp is still written.
      if (ObjectQ7Group* group = GroupMgr::Get(host)->FindGroupByName(folder))
        GetMethodsPathsFromGroup(link, host, group, filter, sink);
    }
  }
  // Runs after the sink's block has ended. It is reached whether or not the listing raised an
  // error.
  if (withStamp) SetLongParam(link, n, CurrentStamp(database));
}

void do_MethodGetNames(runtimeq7Link* link) {
  VQ7Database* database = GetDatabase(link, WithHost(link));
  VString pattern;
  // The filter is optional at parameter 2; without it, pattern stays empty.
  if (IsValueParam(link, 2)) GetStringParam(link, 2, pattern);
  VNameFilter filter(pattern);
  VArrayPathSink sink(link, 1);
  if (!sink.IsReady() || !database) return;
  for (VMethodListIterator it(database->GetMethodList()); it.Current(); ++it) {
    if (it.Current()->IsTrashed()) continue;
    VString name;
    it.Current()->GetName(name);
    // Stops at the first name the array refuses.
    if (filter.Matches(name) && !sink.Append(name)) return;
  }
}

void do_FormGetNames(runtimeq7Link* link) {
  VQ7Database* database = GetDatabase(link, WithHost(link));
  VFormList* list = nullptr;
  // The array follows the optional table, so its position depends on what ReadFormList answered.
  int32_t n = ReadFormList(link, database, list);
  const int32_t arrayParam = n++;
  VString pattern;
  int32_t stampParam = 0;
  // The stamp comes only after a filter.
  if (IsValueParam(link, n)) {
    GetStringParam(link, n++, pattern);
    if (IsValueParam(link, n)) stampParam = n;
  }
  const int32_t stamp = stampParam ? GetLongParam(link, stampParam) : 0;
  std::vector<int32_t> changed;
  // Collects the IDs of form resources stamped after the given value and sorts them for
  // binary_search. A stamp of 0 lists every form.
  if (stamp != 0 && database) {
    CPseudoResManager* manager = database->GetResourceManager();
    CPseudoResContainer* container = manager ? manager->GetDBResFile() : nullptr;
    if (container) container->GetResIDListGreaterStamp(kFormResType, uint32_t(stamp), changed);
    std::sort(changed.begin(), changed.end());
  }
  VNameFilter filter(pattern);
  {
    VArrayPathSink sink(link, arrayParam);
    if (!sink.IsReady()) return;
    if (list) {
      for (VFormListIterator it(list); it.Current(); ++it) {
        VFormInfo* form = it.Current();
        if (!form->IsVisible()) continue;
        if (stamp != 0 && !std::binary_search(changed.begin(), changed.end(), form->GetID())) continue;
        VString name;
        form->GetName(name);
        // A refused name ends the listing, but the stamp variable is still updated below.
        if (filter.Matches(name) && !sink.Append(name)) break;
      }
    }
  }
  if (stampParam) SetLongParam(link, stampParam, CurrentStamp(database));
}

void do_FormGetPaths(runtimeq7Link* link) {
  VQ7Database* database = GetDatabase(link, WithHost(link));
  VFormList* list = nullptr;
  int32_t n = ReadFormList(link, database, list);
  const int32_t arrayParam = n++;
  VString pattern;
  int32_t stampParam = 0;
  // The filter and the stamp are told apart by kind: the stamp may come without a filter.
  if (IsValueParam(link, n) && IsAlphaKind(GetParamKind(link, n))) GetStringParam(link, n++, pattern);
  if (IsValueParam(link, n)) stampParam = n;
  // All kinds are allowed, so only the stamp filter narrows each form's paths.
  VMethodPathSearchContext filter(database, VMethodPath::kAllKinds);
  if (stampParam) filter.SetStampFilter(GetLongParam(link, stampParam));
  VNameFilter names(pattern);
  {
    VArrayPathSink sink(link, arrayParam);
    if (!sink.IsReady()) return;
    if (list) {
      for (VFormListIterator it(list); it.Current(); ++it) {
        VFormInfo* form = it.Current();
        if (!form->IsVisible()) continue;
        VString name;
        form->GetName(name);
        // Every matching form adds its paths to the one sink, and a non-zero answer from any form
        // ends the loop.
        if (names.Matches(name) && GetFormMethodsPaths(link, form, filter, sink) != 0) break;
      }
    }
  }
  if (stampParam) SetLongParam(link, stampParam, CurrentStamp(database));
}

void do_MethodGetFolders(runtimeq7Link* link) {
  VQ7Database* database = GetDatabase(link, WithHost(link));
  VString pattern;
  if (IsValueParam(link, 2)) GetStringParam(link, 2, pattern);
  VNameFilter filter(pattern);
  VArrayPathSink sink(link, 1);
  // Components list no folders, and neither does a missing database.
  if (!sink.IsReady() || !database || database->IsComponent()) return;
  // Only the database's top-level folders are listed, and trashed ones are skipped.
  for (ObjectQ7* object : GroupMgr::Get(database)->GetList(kGroupObjGroup)) {
    auto* group = static_cast<ObjectQ7Group*>(object);
    if (group->IsTrash()) continue;
    VString name;
    group->GetName(name);
    if (filter.Matches(name) && !sink.Append(name)) return;
  }
}
