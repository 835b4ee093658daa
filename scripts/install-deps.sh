#!/bin/sh
# Installs the Debian packages that ZARN needs to build and test.
set -e
packages="cmake g++ make python3 libgsl-dev libfast-float-dev libgtest-dev libisal-dev zlib1g-dev libdeflate-dev clang libfuzzer-14-dev"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
