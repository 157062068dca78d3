// VFormContext: a form being run in a process (on screen, or printed by VPrintingFormContext). So far
// the shell the language context makes for its current form: forms cannot be loaded yet, so LoadForm
// fails and nothing becomes current; loading, the form cycle and plug-in areas come with the form
// runtime.
#pragma once

#include <cstdint>

namespace kelp {
class VString;
}
class VCurrentForm;
class VDBLanguageContext;
class VFormListContext;
class VQ7Database;
class VStrataTableProxy;

class VFormContext {
 public:
  // A form context of database (borrowed), run in context (borrowed), on table (null for a project
  // form). isSubform: the form is shown inside a subform object.
  VFormContext(VQ7Database* database, VDBLanguageContext* context, VStrataTableProxy* table, bool isSubform);
  VFormContext(const VFormContext&) = delete;
  VFormContext& operator=(const VFormContext&) = delete;
  virtual ~VFormContext();

  VQ7Database* GetDatabase() const { return fDatabase; }
  VDBLanguageContext* GetLanguageContext() const { return fContext; }
  VStrataTableProxy* GetTable() const { return fTable; }
  bool IsSubform() const { return fIsSubform; }
  virtual bool IsPrinting() const { return false; }

  // Loads the designated form; whether it loaded. Always false until the form runtime exists.
  bool LoadForm(const VCurrentForm& form, bool withObjects, bool withMethods, bool forDesign);
  // The form is loaded: its objects are made ready.
  void FormLoaded();
  // Starts (stops) the form's plug-in areas for mode.
  void InitPlugins(int32_t mode);
  void DeInitPlugins(int32_t mode);
  // Runs the form method and object methods for form event; answers the language error.
  int16_t ExecuteCycle(int32_t event);
  // The virtual size of the loaded form; 0 and 0 while none is loaded.
  void ComputeFormVirtualSize(int32_t* width, int32_t* height) const;
  // The title of the loaded form; empty while none is loaded.
  void GetFormTitle(kelp::VString& out) const;
  // This context as a list form's context; null for the other forms.
  virtual VFormListContext* GetListContext() { return nullptr; }

  // Set only by the language context's LoadCurrentForm: the form is the process's current form.
  void SetCurrentFormFlag(bool on) { fIsCurrentForm = on ? 1 : 0; }
  bool IsCurrentForm() const { return fIsCurrentForm != 0; }

 private:
  VQ7Database* fDatabase;       // borrowed
  VDBLanguageContext* fContext;  // borrowed
  VStrataTableProxy* fTable;    // borrowed; null for a project form
  bool fIsSubform;
  uint8_t fIsCurrentForm = 0;   // cleared by the constructors
};

// A form context that prints: its form is laid out on the print page at offsets.
class VPrintingFormContext : public VFormContext {
 public:
  using VFormContext::VFormContext;
  bool IsPrinting() const override { return true; }
  void SetOffsets(double x, double y) {
    fOffsetX = x;
    fOffsetY = y;
  }
  double GetOffsetX() const { return fOffsetX; }
  double GetOffsetY() const { return fOffsetY; }

 private:
  double fOffsetX = 0;
  double fOffsetY = 0;
};

// Unloads the current form of context's process, then loads form (when it designates one) as its
// current form (the host context's), running its load event with runLoadEvent. A form that does not
// load leaves none current.
void LoadCurrentForm(VDBLanguageContext* context, const VCurrentForm& form, bool runLoadEvent);

// What a language context does with its current form (the service kind it holds it by): a
// reinitialisation unloads it, running its unload event when its loading ran the load event.
void InstallCurrentFormServiceKind();
// What the language and the processes read of a form being run: its table and its language context.
void InstallFormContextReaders();

// How the rows of a list form are selected.
enum EListSelectionMode : int32_t {
  kListSelectionNone = 0,      // no row can be selected
  kListSelectionSingle = 1,    // one row at a time
  kListSelectionMultiple = 2,  // several rows (the highlighted set)
};

// The context of a list form or of a list subform: the rows of its table's selection, one of which
// may be being entered. The form runtime makes them; nothing does until forms run.
class VFormListContext {
 public:
  virtual ~VFormListContext() = default;
  // Closes the record being entered in the list, if any; option as the caller's operation gives it
  // (true when a transaction is cancelled under the entry).
  virtual void CloseRecordInList(bool option) = 0;
  // The current row of the list, from 0; -1 when none.
  virtual int32_t GetCurrentRow() const { return -1; }
};
