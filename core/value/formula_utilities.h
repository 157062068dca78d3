// Formula utilities: the conversions between formula texts and token lines that forms, list boxes,
// the debugger, the web server and the formula cache share.
//
// Tokenizing needs the parser, which sits above this layer; the parser installs itself here when
// the language starts (SetFormulaTokenizer). Until then every text fails to tokenize.
#pragma once

namespace kelp {
class VString;
}
struct calcrec;
class VStrataTableProxy;
class VQ7Database;

// The signature of a tokenizer: see wTokenize.
using FormulaTokenizerProc = calcrec** (*)(VStrataTableProxy* table, const kelp::VString& text,
                                           VQ7Database* database, bool webMethodsOnly, bool virtualStructure);

// A new token line (owned by the caller) for the text, parsed for table (may be null) in database:
// names shown through the virtual structure when virtualStructure is set, and only project methods
// published to the web callable when webMethodsOnly is set. Null when the text cannot be tokenized
// or no tokenizer is installed.
calcrec** wTokenize(VStrataTableProxy* table, const kelp::VString& text, VQ7Database* database,
                    bool webMethodsOnly, bool virtualStructure);

// Installs the tokenizer wTokenize runs (null: none); answers the one it replaces. Called at start-up
// before any process runs, and by tests.
FormulaTokenizerProc SetFormulaTokenizer(FormulaTokenizerProc tokenizer);
