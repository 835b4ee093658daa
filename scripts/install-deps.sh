#!/bin/sh
# Installs the Debian packages that ZARN needs: those that build the
# programs, and with --tests also those of the tests, benchmarks and fuzz
# targets (GoogleTest, zlib, clang and libFuzzer, python3,
# rsvg-convert). Does nothing when they are present.
set -e
packages="cmake g++ make libgsl-dev libfast-float-dev libisal-dev libdeflate-dev"
case "${1:-}" in
"") ;;
--tests) packages="$packages python3 libgtest-dev zlib1g-dev clang libfuzzer-14-dev librsvg2-bin" ;;
*)
    echo "Usage: scripts/install-deps.sh [--tests]" >&2
    exit 2
    ;;
esac
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
