// prelude.cpp - the global functions that nsc installs into every package
// (unless the program defines the same name): Stringer for & and &&, the
// string orderings that the comparison primitives call, and a few helpers.
// Written in NewtonScript over the machine's built-ins only.
#include "nsc/nsc.h"

namespace nsc {

const char* const kPreludeSource = R"NS(
// The decimal text of an integer, as a new string.
global _IntText(n) begin
  local len := 0, m := n, k, d, s;
  if n = 0 then return Clone("0");
  while m <> 0 do begin len := len + 1; m := m div 10 end;
  if n < 0 then len := len + 1;
  s := SetLength(Clone(""), len * 2 + 2);
  m := n;
  k := len - 1;
  while m <> 0 do begin
    d := m - (m div 10) * 10;
    if d < 0 then d := 0 - d;
    s[k] := Chr(48 + d);
    k := k - 1;
    m := m div 10
  end;
  if n < 0 then s[0] := $-;
  s
end;

// The text of the elements of parts joined: integers, reals, characters,
// strings and symbols; NIL and other values add nothing.
global Stringer(parts) begin
  local n := Length(parts), texts := Clone(parts), total := 0, x, c, t, r, k := 0;
  for i := 0 to n - 1 do begin
    x := parts[i];
    c := ClassOf(x);
    if c = 'String then t := x
    else if c = 'int then t := _IntText(x)
    else if c = 'Real then t := _RealNumberStr(x)
    else if c = 'char then begin t := Clone(" "); t[0] := x end
    else if c = 'symbol then t := _SymbolName(x)
    else t := "";
    texts[i] := t;
    total := total + StrLen(t)
  end;
  r := SetLength(Clone(""), total * 2 + 2);
  for i := 0 to n - 1 do begin
    t := texts[i];
    for j := 0 to StrLen(t) - 1 do begin r[k] := t[j]; k := k + 1 end
  end;
  r
end;

// Ordering of two strings by character codes.
global _StrLessThan(a, b) begin
  local n := StrLen(a), m := StrLen(b), i := 0, x, y;
  while i < n and i < m do begin
    x := a[i];
    y := b[i];
    if x <> y then return x < y;
    i := i + 1
  end;
  n < m
end;

global _StrGreaterThan(a, b) _StrLessThan(b, a);

global StrConcat(a, b) a & b;

// An integer or a real as a new string.
global NumberStr(x) if ClassOf(x) = 'int then _IntText(x) else _RealNumberStr(x);

// Equality of two strings, ignoring the case of ASCII letters.
global StrEqual(a, b) begin
  local n := StrLen(a), x, y;
  if n <> StrLen(b) then return nil;
  for i := 0 to n - 1 do begin
    x := Ord(a[i]);
    y := Ord(b[i]);
    if x >= 97 and x <= 122 then x := x - 32;
    if y >= 97 and y <= 122 then y := y - 32;
    if x <> y then return nil
  end;
  true
end;

// Inserts element into array before position pos; returns the array.
global ArrayInsert(arr, element, pos) begin
  local i := Length(arr);
  AddArraySlot(arr, nil);
  while i > pos do begin arr[i] := arr[i - 1]; i := i - 1 end;
  arr[pos] := element;
  arr
end;
)NS";

}  // namespace nsc
