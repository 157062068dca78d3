// The object-notation parser: an LALR(1) grammar over token lines that turns a method, a single line
// or a text into a tree of VQ7ParseTreeNode. Member access, subscripts, member calls and use blocks
// are recognised here; the tree serves the syntax checks and the rewrite of object notation into
// command calls.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VString;
}
class VQ7Database;
class VQ7Tokens;
class VQ7ParserConfig;
class IQ7PreparationErrors;

// The node kinds the rules make (the other nodes have the kind of the token they were read from).
enum : uint8_t {
  kNode_List = kToken_Unused,             // lists: blocks, comments, empty case lines, SQL lines
  kNode_MemberAccess = kToken_Member,     // with an empty name: the object, then the member token
  kNode_Subscript = kToken_LeftSubscript, // the object, then the key
  kNode_Call = 45,                        // call on an object: the callee, then the arguments if any
  kNode_Sequence = 48,                    // statements sharing one line (made by the rewrite)
  kNode_Arguments = kToken_LastConst,     // the arguments of a call, in order
};

// One node of a parse tree. Its token's kind byte is the node kind: a token kind for a node read
// from the input, or a kind the rules make (40 list, 4 parenthesised left value, 32 until condition,
// 41 with an empty name for member access, 43 subscript, 45 call on an object, 51 argument list).
class VQ7ParseTreeNode : public kelp::VObject {
 public:
  // A node holding a copy of token.
  explicit VQ7ParseTreeNode(const champoper& token);
  // A node of kind alone: the other bytes of its token are zero.
  explicit VQ7ParseTreeNode(uint8_t kind);
  ~VQ7ParseTreeNode() override = default;
  VQ7ParseTreeNode(const VQ7ParseTreeNode&) = delete;
  VQ7ParseTreeNode& operator=(const VQ7ParseTreeNode&) = delete;

  uint8_t GetKind() const { return fToken.kind; }
  const champoper& GetToken() const { return fToken; }
  champoper& GetToken() { return fToken; }

  bool IsStatementEnd() const { return fStatementEnd; }
  void SetStatementEnd(bool on) { fStatementEnd = on; }

  // Removes the node from its parent's children, then appends it to parent's (null only detaches).
  void setParent(VQ7ParseTreeNode* parent);
  // Removes child from its previous parent, then puts it at position index of this node's children
  // (at the end when index is out of range).
  void InsertChild(int32_t index, VQ7ParseTreeNode* child);
  VQ7ParseTreeNode* getParent() const { return fParent; }
  // The node's position among its parent's children; -1 without a parent.
  int32_t getIndex() const;

  const std::vector<VQ7ParseTreeNode*>& GetChildren() const { return fChildren; }
  int32_t GetChildCount() const { return int32_t(fChildren.size()); }
  // Child i; null outside 0 to the count - 1.
  VQ7ParseTreeNode* GetChild(int32_t i) const {
    return i >= 0 && i < GetChildCount() ? fChildren[size_t(i)] : nullptr;
  }

  // On the root: the number of tokens of the input list.
  int32_t GetTokenCount() const { return fTokenCount; }
  void SetTokenCount(int32_t count) { fTokenCount = count; }

  // The method line (from 1) of the token the node was read from; 0 for nodes the rules make.
  int32_t GetLine() const { return fLine; }
  void SetLine(int32_t line) { fLine = line; }

 private:
  champoper fToken;
  bool fStatementEnd = false;
  std::vector<VQ7ParseTreeNode*> fChildren;  // not owned: the configuration owns every node
  VQ7ParseTreeNode* fParent = nullptr;
  int32_t fTokenCount = 0;
  int32_t fLine = 0;
};

// The state of one parse: the input list, the pending terminals, the root and the nodes made.
class VQ7ParserConfig : public kelp::VObject {
 public:
  explicit VQ7ParserConfig(VQ7Database* database);
  ~VQ7ParserConfig() override;
  VQ7ParserConfig(const VQ7ParserConfig&) = delete;
  VQ7ParserConfig& operator=(const VQ7ParserConfig&) = delete;

  // The input lists. From a token object: every token of every line except ends, each line followed
  // by one end token, then one token of kind 51; a null object gives one end and one kind-51 token.
  void SetInput(const VQ7Tokens* tokens);
  // From tokens already read (the tokenizer's): every token but the ends, then one end and one
  // kind-51 token.
  void SetInput(const std::vector<champoper>& tokens);

  // A new node registered with the configuration, which deletes it.
  VQ7ParseTreeNode* NewNode(const champoper& token);
  VQ7ParseTreeNode* NewNode(uint8_t kind);

  std::vector<champoper> tokens;      // the input
  size_t readIndex = 0;               // the next token to read
  std::vector<int> pending;           // pending terminals: the start terminal, the member after a dot
  VQ7ParseTreeNode* root = nullptr;   // set on success
  int32_t lineCounter = 1;            // grows at every end of line reduced
  int32_t inputLine = 1;              // the line of the next token read: grows at every end read
  VQ7Database* database;              // the tokenizer's database; not owned

 private:
  std::vector<std::unique_ptr<VQ7ParseTreeNode>> fNodes;
};

// The parser. Each parse replaces the previous configuration and its nodes: a tree stays valid until
// the next parse or the parser's destruction.
class VQ7Parser : public kelp::VObject {
 public:
  // flag has no effect.
  VQ7Parser(VQ7Database* database, bool flag);
  ~VQ7Parser() override;
  VQ7Parser(const VQ7Parser&) = delete;
  VQ7Parser& operator=(const VQ7Parser&) = delete;

  // A line of text, tokenized with object notation on, parsed as a line. Null when it does not parse.
  // (Defined with the tokenizer, in language/syntax/parser.)
  VQ7ParseTreeNode* Parse(const kelp::VString& text);
  // A whole method. Null when it does not parse.
  VQ7ParseTreeNode* Parse(const VQ7Tokens* tokens);
  // One token line, parsed as a line; the parser takes the line over (null is an empty line).
  VQ7ParseTreeNode* Parse(calcrec** line);

  // The tokens of node appended to tokens from position count, which grows by their number; the
  // vector grows as needed. Tokens the emitter makes itself have every byte but the kind zero; a
  // statement sequence's separators are tokens of kind 48 and ends of line tokens of kind 8.
  // headerOnly: a block statement gives its header line only.
  void ToTokenList(const VQ7ParseTreeNode* node, std::vector<champoper>& tokens, int32_t& count, bool headerOnly);
  // A new token object (one reference for the caller) holding the tokens of node cut into lines at
  // every end of line, separators written as error-character tokens with an empty text; a line count
  // of 1 emits the header only. Null when a token cannot be written in a line (a kind no line holds,
  // a line longer than a line can be) or memory runs out; failedLine, when given, then receives the
  // line (from 1) that could not be written.
  VQ7Tokens* CreateTokens(const VQ7ParseTreeNode* node, int32_t lines, int32_t* failedLine = nullptr);
  // The text of node's tokens: CreateTokens(node, mode), then every token's text one after the other
  // (a member token gives its name), a line feed after each line when mode is above 1. (Defined with
  // the tokens-to-text converter, in language/syntax/parser.)
  void ToString(const VQ7ParseTreeNode* node, kelp::VString& text, int32_t mode);
  // The method's tokens with object notation rewritten into command calls (one reference for the
  // caller), cut into lines as CreateTokens does with lines. Null when the method does not parse, the
  // rewrite refuses it or its lines cannot be written; errors (the compiler), when given, is then told
  // of methodId at the line reached.
  VQ7Tokens* CreatePreprocessedMethodTokens(int32_t methodId, const VQ7Tokens* tokens, int32_t lines,
                                            IQ7PreparationErrors* errors);

  // The configuration of the last parse (null before the first): its line counter says how far a
  // failed parse went.
  VQ7ParserConfig* GetConfig() const { return fConfig.get(); }
  // The answer of the last parse: 0 accepted, 1 syntax error, 2 stack exhausted.
  int GetLastResult() const { return fLastResult; }

 private:
  VQ7ParseTreeNode* Run(int startTerminal);

  VQ7Database* fDatabase;  // not owned
  std::unique_ptr<VQ7ParserConfig> fConfig;
  std::vector<champoper> fScratch;  // used when a tree is turned back into tokens
  int fLastResult = 0;
};

// The start terminals the callers push (values of the generated grammar).
int Q7ObjectStartMethod();
int Q7ObjectStartLine();

// The generated parser: 0 accepted, 1 syntax error, 2 stack exhausted (200 entries). Messages go to
// the standard error stream as "Parse error: <reason>".
int yyparse(VQ7ParserConfig* config);
// The next terminal for the parser and its node (null for terminals without one).
int yylex(VQ7ParseTreeNode** node, VQ7ParserConfig* config);
