#!/bin/sh
# Stands in for the user's editor in the `replay --edit` tests. Edits the
# request text in the file it is given as a person would, and saves it: a
# new request line, the X-Remove-Me header taken out, X-Edited added, a new
# body ending in the line break editors add.
set -eu
file=$1
{
  printf 'PATCH /edited?by=editor HTTP/1.1\n'
  # The header lines: from the second line up to the blank one.
  sed -n '2,/^$/p' "$file" | grep -v -e '^X-Remove-Me:' -e '^$' || true
  printf 'X-Edited: by-editor\n\n{"edited":true}\n'
} >"$file.new"
mv "$file.new" "$file"
