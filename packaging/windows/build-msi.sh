#!/usr/bin/env bash
# Builds the per-user MSI of zendrova.exe: build-msi.sh PROGRAM VERSION OUTPUT.
# wixl (msitools) compiles zendrova.wxs; it has no <Environment> element, so
# msibuild then adds the user's PATH entry (environment.idt: appended on
# install, taken out again on removal) and the two standard actions that
# write and remove it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$1 version=$2 output=$3

output=$(cd "$(dirname "$output")" && pwd)/$(basename "$output")
# wixl finds sources only by relative paths.
(cd "$(dirname "$program")" &&
  wixl -a x64 -D Version="$version" -D ProgramFile="$(basename "$program")" -o "$output" "$here/zendrova.wxs")
msibuild "$output" -i "$here/environment.idt" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)"
