// lexer.cpp - NewtonScript source text to tokens.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <strings.h>

#include "nsc/nsc.h"

namespace nsc {

std::string FormatDiagnostic(const Diagnostic& d) {
  std::string s = d.file + ":" + std::to_string(d.line) + ":" + std::to_string(d.col) +
                  ": error: " + d.message + "\n";
  s += d.sourceLine + "\n";
  std::string caret;
  for (int i = 1; i < d.col && i - 1 < static_cast<int>(d.sourceLine.size()); ++i)
    caret += d.sourceLine[i - 1] == '\t' ? '\t' : ' ';
  s += caret + "^\n";
  return s;
}

namespace {

struct Reserved {
  const char* word;
  Tok tok;
};
constexpr Reserved kReserved[] = {
    {"and", Tok::And},         {"begin", Tok::Begin},     {"break", Tok::Break},
    {"by", Tok::By},           {"call", Tok::Call},       {"collect", Tok::Collect},
    {"constant", Tok::Constant}, {"deeply", Tok::Deeply}, {"div", Tok::Div},
    {"do", Tok::Do},           {"else", Tok::Else},       {"end", Tok::EndKw},
    {"exists", Tok::Exists},   {"for", Tok::For},         {"foreach", Tok::Foreach},
    {"func", Tok::Func},       {"global", Tok::Global},   {"if", Tok::If},
    {"in", Tok::In},           {"inherited", Tok::Inherited}, {"local", Tok::Local},
    {"loop", Tok::Loop},       {"mod", Tok::Mod},         {"native", Tok::Native},
    {"not", Tok::Not},         {"onexception", Tok::Onexception}, {"or", Tok::Or},
    {"repeat", Tok::Repeat},   {"return", Tok::Return},   {"self", Tok::Self},
    {"then", Tok::Then},       {"to", Tok::To},           {"try", Tok::Try},
    {"until", Tok::Until},     {"while", Tok::While},     {"with", Tok::With},
    {"nil", Tok::Nil},         {"true", Tok::True},
};

const std::unordered_map<std::string, Tok>& ReservedWords() {
  static const std::unordered_map<std::string, Tok> words = [] {
    std::unordered_map<std::string, Tok> m;
    for (const Reserved& r : kReserved) m[r.word] = r.tok;
    return m;
  }();
  return words;
}

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A line ends with LF, CR LF, or a CR alone (the Newton's own line end).
bool EndsLine(const std::string& text, size_t p) {
  return text[p] == '\n' || (text[p] == '\r' && (p + 1 == text.size() || text[p + 1] != '\n'));
}

std::string LineOf(const std::string& text, int line) {
  size_t p = 0;
  for (int l = 1; l < line && p < text.size(); ++p)
    if (EndsLine(text, p)) ++l;
  size_t e = text.find_first_of("\r\n", p);
  return text.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

class Lexer {
 public:
  Lexer(const SourceFile& src, Diagnostic* err) : src_(src), t_(src.text), err_(err) {}

  bool Run(std::vector<Token>* out) {
    // A first line "#!..." names the interpreter of a script: a comment here.
    if (t_.compare(0, 2, "#!") == 0)
      while (pos_ < t_.size() && Peek() != '\n') Get();
    for (;;) {
      if (!SkipBlanks()) return false;
      Token tok;
      tok.line = line_;
      tok.col = col_;
      if (pos_ >= t_.size()) {
        out->push_back(tok);
        return true;
      }
      if (!Next(&tok)) return false;
      out->push_back(std::move(tok));
    }
  }

 private:
  char Peek(size_t k = 0) const { return pos_ + k < t_.size() ? t_[pos_ + k] : '\0'; }
  bool AtLineEnd() const { return Peek() == '\n' || Peek() == '\r'; }
  char Get() {
    bool endsLine = EndsLine(t_, pos_);
    char c = t_[pos_++];
    if (endsLine) {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    return c;
  }
  bool Fail(int line, int col, const std::string& msg) {
    err_->file = src_.name;
    err_->line = line;
    err_->col = col;
    err_->message = msg;
    err_->sourceLine = LineOf(t_, line);
    return false;
  }

  bool SkipBlanks() {
    for (;;) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        Get();
      } else if (c == '/' && Peek(1) == '/') {
        while (pos_ < t_.size() && !AtLineEnd()) Get();
      } else if (c == '/' && Peek(1) == '*') {
        int l = line_, cl = col_;
        Get();
        Get();
        for (;;) {
          if (pos_ >= t_.size()) return Fail(l, cl, "unterminated comment");
          if (Peek() == '*' && Peek(1) == '/') {
            Get();
            Get();
            break;
          }
          Get();
        }
      } else {
        return true;
      }
    }
  }

  // A name in vertical bars, the opening bar at pos_; inside, \| stands
  // for a bar and \\ for a backslash.
  bool BarName(std::string* out) {
    int l = line_, c = col_;
    Get();
    while (pos_ < t_.size() && Peek() != '|') {
      if (Peek() == '\\') {
        if (Peek(1) != '|' && Peek(1) != '\\')
          return Fail(line_, col_, "only \\| and \\\\ may follow '\\' in a |name|");
        Get();
      }
      if (AtLineEnd()) break;
      *out += Get();
    }
    if (Peek() != '|') return Fail(l, c, "unterminated |name|");
    Get();
    return true;
  }

  // Reads count hexadecimal digits into *v; what is the message when one is missing.
  bool Hex(int count, const char* what, uint32_t* v) {
    *v = 0;
    for (int i = 0; i < count; ++i) {
      char c = Peek();
      if (!std::isxdigit(static_cast<unsigned char>(c))) return Fail(line_, col_, what);
      Get();
      *v = *v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return true;
  }
  bool Hex4(uint32_t* v) { return Hex(4, "expected four hexadecimal digits after \\u", v); }

  // One escape after a backslash (the backslash already read) in a
  // character literal; strings handle \u themselves. A character may also
  // be given by two hexadecimal digits, $\41.
  bool Escape(uint32_t* code, bool inString) {
    int l = line_, c = col_ - 1;
    char e = Peek();
    if (e == 'n') { Get(); *code = 13; return true; }
    if (e == 't') { Get(); *code = 9; return true; }
    if (e == '\\') { Get(); *code = '\\'; return true; }
    if (e == '"' && inString) { Get(); *code = '"'; return true; }
    if (e == 'u' && !inString) { Get(); return Hex4(code); }
    if (!inString && std::isxdigit(static_cast<unsigned char>(e)))
      return Hex(2, "expected two hexadecimal digits after \\", code);
    return Fail(l, c, "unknown escape sequence");
  }

  // An exponent starts at p: e or E, an optional sign, a digit.
  bool ExponentAt(size_t p) const {
    auto at = [&](size_t k) { return p + k < t_.size() ? t_[p + k] : '\0'; };
    size_t d = at(1) == '-' || at(1) == '+' ? 2 : 1;
    return (at(0) == 'e' || at(0) == 'E') && std::isdigit(static_cast<unsigned char>(at(d)));
  }

  bool Number(Token* tok) {
    size_t start = pos_;
    int l = line_, c = col_;
    if (Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X')) {
      Get();
      Get();
      if (!std::isxdigit(static_cast<unsigned char>(Peek())))
        return Fail(l, c, "expected hexadecimal digits after 0x");
      int64_t v = 0;
      while (std::isxdigit(static_cast<unsigned char>(Peek()))) {
        char d = Get();
        v = v * 16 + (std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : std::tolower(d) - 'a' + 10);
        if (v > (int64_t(1) << 40)) v = int64_t(1) << 40;  // out of range either way
      }
      tok->kind = Tok::Int;
      tok->ival = v;
      return true;
    }
    bool real = false;
    while (std::isdigit(static_cast<unsigned char>(Peek()))) Get();
    if (Peek() == '.' && std::isdigit(static_cast<unsigned char>(Peek(1)))) {
      real = true;
      Get();
      while (std::isdigit(static_cast<unsigned char>(Peek()))) Get();
    } else if (Peek() == '.' && pos_ > start &&
               (!IsNameStart(Peek(1)) || ExponentAt(pos_ + 1))) {
      real = true;  // "1." is the real 1.0, "1.e3" the real 1000.0
      Get();
    }
    if (ExponentAt(pos_)) {
      real = true;
      Get();
      if (Peek() == '-' || Peek() == '+') Get();
      while (std::isdigit(static_cast<unsigned char>(Peek()))) Get();
    }
    if (IsNameChar(Peek())) return Fail(line_, col_, "malformed number");
    std::string s = t_.substr(start, pos_ - start);
    if (real) {
      tok->kind = Tok::Real;
      tok->rval = std::strtod(s.c_str(), nullptr);
    } else {
      tok->kind = Tok::Int;
      int64_t v = 0;
      for (char d : s) {
        v = v * 10 + (d - '0');
        if (v > (int64_t(1) << 40)) v = int64_t(1) << 40;
      }
      tok->ival = v;
    }
    return true;
  }

  bool Next(Token* tok) {
    int l = line_, c = col_;
    char ch = Peek();
    if (IsNameStart(ch) || ch == '|') {
      if (ch == '|') {
        if (!BarName(&tok->text)) return false;
        tok->kind = Tok::Name;
        return true;
      }
      while (IsNameChar(Peek())) tok->text += Get();
      tok->kind = Tok::Name;
      if (tok->text.size() <= 11) {  // the longest reserved word, onexception
        std::string lower = tok->text;
        for (char& ch2 : lower) ch2 = char(std::tolower(static_cast<unsigned char>(ch2)));
        auto it = ReservedWords().find(lower);
        if (it != ReservedWords().end()) tok->kind = it->second;
      }
      return true;
    }
    if (std::isdigit(static_cast<unsigned char>(ch)) ||
        (ch == '.' && std::isdigit(static_cast<unsigned char>(Peek(1)))))
      return Number(tok);
    if (ch == '$') {
      Get();
      if (pos_ >= t_.size() || AtLineEnd()) return Fail(l, c, "expected a character after $");
      uint32_t code;
      if (Peek() == '\\') {
        Get();
        if (!Escape(&code, false)) return false;
      } else {
        code = static_cast<unsigned char>(Get());
      }
      tok->kind = Tok::Char;
      tok->ival = code;
      return true;
    }
    if (ch == '"') {
      Get();
      bool unicode = false;
      for (;;) {
        if (pos_ >= t_.size()) return Fail(l, c, "unterminated string");
        char d = Peek();
        if (d == '"') {
          Get();
          break;
        }
        if (d == '\\') {
          int el = line_, ec = col_;
          Get();
          if (Peek() == 'u') {
            Get();
            unicode = !unicode;
            continue;
          }
          uint32_t code;
          if (!Escape(&code, true)) {
            err_->line = el;
            err_->col = ec;
            return false;
          }
          tok->units += static_cast<char16_t>(code);
          continue;
        }
        if (unicode) {
          uint32_t v;
          if (!Hex4(&v)) return false;
          tok->units += static_cast<char16_t>(v);
          continue;
        }
        // Any line end (LF, CR LF or CR) is the one character 13.
        if (d == '\r' && Peek(1) == '\n') Get();
        Get();
        tok->units += static_cast<char16_t>(static_cast<unsigned char>(d == '\n' ? '\r' : d));
      }
      tok->kind = Tok::String;
      return true;
    }
    if (ch == '\'') {
      Get();
      if (!IsNameStart(Peek()) && Peek() != '|') {
        tok->kind = Tok::Quote;
        return true;
      }
      // 'a or 'a.b.c, a path of symbols.
      for (;;) {
        std::string part;
        if (Peek() == '|') {
          if (!BarName(&part)) return false;
        } else {
          while (IsNameChar(Peek())) part += Get();
        }
        tok->path.push_back(std::move(part));
        if (Peek() != '.' || (!IsNameStart(Peek(1)) && Peek(1) != '|')) break;
        Get();
      }
      tok->text = tok->path[0];
      tok->kind = tok->path.size() > 1 ? Tok::PathLit : Tok::Symbol;
      return true;
    }
    Get();
    char n = Peek();
    auto two = [&](Tok t) {
      Get();
      tok->kind = t;
      return true;
    };
    switch (ch) {
      case '(': tok->kind = Tok::LParen; return true;
      case ')': tok->kind = Tok::RParen; return true;
      case '[': tok->kind = Tok::LBracket; return true;
      case ']': tok->kind = Tok::RBracket; return true;
      case '{': tok->kind = Tok::LBrace; return true;
      case '}': tok->kind = Tok::RBrace; return true;
      case ',': tok->kind = Tok::Comma; return true;
      case ';': tok->kind = Tok::Semi; return true;
      case '.': tok->kind = Tok::Dot; return true;
      case '+': tok->kind = Tok::Plus; return true;
      case '-': tok->kind = Tok::Minus; return true;
      case '*': tok->kind = Tok::Star; return true;
      case '/': tok->kind = Tok::Slash; return true;
      case '=': tok->kind = Tok::Equal; return true;
      case ':':
        if (n == '=') return two(Tok::Assign);
        if (n == '?') return two(Tok::ColonQ);
        tok->kind = Tok::Colon;
        return true;
      case '&':
        if (n == '&') return two(Tok::AmpAmp);
        tok->kind = Tok::Amp;
        return true;
      case '<':
        if (n == '=') return two(Tok::LessEq);
        if (n == '>') return two(Tok::NotEqual);
        if (n == '<') return two(Tok::Shl);
        tok->kind = Tok::Less;
        return true;
      case '>':
        if (n == '=') return two(Tok::GreaterEq);
        if (n == '>') return two(Tok::Shr);
        tok->kind = Tok::Greater;
        return true;
      default:
        break;
    }
    char buf[64];
    if (static_cast<unsigned char>(ch) < 32 || static_cast<unsigned char>(ch) >= 127)
      snprintf(buf, sizeof buf, "unexpected character 0x%02X", static_cast<unsigned char>(ch));
    else
      snprintf(buf, sizeof buf, "unexpected character '%c'", ch);
    return Fail(l, c, buf);
  }

  const SourceFile& src_;
  const std::string& t_;
  Diagnostic* err_;
  size_t pos_ = 0;
  int line_ = 1, col_ = 1;
};

}  // namespace

bool Lex(const SourceFile& src, std::vector<Token>* out, Diagnostic* err) {
  Lexer lx(src, err);
  return lx.Run(out);
}

// Shared with the parser and the code generator for their diagnostics.
std::string SourceLine(const std::string& text, int line) { return LineOf(text, line); }

}  // namespace nsc
