// prelude.cpp - the global functions that the machine itself calls: Stringer
// for & and &&, and the string orderings for < and > on two strings. nsc
// links each into a package that uses the operator reaching it (unless the
// program defines the same name), as it links the library's functions
// (tools/nsc/lib/*.ns). Written in NewtonScript over the machine's built-ins.
#include "nsc/nsc.h"

namespace nsc {

const char* const kPreludeSource = R"NS(
// The text of the elements of parts joined: integers, reals, characters,
// strings and symbols; NIL and other values add nothing. The length is
// counted first, so the result is sized once: a leading string is cloned
// and grown, and the other parts are written into it from the right end.
// Integers are written two digits per division, from their negated value
// (which always exists, unlike the negation of the least integer).
global Stringer(parts) begin
  local n := Length(parts), texts, total := 0, first := 0, x, c, len, m, d, q, r, k, pairs;
  if n > 0 then begin
    x := parts[0];
    if ClassOf(x) = 'String then begin total := StrLen(x); first := 1 end
  end;
  for i := first to n - 1 do begin
    x := parts[i];
    c := ClassOf(x);
    if c = 'String then total := total + StrLen(x)
    else if c = 'int then begin
      if x < 0 then begin total := total + 1; m := x end else m := 0 - x;
      total := total +
        if m > -10 then 1 else if m > -100 then 2 else if m > -1000 then 3
        else if m > -10000 then 4 else if m > -100000 then 5
        else if m > -1000000 then 6 else if m > -10000000 then 7
        else if m > -100000000 then 8 else 9
    end
    else if c = 'char then total := total + 1
    else if c = 'Real or c = 'symbol then begin
      x := if c = 'Real then _RealNumberStr(x) else _SymbolName(x);
      if texts = nil then texts := Clone(parts);
      texts[i] := x;
      total := total + Length(x) div 2
    end
  end;
  r := SetLength(if first = 1 then SetClass(Clone(parts[0]), 'String) else Clone(""), total * 2 + 2);
  r[total] := $\u0000;
  k := total;
  for i := n - 1 to first by -1 do begin
    x := parts[i];
    c := ClassOf(x);
    if c = 'String then begin
      len := StrLen(x);
      k := k - len;
      if len = 1 then r[k] := x[0]
      else for j := 0 to len - 1 do r[k + j] := x[j]
    end
    else if c = 'int then begin
      m := if x < 0 then x else 0 - x;
      pairs := "00010203040506070809101112131415161718192021222324252627282930313233343536373839404142434445464748495051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";
      while m <= -100 do begin
        d := m div 100;
        q := (d * 100 - m) * 2;
        k := k - 2;
        r[k] := pairs[q];
        r[k + 1] := pairs[q + 1];
        m := d
      end;
      if m <= -10 then begin
        q := m * -2;
        k := k - 2;
        r[k] := pairs[q];
        r[k + 1] := pairs[q + 1]
      end
      else begin k := k - 1; r[k] := pairs[1 - m * 2] end;
      if x < 0 then begin k := k - 1; r[k] := $- end
    end
    else if c = 'char then begin k := k - 1; r[k] := x end
    else if c = 'Real or c = 'symbol then begin
      x := texts[i];
      len := StrLen(x);
      k := k - len;
      for j := 0 to len - 1 do r[k + j] := x[j]
    end
  end;
  r
end;

// Ordering of two strings as StrCompare orders them (the library's): case
// ignored, a prefix first.
global _StrLessThan(a, b) StrCompare(a, b) < 0;

global _StrGreaterThan(a, b) StrCompare(a, b) > 0;
)NS";

}  // namespace nsc
