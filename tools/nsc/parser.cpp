// parser.cpp - tokens to the syntax tree, by recursive descent with one
// routine per precedence level (tightest last).
#include <strings.h>

#include "nsc/nsc.h"
#include "object/refs.h"

namespace nsc {

namespace {

using AstPtr = std::unique_ptr<Ast>;

const char* const kNoDeeply = "'deeply' is not supported: the machine refuses deep iteration";

const char* TokName(Tok t) {
  switch (t) {
    case Tok::End: return "end of file";
    case Tok::Name: return "a name";
    case Tok::LParen: return "'('";
    case Tok::RParen: return "')'";
    case Tok::LBracket: return "'['";
    case Tok::RBracket: return "']'";
    case Tok::LBrace: return "'{'";
    case Tok::RBrace: return "'}'";
    case Tok::Comma: return "','";
    case Tok::Semi: return "';'";
    case Tok::Colon: return "':'";
    case Tok::Assign: return "':='";
    case Tok::Then: return "'then'";
    case Tok::Do: return "'do'";
    case Tok::To: return "'to'";
    case Tok::In: return "'in'";
    case Tok::With: return "'with'";
    case Tok::Until: return "'until'";
    case Tok::EndKw: return "'end'";
    default: return "a token";
  }
}

class Parser {
 public:
  Parser(const SourceFile& src, const std::vector<Token>& toks, Diagnostic* err)
      : src_(src), toks_(toks), err_(err) {}

  AstPtr File() {
    AstPtr block = MakeAt(Node::Block, toks_[0]);
    if (!Statements(block.get(), Tok::End)) return nullptr;
    if (Cur().kind != Tok::End) return Fail(Cur(), "expected ';' between statements");
    return block;
  }

 private:
  const Token& Cur() const { return toks_[pos_]; }
  const Token& PeekTok(size_t k = 1) const {
    return toks_[pos_ + k < toks_.size() ? pos_ + k : toks_.size() - 1];
  }
  bool Is(Tok t) const { return Cur().kind == t; }
  const Token& Advance() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool Accept(Tok t) {
    if (!Is(t)) return false;
    Advance();
    return true;
  }

  std::nullptr_t Fail(const Token& at, const std::string& msg) {
    if (!failed_) {
      failed_ = true;
      err_->file = src_.name;
      err_->line = at.line;
      err_->col = at.col;
      err_->message = msg;
      err_->sourceLine = SourceLine(src_.text, at.line);
    }
    return nullptr;
  }
  bool Expect(Tok t, const char* what = nullptr) {
    if (Accept(t)) return true;
    Fail(Cur(), std::string("expected ") + (what ? what : TokName(t)));
    return false;
  }

  // Makes kid a child of parent. Trees are kept below kMaxHeight levels, so
  // that the code generator's recursion stays shallow.
  static constexpr int kMaxHeight = 1000;
  void Adopt(Ast* parent, AstPtr kid) {
    if (kid && kid->height + 1 > parent->height) parent->height = kid->height + 1;
    if (parent->height > kMaxHeight) {
      Token at;
      at.line = parent->line;
      at.col = parent->col;
      Fail(at, "expression nested too deeply");
    }
    parent->kids.push_back(std::move(kid));
  }

  static AstPtr MakeAt(Node k, const Token& t) {
    auto a = std::make_unique<Ast>();
    a->kind = k;
    a->line = t.line;
    a->col = t.col;
    return a;
  }

  // A slot or message name: a name, or a reserved word used as one.
  bool SlotName(std::string* out) {
    const Token& t = Cur();
    if (t.kind == Tok::Name || (t.kind >= Tok::And && t.kind <= Tok::True)) {
      *out = t.text;
      Advance();
      return true;
    }
    Fail(t, "expected a slot name");
    return false;
  }

  // Statements separated by ';' up to (not including) the terminator.
  bool Statements(Ast* block, Tok term1, Tok term2 = Tok::End) {
    for (;;) {
      while (Accept(Tok::Semi)) {
      }
      if (Is(term1) || Is(term2) || Is(Tok::End)) return true;
      AstPtr s = Expr();
      if (!s) return false;
      Adopt(block, std::move(s));
      if (!Accept(Tok::Semi)) return true;
    }
  }

  bool StartsExpr() const {
    switch (Cur().kind) {
      case Tok::End: case Tok::Semi: case Tok::EndKw: case Tok::Else: case Tok::Until:
      case Tok::RParen: case Tok::RBracket: case Tok::RBrace: case Tok::Comma:
      case Tok::Then: case Tok::Do: case Tok::Onexception:
        return false;
      default:
        return true;
    }
  }

  // ---- precedence levels ----

  AstPtr Expr() {
    if (++depth_ > 200) return Fail(Cur(), "expression nested too deeply");
    AstPtr r = Assignment();
    --depth_;
    return r;
  }

  AstPtr Assignment() {
    AstPtr lhs = OrExpr();
    if (!lhs) return nullptr;
    if (Is(Tok::Assign)) {
      const Token& at = Advance();
      if (lhs->kind != Node::Name && lhs->kind != Node::Path && lhs->kind != Node::Index)
        return Fail(at, "the left side of ':=' must be a variable, a path or an element");
      AstPtr rhs = Expr();
      if (!rhs) return nullptr;
      AstPtr a = MakeAt(Node::Assign, at);
      Adopt(a.get(), std::move(lhs));
      Adopt(a.get(), std::move(rhs));
      return a;
    }
    return lhs;
  }

  AstPtr BinaryLevel(AstPtr (Parser::*next)(), std::initializer_list<Tok> ops) {
    AstPtr left = (this->*next)();
    if (!left) return nullptr;
    for (;;) {
      if (failed_) return nullptr;
      Tok k = Cur().kind;
      bool match = false;
      for (Tok o : ops) match |= o == k;
      if (!match) return left;
      const Token& at = Advance();
      AstPtr right = (this->*next)();
      if (!right) return nullptr;
      AstPtr b = MakeAt(Node::Binary, at);
      b->op = k;
      Adopt(b.get(), std::move(left));
      Adopt(b.get(), std::move(right));
      left = std::move(b);
    }
  }

  AstPtr OrExpr() { return BinaryLevel(&Parser::AndExpr, {Tok::Or}); }
  AstPtr AndExpr() { return BinaryLevel(&Parser::NotExpr, {Tok::And}); }
  AstPtr NotExpr() {
    if (Is(Tok::Not)) {
      const Token& at = Advance();
      if (++depth_ > 200) return Fail(at, "expression nested too deeply");
      AstPtr x = NotExpr();
      --depth_;
      if (!x) return nullptr;
      AstPtr u = MakeAt(Node::Unary, at);
      u->op = Tok::Not;
      Adopt(u.get(), std::move(x));
      return u;
    }
    return Relational();
  }
  AstPtr Relational() {
    return BinaryLevel(&Parser::ExistsExpr, {Tok::Less, Tok::LessEq, Tok::Greater, Tok::GreaterEq,
                                              Tok::Equal, Tok::NotEqual});
  }
  AstPtr ExistsExpr() {
    AstPtr x = Concat();
    if (!x) return nullptr;
    if (Is(Tok::Exists)) {
      const Token& at = Advance();
      if (x->kind != Node::Name && x->kind != Node::Path && x->kind != Node::Method)
        return Fail(at, "'exists' needs a variable, a path or a method before it");
      AstPtr e = MakeAt(Node::Exists, at);
      Adopt(e.get(), std::move(x));
      return e;
    }
    return x;
  }
  AstPtr Concat() { return BinaryLevel(&Parser::Additive, {Tok::Amp, Tok::AmpAmp}); }
  AstPtr Additive() { return BinaryLevel(&Parser::Multiplicative, {Tok::Plus, Tok::Minus}); }
  AstPtr Multiplicative() {
    return BinaryLevel(&Parser::Shift, {Tok::Star, Tok::Slash, Tok::Div, Tok::Mod});
  }
  AstPtr Shift() { return BinaryLevel(&Parser::Unary, {Tok::Shl, Tok::Shr}); }

  AstPtr Unary() {
    if (Is(Tok::Minus)) {
      const Token& at = Advance();
      // A negative literal is a literal.
      if ((Is(Tok::Int) || Is(Tok::Real)) && PeekTok().kind != Tok::Dot &&
          PeekTok().kind != Tok::LBracket && PeekTok().kind != Tok::Colon &&
          PeekTok().kind != Tok::ColonQ) {
        const Token& n = Advance();
        if (n.kind == Tok::Real) {
          AstPtr r = MakeAt(Node::Real, at);
          r->rval = -n.rval;
          return r;
        }
        if (n.ival > -int64_t(kMinInt)) return Fail(n, "integer literal out of range");
        AstPtr r = MakeAt(Node::Int, at);
        r->ival = -n.ival;
        return r;
      }
      if (++depth_ > 200) return Fail(at, "expression nested too deeply");
      AstPtr x = Unary();
      --depth_;
      if (!x) return nullptr;
      AstPtr u = MakeAt(Node::Unary, at);
      u->op = Tok::Minus;
      Adopt(u.get(), std::move(x));
      return u;
    }
    return Postfix();
  }

  // Arguments in parentheses, the '(' current.
  bool Args(Ast* into) {
    if (!Expect(Tok::LParen)) return false;
    if (Accept(Tok::RParen)) return true;
    for (;;) {
      AstPtr a = Expr();
      if (!a) return false;
      Adopt(into, std::move(a));
      if (Accept(Tok::RParen)) return true;
      if (!Expect(Tok::Comma, "',' or ')'")) return false;
    }
  }

  // ':name(args)' or ':?name(args)' after a receiver (null for self); or
  // ':name' right before 'exists', the test for a method.
  AstPtr SendTail(AstPtr receiver, const Token& at, bool ifDefined) {
    AstPtr s = MakeAt(Node::Send, at);
    s->flag = ifDefined;
    Adopt(s.get(), std::move(receiver));
    if (!SlotName(&s->name)) return nullptr;
    if (!ifDefined && Is(Tok::Exists)) {
      s->kind = Node::Method;
      return s;
    }
    if (!Args(s.get())) return nullptr;
    return s;
  }

  AstPtr Postfix() {
    AstPtr x = Primary();
    if (!x) return nullptr;
    for (;;) {
      if (failed_) return nullptr;
      if (Is(Tok::Dot)) {
        const Token& at = Advance();
        AstPtr p = MakeAt(Node::Path, at);
        Adopt(p.get(), std::move(x));
        if (Accept(Tok::LParen)) {
          AstPtr e = Expr();
          if (!e || !Expect(Tok::RParen)) return nullptr;
          Adopt(p.get(), std::move(e));
          p->flag = true;
        } else if (!SlotName(&p->name)) {
          return nullptr;
        }
        x = std::move(p);
      } else if (Is(Tok::LBracket)) {
        const Token& at = Advance();
        AstPtr e = Expr();
        if (!e || !Expect(Tok::RBracket)) return nullptr;
        AstPtr ix = MakeAt(Node::Index, at);
        Adopt(ix.get(), std::move(x));
        Adopt(ix.get(), std::move(e));
        x = std::move(ix);
      } else if (Is(Tok::Colon) || Is(Tok::ColonQ)) {
        bool ifDefined = Is(Tok::ColonQ);
        const Token& at = Advance();
        x = SendTail(std::move(x), at, ifDefined);
        if (!x) return nullptr;
      } else {
        return x;
      }
    }
  }

  // ---- primaries ----

  AstPtr Primary() {
    const Token& t = Cur();
    switch (t.kind) {
      case Tok::Int: {
        Advance();
        if (t.ival > kMaxInt) return Fail(t, "integer literal out of range");
        AstPtr a = MakeAt(Node::Int, t);
        a->ival = t.ival;
        return a;
      }
      case Tok::Real: {
        Advance();
        AstPtr a = MakeAt(Node::Real, t);
        a->rval = t.rval;
        return a;
      }
      case Tok::Char: {
        Advance();
        AstPtr a = MakeAt(Node::Char, t);
        a->ival = t.ival;
        return a;
      }
      case Tok::String: {
        Advance();
        AstPtr a = MakeAt(Node::String, t);
        a->units = t.units;
        return a;
      }
      case Tok::Symbol: {
        Advance();
        AstPtr a = MakeAt(Node::Symbol, t);
        a->name = t.text;
        return a;
      }
      case Tok::PathLit: {
        Advance();
        AstPtr a = MakeAt(Node::PathExpr, t);
        a->names = t.path;
        return a;
      }
      case Tok::Nil: Advance(); return MakeAt(Node::Nil, t);
      case Tok::True: Advance(); return MakeAt(Node::True, t);
      case Tok::Self: Advance(); return MakeAt(Node::Self, t);
      case Tok::Name: {
        Advance();
        if (Is(Tok::LParen)) {
          AstPtr c = MakeAt(Node::Call, t);
          c->name = t.text;
          if (!Args(c.get())) return nullptr;
          return c;
        }
        AstPtr a = MakeAt(Node::Name, t);
        a->name = t.text;
        return a;
      }
      // 'not' after a tighter operator (x = not y) takes in what it would
      // take at its own level.
      case Tok::Not: return NotExpr();
      case Tok::Colon: case Tok::ColonQ: {
        bool ifDefined = t.kind == Tok::ColonQ;
        Advance();
        return SendTail(nullptr, t, ifDefined);
      }
      case Tok::LParen: {
        Advance();
        AstPtr e = Expr();
        if (!e || !Expect(Tok::RParen)) return nullptr;
        return e;
      }
      case Tok::LBrace: return FrameCons(false);
      case Tok::LBracket: return ArrayCons(false);
      case Tok::Quote: {
        Advance();
        AstPtr q = MakeAt(Node::Quoted, t);
        AstPtr v = QuotedValue();
        if (!v) return nullptr;
        Adopt(q.get(), std::move(v));
        return q;
      }
      case Tok::Func: return FuncLiteral();
      case Tok::Call: {
        Advance();
        AstPtr c = MakeAt(Node::Invoke, t);
        AstPtr f = Expr();
        if (!f || !Expect(Tok::With)) return nullptr;
        Adopt(c.get(), std::move(f));
        if (!Args(c.get())) return nullptr;
        return c;
      }
      case Tok::Inherited: {
        Advance();
        AstPtr r = MakeAt(Node::Resend, t);
        if (Is(Tok::ColonQ)) r->flag = true;
        else if (!Is(Tok::Colon)) return Fail(Cur(), "expected ':' or ':?' after 'inherited'");
        Advance();
        if (!SlotName(&r->name) || !Args(r.get())) return nullptr;
        return r;
      }
      case Tok::Begin: {
        Advance();
        AstPtr b = MakeAt(Node::Block, t);
        if (!Statements(b.get(), Tok::EndKw)) return nullptr;
        if (!Expect(Tok::EndKw, "';' or 'end'")) return nullptr;
        return b;
      }
      case Tok::If: {
        Advance();
        AstPtr i = MakeAt(Node::If, t);
        AstPtr c = Expr();
        if (!c || !Expect(Tok::Then)) return nullptr;
        AstPtr th = Expr();
        if (!th) return nullptr;
        Adopt(i.get(), std::move(c));
        Adopt(i.get(), std::move(th));
        // "if c then s; else t" is tolerated: a ';' right before 'else'.
        if (Is(Tok::Semi) && PeekTok().kind == Tok::Else) Advance();
        if (Accept(Tok::Else)) {
          AstPtr el = Expr();
          if (!el) return nullptr;
          Adopt(i.get(), std::move(el));
        }
        return i;
      }
      case Tok::While: {
        Advance();
        AstPtr w = MakeAt(Node::While, t);
        AstPtr c = Expr();
        if (!c || !Expect(Tok::Do)) return nullptr;
        AstPtr body = Expr();
        if (!body) return nullptr;
        Adopt(w.get(), std::move(c));
        Adopt(w.get(), std::move(body));
        return w;
      }
      case Tok::Repeat: {
        Advance();
        AstPtr r = MakeAt(Node::Repeat, t);
        AstPtr body = MakeAt(Node::Block, t);
        if (!Statements(body.get(), Tok::Until)) return nullptr;
        if (!Expect(Tok::Until, "';' or 'until'")) return nullptr;
        AstPtr c = Expr();
        if (!c) return nullptr;
        Adopt(r.get(), std::move(body));
        Adopt(r.get(), std::move(c));
        return r;
      }
      case Tok::Loop: {
        Advance();
        AstPtr l = MakeAt(Node::Loop, t);
        AstPtr body = Expr();
        if (!body) return nullptr;
        Adopt(l.get(), std::move(body));
        return l;
      }
      case Tok::For: return ForLoop();
      case Tok::Foreach: return ForeachLoop();
      case Tok::Break: case Tok::Return: {
        Advance();
        AstPtr b = MakeAt(t.kind == Tok::Break ? Node::Break : Node::Return, t);
        if (StartsExpr()) {
          AstPtr v = Expr();
          if (!v) return nullptr;
          Adopt(b.get(), std::move(v));
        }
        return b;
      }
      case Tok::Local: case Tok::Constant: return Declarations();
      case Tok::Global: return GlobalDef();
      case Tok::Try:
        return Fail(t, "'try' is not supported: the machine has no exception handlers");
      case Tok::Onexception:
        return Fail(t, "'onexception' is not supported: the machine has no exception handlers");
      case Tok::Native:
        return Fail(t, "native functions cannot be written in source");
      case Tok::Deeply: return Fail(t, kNoDeeply);
      default:
        return Fail(t, "expected an expression");
    }
  }

  AstPtr FrameCons(bool quoted) {
    const Token& at = Advance();  // '{'
    AstPtr f = MakeAt(Node::FrameCons, at);
    if (Accept(Tok::RBrace)) return f;
    for (;;) {
      std::string tag;
      const Token& nameTok = Cur();
      if (!SlotName(&tag)) return nullptr;
      for (const std::string& seen : f->names)
        if (strcasecmp(seen.c_str(), tag.c_str()) == 0)
          return Fail(nameTok, "slot '" + tag + "' appears twice in the frame");
      if (!Expect(Tok::Colon)) return nullptr;
      AstPtr v = quoted ? QuotedValue() : Expr();
      if (!v) return nullptr;
      f->names.push_back(tag);
      Adopt(f.get(), std::move(v));
      if (Accept(Tok::RBrace)) return f;
      if (!Expect(Tok::Comma, "',' or '}'")) return nullptr;
      if (Accept(Tok::RBrace)) return f;  // a trailing comma
    }
  }

  AstPtr ArrayCons(bool quoted) {
    const Token& at = Advance();  // '['
    AstPtr a = MakeAt(Node::ArrayCons, at);
    // [className: elements]
    if ((Is(Tok::Name) || Is(Tok::Symbol)) && PeekTok().kind == Tok::Colon) {
      a->name = Cur().text;
      a->flag = true;
      Advance();
      Advance();
    }
    if (Accept(Tok::RBracket)) return a;
    for (;;) {
      AstPtr v = quoted ? QuotedValue() : Expr();
      if (!v) return nullptr;
      Adopt(a.get(), std::move(v));
      if (Accept(Tok::RBracket)) return a;
      if (!Expect(Tok::Comma, "',' or ']'")) return nullptr;
      if (Accept(Tok::RBracket)) return a;
    }
  }

  // The value after a quote: a literal, where names stand for symbols.
  AstPtr QuotedValue() {
    const Token& t = Cur();
    switch (t.kind) {
      case Tok::LBracket: return ArrayCons(true);
      case Tok::LBrace: return FrameCons(true);
      case Tok::Name: {
        Advance();
        if (!Is(Tok::Dot)) {
          AstPtr s = MakeAt(Node::Symbol, t);
          s->name = t.text;
          return s;
        }
        // a.b.c inside a quoted object is a path expression.
        AstPtr p = MakeAt(Node::PathExpr, t);
        p->names.push_back(t.text);
        while (Accept(Tok::Dot)) {
          p->names.emplace_back();
          if (!SlotName(&p->names.back())) return nullptr;
        }
        return p;
      }
      case Tok::Int: case Tok::Real: case Tok::Char: case Tok::String: case Tok::Symbol:
      case Tok::PathLit: case Tok::Nil: case Tok::True:
        return Primary();
      case Tok::Minus: {
        Advance();
        if (Is(Tok::Int) || Is(Tok::Real)) {
          const Token& n = Advance();
          if (n.kind == Tok::Real) {
            AstPtr r = MakeAt(Node::Real, t);
            r->rval = -n.rval;
            return r;
          }
          if (n.ival > -int64_t(kMinInt)) return Fail(n, "integer literal out of range");
          AstPtr r = MakeAt(Node::Int, t);
          r->ival = -n.ival;
          return r;
        }
        return Fail(Cur(), "expected a number after '-' in a quoted literal");
      }
      default:
        if (t.kind >= Tok::And && t.kind <= Tok::With) {  // a reserved word as a symbol
          Advance();
          AstPtr s = MakeAt(Node::Symbol, t);
          s->name = t.text;
          return s;
        }
        return Fail(t, "expected a literal after the quote");
    }
  }

  // The token of a declared name, after a type word if one is written
  // (local int n, func(array a)): the type word is ignored. Null on error.
  const Token* DeclaredName(const char* what) {
    if (Is(Tok::Name) && PeekTok().kind == Tok::Name) Advance();
    if (!Is(Tok::Name)) return Fail(Cur(), std::string("expected ") + what);
    return &Advance();
  }

  // (args) body, the '(' current: a function literal's arguments and body.
  AstPtr FuncRest(const Token& at) {
    AstPtr f = MakeAt(Node::Func, at);
    if (!Expect(Tok::LParen)) return nullptr;
    if (!Accept(Tok::RParen)) {
      for (;;) {
        const Token* name = DeclaredName("an argument name");
        if (!name) return nullptr;
        for (const std::string& seen : f->names)
          if (strcasecmp(seen.c_str(), name->text.c_str()) == 0)
            return Fail(*name, "argument '" + name->text + "' appears twice");
        f->names.push_back(name->text);
        if (Accept(Tok::RParen)) break;
        if (!Expect(Tok::Comma, "',' or ')'")) return nullptr;
      }
    }
    AstPtr body = Expr();
    if (!body) return nullptr;
    Adopt(f.get(), std::move(body));
    return f;
  }

  // func(args) body, or func Name(args) body, which defines a global function.
  AstPtr FuncLiteral() {
    const Token& at = Advance();  // 'func'
    if (Is(Tok::Native)) return Fail(Cur(), "native functions cannot be written in source");
    if (Is(Tok::Name)) return GlobalFunction(at);
    return FuncRest(at);
  }

  // Name(args) body after 'global' or 'func': functions.Name := func(args) body.
  AstPtr GlobalFunction(const Token& at) {
    AstPtr g = MakeAt(Node::Global, at);
    const Token& nameTok = Advance();
    g->name = nameTok.text;
    AstPtr f = FuncRest(nameTok);
    if (!f) return nullptr;
    Adopt(g.get(), std::move(f));
    g->flag = true;
    return g;
  }

  AstPtr ForLoop() {
    const Token& at = Advance();  // 'for'
    AstPtr f = MakeAt(Node::For, at);
    if (!Is(Tok::Name)) return Fail(Cur(), "expected the loop variable");
    f->name = Advance().text;
    if (!Expect(Tok::Assign)) return nullptr;
    AstPtr from = Expr();
    if (!from || !Expect(Tok::To)) return nullptr;
    AstPtr to = Expr();
    if (!to) return nullptr;
    Adopt(f.get(), std::move(from));
    Adopt(f.get(), std::move(to));
    if (Accept(Tok::By)) {
      AstPtr by = Expr();
      if (!by) return nullptr;
      Adopt(f.get(), std::move(by));
    } else {
      Adopt(f.get(), nullptr);
    }
    if (!Expect(Tok::Do)) return nullptr;
    AstPtr body = Expr();
    if (!body) return nullptr;
    Adopt(f.get(), std::move(body));
    return f;
  }

  AstPtr ForeachLoop() {
    const Token& at = Advance();  // 'foreach'
    AstPtr f = MakeAt(Node::Foreach, at);
    if (!Is(Tok::Name)) return Fail(Cur(), "expected the loop variable");
    f->name = Advance().text;
    if (Accept(Tok::Comma)) {
      if (!Is(Tok::Name)) return Fail(Cur(), "expected the value variable");
      f->name2 = f->name;
      f->name = Advance().text;
    }
    if (Is(Tok::Deeply)) return Fail(Cur(), kNoDeeply);
    if (!Expect(Tok::In)) return nullptr;
    AstPtr obj = Expr();
    if (!obj) return nullptr;
    if (Is(Tok::Deeply)) return Fail(Cur(), kNoDeeply);
    if (Accept(Tok::Collect)) f->flag = true;
    else if (!Expect(Tok::Do, "'do' or 'collect'")) return nullptr;
    AstPtr body = Expr();
    if (!body) return nullptr;
    Adopt(f.get(), std::move(obj));
    Adopt(f.get(), std::move(body));
    return f;
  }

  // local a, b := e, ...   constant K := e, ...
  AstPtr Declarations() {
    const Token& at = Advance();
    bool isConst = at.kind == Tok::Constant;
    AstPtr d = MakeAt(isConst ? Node::Constant : Node::Local, at);
    for (;;) {
      const Token* name = nullptr;
      if (isConst) {
        if (!Is(Tok::Name)) return Fail(Cur(), "expected a constant name");
        name = &Advance();
      } else if (!(name = DeclaredName("a variable name"))) {
        return nullptr;
      }
      d->names.push_back(name->text);
      if (Accept(Tok::Assign)) {
        AstPtr e = Expr();
        if (!e) return nullptr;
        Adopt(d.get(), std::move(e));
      } else {
        if (isConst) return Fail(Cur(), "expected ':=' and the constant's value");
        Adopt(d.get(), nullptr);
      }
      if (!Accept(Tok::Comma)) return d;
    }
  }

  // global F(args) body  |  global x := e  |  global x
  AstPtr GlobalDef() {
    const Token& at = Advance();
    if (!Is(Tok::Name)) return Fail(Cur(), "expected a name after 'global'");
    if (PeekTok().kind == Tok::LParen) return GlobalFunction(at);
    AstPtr g = MakeAt(Node::Global, at);
    g->name = Advance().text;
    AstPtr e = Accept(Tok::Assign) ? Expr() : MakeAt(Node::Nil, at);  // global x is NIL
    if (!e) return nullptr;
    Adopt(g.get(), std::move(e));
    return g;
  }

  const SourceFile& src_;
  const std::vector<Token>& toks_;
  Diagnostic* err_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<Ast> Parse(const SourceFile& src, const std::vector<Token>& toks, Diagnostic* err) {
  Parser p(src, toks, err);
  return p.File();
}

}  // namespace nsc
