#!/usr/bin/env bash
# check_library_doc.sh SRCDIR - checks docs/library.md against the lists it
# documents: every primitive and built-in of src/prims/prims.def and every
# global function that the library and the prelude define must have an entry
# (a "### `name...`" heading), and every entry must name one of them.
set -u
SRC=$1
doc=$SRC/docs/library.md
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The primitives by their disassembler names, the built-ins by their names.
sed -n 's/^FQFN([^,]*,[^,]*, *"\([^"]*\)".*/\1/p; s/^IGFN("\([^"]*\)".*/\1/p' \
  "$SRC/src/prims/prims.def" > "$tmp/names"
# The library's definitions: "global Name(" at the start of a line.
sed -n 's/^global \([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$SRC"/tools/nsc/lib/*.ns \
  "$SRC/tools/nsc/prelude.cpp" >> "$tmp/names"
sort "$tmp/names" > "$tmp/defined"
# The entries: the first backticked text of each "###" heading, up to "(".
sed -n 's/^### `\([^`(]*\).*/\1/p' "$doc" | sort > "$tmp/entries"

status=0
if [[ $(wc -l < "$tmp/defined") -lt 50 ]]; then
  echo "too few definitions found: the lists moved?"
  status=1
fi
while IFS= read -r name; do
  echo "no entry in docs/library.md for $name"
  status=1
done < <(comm -23 "$tmp/defined" <(sort -u "$tmp/entries"))
while IFS= read -r name; do
  echo "docs/library.md has an entry for $name, which is not defined"
  status=1
done < <(comm -13 <(sort -u "$tmp/defined") "$tmp/entries")
while IFS= read -r name; do
  echo "docs/library.md has more than one entry for $name"
  status=1
done < <(uniq -d "$tmp/entries")
while IFS= read -r name; do
  echo "$name is defined more than once"
  status=1
done < <(uniq -d "$tmp/defined")
[[ $status -eq 0 ]] && echo "docs/library.md: $(wc -l < "$tmp/entries") entries, all defined"
exit $status
