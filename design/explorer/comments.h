// The comments of design objects, as the explorer keeps them: a method's ('CCHE', by method number)
// and a form's ('FOHE', by form number) are design resources holding the comment as styled-text span
// text in UTF-8; a table's lives in the table's extra properties (its "rtf" and "text" forms). A
// comment is loaded read-only, or with its design lock, which it then holds until it is released;
// only a comment that holds its lock is saved.
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VWindow;
}
class VQ7Database;
class VQ7UserLock;
class VStrataTableProxy;

constexpr uint32_t kMethodCommentResType = 0x43434845;  // 'CCHE'
constexpr uint32_t kFormCommentResType = 0x464F4845;    // 'FOHE'

// The formats of Export and Import.
enum ECommentFormat : int32_t {
  kCommentPlainText = 0,
  kCommentRTF = 1,
  kCommentSpanText = 2,
};

class VComment : public kelp::VObject, public kelp::IRefCountable {
 public:
  // The comment in format: plain text (lines separated by CR) or span text. RTF is not produced:
  // VE_UNIMPLEMENTED and out empty.
  kelp::VError Export(kelp::VString& out, int32_t format) const;
  // Replaces the text from plain or span text (kept until Save); RTF is refused with VE_UNIMPLEMENTED
  // and nothing changes.
  kelp::VError Import(const kelp::VString& text, int32_t format);
  // Stores the comment; refused (VE_INVALID_PARAMETER) unless it holds its lock.
  kelp::VError Save();
  // Whether the comment was loaded with its design lock and holds it.
  bool HoldsLock() const { return fLock != nullptr; }

 protected:
  friend class VCommentManager;
  VComment(VQ7Database* database, uint32_t type, int32_t number, VStrataTableProxy* table)
      : fDatabase(database), fType(type), fNumber(number), fTable(table) {}
  // Gives the lock back.
  ~VComment() override;

 private:
  VQ7Database* fDatabase;     // not owned
  uint32_t fType;             // the resource type; 0 for a table's comment
  int32_t fNumber;            // the resource number; the table number for a table's comment
  VStrataTableProxy* fTable;  // a table's comment; null otherwise
  kelp::VString fSpan;        // the comment, as span text
  VQ7UserLock* fLock = nullptr;
};

class VCommentManager {
 public:
  // The comment of design object number of type ('CCHE' or 'FOHE'), one reference for the caller;
  // null for another type, a number below 1 or no database. Not readOnly: the comment's design lock
  // is asked for with options (the comment tells whether it got it).
  static VComment* LoadObjectComment(VQ7Database* database, uint32_t type, int32_t number, bool readOnly,
                                     const kelp::VWindow* window, uint32_t options);
  // The comment of table, the same way; null without a table.
  static VComment* LoadTableComment(VQ7Database* database, VStrataTableProxy* table, bool readOnly,
                                    const kelp::VWindow* window, uint32_t options);
};

// Span text and plain text: the span form of a plain text (characters escaped, CR as <br/>), and the
// plain text of span text (tags dropped, <br/> as CR, entities decoded; a "<" that opens no tag
// stays).
kelp::VString PlainTextToSpanText(const kelp::VString& plain);
kelp::VString SpanTextToPlainText(const kelp::VString& span);

// Installs the comments of design objects as the code editor's tips read them.
void InstallEditorComments();
