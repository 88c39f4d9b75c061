// codegen.cpp - the syntax tree to function objects and a package.
//
// Every expression is compiled either for its value (it leaves exactly one
// Ref on the Ref stack) or for effect (it leaves none). The generator counts
// the Refs that the running function's code has on the stack, so break and
// return can drop the temporaries of an abandoned expression, and large
// constructors can avoid overflowing the 32-entry Ref stack.
#include <strings.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "interp/interp.h"
#include "nsc/nsc.h"
#include "pkgbuild/pkgbuild.h"

namespace nsc {

namespace {

using pkgbuild::Assembler;
using pkgbuild::Value;

// Constructors with more elements than this are filled in place, one element
// at a time, so they never hold more than a few Refs on the stack.
constexpr size_t kMaxStackedElements = 12;

struct CompileError {
  int line, col;
  std::string message;
};

bool SameName(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

struct LoopContext {
  Assembler::Label exit;
  bool want;
  int depth;
};

struct Function {
  Function* outer = nullptr;
  const Ast* body = nullptr;
  Assembler as;
  std::vector<Value> literals;
  std::vector<std::string> args;
  std::vector<std::string> locals;
  std::vector<bool> hiddenLocals;  // parallel to locals: the generator's own
  std::vector<std::pair<std::string, const Ast*>> constants;
  std::vector<LoopContext> loops;
  int depth = 0;
  int line = 0;  // the source line of the code being emitted
  int hidden = 0;
  int loopNesting = 0;
  int pathStore = -1;  // the first of the five hidden locals of x.(p) := v

  int SlotOf(const std::string& name) const {
    for (size_t i = 0; i < args.size(); ++i)
      if (SameName(args[i], name)) return static_cast<int>(3 + i);
    for (size_t i = 0; i < locals.size(); ++i)
      if (!hiddenLocals[i] && SameName(locals[i], name)) return static_cast<int>(3 + args.size() + i);
    return -1;
  }
  int AddLocal(const std::string& name) {
    int s = SlotOf(name);
    if (s >= 0) return s;
    locals.push_back(name);
    hiddenLocals.push_back(false);
    return static_cast<int>(2 + args.size() + locals.size());
  }
  // A local that no source name resolves to.
  int HiddenLocal(const char* what) {
    locals.push_back(std::string("|") + what + "|" + std::to_string(++hidden));
    hiddenLocals.push_back(true);
    return static_cast<int>(2 + args.size() + locals.size());
  }
  uint16_t Literal(Value v) {
    for (size_t i = 0; i < literals.size(); ++i)
      if (literals[i] == v) return static_cast<uint16_t>(i);
    literals.push_back(v);
    return static_cast<uint16_t>(literals.size() - 1);
  }
};

enum class Resolved { Local, Outer, Constant, Free };

// Answers the global functions to install, as (name, function) pairs.
using LinkFn = std::function<std::vector<std::pair<std::string, Value>>()>;

void DefinedGlobals(const Ast* n, std::vector<std::string>* out);

class Generator {
 public:
  // debugInfo: give each function its debuggerInfo slot (name, file, lines).
  Generator(pkgbuild::Package* pkg, bool debugInfo) : pkg_(*pkg), debugInfo_(debugInfo) {}

  // The program's install and remove scripts. In the program's code, a
  // call of a global function that the program defines itself is always a
  // call, never a primitive: in the install script the functions it
  // defines, in the remove script (which runs after it) those of both.
  void SetProgram(const Ast* install, const Ast* remove) {
    install_ = install;
    remove_ = remove;
    DefinedGlobals(install, &installGlobals_);
    removeGlobals_ = installGlobals_;
    DefinedGlobals(remove, &removeGlobals_);
  }

  // The source file of the functions compiled from here on.
  void SetFile(const std::string& name) {
    if (debugInfo_) file_ = Text(name);
  }

  // From here on, every global name the compiled code reaches is appended
  // to *names: global calls, free names and Stringer (the machine calls it
  // for the stringer primitive); for a program's code (program set) also
  // its symbols and the string orderings, which the machine calls when an
  // ordering primitive meets two strings. The library's symbols are classes
  // and tests, and it orders only numbers and characters. The linker
  // follows these names.
  void RecordReferences(std::vector<std::string>* names, bool program) {
    refs_ = names;
    program_ = program;
  }

  // Compiles a function body into a function object of the package; name
  // and line are those its debuggerInfo records. link, when given, is called
  // once the body is compiled and answers the global functions that the
  // function installs before its body runs.
  Value CompileFunction(Function* outer, const std::vector<std::string>& args, const Ast* body,
                        const std::string& name, int line, const LinkFn* link = nullptr) {
    Value file = file_;
    Function f;
    f.outer = outer;
    f.body = body;
    f.args = args;
    CollectLocals(body, &f);
    Function* saved = cur_;
    cur_ = &f;
    const std::vector<std::string>* savedGlobals = programGlobals_;
    if (!outer)
      programGlobals_ = body == install_ ? &installGlobals_ : body == remove_ ? &removeGlobals_ : nullptr;
    MarkLine(line);
    if (link) {
      // functions.Name := <function> for each linked function. The stores
      // sit after the body, so the body's offsets do not depend on them.
      Assembler::Label stores = f.as.NewLabel(), start = f.as.NewLabel();
      Branch(kOpBranch, stores);
      f.as.Bind(start);
      Gen(body, true);
      Simple(kSimpleReturn);
      std::vector<std::pair<std::string, Value>> installs = (*link)();
      f.as.Bind(stores);
      MarkLine(line);
      if (!installs.empty()) {
        FindVar("functions");
        for (const auto& [name, fn] : installs) {
          Simple(kSimpleDup);
          PushLiteral(pkg_.Symbol(name));
          PushLiteral(fn);
          Emit(kOpSetPath, 0);  // no result
        }
        Simple(kSimplePop);
      }
      Branch(kOpBranch, start);
    } else {
      Gen(body, true);
      Simple(kSimpleReturn);
    }
    cur_ = saved;
    programGlobals_ = savedGlobals;
    pkgbuild::FunctionSpec spec;
    spec.instructions = f.as.Finish(true);
    // Branch targets, literal indexes and slots are 16-bit operands.
    if (spec.instructions.size() > 0xFFFF)
      Fail(body, "function too long: its code passes 65535 bytes");
    if (f.literals.size() > 0xFFFF) Fail(body, "function too long: more than 65535 literals");
    if (3 + args.size() + f.locals.size() > 0xFFFF)
      Fail(body, "function too long: more than 65532 arguments and locals");
    spec.literals = f.literals;
    spec.numArgs = static_cast<int>(args.size());
    spec.argNames = args;
    spec.localNames = f.locals;
    if (debugInfo_) spec.debuggerInfo = pkg_.DebuggerInfo(Text(name), file, f.as.Lines());
    return pkg_.Function(spec);
  }

 private:
  // One string object per text of the debuggerInfo slots (file and function names).
  Value Text(const std::string& text) {
    auto it = texts_.find(text);
    if (it == texts_.end()) it = texts_.emplace(text, pkg_.String(text)).first;
    return it->second;
  }

  [[noreturn]] void Fail(const Ast* at, const std::string& msg) {
    throw CompileError{at->line, at->col, msg};
  }

  // ---- emission with stack accounting ----

  void MarkLine(int line) {
    cur_->line = line;
    if (debugInfo_) cur_->as.MarkLine(line);
  }

  // The depth follows the stack-effect columns of the instruction list.
  void Emit(Opcode op, uint16_t b) {
    cur_->as.Emit(op, b);
    cur_->depth += StackDelta(op, b);
  }
  void PushLiteral(Value v) { Emit(kOpPush, cur_->Literal(v)); }
  void PushImmediate(uint32_t ref) { Emit(kOpPushConstant, static_cast<uint16_t>(ref)); }
  void PushSymbol(const std::string& name) { PushLiteral(pkg_.Symbol(name)); }
  void FindVar(const std::string& name) { Emit(kOpFindVar, cur_->Literal(pkg_.Symbol(name))); }
  void Simple(SimpleInstruction s) { Emit(kOpSimple, s); }
  void Prim(FqfnIndex index) {
    if (index == kFqfnStringer) Reference("Stringer");
    if (program_ && index >= kFqfnLessThan && index <= kFqfnLessOrEqual) {
      Reference("_StrLessThan");
      Reference("_StrGreaterThan");
    }
    Emit(kOpFreqFunc, index);
  }
  void Reference(const std::string& name) {
    if (refs_) refs_->push_back(name);
  }
  void Pop() { Simple(kSimplePop); }
  void Branch(Opcode op, Assembler::Label l) {
    cur_->as.EmitBranch(op, l);
    cur_->depth += StackDelta(op, 0);
  }
  void CallGlobal(const std::string& name, int argc) {
    Reference(name);
    PushSymbol(name);
    Emit(kOpCall, static_cast<uint16_t>(argc));  // args, name -> result
  }

  void PushInt(int64_t n) {
    if (n >= -8192 && n <= 8191) PushImmediate(IntToRef(static_cast<int32_t>(n)));
    else PushLiteral(Value::Int(static_cast<int32_t>(n)));
  }
  void PushChar(int64_t code) {
    if (code < 0x800) PushImmediate(MakeChar(static_cast<uint32_t>(code)));
    else PushLiteral(Value::Char(static_cast<uint16_t>(code)));
  }

  // ---- names ----

  // Locals are those of the whole function: every 'local', 'for' and
  // 'foreach' variable of the body, nested functions excluded.
  static void CollectLocals(const Ast* n, Function* f) {
    if (!n) return;
    switch (n->kind) {
      case Node::Func: return;
      case Node::Local:
        for (const std::string& name : n->names) f->AddLocal(name);
        break;
      case Node::For: f->AddLocal(n->name); break;
      case Node::Foreach:
        f->AddLocal(n->name);
        if (!n->name2.empty()) f->AddLocal(n->name2);
        break;
      default: break;
    }
    for (const auto& k : n->kids) CollectLocals(k.get(), f);
  }

  Resolved Resolve(const std::string& name, int* slot, const Ast** constant) {
    for (Function* f = cur_; f; f = f->outer) {
      int s = f->SlotOf(name);
      if (s >= 0) {
        *slot = s;
        return f == cur_ ? Resolved::Local : Resolved::Outer;
      }
      for (auto it = f->constants.rbegin(); it != f->constants.rend(); ++it)
        if (SameName(it->first, name)) {
          *constant = it->second;
          return Resolved::Constant;
        }
    }
    return Resolved::Free;
  }

  // ---- literals and constants ----

  static bool IsLiteral(const Ast* n) {
    switch (n->kind) {
      case Node::Int: case Node::Real: case Node::Char: case Node::String: case Node::Symbol:
      case Node::Nil: case Node::True: case Node::Quoted: case Node::PathExpr:
        return true;
      default:
        return false;
    }
  }

  // The package object or immediate for a literal (quoted values included).
  Value LiteralValue(const Ast* n) {
    switch (n->kind) {
      case Node::Int: return Value::Int(static_cast<int32_t>(n->ival));
      case Node::Real: return pkg_.Real(n->rval);
      case Node::Char: return Value::Char(static_cast<uint16_t>(n->ival));
      case Node::String: return pkg_.StringUnits(n->units);
      case Node::Symbol:
        if (program_) Reference(n->name);
        return pkg_.Symbol(n->name);
      case Node::Nil: return Value::Nil();
      case Node::True: return Value::True();
      case Node::Quoted: return LiteralValue(n->kids[0].get());
      case Node::PathExpr: return PathArray(n->names);
      case Node::ArrayCons: {
        std::vector<Value> elems;
        for (const auto& k : n->kids) elems.push_back(LiteralValue(k.get()));
        return pkg_.Array(pkg_.Symbol(n->flag ? n->name : "Array"), elems);
      }
      case Node::FrameCons: {
        std::vector<std::pair<std::string, Value>> slots;
        for (size_t i = 0; i < n->kids.size(); ++i)
          slots.push_back({n->names[i], LiteralValue(n->kids[i].get())});
        return pkg_.Frame(slots);
      }
      default:
        Fail(n, "expected a literal");
    }
  }

  void GenLiteral(const Ast* n) {
    switch (n->kind) {
      case Node::Int: PushInt(n->ival); return;
      case Node::Char: PushChar(n->ival); return;
      case Node::Nil: PushImmediate(kNil); return;
      case Node::True: PushImmediate(kTrue); return;
      case Node::Quoted: {
        const Ast* v = n->kids[0].get();
        if (v->kind == Node::ArrayCons || v->kind == Node::FrameCons) {
          // one object for each quoted array or frame in the source, however
          // often a constant names it
          auto it = quoted_.find(v);
          if (it == quoted_.end()) it = quoted_.emplace(v, LiteralValue(v)).first;
          PushLiteral(it->second);
        } else {
          GenLiteral(v);
        }
        return;
      }
      default: PushLiteral(LiteralValue(n)); return;
    }
  }

  const Ast* Own(std::unique_ptr<Ast> a) {
    pool_.push_back(std::move(a));
    return pool_.back().get();
  }
  const Ast* MakeNumber(const Ast* at, bool real, int64_t i, double d) {
    auto a = std::make_unique<Ast>();
    a->line = at->line;
    a->col = at->col;
    if (real) {
      a->kind = Node::Real;
      a->rval = d;
    } else {
      a->kind = Node::Int;
      int32_t w = RefToInt(IntToRef(static_cast<int32_t>(i)));  // 30 bits, wrapped
      a->ival = w;
    }
    return Own(std::move(a));
  }

  // A constant expression: literals, other constants, and arithmetic on them.
  const Ast* ConstEval(const Ast* n) {
    if (IsLiteral(n)) return n;
    if (n->kind == Node::Name) {
      int slot;
      const Ast* c = nullptr;
      if (Resolve(n->name, &slot, &c) == Resolved::Constant) return c;
      Fail(n, "'" + n->name + "' is not a constant");
    }
    if (n->kind == Node::Unary && n->op == Tok::Minus) {
      const Ast* x = ConstEval(n->kids[0].get());
      if (x->kind == Node::Int) return MakeNumber(n, false, -x->ival, 0);
      if (x->kind == Node::Real)  // as negate does: a zero stays 0.0
        return MakeNumber(n, true, 0, x->rval == 0.0 ? 0.0 : -x->rval);
    }
    if (n->kind == Node::Binary) {
      const Ast* a = ConstEval(n->kids[0].get());
      const Ast* b = ConstEval(n->kids[1].get());
      bool ints = a->kind == Node::Int && b->kind == Node::Int;
      bool nums = (a->kind == Node::Int || a->kind == Node::Real) &&
                  (b->kind == Node::Int || b->kind == Node::Real);
      if (nums) {
        double x = a->kind == Node::Int ? double(a->ival) : a->rval;
        double y = b->kind == Node::Int ? double(b->ival) : b->rval;
        switch (n->op) {
          case Tok::Plus: return MakeNumber(n, !ints, a->ival + b->ival, x + y);
          case Tok::Minus: return MakeNumber(n, !ints, a->ival - b->ival, x - y);
          case Tok::Star: return MakeNumber(n, !ints, a->ival * b->ival, x * y);
          case Tok::Slash:  // as the divide primitive: an exact integer quotient stays an integer
            if (!ints) return MakeNumber(n, true, 0, x / y);
            if (b->ival != 0) return MakeNumber(n, a->ival % b->ival != 0, a->ival / b->ival, x / y);
            break;
          case Tok::Div:
            if (ints && b->ival != 0) return MakeNumber(n, false, a->ival / b->ival, 0);
            break;
          case Tok::Mod:
            if (ints && b->ival != 0) return MakeNumber(n, false, a->ival % b->ival, 0);
            break;
          default: break;
        }
      }
    }
    Fail(n, "a constant's value must be a literal or a constant expression");
  }

  // A number literal, or the name of a constant that holds a number.
  bool IsNumericConstant(const Ast* x) {
    if (x->kind == Node::Int || x->kind == Node::Real) return true;
    if (x->kind != Node::Name) return false;
    int slot;
    const Ast* c = nullptr;
    return Resolve(x->name, &slot, &c) == Resolved::Constant &&
           (c->kind == Node::Int || c->kind == Node::Real);
  }

  // ---- expressions ----

  // Each node's instructions are marked with its line; the enclosing node's
  // line comes back for what it emits after.
  void Gen(const Ast* n, bool want) {
    int before = cur_->depth;
    int outerLine = cur_->line;
    MarkLine(n->line);
    GenNode(n, want);
    MarkLine(outerLine);
    if (cur_->depth != before + (want ? 1 : 0))
      Fail(n, "internal error: unbalanced stack in code generation");
  }

  void GenNode(const Ast* n, bool want) {
    switch (n->kind) {
      case Node::Int: case Node::Real: case Node::Char: case Node::String: case Node::Symbol:
      case Node::Nil: case Node::True: case Node::Quoted: case Node::PathExpr:
        if (want) GenLiteral(n);
        return;
      case Node::Self:
        if (want) Simple(kSimplePushSelf);
        return;
      case Node::Name: GenName(n, want); return;
      case Node::Assign: GenAssign(n, want); return;
      case Node::Path: case Node::Index: GenAccess(n); break;
      case Node::Call: GenCall(n); break;
      case Node::Invoke: {
        for (size_t i = 1; i < n->kids.size(); ++i) Gen(n->kids[i].get(), true);
        Gen(n->kids[0].get(), true);
        int argc = static_cast<int>(n->kids.size() - 1);
        Emit(kOpInvoke, static_cast<uint16_t>(argc));
        break;
      }
      case Node::Send: {
        for (size_t i = 1; i < n->kids.size(); ++i) Gen(n->kids[i].get(), true);
        if (n->kids[0]) Gen(n->kids[0].get(), true);
        else Simple(kSimplePushSelf);
        PushSymbol(n->name);
        int argc = static_cast<int>(n->kids.size() - 1);
        Emit(n->flag ? kOpSendIfDefined : kOpSend, static_cast<uint16_t>(argc));
        break;
      }
      case Node::Resend: {
        for (const auto& k : n->kids) Gen(k.get(), true);
        PushSymbol(n->name);
        int argc = static_cast<int>(n->kids.size());
        Emit(n->flag ? kOpResendIfDefined : kOpResend, static_cast<uint16_t>(argc));
        break;
      }
      case Node::Unary:
        if (n->op == Tok::Not) {
          Gen(n->kids[0].get(), true);
          Prim(kFqfnNot);
        } else {
          const Ast* x = n->kids[0].get();
          if (IsNumericConstant(x)) {
            if (want) GenLiteral(ConstEval(n));
            return;
          }
          Gen(x, true);
          CallGlobal("negate", 1);
        }
        break;
      case Node::Binary: GenBinary(n, want); return;
      case Node::Exists: GenExists(n); break;
      case Node::FrameCons: GenFrame(n); break;
      case Node::ArrayCons: GenArray(n); break;
      case Node::Func: {
        std::vector<std::string> args = n->names;
        std::string name = n->name.empty() ? std::move(functionName_) : n->name;
        functionName_.clear();
        Value fn = CompileFunction(cur_, args, n->kids[0].get(),  // its errors count
                                   name.empty() ? "<anonymous>" : name, n->line);
        if (!want) return;
        PushLiteral(fn);
        Simple(kSimpleSetLexScope);
        return;
      }
      case Node::Block: GenBlock(n, want); return;
      case Node::If: GenIf(n, want); return;
      case Node::While: case Node::Repeat: case Node::Loop: GenLoop(n, want); return;
      case Node::For: GenFor(n, want); return;
      case Node::Foreach: GenForeach(n, want); return;
      case Node::Break: GenBreak(n, want); return;
      case Node::Return: GenReturn(n, want); return;
      case Node::Local: GenLocal(n, want); return;
      case Node::Constant:
        for (size_t i = 0; i < n->names.size(); ++i)
          cur_->constants.push_back({n->names[i], ConstEval(n->kids[i].get())});
        if (want) PushImmediate(kNil);
        return;
      case Node::Global: GenGlobal(n, want); return;
      case Node::Method: Fail(n, "internal error: a method outside 'exists'");
    }
    if (!want) Pop();
  }

  void GenName(const Ast* n, bool want) {
    int slot;
    const Ast* c = nullptr;
    switch (Resolve(n->name, &slot, &c)) {
      case Resolved::Local:
        if (want) Emit(kOpGetVar, static_cast<uint16_t>(slot));
        return;
      case Resolved::Constant:
        if (want) GenLiteral(c);
        return;
      default:
        Reference(n->name);
        FindVar(n->name);  // also for effect: an unknown name is an error
        if (!want) Pop();
        return;
    }
  }

  // Consecutive slot names of a path: a.b.c gives a and [b, c].
  const Ast* PathSteps(const Ast* n, std::vector<std::string>* steps) {
    while (n->kind == Node::Path && !n->flag) {
      steps->insert(steps->begin(), n->name);
      n = n->kids[0].get();
    }
    return n;
  }

  // A path of slot names: an array of class pathExpr.
  Value PathArray(const std::vector<std::string>& steps) {
    std::vector<Value> syms;
    for (const std::string& s : steps) syms.push_back(pkg_.Symbol(s));
    return pkg_.Array(pkg_.Symbol("pathExpr"), syms);
  }

  void PushPathKey(const std::vector<std::string>& steps) {
    if (steps.size() == 1) PushSymbol(steps[0]);
    else PushLiteral(PathArray(steps));
  }

  // Pushes the object and the key of a path (for get-path, set-path and has-path).
  void GenPathParts(const Ast* n, bool single) {
    if (n->flag) {
      Gen(n->kids[0].get(), true);
      Gen(n->kids[1].get(), true);
      return;
    }
    if (single) {
      Gen(n->kids[0].get(), true);
      PushSymbol(n->name);
      return;
    }
    std::vector<std::string> steps;
    const Ast* base = PathSteps(n, &steps);
    Gen(base, true);
    PushPathKey(steps);
  }

  void GenAccess(const Ast* n) {
    if (n->kind == Node::Index) {
      Gen(n->kids[0].get(), true);
      Gen(n->kids[1].get(), true);
      Prim(kFqfnAref);
      return;
    }
    GenPathParts(n, false);
    Emit(kOpGetPath, 1);  // get-path, NIL along the way is an error
  }

  void GenAssign(const Ast* n, bool want) {
    const Ast* lhs = n->kids[0].get();
    const Ast* rhs = n->kids[1].get();
    if (lhs->kind == Node::Name) {
      int slot;
      const Ast* c = nullptr;
      Resolved r = Resolve(lhs->name, &slot, &c);
      if (r == Resolved::Constant) Fail(lhs, "cannot assign to the constant '" + lhs->name + "'");
      Gen(rhs, true);
      if (want) Simple(kSimpleDup);
      if (r == Resolved::Local) Emit(kOpSetVar, static_cast<uint16_t>(slot));
      else Emit(kOpFindAndSetVar, cur_->Literal(pkg_.Symbol(lhs->name)));
      return;
    }
    if (lhs->kind == Node::Index) {
      Gen(lhs->kids[0].get(), true);
      Gen(lhs->kids[1].get(), true);
      Gen(rhs, true);
      Prim(kFqfnSetAref);
      if (!want) Pop();
      return;
    }
    // The machine's set-path takes one step: every step but the last is
    // read first (a.b.c := v reads a.b), and the last one is set.
    const Ast* key = lhs->flag ? lhs->kids[1].get() : nullptr;
    int slot;
    const Ast* c = nullptr;
    if (key && key->kind == Node::Name && Resolve(key->name, &slot, &c) == Resolved::Constant)
      key = c;
    if (key && key->kind == Node::PathExpr) {
      Gen(lhs->kids[0].get(), true);
      PushPathKey(std::vector<std::string>(key->names.begin(), key->names.end() - 1));
      Emit(kOpGetPath, 1);
      PushSymbol(key->names.back());
      GenNamed(rhs, key->names.back());
    } else if (key && (!IsLiteral(key) || (key->kind == Node::Quoted &&
                                           key->kids[0]->kind == Node::ArrayCons))) {
      GenRuntimePathStore(lhs, rhs, want);
      return;
    } else {
      GenPathParts(lhs, true);
      GenNamed(rhs, lhs->flag ? "" : lhs->name);
    }
    Emit(kOpSetPath, want ? 1 : 0);
  }

  // x.(p) := v where p is known only at run time: a path array is walked
  // to its last element, which is then set; any other p is a single step.
  // The hidden locals serve every such store of the function, since no
  // code of the program runs between their use and the next store.
  void GenRuntimePathStore(const Ast* lhs, const Ast* rhs, bool want) {
    if (cur_->pathStore < 0) {
      cur_->pathStore = cur_->HiddenLocal("path");
      for (const char* what : {"value", "index", "limit", "incr"}) cur_->HiddenLocal(what);
    }
    uint16_t path = cur_->pathStore, value = path + 1, index = path + 2, limit = path + 3,
             incr = path + 4;
    Assembler::Label set = cur_->as.NewLabel();
    Gen(lhs->kids[0].get(), true);
    Gen(lhs->kids[1].get(), true);
    Gen(rhs, true);
    Emit(kOpSetVar, value);  // object, p
    Simple(kSimpleDup);
    CallGlobal("PrimClassOf", 1);
    PushSymbol("array");
    Prim(kFqfnEqual);
    Branch(kOpBranchIfFalse, set);
    Emit(kOpSetVar, path);  // object
    PushInt(0);
    Emit(kOpSetVar, index);
    Emit(kOpGetVar, path);
    Prim(kFqfnLength);
    PushInt(2);
    Prim(kFqfnSubtract);
    Emit(kOpSetVar, limit);
    PushInt(1);
    Emit(kOpSetVar, incr);
    CountedLoop(index, limit, incr, [&] {
      Emit(kOpGetVar, path);
      Emit(kOpGetVar, index);
      Prim(kFqfnAref);
      Emit(kOpGetPath, 1);  // object := object.(path[index])
    });
    Emit(kOpGetVar, path);  // the index is now that of the last element
    Emit(kOpGetVar, index);
    Prim(kFqfnAref);
    cur_->as.Bind(set);  // object, key
    Emit(kOpGetVar, value);
    Emit(kOpSetPath, want ? 1 : 0);
  }

  // Freq-func forms of a few global functions, used when the program
  // defines no global function of the name.
  struct Direct {
    const char* name;
    FqfnIndex prim;
  };
  static constexpr Direct kDirect[] = {
      {"Length", kFqfnLength},     {"Clone", kFqfnClone},   {"ClassOf", kFqfnClassOf},
      {"SetClass", kFqfnSetClass}, {"AddArraySlot", kFqfnAddArraySlot},
      {"HasPath", kFqfnHasPath},   {"BAnd", kFqfnBitAnd},   {"BOr", kFqfnBitOr},
      {"BNot", kFqfnBitNot},
  };

  bool ProgramDefines(const std::string& name) const {
    if (!programGlobals_) return false;
    for (const std::string& g : *programGlobals_)
      if (SameName(g, name)) return true;
    return false;
  }

  // f(args) is always a call of the global function f, even where a local
  // or an argument is named f: only 'call x with (args)' invokes a value.
  void GenCall(const Ast* n) {
    int argc = static_cast<int>(n->kids.size());
    bool own = ProgramDefines(n->name);
    if (!own && SameName(n->name, "Throw"))
      Fail(n, "'Throw' is not supported: the machine has no exception handlers");
    for (const auto& k : n->kids) Gen(k.get(), true);
    if (!own)
      for (const Direct& d : kDirect)
        if (FqfnOperands(d.prim) == argc && SameName(d.name, n->name)) {
          Prim(d.prim);
          return;
        }
    CallGlobal(n->name, argc);
  }

  // a & b & c: one stringer call on [a, b, c]; && adds a blank between.
  void Flatten(const Ast* n, std::vector<const Ast*>* parts) {
    if (n->kind == Node::Binary && (n->op == Tok::Amp || n->op == Tok::AmpAmp)) {
      Flatten(n->kids[0].get(), parts);
      if (n->op == Tok::AmpAmp) parts->push_back(nullptr);
      Flatten(n->kids[1].get(), parts);
    } else {
      parts->push_back(n);
    }
  }

  void GenConcat(const Ast* n) {
    std::vector<const Ast*> parts;
    Flatten(n, &parts);
    size_t count = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i]) Gen(parts[i], true);
      else PushLiteral(pkg_.String(" "));
      ++count;
      if (count == kMaxStackedElements && i + 1 < parts.size()) {
        PushImmediate(kNil);
        Emit(kOpMakeArray, static_cast<uint16_t>(count));
        Prim(kFqfnStringer);
        count = 1;
      }
    }
    PushImmediate(kNil);
    Emit(kOpMakeArray, static_cast<uint16_t>(count));
    Prim(kFqfnStringer);
  }

  void GenBinary(const Ast* n, bool want) {
    Tok op = n->op;
    if (op == Tok::And || op == Tok::Or) {
      if (!want) {
        Assembler::Label end = cur_->as.NewLabel();
        if (op == Tok::And) CondJump(n->kids[0].get(), false, end);
        else CondJump(n->kids[0].get(), true, end);
        Gen(n->kids[1].get(), false);
        cur_->as.Bind(end);
        return;
      }
      // The value is the last operand evaluated.
      Assembler::Label end = cur_->as.NewLabel();
      Gen(n->kids[0].get(), true);
      Simple(kSimpleDup);
      Branch(op == Tok::And ? kOpBranchIfFalse : kOpBranchIfTrue, end);
      Pop();
      Gen(n->kids[1].get(), true);
      cur_->as.Bind(end);
      return;
    }
    if (op == Tok::Amp || op == Tok::AmpAmp) {
      GenConcat(n);
      if (!want) Pop();
      return;
    }
    Gen(n->kids[0].get(), true);
    Gen(n->kids[1].get(), true);
    switch (op) {
      case Tok::Plus: Prim(kFqfnAdd); break;
      case Tok::Minus: Prim(kFqfnSubtract); break;
      case Tok::Star: Prim(kFqfnMultiply); break;
      case Tok::Slash: Prim(kFqfnDivide); break;
      case Tok::Div: Prim(kFqfnDiv); break;
      case Tok::Equal: Prim(kFqfnEqual); break;
      case Tok::NotEqual: Prim(kFqfnNotEqual); break;
      case Tok::Less: Prim(kFqfnLessThan); break;
      case Tok::Greater: Prim(kFqfnGreaterThan); break;
      case Tok::LessEq: Prim(kFqfnLessOrEqual); break;
      case Tok::GreaterEq: Prim(kFqfnGreaterOrEqual); break;
      case Tok::Mod: CallGlobal("mod", 2); break;
      case Tok::Shl: CallGlobal("<<", 2); break;
      case Tok::Shr: CallGlobal(">>", 2); break;
      default: Fail(n, "internal error: unknown operator");
    }
    if (!want) Pop();
  }

  // Branches to target when the condition is true (onTrue) or false.
  void CondJump(const Ast* c, bool onTrue, Assembler::Label target) {
    if (c->kind == Node::Unary && c->op == Tok::Not) {
      CondJump(c->kids[0].get(), !onTrue, target);
      return;
    }
    if (c->kind == Node::Binary && (c->op == Tok::And || c->op == Tok::Or)) {
      bool isAnd = c->op == Tok::And;
      if (isAnd != onTrue) {
        // and, jump when false / or, jump when true: either operand decides.
        CondJump(c->kids[0].get(), onTrue, target);
        CondJump(c->kids[1].get(), onTrue, target);
      } else {
        Assembler::Label skip = cur_->as.NewLabel();
        CondJump(c->kids[0].get(), !onTrue, skip);
        CondJump(c->kids[1].get(), onTrue, target);
        cur_->as.Bind(skip);
      }
      return;
    }
    Gen(c, true);
    Branch(onTrue ? kOpBranchIfTrue : kOpBranchIfFalse, target);
  }

  // Whether name is assigned as a free name in the code of the running
  // function or of a function around it (nested functions excluded): then
  // an assignment may have made it a slot of their argument frames.
  static bool AssignsFree(const Ast* n, const std::string& name) {
    if (!n || n->kind == Node::Func) return false;
    if (n->kind == Node::Assign && n->kids[0]->kind == Node::Name &&
        SameName(n->kids[0]->name, name))
      return true;
    for (const auto& k : n->kids)
      if (AssignsFree(k.get(), name)) return true;
    return false;
  }

  // x exists: TRUE exactly when find-var would find x, else NIL.
  void GenExists(const Ast* n) {
    const Ast* x = n->kids[0].get();
    if (x->kind == Node::Path) {
      GenPathParts(x, false);
      Prim(kFqfnHasPath);
      return;
    }
    if (x->kind == Node::Method) {
      GenMethodExists(x);
      return;
    }
    int slot;
    const Ast* c = nullptr;
    if (Resolve(x->name, &slot, &c) != Resolved::Free) {
      PushImmediate(kTrue);
      return;
    }
    Assembler::Label end = cur_->as.NewLabel();
    bool assigned = false;
    for (Function* f = cur_; f; f = f->outer) assigned |= AssignsFree(f->body, x->name);
    if (assigned) GenArgFramesHave(x->name, end);
    // A variable of the receiver's chains, else of vars.
    Assembler::Label noSelf = cur_->as.NewLabel();
    Simple(kSimplePushSelf);
    Branch(kOpBranchIfFalse, noSelf);
    Simple(kSimplePushSelf);
    PushSymbol(x->name);
    CallGlobal("HasVariable", 2);
    Simple(kSimpleDup);
    Branch(kOpBranchIfTrue, end);
    Pop();
    cur_->as.Bind(noSelf);
    FindVar("vars");
    PushSymbol(x->name);
    CallGlobal("HasSlot", 2);
    cur_->as.Bind(end);
  }

  // Branches to found with TRUE on the stack when a slot of the running
  // activation's argument frame, or of one it reaches through
  // _nextArgFrame, is named name; else goes on with the stack unchanged.
  // The running argument frame is reached through a closure made here,
  // whose argument frame template links to it.
  void GenArgFramesHave(const std::string& name, Assembler::Label found) {
    if (!haveProbe_) {
      auto nil = std::make_unique<Ast>();
      nil->kind = Node::Nil;
      probe_ = CompileFunction(nullptr, {}, Own(std::move(nil)), "<exists>", cur_->line);
      haveProbe_ = true;
    }
    Assembler::Label top = cur_->as.NewLabel(), none = cur_->as.NewLabel();
    PushLiteral(probe_);
    Simple(kSimpleSetLexScope);
    PushSymbol("argFrame");
    Emit(kOpGetPath, 1);
    cur_->as.Bind(top);
    PushSymbol("_nextArgFrame");
    Emit(kOpGetPath, 1);  // frame
    Simple(kSimpleDup);
    Branch(kOpBranchIfFalse, none);
    Simple(kSimpleDup);
    PushSymbol(name);
    CallGlobal("HasSlot", 2);
    Branch(kOpBranchIfFalse, top);
    Pop();
    PushImmediate(kTrue);
    Branch(kOpBranch, found);
    cur_->as.Bind(none);  // the NIL that ended the chain
    Pop();
  }

  // x:m exists: TRUE when a send of m to x would find a method, that is
  // when x is a frame and m is found, not NIL, along its chains.
  void GenMethodExists(const Ast* m) {
    Assembler::Label notFrame = cur_->as.NewLabel(), end = cur_->as.NewLabel();
    if (m->kids[0]) Gen(m->kids[0].get(), true);
    else Simple(kSimplePushSelf);
    Simple(kSimpleDup);
    CallGlobal("PrimClassOf", 1);
    PushSymbol("frame");
    Prim(kFqfnEqual);
    Branch(kOpBranchIfFalse, notFrame);
    PushSymbol(m->name);
    CallGlobal("GetVariable", 2);
    PushImmediate(kNil);
    Prim(kFqfnNotEqual);
    Branch(kOpBranch, end);
    cur_->as.Bind(notFrame);
    Pop();
    PushImmediate(kNil);
    cur_->as.Bind(end);
  }

  void GenFrame(const Ast* n) {
    size_t count = n->kids.size();
    if (count <= kMaxStackedElements) {
      for (size_t i = 0; i < count; ++i) GenNamed(n->kids[i].get(), n->names[i]);
      PushLiteral(pkg_.FrameMap(n->names));
      Emit(kOpMakeFrame, static_cast<uint16_t>(count));
      return;
    }
    // A copy of a frame with every slot NIL, then each slot stored.
    std::vector<std::pair<std::string, Value>> slots;
    for (const std::string& s : n->names) slots.push_back({s, Value::Nil()});
    PushLiteral(pkg_.Frame(slots));
    Prim(kFqfnClone);
    for (size_t i = 0; i < count; ++i) {
      Simple(kSimpleDup);
      PushSymbol(n->names[i]);
      GenNamed(n->kids[i].get(), n->names[i]);
      Emit(kOpSetPath, 0);
    }
  }

  void GenArray(const Ast* n) {
    size_t count = n->kids.size();
    Value cls = pkg_.Symbol(n->flag ? n->name : "Array");
    if (count <= kMaxStackedElements) {
      for (const auto& k : n->kids) Gen(k.get(), true);
      PushLiteral(cls);
      Emit(kOpMakeArray, static_cast<uint16_t>(count));
      return;
    }
    PushLiteral(pkg_.Array(cls, std::vector<Value>(count, Value::Nil())));
    Prim(kFqfnClone);
    for (size_t i = 0; i < count; ++i) {
      Simple(kSimpleDup);
      PushInt(static_cast<int64_t>(i));
      Gen(n->kids[i].get(), true);
      Prim(kFqfnSetAref);
      Pop();
    }
  }

  // ---- statements ----

  void GenBlock(const Ast* n, bool want) {
    if (n->kids.empty()) {
      if (want) PushImmediate(kNil);
      return;
    }
    for (size_t i = 0; i < n->kids.size(); ++i)
      Gen(n->kids[i].get(), want && i + 1 == n->kids.size());
  }

  void GenIf(const Ast* n, bool want) {
    Assembler::Label elseL = cur_->as.NewLabel(), end = cur_->as.NewLabel();
    CondJump(n->kids[0].get(), false, elseL);
    Gen(n->kids[1].get(), want);
    bool hasElse = n->kids.size() > 2;
    if (hasElse || want) {
      Branch(kOpBranch, end);
      cur_->as.Bind(elseL);
      if (want) cur_->depth -= 1;  // the then-branch's value is not on this path
      if (hasElse) Gen(n->kids[2].get(), want);
      else PushImmediate(kNil);
    } else {
      cur_->as.Bind(elseL);
    }
    cur_->as.Bind(end);
  }

  void EnterLoop(Assembler::Label exit, bool want) {
    cur_->loops.push_back({exit, want, cur_->depth});
    ++cur_->loopNesting;
  }
  void LeaveLoop() {
    cur_->loops.pop_back();
    --cur_->loopNesting;
  }

  void GenLoop(const Ast* n, bool want) {
    Assembler::Label top = cur_->as.NewLabel(), done = cur_->as.NewLabel(),
                     exit = cur_->as.NewLabel();
    EnterLoop(exit, want);
    cur_->as.Bind(top);
    if (n->kind == Node::While) {
      CondJump(n->kids[0].get(), false, done);
      Gen(n->kids[1].get(), false);
      Branch(kOpBranch, top);
    } else if (n->kind == Node::Repeat) {
      Gen(n->kids[0].get(), false);
      CondJump(n->kids[1].get(), false, top);
    } else {
      Gen(n->kids[0].get(), false);
      Branch(kOpBranch, top);
    }
    LeaveLoop();
    cur_->as.Bind(done);
    if (want) PushImmediate(kNil);
    cur_->as.Bind(exit);
  }

  // The machine's counted loop: body runs while the index slot, from its
  // value, has not passed the limit slot's, stepping by the incr slot's.
  template <class Body>
  void CountedLoop(uint16_t index, uint16_t limit, uint16_t incr, Body body) {
    Assembler::Label top = cur_->as.NewLabel(), test = cur_->as.NewLabel();
    Emit(kOpGetVar, incr);
    Emit(kOpGetVar, index);
    Branch(kOpBranch, test);
    cur_->depth -= 2;
    cur_->as.Bind(top);
    body();
    Emit(kOpGetVar, incr);
    Emit(kOpIncrVar, index);  // incr -> incr, new index
    cur_->as.Bind(test);
    Emit(kOpGetVar, limit);
    Branch(kOpBranchIfLoopNotDone, top);
  }

  // The limit and the step are evaluated once, before the loop; a step that
  // is zero or no integer is the machine's error when the loop starts.
  void GenFor(const Ast* n, bool want) {
    uint16_t index = cur_->SlotOf(n->name);
    uint16_t limit = cur_->HiddenLocal("limit");
    uint16_t incr = cur_->HiddenLocal("incr");
    // a loop that starts from its index's own value stores nothing first
    const Ast* start = n->kids[0].get();
    int slot = -1;
    const Ast* constant = nullptr;
    if (start->kind != Node::Name || Resolve(start->name, &slot, &constant) != Resolved::Local || slot != index) {
      Gen(start, true);
      Emit(kOpSetVar, index);
    }
    Gen(n->kids[1].get(), true);
    Emit(kOpSetVar, limit);
    if (n->kids[2]) Gen(n->kids[2].get(), true);
    else PushInt(1);
    Emit(kOpSetVar, incr);
    Assembler::Label exit = cur_->as.NewLabel();
    CountedLoop(index, limit, incr, [&] {
      EnterLoop(exit, want);
      Gen(n->kids[3].get(), false);
      LeaveLoop();
    });
    if (want) PushImmediate(kNil);
    cur_->as.Bind(exit);
  }

  void GenForeach(const Ast* n, bool want) {
    int value = cur_->SlotOf(n->name);
    int key = n->name2.empty() ? -1 : cur_->SlotOf(n->name2);
    int iter = cur_->HiddenLocal("iter");
    bool collect = n->flag;
    int result = collect ? cur_->HiddenLocal("result") : -1;
    Gen(n->kids[0].get(), true);
    PushImmediate(kNil);  // not deeply
    Prim(kFqfnNewIterator);
    Emit(kOpSetVar, static_cast<uint16_t>(iter));
    if (collect) {
      PushSymbol("Array");
      Emit(kOpMakeArray, 0);
      Emit(kOpSetVar, static_cast<uint16_t>(result));
    }
    Assembler::Label top = cur_->as.NewLabel(), done = cur_->as.NewLabel(),
                     exit = cur_->as.NewLabel();
    cur_->as.Bind(top);
    Emit(kOpGetVar, static_cast<uint16_t>(iter));
    Simple(kSimpleIterDone);
    Branch(kOpBranchIfTrue, done);
    if (key >= 0) {
      Emit(kOpGetVar, static_cast<uint16_t>(iter));
      PushInt(0);
      Prim(kFqfnAref);
      Emit(kOpSetVar, static_cast<uint16_t>(key));
    }
    Emit(kOpGetVar, static_cast<uint16_t>(iter));
    PushInt(1);
    Prim(kFqfnAref);
    Emit(kOpSetVar, static_cast<uint16_t>(value));
    EnterLoop(exit, want);
    if (collect) {
      Emit(kOpGetVar, static_cast<uint16_t>(result));
      Gen(n->kids[1].get(), true);
      Prim(kFqfnAddArraySlot);
      Pop();
    } else {
      Gen(n->kids[1].get(), false);
    }
    LeaveLoop();
    Emit(kOpGetVar, static_cast<uint16_t>(iter));
    Simple(kSimpleIterNext);
    Branch(kOpBranch, top);
    cur_->as.Bind(done);
    if (want) {
      if (collect) Emit(kOpGetVar, static_cast<uint16_t>(result));
      else PushImmediate(kNil);
    }
    cur_->as.Bind(exit);
  }

  // The value of a slot or global: a function written there takes its name.
  void GenNamed(const Ast* value, const std::string& name) {
    if (value->kind == Node::Func) functionName_ = name;
    Gen(value, true);
  }

  // Drops the temporaries above the given depth (those of an abandoned expression).
  void DropTo(int depth) {
    while (cur_->depth > depth) Pop();
  }

  void GenBreak(const Ast* n, bool want) {
    if (cur_->loops.empty()) Fail(n, "'break' outside a loop");
    int before = cur_->depth;
    LoopContext loop = cur_->loops.back();
    DropTo(loop.depth);
    if (!n->kids.empty()) Gen(n->kids[0].get(), loop.want);
    else if (loop.want) PushImmediate(kNil);
    Branch(kOpBranch, loop.exit);
    cur_->depth = before + (want ? 1 : 0);  // what follows is unreachable
  }

  void GenReturn(const Ast* n, bool want) {
    int before = cur_->depth;
    DropTo(0);
    if (!n->kids.empty()) Gen(n->kids[0].get(), true);
    else PushImmediate(kNil);
    Simple(kSimpleReturn);
    cur_->depth = before + (want ? 1 : 0);
  }

  void GenLocal(const Ast* n, bool want) {
    for (size_t i = 0; i < n->names.size(); ++i) {
      int slot = cur_->SlotOf(n->names[i]);
      if (n->kids[i]) {
        Gen(n->kids[i].get(), true);
      } else if (cur_->loopNesting > 0) {
        PushImmediate(kNil);  // a fresh NIL on every pass
      } else {
        continue;  // the argument frame starts with NIL
      }
      Emit(kOpSetVar, static_cast<uint16_t>(slot));
    }
    if (want) PushImmediate(kNil);
  }

  void GenGlobal(const Ast* n, bool want) {
    FindVar(n->flag ? "functions" : "vars");
    PushSymbol(n->name);
    GenNamed(n->kids[0].get(), n->name);
    Emit(kOpSetPath, want ? 1 : 0);
  }

  pkgbuild::Package& pkg_;
  bool debugInfo_;
  std::map<std::string, Value> texts_;
  std::map<const Ast*, Value> quoted_;
  Value file_ = Value::Nil();
  std::vector<std::string>* refs_ = nullptr;
  bool program_ = false;
  std::string functionName_;  // for the function literal generated next
  Function* cur_ = nullptr;
  std::vector<std::unique_ptr<Ast>> pool_;
  const Ast* install_ = nullptr;
  const Ast* remove_ = nullptr;
  std::vector<std::string> installGlobals_, removeGlobals_;
  const std::vector<std::string>* programGlobals_ = nullptr;  // those of the code being compiled
  bool haveProbe_ = false;
  Value probe_;  // the function whose closures lead to the running argument frame
};

// ---------------------------------------------------------------------------
// Linking: the prelude's and the library's global functions
// ---------------------------------------------------------------------------

// The names a program stores into functions itself (global F(...) or
// functions.F := ...), which the linker then leaves alone.
void DefinedGlobals(const Ast* n, std::vector<std::string>* out) {
  if (!n) return;
  if (n->kind == Node::Global && n->flag) out->push_back(n->name);
  if (n->kind == Node::Assign) {
    const Ast* lhs = n->kids[0].get();
    if (lhs->kind == Node::Path && !lhs->flag && lhs->kids[0]->kind == Node::Name &&
        SameName(lhs->kids[0]->name, "functions"))
      out->push_back(lhs->name);
  }
  for (const auto& k : n->kids) DefinedGlobals(k.get(), out);
}

// The slots a program reads from functions (functions.F), which name F as
// surely as a call does.
void NamedInFunctions(const Ast* n, std::vector<std::string>* out) {
  if (!n) return;
  if (n->kind == Node::Path && !n->flag && n->kids[0] && n->kids[0]->kind == Node::Name &&
      SameName(n->kids[0]->name, "functions"))
    out->push_back(n->name);
  for (const auto& k : n->kids) NamedInFunctions(k.get(), out);
}

std::string Folded(const std::string& name) {
  std::string s = name;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool ParseSource(const SourceFile& src, std::unique_ptr<Ast>* out, Diagnostic* err) {
  std::vector<Token> toks;
  if (!Lex(src, &toks, err)) return false;
  *out = Parse(src, toks, err);
  return *out != nullptr;
}

// A source of global functions to link from: the prelude or a library file.
struct LinkSource {
  SourceFile file;
  std::unique_ptr<Ast> ast;
};

// One global function of the prelude or the library.
struct Definition {
  const Ast* def;           // global Name(params) body
  const SourceFile* file;
};

}  // namespace

bool CompilePackage(const SourceFile& install, const SourceFile* remove,
                    const CompileOptions& options, std::vector<uint8_t>* out, Diagnostic* err) {
  std::unique_ptr<Ast> installAst, removeAst;
  if (!ParseSource(install, &installAst, err)) return false;
  if (remove && !ParseSource(*remove, &removeAst, err)) return false;
  std::vector<LinkSource> sources;
  if (options.prelude) {
    sources.push_back({{"<prelude>", kPreludeSource}, nullptr});
    for (size_t i = 0; i < kLibrarySourceCount; ++i)
      sources.push_back(
          {{std::string("<library/") + kLibrarySources[i].name + ">", kLibrarySources[i].text}, nullptr});
    for (LinkSource& s : sources)
      if (!ParseSource(s.file, &s.ast, err)) return false;
  }

  pkgbuild::Package pkg;
  Generator gen(&pkg, options.debugInfo);
  gen.SetProgram(installAst.get(), removeAst.get());
  const SourceFile* current = &install;
  try {
    // Every definition by its name folded to lower case.
    std::map<std::string, Definition> defs;
    std::vector<std::string> order;
    for (const LinkSource& s : sources) {
      current = &s.file;
      for (const auto& def : s.ast->kids) {
        if (def->kind != Node::Global || !def->flag)
          throw CompileError{def->line, def->col, "the library holds only global functions"};
        if (!defs.emplace(Folded(def->name), Definition{def.get(), &s.file}).second)
          throw CompileError{def->line, def->col, "the library defines " + def->name + " twice"};
        order.push_back(def->name);
      }
    }

    Value removeFn;
    auto compileRemove = [&] {
      if (!removeAst) return;
      current = remove;
      gen.SetFile(remove->name);
      removeFn = gen.CompileFunction(nullptr, {"scriptFrame"}, removeAst.get(), "<remove>",
                                     removeAst->line);
    };
    // Runs once the install script's body is compiled: compiles the remove
    // script, then every definition that the program reaches, directly or
    // through other definitions, and that it does not define itself.
    std::vector<std::string> refs;
    LinkFn link = [&] {
      compileRemove();
      gen.RecordReferences(&refs, false);
      NamedInFunctions(installAst.get(), &refs);
      NamedInFunctions(removeAst.get(), &refs);
      if (options.wholeLibrary) refs.insert(refs.end(), order.begin(), order.end());
      std::vector<std::string> own;
      DefinedGlobals(installAst.get(), &own);
      std::set<std::string> seen;
      for (const std::string& name : own) seen.insert(Folded(name));
      std::vector<std::pair<std::string, Value>> installs;
      for (size_t i = 0; i < refs.size(); ++i) {  // compiling appends to refs
        std::string key = Folded(refs[i]);
        auto it = defs.find(key);
        if (it == defs.end() || !seen.insert(key).second) continue;
        const Ast* def = it->second.def;
        const Ast* fn = def->kids[0].get();
        current = it->second.file;
        gen.SetFile(current->name);
        installs.push_back(
            {def->name, gen.CompileFunction(nullptr, fn->names, fn->kids[0].get(), def->name, fn->line)});
      }
      current = &install;
      gen.SetFile(install.name);
      return installs;
    };

    current = &install;
    gen.SetFile(install.name);
    if (options.prelude) gen.RecordReferences(&refs, true);
    Value installFn = gen.CompileFunction(nullptr, {"partFrame", "scriptFrame"}, installAst.get(),
                                          "<main>", installAst->line,
                                          options.prelude ? &link : nullptr);
    if (!options.prelude) compileRemove();
    std::vector<std::pair<std::string, Value>> slots = {{"devInstallScript", installFn}};
    if (removeAst) slots.push_back({"devRemoveScript", removeFn});
    Value part = pkg.Frame(slots);
    *out = pkg.Bytes(part);
  } catch (const CompileError& e) {
    err->file = current->name;
    err->line = e.line;
    err->col = e.col;
    err->message = e.message;
    err->sourceLine = SourceLine(current->text, e.line);
    return false;
  }
  return true;
}

}  // namespace nsc
