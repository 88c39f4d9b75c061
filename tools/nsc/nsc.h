// nsc.h - the NewtonScript compiler: source text to a "package0" file whose
// part frame's devInstallScript(partFrame, scriptFrame) runs the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nsc {

// ---------------------------------------------------------------------------
// Diagnostics: the first error ends the compilation.
// ---------------------------------------------------------------------------

struct Diagnostic {
  std::string file;
  int line = 0;
  int col = 0;
  std::string message;
  std::string sourceLine;  // the offending line, for the caret
};
// "file:line:col: error: message", the line, a caret under the column.
std::string FormatDiagnostic(const Diagnostic& d);

struct SourceFile {
  std::string name;
  std::string text;
};

// ---------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------

enum class Tok {
  End, Name, Int, Real, Char, String, Symbol, PathLit,
  // punctuation
  LParen, RParen, LBracket, RBracket, LBrace, RBrace, Comma, Semi, Colon, ColonQ, Dot,
  Assign, Quote, Plus, Minus, Star, Slash, Amp, AmpAmp, Less, LessEq, Greater, GreaterEq,
  Equal, NotEqual, Shl, Shr,
  // reserved words
  And, Begin, Break, By, Call, Collect, Constant, Deeply, Div, Do, Else, EndKw, Exists, For,
  Foreach, Func, Global, If, In, Inherited, Local, Loop, Mod, Native, Not, Onexception, Or,
  Repeat, Return, Self, Then, To, Try, Until, While, With, Nil, True,
};

struct Token {
  Tok kind = Tok::End;
  int line = 1, col = 1;
  std::string text;      // names and symbols as written; string and char contents
  std::vector<std::string> path;  // the symbols of a quoted path 'a.b.c
  std::u16string units;  // string literals as 16-bit units
  int64_t ival = 0;      // integers and character codes
  double rval = 0;
};

// ---------------------------------------------------------------------------
// Syntax tree
// ---------------------------------------------------------------------------

enum class Node {
  Int, Real, Char, String, Symbol, Nil, True, Quoted,  // literals
  PathExpr,   // 'a.b.c: the symbols in names
  Name, Self, FrameCons, ArrayCons, Func,
  Path,       // kids[0].name (name) or kids[0].(kids[1])
  Index,      // kids[0][kids[1]]
  Call,       // name(args): kids are the arguments
  Invoke,     // call kids[0] with (kids[1..])
  Send,       // kids[0]:name(kids[1..]); flag: if defined; kids[0] null for self
  Method,     // kids[0]:name before 'exists' (the test for a method); kids[0] null for self
  Resend,     // inherited:name(args); flag: if defined
  Unary,      // op kids[0]: Minus, Not
  Binary,     // kids[0] op kids[1]
  Exists,     // kids[0] exists
  Assign,     // kids[0] := kids[1]
  Block,      // begin ... end
  If,         // kids: cond, then, [else]
  While, Repeat, Loop,
  For,        // name, kids: from, to, [by]; body in last kid
  Foreach,    // key name (text2), value name; kids: object, body; flag: collect
  Break, Return,
  Local,      // names with initialisers: kids parallel to names (null when none)
  Constant,   // same
  Global,     // global name := kids[0]; flag: a Func, from global F(x) ... or func F(x) ...
};

struct Ast {
  Node kind;
  int line = 0, col = 0;
  Tok op = Tok::End;      // Unary and Binary
  std::string name;       // names, slots, messages, symbol texts, loop variables
  std::string name2;      // foreach key
  std::u16string units;   // strings
  int64_t ival = 0;
  double rval = 0;
  bool flag = false;
  int height = 1;         // levels of the tree from here down
  std::vector<std::unique_ptr<Ast>> kids;  // null entries allowed where noted
  std::vector<std::string> names;          // Local, Constant, Func arguments, FrameCons tags
};

// ---------------------------------------------------------------------------
// The phases
// ---------------------------------------------------------------------------

// Line number `line` (from 1) of a text, without its line end.
std::string SourceLine(const std::string& text, int line);

// Splits a source into tokens; false and *err on a lexical error.
bool Lex(const SourceFile& src, std::vector<Token>* out, Diagnostic* err);
// Parses the tokens of a whole file into a Block; null and *err on error.
std::unique_ptr<Ast> Parse(const SourceFile& src, const std::vector<Token>& toks, Diagnostic* err);

struct CompileOptions {
  bool prelude = true;    // link the prelude and the library functions the program uses
  bool wholeLibrary = false;  // link every library function, used or not
  bool debugInfo = true;  // give each function its debuggerInfo slot (nsc -s leaves it out)
};

// Compiles the install script (and the remove script when given) to the bytes
// of a package; false and *err on the first error.
bool CompilePackage(const SourceFile& install, const SourceFile* remove,
                    const CompileOptions& options, std::vector<uint8_t>* out, Diagnostic* err);

// The prelude's NewtonScript source: Stringer, _StrLessThan and
// _StrGreaterThan, which the machine calls for & and && and for the
// ordering of strings.
extern const char* const kPreludeSource;

// The library: NewtonScript sources of global functions (tools/nsc/lib/*.ns,
// embedded at build time). Like the prelude's, each function is linked into a
// package only when the program (or another linked function) calls or names it.
struct LibrarySource {
  const char* name;  // the file's name, e.g. "strings.ns"
  const char* text;
};
extern const LibrarySource kLibrarySources[];
extern const size_t kLibrarySourceCount;

}  // namespace nsc
