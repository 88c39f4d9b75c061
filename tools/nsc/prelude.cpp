// prelude.cpp - the global functions that the machine itself calls: Stringer
// for & and &&, and the string orderings for < and > on two strings. nsc
// links each into a package that uses the operator reaching it (unless the
// program defines the same name), as it links the library's functions
// (tools/nsc/lib/*.ns). Written in NewtonScript over the machine's built-ins.
#include "nsc/nsc.h"

namespace nsc {

const char* const kPreludeSource = R"NS(
// The text of the elements of parts joined: integers, reals, characters,
// strings and symbols; NIL and other values add nothing. One pass, left to
// right, with one ClassOf per part, compared with the class of 0, 'String
// and the classes that ClassOf gives a symbol and a character (the same
// symbols for every part, so that no name is compared; each comparison is
// written so that it is one fused test): a leading string is cloned, and
// the result is grown for the next 16 parts (or fewer) at 10 units each, the
// longest text of an integer, and further for each longer text; at the end
// it is cut to its length. It stays the newest object while it grows, so a
// resize moves nothing else; once the text of a symbol or a real has been
// made after it (moved), it is cloned before it is resized again. Texts of
// up to five characters are copied without a loop. A non-negative integer's
// width is found by comparisons, and each width writes its digits at fixed
// places, two per division from the right (the quotient alternating between
// x and t), from the tables tens and ones; a negative one is written by a
// loop after its sign, the least integer, which has no negation, as "-5"
// and 36870912.
global Stringer(parts) begin
  constant ones := '[$0, $1, $2, $3, $4, $5, $6, $7, $8, $9, $0, $1, $2, $3, $4, $5, $6, $7, $8, $9,
      $0, $1, $2, $3, $4, $5, $6, $7, $8, $9, $0, $1, $2, $3, $4, $5, $6, $7, $8, $9,
      $0, $1, $2, $3, $4, $5, $6, $7, $8, $9, $0, $1, $2, $3, $4, $5, $6, $7, $8, $9,
      $0, $1, $2, $3, $4, $5, $6, $7, $8, $9, $0, $1, $2, $3, $4, $5, $6, $7, $8, $9,
      $0, $1, $2, $3, $4, $5, $6, $7, $8, $9, $0, $1, $2, $3, $4, $5, $6, $7, $8, $9],
    tens := '[$0, $0, $0, $0, $0, $0, $0, $0, $0, $0, $1, $1, $1, $1, $1, $1, $1, $1, $1, $1,
      $2, $2, $2, $2, $2, $2, $2, $2, $2, $2, $3, $3, $3, $3, $3, $3, $3, $3, $3, $3,
      $4, $4, $4, $4, $4, $4, $4, $4, $4, $4, $5, $5, $5, $5, $5, $5, $5, $5, $5, $5,
      $6, $6, $6, $6, $6, $6, $6, $6, $6, $6, $7, $7, $7, $7, $7, $7, $7, $7, $7, $7,
      $8, $8, $8, $8, $8, $8, $8, $8, $8, $8, $9, $9, $9, $9, $9, $9, $9, $9, $9, $9];
  local r, k, x, q, t, len, i, n := Length(parts), c, moved, ints := ClassOf(0);
  if n > 0 and ClassOf(x := parts[0]) = 'String then begin
    k := StrLen(x);
    r := SetClass(Clone(x), 'String);
    i := 1
  end
  else begin
    r := Clone("");
    k := 0;
    i := 0
  end;
  // each block's loop leaves i after its last part
  if i < n then repeat
    // a block of t + 1 parts
    t := n - i - 1;
    if t > 15 then t := 15;
    if moved then begin r := Clone(r); moved := nil end;
    r := SetLength(r, t * 20 + k * 2 + 22);
    for i := i to i + t do begin
      c := ClassOf(x := parts[i]);
      if c = ints then begin
        if x < 10000 then begin
          if x < 100 then begin
            if x < 10 then begin
              if x >= 0 then begin r[k] := ones[x]; k := k + 1 end
              else begin
                // a negative integer: the sign, then the digits from the right
                r[k] := $-;
                k := k + 1;
                if (x := 0 - x) < 0 then begin r[k] := $5; k := k + 1; x := 36870912 end;
                q := x;
                repeat k := k + 1; q := q div 10 until q = 0;
                len := k;
                repeat r[len := len - 1] := ones[x - (x := x div 10) * 10] until x = 0
              end
            end
            else begin r[k + 1] := ones[x]; r[k] := tens[x]; k := k + 2 end
          end
          else if x < 1000 then begin
            t := x div 100; q := t * 100; q := x - q; r[k + 2] := ones[q]; r[k + 1] := tens[q];
            r[k] := ones[t];
            k := k + 3
          end
          else begin
            t := x div 100; q := t * 100; q := x - q; r[k + 3] := ones[q]; r[k + 2] := tens[q];
            r[k + 1] := ones[t]; r[k] := tens[t];
            k := k + 4
          end
        end
        else if x < 100000 then begin
          t := x div 100; q := t * 100; q := x - q; r[k + 4] := ones[q]; r[k + 3] := tens[q];
          x := t div 100; q := x * 100; q := t - q; r[k + 2] := ones[q]; r[k + 1] := tens[q];
          r[k] := ones[x];
          k := k + 5
        end
        else if x < 1000000 then begin
          t := x div 100; q := t * 100; q := x - q; r[k + 5] := ones[q]; r[k + 4] := tens[q];
          x := t div 100; q := x * 100; q := t - q; r[k + 3] := ones[q]; r[k + 2] := tens[q];
          r[k + 1] := ones[x]; r[k] := tens[x];
          k := k + 6
        end
        else if x < 100000000 then begin
          // seven or eight digits: three pairs from the end, then one or two
          k := k + if x < 10000000 then 7 else 8;
          t := x div 100; q := t * 100; q := x - q; r[k - 1] := ones[q]; r[k - 2] := tens[q];
          x := t div 100; q := x * 100; q := t - q; r[k - 3] := ones[q]; r[k - 4] := tens[q];
          t := x div 100; q := t * 100; q := x - q; r[k - 5] := ones[q]; r[k - 6] := tens[q];
          r[k - 7] := ones[t];
          if t >= 10 then r[k - 8] := tens[t]
        end
        else begin
          t := x div 100; q := t * 100; q := x - q; r[k + 8] := ones[q]; r[k + 7] := tens[q];
          x := t div 100; q := x * 100; q := t - q; r[k + 6] := ones[q]; r[k + 5] := tens[q];
          t := x div 100; q := t * 100; q := x - q; r[k + 4] := ones[q]; r[k + 3] := tens[q];
          x := t div 100; q := x * 100; q := t - q; r[k + 2] := ones[q]; r[k + 1] := tens[q];
          r[k] := ones[x];
          k := k + 9
        end
      end
      // the text x of len characters: a string's, a symbol's or a real's;
      // a character is written where its class is found (len 0, as for
      // values with no text)
      else begin
        if c = 'String then len := StrLen(x)
        else if ClassOf('x) = c then begin x := _SymbolName(x); moved := true; len := Length(x) div 2 end
        else if ClassOf($0) = c then begin r[k] := x; k := k + 1; len := 0 end
        else if c = 'Real then begin x := _RealNumberStr(x); moved := true; len := Length(x) div 2 end
        else len := 0;
        if len < 3 then begin
          if len = 1 then begin r[k] := x[0]; k := k + 1 end
          else if len = 2 then begin r[k] := x[0]; r[k + 1] := x[1]; k := k + 2 end
        end
        else if len < 6 then begin
          r[k] := x[0]; r[k + 1] := x[1]; r[k + 2] := x[2];
          if len = 3 then k := k + 3
          else if len = 4 then begin r[k + 3] := x[3]; k := k + 4 end
          else begin r[k + 3] := x[3]; r[k + 4] := x[4]; k := k + 5 end
        end
        else begin
          if len > 10 then begin
            if moved then begin r := Clone(r); moved := nil end;
            r := SetLength(r, Length(r) + len * 2 - 20)
          end;
          for q := k to k + len - 1 do r[q] := x[q - k];
          k := q
        end
      end
    end
  until i = n;
  if moved then r := Clone(r);
  r := SetLength(r, k * 2 + 2);
  r[k] := $\u0000;
  r
end;

// Ordering of two strings as StrCompare orders them (the library's): case
// ignored, a prefix first.
global _StrLessThan(a, b) StrCompare(a, b) < 0;

global _StrGreaterThan(a, b) StrCompare(a, b) > 0;
)NS";

}  // namespace nsc
