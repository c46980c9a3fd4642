#!/usr/bin/env bash
# The main command's --out never replaces a folder it did not make. scripts/run.sh runs from a
# copy of the scripts whose set-up and build steps only record that they ran, so a refusal
# that does not happen costs nothing but a failing case.
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT
faults=0
fault() { echo "FAIL: $*"; faults=$((faults + 1)); }

mkdir -p "$tmp/repo/scripts"
cp "$repo/scripts/run.sh" "$repo/scripts/out-folder.sh" "$tmp/repo/scripts/"
for s in setup build; do
    printf '#!/bin/sh\necho ran >"%s/%s.ran"\nexit 1\n' "$tmp" "$s" >"$tmp/repo/scripts/$s.sh"
done

# A folder of someone else's files, as a home folder would be.
mkdir -p "$tmp/home/docs" "$tmp/elsewhere"
echo keep >"$tmp/home/docs/letter.txt"
echo keep >"$tmp/elsewhere/file.txt"
ln -s "$tmp/home" "$tmp/home-link"

# Case: --out value, expected exit code, what must still exist afterwards.
cases=(
    "$tmp/home|2|$tmp/home/docs/letter.txt"
    "$tmp/home-link|2|$tmp/home/docs/letter.txt"
    "$tmp/home/docs/letter.txt|2|$tmp/home/docs/letter.txt"
    "$tmp/elsewhere/|2|$tmp/elsewhere/file.txt"
)
for c in "${cases[@]}"; do
    IFS='|' read -r dir want keep <<<"$c"
    rm -f "$tmp"/*.ran
    err=$(SONOREL_RUN_BUILD="$tmp/build" bash "$tmp/repo/scripts/run.sh" --out "$dir" 2>&1 >/dev/null)
    rc=$?
    [[ $rc == "$want" ]] || fault "--out $dir: exit $rc, expected $want ($err)"
    [[ -e $keep ]] || fault "--out $dir: $keep was removed"
    [[ ! -e $tmp/setup.ran ]] || fault "--out $dir: the set-up ran after all"
    [[ $err == *"output folder $dir"* ]] || fault "--out $dir: no clear reason given: $err"
done

# A new folder, an empty one and one a run made are taken (as root the stub set-up then fails).
if [[ $(id -u) -eq 0 ]]; then
    mkdir "$tmp/empty" "$tmp/made"
    echo old >"$tmp/made/old.wav"
    : >"$tmp/made/.sonorel-call-output"
    ln -s "$tmp/elsewhere" "$tmp/made/link"
    for dir in "$tmp/new" "$tmp/empty" "$tmp/made"; do
        rm -f "$tmp"/*.ran
        SONOREL_RUN_BUILD="$tmp/build" bash "$tmp/repo/scripts/run.sh" --out "$dir" >/dev/null 2>&1
        [[ -e $tmp/setup.ran ]] || fault "--out $dir: refused, or stopped before the set-up"
        [[ -f $dir/.sonorel-call-output ]] || fault "--out $dir: not marked as made by the command"
    done
    [[ ! -e $tmp/made/old.wav && ! -e $tmp/made/link ]] || fault "the earlier run's files are still there"
    [[ -f $tmp/elsewhere/file.txt ]] || fault "a link in the earlier run's folder was followed"

fi

((faults == 0)) || exit 1
echo PASS
