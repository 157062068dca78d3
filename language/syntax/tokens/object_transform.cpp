// The rewrite of object notation into calls of private commands.
#include "language/syntax/tokens/object_transform.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "language/syntax/tokens/object_parser.h"

namespace {


bool IsObjectNode(const VQ7ParseTreeNode* node) {
  switch (node->GetKind()) {
    case kNode_MemberAccess:
    case kNode_Subscript:
    case kNode_Call:
    case kToken_Use:
      return true;
    default:
      return false;
  }
}

bool HoldsObjectSyntax(const VQ7ParseTreeNode* node) {
  if (IsObjectNode(node)) return true;
  for (const VQ7ParseTreeNode* child : node->GetChildren()) {
    if (HoldsObjectSyntax(child)) return true;
  }
  return false;
}

// True when the target of the assignment, inside any parentheses, is a member call.
bool AssignsToCall(const VQ7ParseTreeNode* assignment) {
  const VQ7ParseTreeNode* target = assignment->GetChild(0);
  while (target && target->GetKind() == kToken_OpenParen && target->GetChildCount() == 1) target = target->GetChild(0);
  return target && target->GetKind() == kNode_Call;
}

// The line of the first token read under node (0 when none carries one).
int32_t FirstLine(const VQ7ParseTreeNode* node) {
  if (node->GetLine() > 0) return node->GetLine();
  for (const VQ7ParseTreeNode* child : node->GetChildren()) {
    if (int32_t line = FirstLine(child)) return line;
  }
  return 0;
}

// Makes node's token a command token of number: every other byte becomes zero.
void MakeCommand(VQ7ParseTreeNode* node, int16_t number) {
  champoper& token = node->GetToken();
  std::memset(&token, 0, sizeof token);
  token.kind = kToken_Command;
  TokenSet<int16_t>(token, kTokenOff_Payload, number);
}

std::atomic<uint32_t> sUseBlockCounter{0};

}  // namespace

VQ7ObjectSyntaxToCommandsTransform::VQ7ObjectSyntaxToCommandsTransform(VQ7Parser* parser) : fParser(parser) {}

uint32_t VQ7ObjectSyntaxToCommandsTransform::NextUseBlockNumber() { return sUseBlockCounter.fetch_add(1) + 1; }

bool VQ7ObjectSyntaxToCommandsTransform::operator()(VQ7ParseTreeNode** root) {
  if (!root || !*root || !fParser || !fParser->GetConfig()) return false;
  *root = Walk(*root);
  return !fRefused;
}

// The walk: an assignment holding object syntax and every object node is rewritten, other nodes are
// walked through. Answers the node that stands in node's place afterwards.
VQ7ParseTreeNode* VQ7ObjectSyntaxToCommandsTransform::Walk(VQ7ParseTreeNode* node) {
  if (fRefused) return node;
  if (node->GetKind() == kToken_Assign) return HoldsObjectSyntax(node) ? Rewrite(node) : node;
  if (IsObjectNode(node)) return Rewrite(node);
  // An assertion (commands 1129 and 1132) with one argument keeps its tokens as they are: the source
  // text of the argument is not added to it. Its argument is walked like any other node.
  for (int32_t i = 0; i < node->GetChildCount() && !fRefused; ++i) Walk(node->GetChild(i));
  return node;
}

VQ7ParseTreeNode* VQ7ObjectSyntaxToCommandsTransform::Rewrite(VQ7ParseTreeNode* node) {
  if (fRefused) return node;
  if (node->GetKind() == kToken_Assign && AssignsToCall(node)) {
    // What a member call answers cannot be assigned to: no command expresses it.
    Refuse(node);
    return node;
  }
  if (node->GetKind() == kNode_Call) {
    CallRule(node);
    if (fRefused) return node;
  }
  if (node->GetKind() == kToken_Assign && node->GetChildCount() == 2 &&
      (node->GetChild(0)->GetKind() == kNode_MemberAccess || node->GetChild(0)->GetKind() == kNode_Subscript)) {
    // An assignment to a member or an element: the setter command takes the assignment's place.
    VQ7ParseTreeNode* parent = node->getParent();
    const int32_t index = node->getIndex();
    const bool statementEnd = node->IsStatementEnd();
    VQ7ParseTreeNode* first = node->GetChild(0);
    Rewrite(first);
    if (fRefused) return node;
    node = parent ? parent->GetChild(index) : first;
    if (!node) return first;
    // The setter ends a statement where the assignment did; an assignment given as a command's
    // argument stays an argument.
    node->SetStatementEnd(statementEnd);
  }
  // Each child in order; a child may be replaced in its place, and the count is read again.
  for (int32_t i = 0; i < node->GetChildCount() && !fRefused; ++i) Rewrite(node->GetChild(i));
  if (fRefused) return node;
  switch (node->GetKind()) {
    case kNode_MemberAccess:
      if (node->GetChildCount() == 2) ElementRule(node, true);
      break;
    case kNode_Subscript:
      if (node->GetChildCount() == 2) ElementRule(node, false);
      break;
    case kToken_Use:
      return UseRule(node);
    default:
      break;
  }
  return node;
}

// Member access (object, member token) or subscript (object, key): the getter, or the setter with the
// value of the assignment the node is the target of, which it then replaces.
void VQ7ObjectSyntaxToCommandsTransform::ElementRule(VQ7ParseTreeNode* node, bool member) {
  VQ7ParseTreeNode* assignment = node->getParent();
  if (!assignment || assignment->GetKind() != kToken_Assign || assignment->GetChildCount() != 2 ||
      node->getIndex() != 0)
    assignment = nullptr;
  VQ7ParseTreeNode* value = assignment ? assignment->GetChild(1) : nullptr;
  VQ7ParseTreeNode* object = node->GetChild(0);
  VQ7ParseTreeNode* second = node->GetChild(1);
  object->setParent(nullptr);
  second->setParent(nullptr);
  const bool isMemberToken = second->GetKind() == kToken_Member;
  MakeCommand(node, value ? kCommand_ObjectSet : kCommand_ObjectGet);
  VQ7ParseTreeNode* arguments = fParser->GetConfig()->NewNode(kNode_Arguments);
  object->setParent(arguments);
  if (member && isMemberToken) {
    const champoper& name = second->GetToken();
    NewText(reinterpret_cast<const unsigned char*>(&name) + kTokenOff_Name)->setParent(arguments);
  } else {
    second->setParent(arguments);
  }
  if (value) value->setParent(arguments);
  arguments->setParent(node);
  if (!assignment) return;
  VQ7ParseTreeNode* parent = assignment->getParent();
  const int32_t index = assignment->getIndex();
  node->setParent(nullptr);
  assignment->setParent(nullptr);
  if (parent) parent->InsertChild(index, node);
}

// A member call (callee, and the argument list when there is one): the call command with the callee's
// object, the member's name or the element's key, then the arguments.
void VQ7ObjectSyntaxToCommandsTransform::CallRule(VQ7ParseTreeNode* node) {
  VQ7ParseTreeNode* callee = node->GetChild(0);
  VQ7ParseTreeNode* list = node->GetChild(1);
  // A call on what a call answers (x.f()()) has no command: refused rather than losing the inner call.
  if (!callee || callee->GetChildCount() != 2 ||
      (callee->GetKind() != kNode_MemberAccess && callee->GetKind() != kNode_Subscript)) {
    Refuse(node);
    return;
  }
  callee->setParent(nullptr);
  if (list) list->setParent(nullptr);
  MakeCommand(node, node->IsStatementEnd() ? kCommand_ObjectCallNoReturn : kCommand_ObjectCall);
  VQ7ParseTreeNode* arguments = fParser->GetConfig()->NewNode(kNode_Arguments);
  arguments->setParent(node);
  Rewrite(callee->GetChild(0));
  if (fRefused) return;
  Rewrite(callee->GetChild(1));
  if (fRefused) return;
  VQ7ParseTreeNode* object = callee->GetChild(0);
  VQ7ParseTreeNode* second = callee->GetChild(1);
  object->setParent(arguments);
  if (callee->GetKind() == kNode_MemberAccess && second->GetKind() == kToken_Member) {
    const champoper& name = second->GetToken();
    NewText(reinterpret_cast<const unsigned char*>(&name) + kTokenOff_Name)->setParent(arguments);
  } else {
    second->setParent(arguments);
  }
  if (list) {
    while (list->GetChildCount() > 0) list->GetChild(0)->setParent(arguments);
  }
}

// A use block (expression, block, end-use token): the local variable _Q7_auto_mutex_n declared and
// set to what entering the block answers, the block, then leaving the block with that variable.
VQ7ParseTreeNode* VQ7ObjectSyntaxToCommandsTransform::UseRule(VQ7ParseTreeNode* node) {
  // A use line read alone has no block: it stays as it was read.
  if (node->GetChildCount() != 3) return node;
  VQ7ParserConfig* config = fParser->GetConfig();
  const std::string name = kUseBlockVariablePrefix + std::to_string(NextUseBlockNumber());
  VQ7ParseTreeNode* expression = node->GetChild(0);
  VQ7ParseTreeNode* block = node->GetChild(1);
  node->GetChild(2)->setParent(nullptr);

  VQ7ParseTreeNode* assignment = config->NewNode(kToken_Assign);
  NewLocal(name.c_str())->setParent(assignment);
  NewCommand(kCommand_Use, expression)->setParent(assignment);
  VQ7ParseTreeNode* declaration = NewCommand(kCommand_DeclareLocal, NewLocal(name.c_str()));
  VQ7ParseTreeNode* sequence = config->NewNode(kNode_Sequence);
  declaration->setParent(sequence);
  assignment->setParent(sequence);
  VQ7ParseTreeNode* leave = NewCommand(kCommand_EndUse, NewLocal(name.c_str()));
  leave->SetStatementEnd(true);

  VQ7ParseTreeNode* list = config->NewNode(kNode_List);
  sequence->setParent(list);
  block->setParent(list);
  leave->setParent(list);
  VQ7ParseTreeNode* parent = node->getParent();
  const int32_t index = node->getIndex();
  node->setParent(nullptr);
  if (parent) parent->InsertChild(index, list);
  return list;
}

void VQ7ObjectSyntaxToCommandsTransform::Refuse(const VQ7ParseTreeNode* node) {
  fRefused = true;
  fRefusedLine = FirstLine(node);
}

VQ7ParseTreeNode* VQ7ObjectSyntaxToCommandsTransform::NewCommand(int16_t number, VQ7ParseTreeNode* argument) {
  VQ7ParserConfig* config = fParser->GetConfig();
  VQ7ParseTreeNode* command = config->NewNode(kToken_Command);
  MakeCommand(command, number);
  VQ7ParseTreeNode* arguments = config->NewNode(kNode_Arguments);
  argument->setParent(arguments);
  arguments->setParent(command);
  return command;
}

// A text constant (value type 0) holding the name: member names are at most 255 bytes of whole
// characters already, so the bytes are copied as they are.
VQ7ParseTreeNode* VQ7ObjectSyntaxToCommandsTransform::NewText(const unsigned char* name) {
  VQ7ParseTreeNode* text = fParser->GetConfig()->NewNode(kToken_Constant);
  std::memcpy(reinterpret_cast<unsigned char*>(&text->GetToken()) + kTokenOff_ConstValue, name, size_t(name[0]) + 1);
  return text;
}

VQ7ParseTreeNode* VQ7ObjectSyntaxToCommandsTransform::NewLocal(const char* name) {
  VQ7ParseTreeNode* local = fParser->GetConfig()->NewNode(kToken_LocalVariable);
  unsigned char* field = reinterpret_cast<unsigned char*>(&local->GetToken()) + kTokenOff_Name;
  const size_t length = std::min<size_t>(std::strlen(name), 255);
  field[0] = uint8_t(length);
  std::memcpy(field + 1, name, length);
  return local;
}
