#!/usr/bin/env bash
# Checks the release files scripts/package.sh wrote: check_release_files.sh
# [DIST] (default dist). The checksums, the contents of the zip, the tarball
# and the Debian package; the programs in the tarball and in the package
# (unpacked into a throw-away root with dpkg -x) run `version`; the manual
# page renders with `man -l` and names every command completion offers.
set -euo pipefail
dist=$(cd "${1:-dist}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # description, command...
  local what=$1; shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok    $what"
  else
    echo "FAIL  $what"; sed 's/^/      /' "$work/out"; failures=$((failures + 1))
  fi
}
same_lines() {  # expected-file actual-file
  diff -u "$1" "$2"
}

cd "$dist"
msi=$(ls zendrova-*-windows-amd64.msi)
version=${msi#zendrova-}; version=${version%-windows-amd64.msi}
zip=zendrova-$version-windows-amd64.zip
tgz=zendrova-$version-linux-amd64.tar.gz
deb=zendrova_${version}_amd64.deb

check "SHA256SUMS covers the four files and matches them" \
  bash -c "[ \$(wc -l <SHA256SUMS) -eq 4 ] && sha256sum --quiet -c SHA256SUMS"

top=zendrova-$version-windows-amd64
printf '%s\n' "$top/" "$top/README.md" "$top/completions/" "$top/completions/_zendrova" \
  "$top/completions/zendrova.bash" "$top/completions/zendrova.fish" "$top/completions/zendrova.ps1" \
  "$top/zendrova.exe" | sort >"$work/zip.expected"
unzip -Z1 "$zip" | grep -v -E '/(LICENSE|COPYING)[^/]*$' | sort >"$work/zip.actual"
check "the zip holds the program, the README and the four completion scripts" same_lines "$work/zip.expected" "$work/zip.actual"
check "the zip's program is a Windows x86-64 program" \
  bash -c "unzip -p '$zip' '$top/zendrova.exe' >'$work/z.exe' && file '$work/z.exe' | grep -q 'PE32+ executable (console) x86-64'"

top=zendrova-$version-linux-amd64
printf '%s\n' "$top/bin/zendrova" "$top/share/bash-completion/completions/zendrova" \
  "$top/share/doc/zendrova/README.md" "$top/share/fish/vendor_completions.d/zendrova.fish" \
  "$top/share/man/man1/zendrova.1.gz" "$top/share/zsh/vendor-completions/_zendrova" | sort >"$work/tgz.expected"
tar -tzf "$tgz" | grep -v '/$' | sort >"$work/tgz.actual"
check "the tarball holds the program, its manual page, README and completions" same_lines "$work/tgz.expected" "$work/tgz.actual"
mkdir "$work/tgz" && tar -xzf "$tgz" -C "$work/tgz"
check "the tarball's program runs 'version'" \
  bash -c "'$work/tgz/$top/bin/zendrova' version | head -n 1 | grep -qx 'zendrova version $version'"

dpkg-deb --contents "$deb" | awk '{print $NF}' | grep -v '/$' | sort >"$work/deb.actual"
printf '%s\n' ./usr/bin/zendrova ./usr/share/bash-completion/completions/zendrova ./usr/share/doc/zendrova/README.md \
  ./usr/share/fish/vendor_completions.d/zendrova.fish ./usr/share/man/man1/zendrova.1.gz \
  ./usr/share/zsh/vendor-completions/_zendrova | sort >"$work/deb.expected"
check "dpkg-deb --contents lists the program, manual page, README and completions" same_lines "$work/deb.expected" "$work/deb.actual"
check "the package is zendrova $version for amd64 and depends on its libraries" \
  bash -c "[ \"\$(dpkg-deb -f '$deb' Package Version Architecture | tr '\n' ' ')\" = 'Package: zendrova Version: $version Architecture: amd64 ' ] \
           && dpkg-deb -f '$deb' Depends | grep -q libcurl"
dpkg -x "$deb" "$work/root"
check "the program unpacked with dpkg -x runs 'version'" \
  bash -c "'$work/root/usr/bin/zendrova' version | head -n 1 | grep -qx 'zendrova version $version'"

man_page=$work/root/usr/share/man/man1/zendrova.1.gz
check "man -l renders the manual page without warnings" \
  bash -c "MANWIDTH=100 MAN_KEEP_FORMATTING=0 man -l '$man_page' 2>'$work/man.err' | col -b >'$work/man.txt' \
           && [ ! -s '$work/man.err' ] && grep -q '^NAME' '$work/man.txt' && grep -q 'zendrova service status' '$work/man.txt'"
# The page and completion come from one command tree: every command that
# completion offers has its section in the page.
# (`help` is the page's DESCRIPTION, not a section.)
commands=$("$work/root/usr/bin/zendrova" __complete "" 2>/dev/null | grep -v '^:' | cut -f1 | grep -vx help)
missing=""
for c in $commands; do
  grep -q "^ *zendrova $c\b" "$work/man.txt" || missing="$missing $c"
done
check "the manual page has a section for every command completion offers ($(echo $commands | tr ' ' ','))" \
  test -z "$missing"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "release files of $version checked"
