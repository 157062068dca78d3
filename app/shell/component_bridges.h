// VComponentBridgeStrata: the engine's application and graphics interfaces, made by the application
// and given to the engine manager. It keeps no state: each answer reads the open database, its
// security manager and method list, or the web settings. Without an open database it answers no
// base. REST logins and REST method calls run in pooled web processes; the engine serves no REST
// requests of its own yet.
#pragma once

#include "engine/strata_callbacks.h"
#include "platform/basalt/vjson_value.h"

class CStrataSelection;
class CStrataTable;
class VDBLanguageContext;
class VQ7CoreApplication;

class VComponentBridgeStrata : public IStrata_ApplicationIntf, public IStrata_GraphicsIntf {
 public:
  // application: whose shared pools the engine is given (may be null: none).
  explicit VComponentBridgeStrata(VQ7CoreApplication* application = nullptr) : fApplication(application) {}
  ~VComponentBridgeStrata() override = default;

  void* GetSharedWorkerPool() override;
  void* GetSharedSelectIOPool() override;

  kelp::VProgressIndicator* CreateProgressIndicator() override { return nullptr; }
  CStrataBase* GetMainBase() override;
  // The database's object-syntax setting; false without a database.
  bool WithObjectSyntax() override;
  // Without picture codecs the picture keeps its format.
  kelp::VError ConvertImageToPreferredFormat(kelp::VValueSingle& picture,
                                             const std::vector<kelp::VString>& formats) override;

  // The groups of a schema: nobody for each kind until described; "<NOBODY>", "<EVERYBODY>" or the
  // group's name. A missing schema: 'brdg' 1111 and names ending in "<NOT AVAILABLE>".
  kelp::VError DescribePermissionsForSchema(kelp::sLONG schemaID, kelp::sLONG outGroups[3],
                                            kelp::VString outNames[3]) override;
  bool GetQ7Methods(std::vector<PublicQ7MethodInfo>& outMethods) override;
  // Whether a REST client may connect, decided in a pooled web process: by On REST Authentication
  // when the database defines it, else by a login of a database user who, when the web settings name
  // a REST access group, belongs to it. False when no web process can be had.
  bool AcceptRestConnection(const kelp::VString& user, const kelp::VString& password, const kelp::VUUID& sessionID,
                            const kelp::VString& text, bool passwordIsDigest) override;
  bool RegisterVTaskForRemoteUID(kelp::VTask* task, const kelp::VUUID& remoteID, const kelp::VUUID& contextID) override {
    (void)task, (void)remoteID, (void)contextID;
    return true;
  }
  bool UnregisterVTaskForRemoteUID(kelp::VTask* task, const kelp::VUUID& remoteID) override {
    (void)task, (void)remoteID;
    return false;
  }
  // A new member-function object for function (its "name" name), callable with any values; the class
  // name names nothing the language uses. Undefined for a null function.
  kelp::VJSONValue BuildQ7MemberFunction(StrataNativeFunction function, const kelp::VString& name,
                                         const kelp::VString& className) override;

  // Runs project method name for a REST client in the web process of baseContext's engine context:
  // $1..$n the JSON parameters; a selection given in ioSelection becomes the table's current one
  // (else record its current record); $0 comes back as JSON in outResult (undefined after an error).
  // A $0 object whose "__$SELECTION" is true and "__$TABLE" a table number gives back that table's
  // current selection in ioSelection. Only methods offered to REST run: any other name answers the
  // unknown-method error (-10508). 0 without calling anything when no web process serves the context.
  kelp::VError CallQ7Method(const kelp::VString& name, const std::vector<kelp::VJSONValue>& params, CStrataTable* table,
                            CStrataSelection*& ioSelection, CStrataRecord* record, kelp::VJSONValue& outResult,
                            CStrataBaseContext* baseContext);
  // The call itself, in the calling process's language context.
  static kelp::VError _CallQ7Method(VDBLanguageContext* context, const kelp::VString& name,
                                    const std::vector<kelp::VJSONValue>& params, CStrataTable* table,
                                    CStrataSelection*& ioSelection, CStrataRecord* record, kelp::VJSONValue& outResult);

  // The name of a group (or "<NOBODY>" and "<EVERYBODY>"); false for an unknown group.
  static bool GetGroupNameByID(kelp::sLONG id, kelp::VString& outName);
  // The group REST clients must belong to (0: no restriction).
  static kelp::sLONG GetRESTAccessGroup();

 private:
  VQ7CoreApplication* fApplication;  // borrowed; it outlives the bridge
};
