// VJSONFormLoader: form descriptions made from JSON form files or JSON form objects.
#pragma once

namespace kelp {
class VFolder;
class VJSONObject;
class VString;
}  // namespace kelp
class VFormInfo;
class VQ7Database;
class VStrataTableProxy;

class VJSONFormLoader {
 public:
  // A form description (one reference) from the JSON form file of that name of table (null: a
  // project form) in folder (null: the database's forms folder), or from a JSON form object. Null when
  // none can be made. Form documents are not read yet: every request answers null.
  static VFormInfo* CreateFormInfo(VQ7Database* database, VStrataTableProxy* table, kelp::VFolder* folder,
                                   const kelp::VString& name);
  static VFormInfo* CreateFormInfo(VQ7Database* database, VStrataTableProxy* table, kelp::VFolder* folder,
                                   kelp::VJSONObject* form);
};
