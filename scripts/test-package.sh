#!/usr/bin/env bash
# Builds the Debian packages (biofilters, libnorbel2, libquorix2 and their
# -dev packages) from a copy of the working tree, checks them with lintian,
# unpacks them into a scratch root (never into the system: a biofilters
# installed on the machine stays as it is), runs every unpacked program on
# the samples in examples/ against the unpacked libraries, and checks what
# a user of the -dev packages relies on.
#
# Usage: scripts/test-package.sh [DIR]    (DIR defaults to build/package)
#
# The working tree stays as it is: the copy in DIR/src is what gets built.
# The suite's own tests run in the other legs of the test command, so the
# packages are built with DEB_BUILD_OPTIONS=nocheck.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/package}
start=$SECONDS

fail() {
  echo "test-package: FAIL: $*" >&2
  exit 1
}

scripts/deps.sh dpkg-dev debhelper lintian rsync

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
multiarch=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
packages=(biofilters libnorbel2 libquorix2 libnorbel-dev libquorix-dev)

# ---- the copy and the build ------------------------------------------------
rm -rf "$dir"
mkdir -p "$dir"
dir=$(realpath "$dir")
src=$dir/biofilters-$version
rsync -a --exclude=/build/ --exclude=/.git ./ "$src/"
echo "test-package: building the packages in $dir"
(cd "$dir" && dpkg-source --build "$src") >"$dir/source.log" 2>&1 ||
  { cat "$dir/source.log" >&2; fail "dpkg-source --build failed"; }
# Check level 4: a library that exports a symbol its symbols file does not
# list fails the build, as one that lost a symbol does.
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=2" DEB_BUILD_PROFILES=nocheck \
   DPKG_GENSYMBOLS_CHECK_LEVEL=4 dpkg-buildpackage -us -uc -b) >"$dir/build.log" 2>&1 ||
  { tail -n 60 "$dir/build.log" >&2
    fail "dpkg-buildpackage failed (log: $dir/build.log; a symbols diff above goes into debian/lib*2.symbols)"; }
changes=$dir/biofilters_${version}_$arch.changes
for p in "${packages[@]}"; do
  [ -f "$dir/${p}_${version}_$arch.deb" ] || fail "no package $p was built"
done
echo "test-package: ok: built ${packages[*]} $version"

# ---- lintian ---------------------------------------------------------------
# Every error or warning is either fixed or overridden with its reason in
# debian/source/lintian-overrides or debian/<package>.lintian-overrides.
lintian --fail-on error,warning --tag-display-limit 0 \
  "$dir/biofilters_$version.dsc" "$changes" >"$dir/lintian.log" 2>&1 ||
  { cat "$dir/lintian.log" >&2; fail "lintian finds errors or warnings"; }
cat "$dir/lintian.log"
echo "test-package: ok: lintian finds no error or warning"

# ---- unpacked ----------------------------------------------------------------
# dpkg -x lays each package's files out under a root of our own, as dpkg -i
# would under /; the programs find the libraries there by LD_LIBRARY_PATH.
root=$dir/root
rm -rf "$root"
mkdir -p "$root"
for p in "${packages[@]}"; do
  dpkg -x "$dir/${p}_${version}_$arch.deb" "$root" || fail "dpkg -x $p failed"
done
libdir=$root/usr/lib/$multiarch
export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
echo "test-package: ok: unpacked ${packages[*]} into $root"

# Nothing installed carries a run path: the loader finds the libraries.
installed=()
while IFS= read -r path; do
  installed+=("$path")
done < <(find "$root/usr/bin" "$libdir" -maxdepth 1 -type f \( -path "$root/usr/bin/*" -o -name 'lib*.so.2.*' \))
for file in "${installed[@]}"; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  if readelf -d "$file" | grep -qE '\((RPATH|RUNPATH)\)'; then
    fail "$file carries a run path: $(readelf -d "$file" | grep -E 'R(UN)?PATH')"
  fi
done

# Every program of the suite, run from /usr/bin on the samples; its output
# must be the built program's.  A program without a case here fails.
declare -A case_args=(
  [fastq-dedup]="-q reads.fq"
  [base-census]="-T reads.fq genome.fa"
  [recs2cols]="-q reads.fq"
  [fasta-lengths]="genome.fa"
  [fasta-concat]="genome.fa"
  [codon-scan]="0 raw.txt"
  [feature-slice]="annotation.gff3 genome.fa gene Name=jun;"
  [accession-namer]="annotation.gff3 ids.txt"
  [gff3-to-bed]="annotation.gff3"
  [call-thinner]="--seed 7 10 calls.vcf"
  [site-filter]="1 75 calls.vcf"
)
built=$(echo "$src"/obj-*/bin)
[ -d "$built" ] || fail "the package build left no programs in $src/obj-*/bin"
out=$dir/out
mkdir -p "$out"
while IFS= read -r program; do
  [ -n "$program" ] && [ "${program:0:1}" != "#" ] || continue
  [ -x "$root/usr/bin/$program" ] || fail "the package has no /usr/bin/$program"
done <programs/list.txt
count=0
for path in "$root"/usr/bin/*; do
  program=$(basename "$path")
  [ -n "${case_args[$program]+set}" ] || fail "/usr/bin/$program has no case in $0"
  read -r -a args <<<"${case_args[$program]}"
  (cd examples && "$path" "${args[@]}") >"$out/$program.out" 2>"$out/$program.err" ||
    { cat "$out/$program.err" >&2; fail "/usr/bin/$program ${args[*]} failed"; }
  (cd examples && "$built/$program" "${args[@]}") >"$out/$program.expected" 2>/dev/null ||
    fail "the built $program ${args[*]} failed"
  [ -s "$out/$program.out" ] || fail "/usr/bin/$program ${args[*]} wrote nothing"
  cmp -s "$out/$program.expected" "$out/$program.out" ||
    { diff "$out/$program.expected" "$out/$program.out" >&2 || true
      fail "/usr/bin/$program ${args[*]} differs from the built program"; }
  [ -f "$root/usr/share/man/man1/$program.1.gz" ] || fail "the package has no manual page for $program"
  count=$((count + 1))
done
echo "test-package: ok: $count programs ran from the unpacked /usr/bin on examples/, each with its manual page"

# The -dev packages: pkg-config flags for /usr are plain, and a program
# built with them runs against the installed libraries.
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs norbel quorix) ||
  fail "pkg-config norbel quorix failed"
read -r -a flag_list <<<"$flags"
[ "${flag_list[*]}" = "-lnorbel -lquorix" ] ||
  fail "pkg-config --cflags --libs norbel quorix gives '$flags', not '-lnorbel -lquorix'"
cat >"$out/probe.c" <<'EOF'
#include <stdio.h>
#include <string.h>

#include <norbel.h>
#include <quorix.h>

int main(void)
{
    static char text[] = ">chr1 probe\nACGT\nacg\n";
    nb_fasta_t rec;
    FILE *in = fmemopen(text, strlen(text), "r");

    if (in == NULL)
        return 1;
    nb_fasta_init(&rec);
    while (nb_fasta_read(&rec, in) == NB_RECORD)
        printf("%s %zu\n", rec.desc, strlen(rec.seq));
    fclose(in);
    nb_fasta_free(&rec);
    return qx_stdout_status("probe", 0);
}
EOF
cc -Wall -Wextra -Werror -I"$root/usr/include" -L"$libdir" "$out/probe.c" -o "$out/probe" \
  "${flag_list[@]}" ||
  fail "a program does not build against the installed -dev packages"
[ "$("$out/probe")" = ">chr1 probe 7" ] || fail "the probe built against /usr gave the wrong output"
echo "test-package: ok: pkg-config norbel quorix gives $flags; a program built with it runs"

echo "test-package: PASS in $(( SECONDS - start )) s"
