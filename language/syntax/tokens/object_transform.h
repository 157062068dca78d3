// The rewrite of object notation into command calls: before a method is compiled, every member
// access, subscript, member call and use block of its parse tree becomes a call of one of the
// language's private commands, and the tree goes back to token lines (VQ7Parser::CreateTokens).
#pragma once

#include <cstdint>
#include <vector>

#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vobject.h"

class VQ7Parser;
class VQ7ParseTreeNode;

// A rewrite of a parse tree in place.
class IQ7SyntacticTransform {
 public:
  // Rewrites the tree; may replace the root. False when the tree is refused.
  virtual bool operator()(VQ7ParseTreeNode** root) = 0;

 protected:
  ~IQ7SyntacticTransform() = default;
};

// The private commands the rewrite calls.
enum : int16_t {
  kCommand_ObjectGet = 1496,           // reading a member or an element
  kCommand_ObjectSet = 1497,           // assigning a member or an element
  kCommand_ObjectCall = 1498,          // a member function called in an expression
  kCommand_ObjectCallNoReturn = 1500,  // a member function called as a statement
  kCommand_Use = 1529,                 // entering a use block
  kCommand_EndUse = 1530,              // leaving a use block
  kCommand_DeclareLocal = 1216,        // declaring the use block's local variable
  kCommand_Assert = 1129,
  kCommand_Asserted = 1132,
};

// The prefix of the local variable of a rewritten use block; its number follows.
inline constexpr char kUseBlockVariablePrefix[] = "_Q7_auto_mutex_";

// One rewrite of one tree of a parser: the nodes it makes belong to the parser's configuration and
// disappear with its next parse.
class VQ7ObjectSyntaxToCommandsTransform : public kelp::VObject, public IQ7SyntacticTransform {
 public:
  explicit VQ7ObjectSyntaxToCommandsTransform(VQ7Parser* parser);

  // Rewrites the tree of the parser's last parse. False, leaving the tree partly rewritten, when it
  // holds what no command expresses: a call whose callee is itself a call (x.f()()) or an assignment
  // to what a member call answers (x.f():=1); also when the parser has no tree. GetRefusedLine then
  // says where.
  bool operator()(VQ7ParseTreeNode** root) override;
  // The method line of the refused call (0 when nothing was refused or the line is unknown).
  int32_t GetRefusedLine() const { return fRefusedLine; }

  // The number of the next use block rewritten in this process: 1 for the first, never repeated.
  static uint32_t NextUseBlockNumber();

 private:
  VQ7ParseTreeNode* Walk(VQ7ParseTreeNode* node);
  VQ7ParseTreeNode* Rewrite(VQ7ParseTreeNode* node);
  void ElementRule(VQ7ParseTreeNode* node, bool member);
  void CallRule(VQ7ParseTreeNode* node);
  VQ7ParseTreeNode* UseRule(VQ7ParseTreeNode* node);
  void Refuse(const VQ7ParseTreeNode* node);

  VQ7ParseTreeNode* NewCommand(int16_t number, VQ7ParseTreeNode* argument);
  VQ7ParseTreeNode* NewText(const unsigned char* name);
  VQ7ParseTreeNode* NewLocal(const char* name);

  VQ7Parser* fParser;  // not owned
  bool fRefused = false;
  int32_t fRefusedLine = 0;
};
