/* The object-notation grammar over token lines. Each rule builds its part of the parse tree with the
   helpers below; every node is owned by the parser's configuration. */

%code top {
/* The state and value stacks hold 200 entries and never grow: deeper input answers 2. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 200
}

%code requires {
#include "language/syntax/tokens/object_parser.h"
}

%code {
#include <cstdarg>
#include <cstdio>

namespace {

VQ7ParseTreeNode* Binary(VQ7ParseTreeNode* parent, VQ7ParseTreeNode* a, VQ7ParseTreeNode* b) {
  if (a) a->setParent(parent);
  if (b) b->setParent(parent);
  return parent;
}

VQ7ParseTreeNode* Unary(VQ7ParseTreeNode* parent, VQ7ParseTreeNode* a) {
  if (a) a->setParent(parent);
  return parent;
}

VQ7ParseTreeNode* ListConcat(VQ7ParseTreeNode* list, VQ7ParseTreeNode* a) { return Unary(list, a); }

VQ7ParseTreeNode* Control(VQ7ParseTreeNode* parent, int n, ...) {
  va_list args;
  va_start(args, n);
  for (int i = 0; i < n; ++i) {
    VQ7ParseTreeNode* child = va_arg(args, VQ7ParseTreeNode*);
    if (child) child->setParent(parent);
  }
  va_end(args);
  return parent;
}

// Moves the condition of the until node to the end of the repeat node and empties the until node.
void ManageRepeterConditionOwnership(VQ7ParseTreeNode* repeat, VQ7ParseTreeNode* until) {
  if (!repeat || !until) return;
  while (until->GetChildCount() > 0) until->GetChild(0)->setParent(repeat);
}

VQ7ParseTreeNode* NewList(VQ7ParserConfig* config) { return config->NewNode(kToken_Unused); }

VQ7ParseTreeNode* StatementEnd(VQ7ParseTreeNode* node) {
  if (node) node->SetStatementEnd(true);
  return node;
}

void yyerror(VQ7ParserConfig*, const char* message) { std::fprintf(stderr, "Parse error: %s\n", message); }

}  // namespace
}

%define api.pure full
%define api.value.type {VQ7ParseTreeNode*}
%parse-param {VQ7ParserConfig* config}
%lex-param {VQ7ParserConfig* config}
%define parse.error simple

%token START_METHOD START_STATMENT START_LOOP_HEADER START_LOOP_TRAILER START_BRANCH_HEADER
%token START_BRANCH_TRAILER START_LINE
%token FONCTION CONSTANTE XCRITERE PARENG PAREND VIRGULE ASSIGNE EOL VARIAB XPROC PARAMETRE
%token TANTQUE FINTANT SI SINON FINSI CASEOF DEUXPOINT ENDCASE EXTERNQ7 COMMENT LEFTBRACKET
%token RIGHTBRACKET LOCALVAR ERRCHAR POINTEUR POUR FINPOUR REPETER JUSQUA LEFTSTRING RIGHTSTRING
%token GLOBGLOBVAR XCONSTANT BEGINSQL ENDSQL CODESQL TOKENVARIABLE LEFT_SUBSCRIPT RIGHT_SUBSCRIPT
%token USE ENDUSE DOT TOKENMEMBER FOREACH ENDFOREACH _TRUE _FALSE NONE FOURCHBOOL NOTBOOL

%left INFBOOL SUPBOOL EGALBOOL DIFBOOL INFEGAL SUPEGAL
%left PLUS MOINS DIVISE MULTIPLIE PUISSANCE DIVENT XMODULO HOMOTHORIZ HOMOTVERTI SHIFTRIGHTBOOL
      SHIFTLEFTBOOL BITSETBOOL BITCLEARBOOL BITTESTBOOL ETBOOL OUBOOL XORBOOL
%precedence UNARY

%expect 2

%%

start
  : START_METHOD method { config->root = $2; }
  | START_STATMENT statment_line { config->root = $2; }
  | START_LOOP_HEADER loop_header { config->root = $2; }
  | START_LOOP_TRAILER loop_trailer { config->root = $2; }
  | START_BRANCH_HEADER branch_header { config->root = $2; }
  | START_BRANCH_TRAILER branch_trailer { config->root = $2; }
  | START_LINE line { config->root = $2; }
  ;

loop_header : tantque_header | repeter_header | pour_header ;
branch_header : si_header | sinon_header | case_of_header | case_header ;
loop_trailer : tantque_trailer | repeter_trailer | pour_trailer ;
branch_trailer : si_trailer | case_of_trailer ;

line
  : branch_trailer | loop_trailer | branch_header | loop_header | statment_line | sql_header
  | sql_trailer | sql_line | foreach_header | foreach_trailer | use_header | use_trailer
  ;

method : block_list ;

block_list
  : block_list block { $$ = ListConcat($1, $2); }
  | %empty { $$ = NewList(config); }
  ;

block
  : statment_line | loop | branch | use_block
  | sql_header sql_stmts sql_trailer { $$ = Unary($1, $2); }
  ;

use_block : use_header block_list use_trailer { $$ = Binary($1, $2, $3); } ;
use_header : USE PARENG expression PAREND _EOL { $$ = Unary($1, $3); } ;
use_trailer : ENDUSE _EOL ;
sql_header : BEGINSQL _EOL ;
sql_trailer : ENDSQL _EOL ;
sql_line : _code_sql _EOL ;

_code_sql
  : CODESQL { $$ = ListConcat(NewList(config), $1); }
  | _code_sql CODESQL { $$ = ListConcat($1, $2); }
  ;

sql_stmts
  : sql_stmts sql_line { $$ = ListConcat($1, $2); }
  | %empty { $$ = NewList(config); }
  ;

loop
  : tantque_header block_list tantque_trailer { $$ = Unary($1, $2); }
  | pour_header block_list pour_trailer { $$ = Unary($1, $2); }
  | foreach_header block_list foreach_trailer { $$ = Unary($1, $2); }
  | repeter_header block_list repeter_trailer {
      $$ = Unary($1, $2);
      ManageRepeterConditionOwnership($1, $3);
    }
  ;

tantque_header : TANTQUE expression _EOL { $$ = Unary($1, $2); } ;
repeter_header : REPETER _EOL ;

pour_header
  : POUR PARENG left_val VIRGULE expression VIRGULE expression PAREND _EOL { $$ = Control($1, 3, $3, $5, $7); }
  | POUR PARENG left_val VIRGULE expression VIRGULE expression VIRGULE expression PAREND _EOL {
      $$ = Control($1, 4, $3, $5, $7, $9);
    }
  ;

foreach_header
  : FOREACH PARENG left_val VIRGULE expression PAREND _EOL { $$ = Control($1, 2, $3, $5); }
  | FOREACH PARENG left_val VIRGULE expression VIRGULE expression PAREND _EOL { $$ = Control($1, 3, $3, $5, $7); }
  | FOREACH PARENG left_val VIRGULE expression VIRGULE expression VIRGULE expression PAREND _EOL {
      $$ = Control($1, 4, $3, $5, $7, $9);
    }
  ;

tantque_trailer : FINTANT _EOL ;
pour_trailer : FINPOUR _EOL ;
foreach_trailer : ENDFOREACH _EOL ;
repeter_trailer : JUSQUA expression _EOL { $$ = Unary(config->NewNode(kToken_Until), $2); } ;

branch
  : si_header block_list si_trailer { $$ = Unary($1, $2); }
  | si_header block_list sinon_header block_list si_trailer { $$ = Binary($1, $2, $4); }
  | case_of
  ;

si_header : SI expression _EOL { $$ = Unary($1, $2); } ;
si_trailer : FINSI _EOL ;
sinon_header : SINON _EOL ;

case_of
  : case_of_header case_of_block_lst case_of_trailer { $$ = Unary($1, $2); }
  | case_of_header case_of_block_lst sinon_header block_list case_of_trailer { $$ = Binary($1, $2, $4); }
  | case_of_header sinon_header block_list case_of_trailer { $$ = Binary($1, NewList(config), $3); }
  | case_of_header case_of_trailer
  ;

case_of_header : CASEOF Empty_Block_Lst { $$ = Unary($1, $2); } ;
case_of_trailer : ENDCASE _EOL ;
case_of_block : case_header block_list { $$ = Unary($1, $2); } ;
case_header : DEUXPOINT expression _EOL { $$ = Unary($1, $2); } ;

case_of_block_lst
  : case_of_block_lst case_of_block { $$ = ListConcat($1, $2); }
  | case_of_block { $$ = ListConcat(NewList(config), $1); }
  ;

statment_line
  : assignment _EOL { $$ = StatementEnd($1); }
  | expression _EOL { $$ = StatementEnd($1); }
  | _EOL { $$ = StatementEnd($1); }
  ;

_EOL
  : EOL { $$ = StatementEnd($1); ++config->lineCounter; }
  | VIRGULE EOL { $$ = StatementEnd($2); ++config->lineCounter; }
  | _comment EOL { $$ = StatementEnd(Binary(NewList(config), $1, $2)); ++config->lineCounter; }
  | VIRGULE _comment EOL { $$ = StatementEnd(Binary(NewList(config), $2, $3)); ++config->lineCounter; }
  ;

Empty_Block_Lst
  : Empty_Block_Lst _EOL { $$ = ListConcat($1, $2); }
  | _EOL { $$ = ListConcat(NewList(config), $1); }
  ;

assignment : left_val ASSIGNE expression { $$ = Binary($2, $1, $3); } ;

left_val
  : var
  | left_val ctx_open expression ctx_close { $$ = Binary($2, $1, $3); }
  | left_val POINTEUR { $$ = Binary($2, $1, NewList(config)); }
  | PARENG left_val PAREND { $$ = Unary(config->NewNode(kToken_OpenParen), $2); }
  | obj_expression
  | right_val_might_be_ref POINTEUR { $$ = Binary($2, $1, NewList(config)); }
  | right_val_might_be_ref ctx_open expression ctx_close { $$ = Binary($2, $1, $3); }
  ;

obj_expression
  : left_val DOT TOKENMEMBER { $$ = Binary(config->NewNode(kToken_Member), $1, $3); }
  | right_val_might_be_ref DOT TOKENMEMBER { $$ = Binary(config->NewNode(kToken_Member), $1, $3); }
  | left_val LEFT_SUBSCRIPT expression RIGHT_SUBSCRIPT { $$ = Binary(config->NewNode(kToken_LeftSubscript), $1, $3); }
  | right_val_might_be_ref LEFT_SUBSCRIPT expression RIGHT_SUBSCRIPT {
      $$ = Binary(config->NewNode(kToken_LeftSubscript), $1, $3);
    }
  | obj_expression PARENG expr_arg_list PAREND { $$ = Binary(config->NewNode(kNode_Call), $1, $3); }
  | obj_expression PARENG PAREND { $$ = Unary(config->NewNode(kNode_Call), $1); }
  ;

addressable
  : var
  | addressable LEFTBRACKET expression RIGHTBRACKET { $$ = Binary($2, $1, $3); }
  ;

right_val_might_be_object
  : call
  | PARENG right_val_might_be_object PAREND { $$ = $2; }
  ;

right_val_might_be_ref
  : right_val_might_be_object
  | POINTEUR addressable { $$ = Binary($1, NewList(config), $2); }
  | PARENG POINTEUR addressable PAREND { Binary($2, NewList(config), $3); $$ = Unary($1, $2); }
  ;

right_val_cst
  : CONSTANTE | XCONSTANT | _TRUE | _FALSE
  | PARENG right_val_cst PAREND { $$ = $2; }
  ;

right_val : right_val_cst | right_val_might_be_ref ;

operator_expression
  : expression INFBOOL expression { $$ = Binary($2, $1, $3); }
  | expression SUPBOOL expression { $$ = Binary($2, $1, $3); }
  | expression EGALBOOL expression { $$ = Binary($2, $1, $3); }
  | expression DIFBOOL expression { $$ = Binary($2, $1, $3); }
  | expression INFEGAL expression { $$ = Binary($2, $1, $3); }
  | expression SUPEGAL expression { $$ = Binary($2, $1, $3); }
  | expression PLUS expression { $$ = Binary($2, $1, $3); }
  | expression MOINS expression { $$ = Binary($2, $1, $3); }
  | expression DIVISE expression { $$ = Binary($2, $1, $3); }
  | expression MULTIPLIE expression { $$ = Binary($2, $1, $3); }
  | expression PUISSANCE expression { $$ = Binary($2, $1, $3); }
  | expression DIVENT expression { $$ = Binary($2, $1, $3); }
  | expression XMODULO expression { $$ = Binary($2, $1, $3); }
  | expression HOMOTHORIZ expression { $$ = Binary($2, $1, $3); }
  | expression HOMOTVERTI expression { $$ = Binary($2, $1, $3); }
  | expression SHIFTRIGHTBOOL expression { $$ = Binary($2, $1, $3); }
  | expression SHIFTLEFTBOOL expression { $$ = Binary($2, $1, $3); }
  | expression BITSETBOOL expression { $$ = Binary($2, $1, $3); }
  | expression BITCLEARBOOL expression { $$ = Binary($2, $1, $3); }
  | expression BITTESTBOOL expression { $$ = Binary($2, $1, $3); }
  | expression ETBOOL expression { $$ = Binary($2, $1, $3); }
  | expression OUBOOL expression { $$ = Binary($2, $1, $3); }
  | expression XORBOOL expression { $$ = Binary($2, $1, $3); }
  | MOINS expression %prec UNARY { $$ = Unary($1, $2); }
  | PLUS expression %prec UNARY { $$ = Unary($1, $2); }
  | NOTBOOL expression %prec UNARY { $$ = Unary($1, $2); }
  | PARENG operator_expression PAREND { $$ = Unary($1, $2); }
  ;

expression : right_val | left_val | operator_expression ;

call
  : func PARENG expr_arg_list PAREND { $$ = Unary($1, $3); }
  | func
  | command
  ;

command
  : FONCTION PARENG extended_arg_list PAREND { $$ = Unary($1, $3); }
  | FONCTION
  | FONCTION PARENG PAREND
  ;

extended_arg_list
  : argument { $$ = Unary(config->NewNode(kToken_LastConst), $1); }
  | extended_arg_list VIRGULE argument { $$ = Unary($1, $3); }
  | extended_arg_list VIRGULE comparaison expression { $$ = Binary($1, $3, $4); }
  ;

argument : expression | operation | assignment ;

expr_arg_list
  : expression { $$ = Unary(config->NewNode(kToken_LastConst), $1); }
  | expr_arg_list VIRGULE expression { $$ = Unary($1, $3); }
  ;

_comment
  : COMMENT { $$ = ListConcat(NewList(config), $1); }
  | _comment COMMENT { $$ = ListConcat($1, $2); }
  ;

func : XPROC | EXTERNQ7 ;
var : GLOBGLOBVAR | PARAMETRE | VARIAB | XCRITERE | LOCALVAR | TOKENVARIABLE ;
ctx_open : LEFTBRACKET | LEFTSTRING ;
ctx_close : RIGHTBRACKET | RIGHTSTRING ;

operation
  : PLUS | MOINS | DIVISE | MULTIPLIE | PUISSANCE | DIVENT | XMODULO | HOMOTHORIZ | HOMOTVERTI
  | SHIFTRIGHTBOOL | SHIFTLEFTBOOL | BITSETBOOL | BITCLEARBOOL | BITTESTBOOL | ETBOOL | OUBOOL | XORBOOL
  | INFBOOL | SUPBOOL | EGALBOOL | DIFBOOL | INFEGAL | SUPEGAL
  ;

comparaison : INFBOOL | SUPBOOL | EGALBOOL | DIFBOOL | ETBOOL | OUBOOL | INFEGAL | SUPEGAL | XORBOOL ;

%%
