// What the code editor's tips need of the subsystems above the language: the comments of design
// objects, which the explorer keeps and installs (IEditorComments), and the debugger window's
// evaluation of what the mouse rests on (VDebugWindowDelegate), which the debugger attaches to the
// documents it shows.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

class CParser;
class VQ7Database;
class VStrataTableProxy;

class IEditorComments {
 public:
  virtual ~IEditorComments() = default;
  // The comment of project method methodId as plain text (lines separated by CR); false when the
  // method has no comment object.
  virtual bool GetMethodComment(VQ7Database* database, int32_t methodId, kelp::VString& text) = 0;
  // The comment of table (field 0) or of its field as plain text; false when there is none.
  virtual bool GetTableComment(VQ7Database* database, VStrataTableProxy* table, int16_t field,
                               kelp::VString& text) = 0;
};

// The installed comments (null: no comment objects; methods show their leading comment lines and
// fields their type).
IEditorComments* GetEditorComments();
void SetEditorComments(IEditorComments* comments);

// The debugger window's tips: the value of an expression in the context being debugged.
class VDebugWindowDelegate {
 public:
  virtual ~VDebugWindowDelegate() = default;
  // The value of the selected text as an expression, written as a tip; false for empty or unusable
  // text.
  virtual bool GetTipForSelectedText(const kelp::VString& selected, kelp::VString& tip) = 0;
  // The same for the expression at token tokenIndex of the line parser holds.
  virtual bool GetTipForToken(CParser* parser, int32_t tokenIndex, kelp::VString& tip) = 0;
};
