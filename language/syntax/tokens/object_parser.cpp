// The object-notation parser: its nodes, its configuration and input lists, the input adaptor and the
// parse entry points. The grammar itself is object_grammar.y.
#include "language/syntax/tokens/object_parser.h"

#include <algorithm>
#include <cstring>

#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/method_tokens.h"
#include "object_grammar.hpp"

// ------------------------------------------------------------------------------------------------
// Nodes

VQ7ParseTreeNode::VQ7ParseTreeNode(const champoper& token) : fToken(token) {}

// Builds and links parse-tree nodes, fills a parse configuration with its input, feeds that input
// to the generated parser as terminals, and runs a parse. The configuration owns every node made
// through NewNode, while nodes link to each other by raw parent and child pointers, so a tree
// lives as long as its configuration. SetInput flattens token lines into one list closed by end
// and kind-51 tokens; yylex reads it through readIndex, first returning any start terminal queued
// in pending and reading each member token twice, as a dot and then as a member terminal. Parse
// replaces the configuration and Run queues the start terminal, calls yyparse and records the
// input length on the root.
VQ7ParseTreeNode::VQ7ParseTreeNode(uint8_t kind) {
  std::memset(&fToken, 0, sizeof fToken);
  fToken.kind = kind;
}

// Making a node its own parent is ignored; the node must be in its old parent's child list for the
// erase to remove it.
void VQ7ParseTreeNode::setParent(VQ7ParseTreeNode* parent) {
  if (parent == this) return;
  if (fParent) {
    auto& siblings = fParent->fChildren;
    siblings.erase(std::find(siblings.begin(), siblings.end(), this));
  }
  fParent = parent;
  if (parent) parent->fChildren.push_back(this);
}

void VQ7ParseTreeNode::InsertChild(int32_t index, VQ7ParseTreeNode* child) {
  if (!child || child == this) return;
  // Detaching first keeps the child out of two lists; the parent pointer is then set directly so
  // setParent does not also append it at the end.
  child->setParent(nullptr);
  child->fParent = this;
  // An index of -1 or past the count appends: with 3 children, index 7 becomes 3.
  if (index < 0 || index > GetChildCount()) index = GetChildCount();
  fChildren.insert(fChildren.begin() + index, child);
}

int32_t VQ7ParseTreeNode::getIndex() const {
  if (!fParent) return -1;
  const auto& siblings = fParent->fChildren;
  return int32_t(std::find(siblings.begin(), siblings.end(), this) - siblings.begin());
}

// ------------------------------------------------------------------------------------------------
// Configuration

namespace {

// A token of a kind alone, every other byte zero, used for the end and closing markers of the
// input.
champoper KindToken(uint8_t kind) {
  champoper token;
  std::memset(&token, 0, sizeof token);
  token.kind = kind;
  return token;
}

}  // namespace

VQ7ParserConfig::VQ7ParserConfig(VQ7Database* db) : database(db) {}

VQ7ParserConfig::~VQ7ParserConfig() = default;

void VQ7ParserConfig::SetInput(const VQ7Tokens* source) {
  tokens.clear();
  // A null or empty source still yields one end token, so the grammar sees one line.
  if (!source || source->GetCount() == 0) {
    // No lines: an empty method, read as one end of line.
    tokens.push_back(KindToken(kToken_End));
  } else {
    // Lines are numbered from 1; each line's tokens are followed by one end token.
    for (int32_t i = 1; i <= source->GetCount(); ++i) {
      for (VQ7TokenIterator it(source->GetLine(i)); it.IsValid(); ++it) tokens.push_back(*it);
      tokens.push_back(KindToken(kToken_End));
    }
  }
  // The kind-51 token closes every input list; yylex reads it as the end of input.
  tokens.push_back(KindToken(kToken_LastConst));
  readIndex = 0;
}

void VQ7ParserConfig::SetInput(const std::vector<champoper>& source) {
  tokens.clear();
  for (const champoper& token : source) {
    // Ends inside the given tokens are dropped, so the whole list is read as one line.
    if (token.kind != kToken_End) tokens.push_back(token);
  }
  tokens.push_back(KindToken(kToken_End));
  tokens.push_back(KindToken(kToken_LastConst));
  readIndex = 0;
}

VQ7ParseTreeNode* VQ7ParserConfig::NewNode(const champoper& token) {
  // Each unique_ptr keeps its node in place while fNodes grows, so the returned pointer stays
  // valid until the configuration is destroyed.
  fNodes.push_back(std::make_unique<VQ7ParseTreeNode>(token));
  return fNodes.back().get();
}

VQ7ParseTreeNode* VQ7ParserConfig::NewNode(uint8_t kind) {
  fNodes.push_back(std::make_unique<VQ7ParseTreeNode>(kind));
  return fNodes.back().get();
}

// ------------------------------------------------------------------------------------------------
// The input adaptor

int Q7ObjectStartMethod() { return START_METHOD; }
int Q7ObjectStartLine() { return START_LINE; }

namespace {

// KindTerminal never returns these, so one at the back of pending is a start terminal queued by
// Run.
bool IsStartTerminal(int terminal) {
  switch (terminal) {
    case START_METHOD:
    case START_STATMENT:
    case START_LOOP_HEADER:
    case START_LOOP_TRAILER:
    case START_BRANCH_HEADER:
    case START_BRANCH_TRAILER:
    case START_LINE:
      return true;
    default:
      return false;
  }
}

int OperationTerminal(uint8_t code) {
  static const int kTerminals[] = {
      PLUS,       MOINS,       DIVISE,  MULTIPLIE, INFBOOL, SUPBOOL,        EGALBOOL,      DIFBOOL,     ETBOOL,
      OUBOOL,     PUISSANCE,   INFEGAL, SUPEGAL,   FOURCHBOOL, HOMOTHORIZ,  HOMOTVERTI,    DIVENT,      XMODULO,
      XORBOOL,    NOTBOOL,     SHIFTRIGHTBOOL, SHIFTLEFTBOOL, BITSETBOOL, BITCLEARBOOL, BITTESTBOOL};
  // The operation code in payload byte 0 indexes the table; codes past its end give NONE.
  return code < std::size(kTerminals) ? kTerminals[code] : NONE;
}

// Maps a token kind to a grammar terminal; operations are told apart by payload byte 0, and kinds
// without a terminal give NONE.
int KindTerminal(const champoper& token) {
  switch (token.kind) {
    case kToken_Operation: return OperationTerminal(token.payload[0]);
    case kToken_Command: return FONCTION;
    case kToken_Constant: return CONSTANTE;
    case kToken_Field: return XCRITERE;
    case kToken_OpenParen: return PARENG;
    case kToken_CloseParen: return PAREND;
    case kToken_Separator: return VIRGULE;
    case kToken_Assign: return ASSIGNE;
    case kToken_End: return EOL;
    case kToken_ProcessVariable: return VARIAB;
    case kToken_ProjectMethod: return XPROC;
    case kToken_Parameter: return PARAMETRE;
    case kToken_While: return TANTQUE;
    case kToken_EndWhile: return FINTANT;
    case kToken_If: return SI;
    case kToken_Else: return SINON;
    case kToken_EndIf: return FINSI;
    case kToken_CaseOf: return CASEOF;
    case kToken_CaseColon: return DEUXPOINT;
    case kToken_EndCase: return ENDCASE;
    case kToken_PluginCommand: return EXTERNQ7;
    case kToken_Comment: return COMMENT;
    case kToken_LeftBracket: return LEFTBRACKET;
    case kToken_RightBracket: return RIGHTBRACKET;
    case kToken_LocalVariable: return LOCALVAR;
    case kToken_ErrorChars: return ERRCHAR;
    case kToken_Pointer: return POINTEUR;
    case kToken_For: return POUR;
    case kToken_EndFor: return FINPOUR;
    case kToken_Repeat: return REPETER;
    case kToken_Until: return JUSQUA;
    case kToken_LeftString: return LEFTSTRING;
    case kToken_RightString: return RIGHTSTRING;
    case kToken_InterprocessVariable: return GLOBGLOBVAR;
    case kToken_NamedConstant: return XCONSTANT;
    case kToken_BeginSQL: return BEGINSQL;
    case kToken_EndSQL: return ENDSQL;
    case kToken_SQLCode: return CODESQL;
    case kToken_Variable: return TOKENVARIABLE;
    case kToken_LeftSubscript: return LEFT_SUBSCRIPT;
    case kToken_RightSubscript: return RIGHT_SUBSCRIPT;
    case kToken_Use: return USE;
    case kToken_EndUse: return ENDUSE;
    default: return NONE;
  }
}

}  // namespace

int yylex(VQ7ParseTreeNode** node, VQ7ParserConfig* config) {
  *node = nullptr;
  // A queued start terminal is returned before any input token and consumes none.
  if (!config->pending.empty() && IsStartTerminal(config->pending.back())) {
    int terminal = config->pending.back();
    config->pending.pop_back();
    return terminal;
  }
  // The input always ends with the kind-51 token; an index past it reads as that end.
  if (config->readIndex >= config->tokens.size()) return YYEOF;
  const champoper& token = config->tokens[config->readIndex];
  if (token.kind == kToken_LastConst) return YYEOF;
  int terminal = KindTerminal(token);
  // A member token is read twice: the first call queues TOKENMEMBER and returns DOT without
  // advancing; the next finds that marker, pops it and returns the token as TOKENMEMBER with its
  // node.
  if (token.kind == kToken_Member) {
    if (config->pending.empty()) {
      config->pending.push_back(TOKENMEMBER);
      return DOT;
    }
    if (config->pending.back() == TOKENMEMBER) config->pending.pop_back();
    terminal = TOKENMEMBER;
  }
  // The index never passes the last token, the kind-51 marker, so later calls keep reading the end
  // of input.
  if (config->readIndex + 1 < config->tokens.size()) ++config->readIndex;
  *node = config->NewNode(token);
  (*node)->SetLine(config->inputLine);
  // The node is stamped with the line before an end token raises it, so an end carries its own
  // line.
  if (token.kind == kToken_End) ++config->inputLine;
  return terminal;
}

// ------------------------------------------------------------------------------------------------
// The parser

VQ7Parser::VQ7Parser(VQ7Database* database, bool) : fDatabase(database) {}

VQ7Parser::~VQ7Parser() = default;

VQ7ParseTreeNode* VQ7Parser::Parse(const VQ7Tokens* tokens) {
  fConfig = std::make_unique<VQ7ParserConfig>(fDatabase);
  fConfig->SetInput(tokens);
  return Run(START_METHOD);
}

VQ7ParseTreeNode* VQ7Parser::Parse(calcrec** line) {
  VQ7Tokens* tokens = VQ7Tokens::Create();
  // The parser owns the line from here: it is disposed of when no token object can be made, and
  // the result is set to 2 as for an exhausted stack.
  if (!tokens) {
    DisposeFormula(line);
    fConfig.reset();
    fLastResult = 2;
    return nullptr;
  }
  // A null line leaves the token object empty, which SetInput reads as one empty line.
  if (line) tokens->AddLine(line);
  fConfig = std::make_unique<VQ7ParserConfig>(fDatabase);
  fConfig->SetInput(tokens);
  // The token object is released once SetInput has copied its tokens.
  tokens->Release();
  return Run(START_LINE);
}

VQ7ParseTreeNode* VQ7Parser::Run(int startTerminal) {
  fConfig->pending.push_back(startTerminal);
  fLastResult = yyparse(fConfig.get());
  // An accepted parse that sets no root also gives null.
  if (fLastResult != 0 || !fConfig->root) return nullptr;
  // The count includes the closing end and kind-51 tokens SetInput added.
  fConfig->root->SetTokenCount(int32_t(fConfig->tokens.size()));
  return fConfig->root;
}
