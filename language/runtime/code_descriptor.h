// VCodeDescriptor: the name of one piece of method code of a database (a project method, a database
// method, a trigger, a form or object method, the tag processor's code). Execution frames carry the
// descriptor of the code they run; the debugger, breakpoints and the code editor use it to find the
// method again, to label it, to title its editor, to build its method path and to compare two
// descriptors. Descriptors are written to and read from streams (WriteCodeDescToStream,
// ReadCodeDescFromStream); a stream read from stored design data or from a server is checked as it is
// read, never read past its end.
#pragma once

#include <cstdint>

#include "language/runtime/method_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VStream;
}
class VQ7Database;
class VStrataTableProxy;
class VFormInfo;
class VMethodInfo_resource;

// Code types.
enum ECodeType : int16_t {
  kCodeTypeProjectMethod = 1,
  kCodeTypeFormObjectMethod = 2,
  kCodeTypeFormMethod = 3,
  kCodeTypeDatabaseMethod = 5,
  kCodeTypeTrigger = 7,
  kCodeTypeTagProcessor = 9,
};

class VCodeDescriptor : public kelp::VObject, public kelp::IRefCountable {
 public:
  ECodeType GetCodeType() const { return fCodeType; }
  // The design-object ID of the code: the method number the stored tokens are found by.
  int32_t GetCodeID() const { return fCodeID; }
  // The database that owns the code; not retained.
  VQ7Database* GetDatabase() const { return fDatabase; }

  // The icon of the code's kind.
  virtual int32_t aGetIconID() const = 0;
  // The label of the code for a person (a method's name; decorated: with the decorations of names).
  virtual void GetLabelString(kelp::VString& label, bool decorated) const = 0;
  virtual bool IsCompilerMethod() const { return false; }
  // The title of the code's editor window; empty when the code is not found.
  virtual void GetEditorWindowTitle(kelp::VString& title) const { title.Clear(); }
  // The table of form, object and trigger code; null otherwise.
  virtual VStrataTableProxy* GetAssociatedTable() const { return nullptr; }
  // Whether the code may be opened in the code editor.
  virtual bool IsEditionAllowed() const { return fDatabase != nullptr; }
  virtual bool BelongsToForm(int32_t) const { return false; }
  // The form of form and object code (one reference for the caller); null otherwise and when the
  // form no longer exists.
  virtual VFormInfo* aRetainFormInfo() const { return nullptr; }
  // Reads the fields of the descriptor after its leading code type; answers the stream's error.
  virtual kelp::VError ReadFromStream(kelp::VStream* stream, int32_t param);
  // Writes the fields of the descriptor after its leading code type.
  virtual kelp::VError WriteToStream(kelp::VStream* stream) const;
  // Finds the names again by the code ID; answers whether the descriptor designates existing code.
  virtual bool Validate() { return fDatabase != nullptr; }
  // The method path of the code; false (path cleared) when none can be built.
  virtual bool GetMethodPath(VMethodPath& path) const;
  // Whether other, of the same class, designates the same code by name.
  virtual bool DoMatch(const VCodeDescriptor* other) const = 0;

  // Both validated, and the same code type, code ID and database.
  bool IsEqual(VCodeDescriptor* other);

  // A new empty descriptor of the class of type (one reference); null for a type without class.
  static VCodeDescriptor* NewCodeDesc(int16_t type);
  // The code type, then the descriptor's fields.
  static kelp::VError WriteCodeDescToStream(kelp::VStream* stream, const VCodeDescriptor* descriptor);
  // Reads one descriptor (one reference to out); an unknown type gives no descriptor and the error of
  // reading the type; an error of the fields gives no descriptor and that error.
  static kelp::VError ReadCodeDescFromStream(kelp::VStream* stream, int32_t param, VCodeDescriptor*& out);

 protected:
  VCodeDescriptor(ECodeType codeType, int32_t codeID, VQ7Database* database)
      : fCodeType(codeType), fCodeID(codeID), fDatabase(database) {}
  ~VCodeDescriptor() override = default;

  void SetCodeID(int32_t codeID) { fCodeID = codeID; }
  void SetDatabase(VQ7Database* database) { fDatabase = database; }
  // Reads and writes a table reference: the table number, then for a table the field number and the
  // chain of parent tables (at most 5).
  kelp::VError ReadTableReference(kelp::VStream* stream, VStrataTableProxy*& table) const;
  static kelp::VError WriteTableReference(kelp::VStream* stream, const VStrataTableProxy* table);

 private:
  ECodeType fCodeType;     // kind of code
  int32_t fCodeID;         // design-object ID; 0 for the tag processor
  VQ7Database* fDatabase;  // not retained
};

// A project method by its ID and name.
class VProjectMethodDesc : public VCodeDescriptor {
 public:
  VProjectMethodDesc() : VProjectMethodDesc(nullptr, 0) {}
  // By ID alone: the name comes with Validate (not validated yet).
  VProjectMethodDesc(VQ7Database* database, int32_t methodID)
      : VCodeDescriptor(kCodeTypeProjectMethod, methodID, database) {}
  // Validated with that name.
  VProjectMethodDesc(VQ7Database* database, int32_t methodID, const kelp::VString& name)
      : VCodeDescriptor(kCodeTypeProjectMethod, methodID, database), fName(name), fValidated(true) {}

  int32_t aGetIconID() const override { return 871; }
  void GetLabelString(kelp::VString& label, bool decorated) const override;
  bool IsCompilerMethod() const override;
  void GetEditorWindowTitle(kelp::VString& title) const override;
  kelp::VError ReadFromStream(kelp::VStream* stream, int32_t param) override;
  bool Validate() override;
  bool GetMethodPath(VMethodPath& path) const override;
  bool DoMatch(const VCodeDescriptor* other) const override;

  // Validates; the stored name when valid.
  void GetMethodName(kelp::VString& name);
  // The method information of the code ID (retained; null when none).
  VMethodInfo_resource* RetainMethodInfo() const;
  // Makes a descriptor no one else holds name methodID of database, not validated, as if new: calls
  // reuse descriptors rather than allocate one each.
  void Reuse(VQ7Database* database, int32_t methodID);

 protected:
  ~VProjectMethodDesc() override = default;

 private:
  kelp::VString fName;      // the method's name
  bool fValidated = false;  // fName is the name of the method
};

// The method of a form.
class VFormMethodDesc : public VCodeDescriptor {
 public:
  VFormMethodDesc() : VCodeDescriptor(kCodeTypeFormMethod, 0, nullptr) {}
  VFormMethodDesc(VQ7Database* database, VStrataTableProxy* table, int32_t methodID, int32_t formID,
                  const kelp::VString& formName)
      : VCodeDescriptor(kCodeTypeFormMethod, methodID, database),
        fFormID(formID), fFormName(formName), fTable(table), fValidated(true) {}

  int32_t aGetIconID() const override { return 870; }
  void GetLabelString(kelp::VString& label, bool decorated) const override;
  VStrataTableProxy* GetAssociatedTable() const override { return fTable; }
  bool BelongsToForm(int32_t formID) const override { return formID == fFormID; }
  VFormInfo* aRetainFormInfo() const override;
  kelp::VError ReadFromStream(kelp::VStream* stream, int32_t param) override;
  kelp::VError WriteToStream(kelp::VStream* stream) const override;
  bool Validate() override { return fValidated; }
  bool GetMethodPath(VMethodPath& path) const override;
  bool DoMatch(const VCodeDescriptor* other) const override;

  int32_t GetFormID() const { return fFormID; }

 protected:
  ~VFormMethodDesc() override = default;

 private:
  int32_t fFormID = 0;
  kelp::VString fFormName;
  VStrataTableProxy* fTable = nullptr;  // null for a project form
  bool fValidated = false;
};

// The method of an object of a form.
class VFormObjectMethodDesc : public VCodeDescriptor {
 public:
  VFormObjectMethodDesc() : VCodeDescriptor(kCodeTypeFormObjectMethod, 0, nullptr) {}
  VFormObjectMethodDesc(VQ7Database* database, VStrataTableProxy* table, int32_t formID, int32_t methodID,
                        const kelp::VString& formName, const kelp::VString& objectName,
                        const kelp::VString& variableName)
      : VCodeDescriptor(kCodeTypeFormObjectMethod, methodID, database),
        fTable(table), fFormID(formID), fFormName(formName), fObjectName(objectName), fVariableName(variableName),
        fValidated(true) {}

  int32_t aGetIconID() const override { return 869; }
  void GetLabelString(kelp::VString& label, bool decorated) const override {
    _GetLabelString(label, false, decorated);
  }
  void GetEditorWindowTitle(kelp::VString& title) const override;
  VStrataTableProxy* GetAssociatedTable() const override { return fTable; }
  bool BelongsToForm(int32_t formID) const override { return formID == fFormID; }
  VFormInfo* aRetainFormInfo() const override;
  kelp::VError ReadFromStream(kelp::VStream* stream, int32_t param) override;
  kelp::VError WriteToStream(kelp::VStream* stream) const override;
  bool Validate() override { return fValidated; }
  bool GetMethodPath(VMethodPath& path) const override;
  bool DoMatch(const VCodeDescriptor* other) const override;

  int32_t GetFormID() const { return fFormID; }
  void GetLabelStringUsingVariableName(kelp::VString& label) const { _GetLabelString(label, true, false); }
  const kelp::VString& GetFormName() const { return fFormName; }
  const kelp::VString& GetObjectName() const { return fObjectName; }

 protected:
  ~VFormObjectMethodDesc() override = default;

 private:
  void _GetLabelString(kelp::VString& label, bool useVariableName, bool decorated) const;

  VStrataTableProxy* fTable = nullptr;  // null for a project form
  int32_t fFormID = 0;
  kelp::VString fFormName;
  kelp::VString fObjectName;
  kelp::VString fVariableName;
  bool fValidated = false;
};

// One of the database methods, by number (1 "On Startup" ...).
class VDatabaseMethodDesc : public VCodeDescriptor {
 public:
  VDatabaseMethodDesc() : VCodeDescriptor(kCodeTypeDatabaseMethod, 0, nullptr) {}
  VDatabaseMethodDesc(VQ7Database* database, int16_t number);

  int32_t aGetIconID() const override { return 871; }
  void GetLabelString(kelp::VString& label, bool decorated) const override;
  void GetEditorWindowTitle(kelp::VString& title) const override { GetLabelString(title, false); }
  kelp::VError ReadFromStream(kelp::VStream* stream, int32_t param) override;
  kelp::VError WriteToStream(kelp::VStream* stream) const override;
  bool GetMethodPath(VMethodPath& path) const override;
  bool DoMatch(const VCodeDescriptor* other) const override;

  int16_t GetNumber() const { return fNumber; }

 protected:
  ~VDatabaseMethodDesc() override = default;

 private:
  int16_t fNumber = 0;
};

// The trigger of a table.
class VTriggerMethodDesc : public VCodeDescriptor {
 public:
  VTriggerMethodDesc() : VCodeDescriptor(kCodeTypeTrigger, 0, nullptr) {}
  VTriggerMethodDesc(VQ7Database* database, VStrataTableProxy* table, int32_t methodID)
      : VCodeDescriptor(kCodeTypeTrigger, methodID, database), fTable(table) {}

  int32_t aGetIconID() const override { return 871; }
  void GetLabelString(kelp::VString& label, bool decorated) const override;
  void GetEditorWindowTitle(kelp::VString& title) const override;
  VStrataTableProxy* GetAssociatedTable() const override { return fTable; }
  kelp::VError ReadFromStream(kelp::VStream* stream, int32_t param) override;
  kelp::VError WriteToStream(kelp::VStream* stream) const override;
  bool GetMethodPath(VMethodPath& path) const override;
  bool DoMatch(const VCodeDescriptor* other) const override;

 protected:
  ~VTriggerMethodDesc() override = default;

 private:
  VStrataTableProxy* fTable = nullptr;
};

// The code run by the server-side tag processor.
class VTagParserDesc : public VCodeDescriptor {
 public:
  explicit VTagParserDesc(VQ7Database* database) : VCodeDescriptor(kCodeTypeTagProcessor, 0, database) {}

  int32_t aGetIconID() const override { return 693; }
  void GetLabelString(kelp::VString& label, bool decorated) const override;
  kelp::VError ReadFromStream(kelp::VStream*, int32_t) override { return 0; }
  kelp::VError WriteToStream(kelp::VStream*) const override { return 0; }
  bool DoMatch(const VCodeDescriptor*) const override { return false; }

 protected:
  ~VTagParserDesc() override = default;
};
