#!/usr/bin/env bash
# check_man_options.sh BINDIR SRCDIR TOOL... - checks that the man page
# SRCDIR/docs/man/TOOL.1 of every tool describes each option that the tool's
# usage lists: every spelling of an option line of the usage ("  -f, --function
# NAME  ...") must head an entry (the line after a .TP) of the page. The usage
# is the tool's --help, or its output without arguments where --help fails
# (qeb).
set -u
BIN=$1 SRC=$2
shift 2
status=0
for tool in "$@"; do
  page=$SRC/docs/man/$tool.1
  if [[ ! -f $page ]]; then
    echo "$tool has no man page docs/man/$tool.1"
    status=1
    continue
  fi
  usage=$("$BIN/$tool" --help 2>/dev/null) || usage=$("$BIN/$tool" 2>/dev/null)
  # The words that head the page's entries, with roff's \- read as -.
  heads=$(sed -n '/^\.TP/{n;p}' "$page" | sed 's/\\-/-/g; s/["(),;]/ /g' | tr -s ' ' '\n')
  spellings=$(sed -n 's/^  \(-[^ ]*\(, -[^ ]*\)*\).*/\1/p' <<< "$usage" | tr -d ',' | tr ' ' '\n')
  if [[ -z $spellings ]]; then
    echo "$tool: no options found in its usage: its form changed?"
    status=1
  fi
  for o in $spellings; do
    grep -qxF -- "$o" <<< "$heads" || { echo "docs/man/$tool.1 has no entry for $tool's option $o"; status=1; }
  done
done
[[ $status -eq 0 ]] && echo "man pages: every option of $* has an entry"
exit $status
