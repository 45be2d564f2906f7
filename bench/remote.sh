#!/usr/bin/env bash
# Times the programs over URLs against the tools users would run on the
# same URLs, through the test suite's own HTTP server on 127.0.0.1, and
# counts the bytes each fetched from the server's log.
#
#   bench/remote.sh [--bin DIR] [--runs N] [--dir DIR] [--scale S]
#
#   --bin DIR    the programs (default build/release/bin, built beforehand)
#   --runs N     timed runs of each command, alternating (default 9); the
#                median is reported
#   --dir DIR    data and logs (default build/bench-remote)
#   --scale S    size of the generated data, as bench/run.sh (default 0.1:
#                a 20 MB genome, 100k reads, 200k calls)
#
# Pairs: one site of a remote bgzip VCF (site-filter against tabix), one
# gene of a remote bgzip genome (feature-slice against samtools faidx), and
# base-census -a of a remote reads.fq.gz against curl piped into it.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build/release/bin runs=9 dir=build/bench-remote scale=0.1
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --dir) dir=${2:?}; shift 2 ;;
    --scale) scale=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/remote.sh: unknown argument: $1 (try --help)" >&2; exit 64 ;;
  esac
done
case "$runs" in ''|*[!0-9]*|0) echo "bench/remote.sh: --runs needs a positive count" >&2; exit 64 ;; esac
for tool in tabix bgzip samtools curl python3; do
  command -v $tool >/dev/null || { echo "bench/remote.sh: $tool is needed" >&2; exit 69; }
done
for program in site-filter feature-slice base-census; do
  [ -x "$bin/$program" ] || { echo "bench/remote.sh: no $bin/$program: build first" >&2; exit 66; }
done
bin=$(cd "$bin" && pwd)
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

data=$dir/data
mkdir -p "$data"
gen=$dir/gen
if [ ! -x "$gen" ] || [ bench/gen.cc -nt "$gen" ]; then
  g++ -std=c++20 -O2 -o "$gen" bench/gen.cc
fi
stamp="scale=$scale gen=$(cksum < bench/gen.cc)"
if [ ! -f "$data/.stamp" ] || [ "$(cat "$data/.stamp")" != "$stamp" ]; then
  "$gen" --scale "$scale" --out "$data" >/dev/null
  bgzip -f -@2 "$data/calls.vcf" && tabix -f -p vcf "$data/calls.vcf.gz"
  bgzip -f -@2 -c "$data/genome.fa" > "$data/genome.fa.gz" && samtools faidx "$data/genome.fa.gz"
  gzip -f "$data/reads.fq"
  echo "$stamp" > "$data/.stamp"
fi

# The site: a call halfway through the file; the gene: one halfway through
# the annotation, alone in an annotation of its own.
read -r chrom pos < <(zcat "$data/calls.vcf.gz" | grep -v '^#' |
                      awk -v n="$(zcat "$data/calls.vcf.gz" | grep -vc '^#')" 'NR == int(n / 2) { print $1, $2; exit }')
genes=$(awk -F'\t' '$3 == "gene"' "$data/annotation.gff3" | wc -l)
awk -F'\t' -v n="$genes" '$3 == "gene" && ++k == int(n / 2)' "$data/annotation.gff3" > "$dir/gene.gff3"
read -r seqid start end < <(awk -F'\t' '{ print $1, $4, $5 }' "$dir/gene.gff3")
gene_key=$(awk -F'\t' '{ print $9 }' "$dir/gene.gff3" | tr ';' '\n' | grep '^ID=')

log=$dir/requests.log
: > "$log"
port_file=$dir/port
python3 tests/remote/server.py "$data" "$log" > "$port_file" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
url=http://127.0.0.1:$(cat "$port_file")

# The bytes the server sent for the last command.
bytes_since() { awk -v from="$1" 'NR > from { sum += $5 } END { print sum + 0 }' "$log"; }
# Runs a command in an empty directory of its own, its output to
# /dev/null; prints microseconds and bytes.  (tabix saves a remote index
# where it runs and reads that copy the next time: each run starts afresh,
# as a job on a fresh node does.)
measure() {
  local from t0 t1 cwd
  cwd=$(mktemp -d "$dir/run.XXXXXX")
  from=$(wc -l < "$log")
  t0=$(date +%s%N)
  (cd "$cwd" && bash -c "$1" > /dev/null)
  t1=$(date +%s%N)
  printf '%s %s\n' "$(( (t1 - t0) / 1000 ))" "$(bytes_since "$from")"
  rm -rf "$cwd"
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

declare -A ours peers
ours[site]="$bin/site-filter $chrom $pos $url/calls.vcf.gz"
peers[site]="tabix $url/calls.vcf.gz $chrom:$pos-$pos"
ours[gene]="$bin/feature-slice $dir/gene.gff3 $url/genome.fa.gz gene '$gene_key'"
peers[gene]="samtools faidx $url/genome.fa.gz $seqid:$start-$end"
ours[census]="$bin/base-census -a $url/reads.fq.gz"
peers[census]="curl -s $url/reads.fq.gz | $bin/base-census -a"

# The answers agree before anything is timed (in a directory of their own,
# where tabix leaves its copy of the index).
scratch=$(mktemp -d "$dir/check.XXXXXX")
cd "$scratch"
[ "$(bash -c "${ours[site]}" | cut -f1,2)" = "$(bash -c "${peers[site]}" | cut -f1,2 | grep -P "^$chrom\t$pos\$")" ] ||
  { echo "bench/remote.sh: site-filter and tabix disagree" >&2; exit 70; }
[ "$(bash -c "${ours[gene]}" | sed -n 2p)" = "$(bash -c "${peers[gene]}" | tail -n +2 | tr -d '\n')" ] ||
  { echo "bench/remote.sh: feature-slice and samtools faidx disagree" >&2; exit 70; }
[ "$(bash -c "${ours[census]}" | tail -n +3)" = "$(bash -c "${peers[census]}" | tail -n +3)" ] ||
  { echo "bench/remote.sh: base-census over the URL and over curl disagree" >&2; exit 70; }

cd - > /dev/null
rm -rf "$scratch"

printf '| case | ours (ms) | peer (ms) | time ratio | ours (bytes) | peer (bytes) | bytes ratio |\n'
printf '|---|---:|---:|---:|---:|---:|---:|\n'
for case in site gene census; do
  : > "$dir/ours.t"; : > "$dir/peer.t"; : > "$dir/ours.b"; : > "$dir/peer.b"
  measure "${ours[$case]}" > /dev/null; measure "${peers[$case]}" > /dev/null  # warm-up
  for _ in $(seq "$runs"); do
    read -r t b < <(measure "${ours[$case]}"); echo "$t" >> "$dir/ours.t"; echo "$b" >> "$dir/ours.b"
    read -r t b < <(measure "${peers[$case]}"); echo "$t" >> "$dir/peer.t"; echo "$b" >> "$dir/peer.b"
  done
  ot=$(median < "$dir/ours.t") pt=$(median < "$dir/peer.t")
  ob=$(median < "$dir/ours.b") pb=$(median < "$dir/peer.b")
  printf '| %s | %.1f | %.1f | %.2f | %s | %s | %.2f |\n' "$case" \
    "$(echo "$ot / 1000" | bc -l)" "$(echo "$pt / 1000" | bc -l)" "$(echo "$ot / $pt" | bc -l)" \
    "$ob" "$pb" "$(echo "$ob / ($pb + 0.000001)" | bc -l)"
done
echo "(site: $chrom:$pos; gene: $gene_key, $seqid:$start-$end; $runs runs each, medians)"
