#!/usr/bin/env bash
# Cross-builds the suite for 64-bit Arm Linux and runs its whole test suite
# there, under qemu-user: the vector code's plain and compiler-vector paths,
# gzip through zlib (Debian has no isa-l for every architecture), the POSIX
# fallback of every call behind internal/compat.h (as on the BSDs and
# macOS, which run on this processor as often as Linux does), and
# everything that hangs on the processor's byte order and word sizes.
#
# What it needs it installs by itself: Debian's cross compiler and qemu-user
# as packages of this machine (apt-get, as root), and the arm64 libraries as
# Debian's arm64 packages downloaded and unpacked into build/aarch64/root
# (apt-get download, dpkg-deb -x) with apt lists of their own, so that no
# arm64 package is installed beside the machine's own ones (isa-l's and
# htslib's -dev packages cannot be).
#
# Usage: scripts/test-aarch64.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
here=$top/build/aarch64
triple=aarch64-linux-gnu

phase_start=$SECONDS
phase() {  # name of the phase just finished
  echo "test-aarch64: $1 took $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

# ---- the machine's own packages: the cross compiler and the emulator -------
scripts/deps.sh g++-$triple qemu-user
phase "host packages"

# ---- the arm64 libraries, unpacked --------------------------------------------
# The -dev packages the build links against and the libraries they need in
# turn, less what the cross toolchain brings itself (the C library, the
# compiler's run-time libraries and the kernel headers): those are taken
# from the toolchain, loader and all, so that one C library runs.
wanted=(zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libhts-dev libcurl4-gnutls-dev
        libxxhash-dev uthash-dev libgtest-dev libbsd-dev)
toolchain_own='^(libc6|libc6-dev|libc-dev-bin|libcrypt-dev|linux-libc-dev|libnsl-dev|libtirpc-dev|rpcsvc-proto|libgcc-s1|gcc-[0-9]+-base|libstdc\+\+6|googletest)$'
apt_dir=$here/apt
root=$here/root
stamp="${wanted[*]}"
if [ ! -f "$root/.unpacked" ] || [ "$(cat "$root/.unpacked")" != "$stamp" ]; then
  rm -rf "$apt_dir" "$root"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/debs" "$root"
  : >"$apt_dir/status"
  apt_options=(
    -o APT::Architecture=arm64 -o APT::Architectures::=arm64
    -o Dir::State::Lists="$apt_dir/lists" -o Dir::State::status="$apt_dir/status"
    -o Dir::Cache="$apt_dir" -o Dir::Cache::archives="$apt_dir/archives"
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
    -o Debug::NoLocking=1 -o APT::Sandbox::User=root
  )
  apt-get "${apt_options[@]}" update -qq
  mapfile -t packages < <(
    apt-cache "${apt_options[@]}" depends --recurse --no-recommends --no-suggests \
        --no-conflicts --no-breaks --no-replaces --no-enhances "${wanted[@]}" |
      grep -v '^[ <]' | sort -u | grep -Ev "$toolchain_own")
  (cd "$apt_dir/debs" && apt-get "${apt_options[@]}" download -qq "${packages[@]}")
  for deb in "$apt_dir"/debs/*.deb; do
    dpkg-deb -x "$deb" "$root"
  done
  # Symbolic links that name an absolute path mean the same path in the tree.
  find "$root" -type l -lname '/*' | while read -r link; do
    ln -sfn "$root$(readlink "$link")" "$link"
  done
  # So do the absolute paths inside GNU ld scripts (libbsd.so is one).
  for lib in "$root/usr/lib/$triple"/*.so "$root/lib/$triple"/*.so; do
    if [ -f "$lib" ] && [ ! -L "$lib" ] && head -c 16 "$lib" | grep -q '^/\* GNU ld script'; then
      sed -i -E "s@([( ])(/usr)?/lib/$triple/@\\1$root\\2/lib/$triple/@g" "$lib"
    fi
  done
  echo "$stamp" >"$root/.unpacked"
fi
phase "arm64 libraries (${#wanted[@]} -dev packages and what they need)"

# ---- the build -----------------------------------------------------------------
build=$here/build
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$triple.cmake" \
      -DBIOFILTERS_ARM64_ROOT="$root" -DCMAKE_BUILD_TYPE=Release -DBIOFILTERS_SANITIZE= \
      -DBIOFILTERS_ISAL=OFF -DBIOFILTERS_POSIX_ONLY=ON -DBIOFILTERS_WERROR=ON >/dev/null
# The tests to run: the arguments for ctest, by default the library units
# and the program tables labelled "emulated"; only what they run is built.
if [ $# -eq 0 ]; then
  set -- -L 'unit|emulated'
fi
mapfile -t tests < <(ctest --test-dir "$build" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build "$build" -j2 --target "${tests[@]}"
phase "cross build"

# ---- the tests, under the emulator ---------------------------------------------
# The loader and C library of the cross toolchain (QEMU_LD_PREFIX), the tree's
# other libraries by LD_LIBRARY_PATH inside the emulated process only.  The
# tree's own libc must not be mixed with the toolchain's loader: threads
# then spin in pthread_create.
export QEMU_LD_PREFIX=/usr/$triple
export QEMU_SET_ENV=LD_LIBRARY_PATH=$root/usr/lib/$triple:$root/lib/$triple:/usr/$triple/lib
ctest --test-dir "$build" --output-on-failure -j2 "$@"
phase "tests under qemu-aarch64"
