#!/usr/bin/env bash
# Installs the Debian packages that building and testing the suite needs,
# when any is missing.  Run as root, or with sudo at hand.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libisal-dev libhts-dev libcurl4-gnutls-dev
  libxxhash-dev uthash-dev libgtest-dev libbsd-dev
  gzip bzip2 xz-utils zstd tabix samtools python3
  man-db groff-base
  "$@"
)

# This machine's own architecture: an arm64 package of the same name (a
# cross build's) does not stand in for the native one.
arch=$(dpkg --print-architecture)
missing=()
for p in "${packages[@]}"; do
  # An architecture-independent package (debhelper, lintian) is :all.
  case $p in *:*) wanted=${p#*:} ;; *) wanted="($arch|all)" ;; esac
  if ! dpkg-query -W -f='${Status} ${Architecture}\n' "${p%%:*}" 2>/dev/null |
       grep -qE "^install ok installed $wanted\$"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  apt_get=(apt-get)
elif command -v sudo >/dev/null 2>&1; then
  apt_get=(sudo apt-get)
else
  echo "These Debian packages are missing: ${missing[*]}; install them as root." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${apt_get[@]}" update -qq
"${apt_get[@]}" -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
