#!/usr/bin/env bash
# Runs the workflow of examples/workflow/ as a user would, with the built
# programs on PATH: snakemake in a temporary directory, its outputs against
# examples/workflow/expected/, MultiQC's numbers against base-census's own,
# a second run that must find nothing to do;
# then every CWL description through cwltool --validate, and one CWL job
# run without a container.
#
# Usage: scripts/test-workflow.sh [BINDIR]    (BINDIR defaults to build/release/bin)
#
# snakemake, cwltool and multiqc come from Debian; they are installed when
# missing and this runs as root (or with sudo at hand).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bindir=$(realpath "${1:-build/release/bin}")
workflow=$top/examples/workflow
expected=$workflow/expected
start=$SECONDS

fail() {
  echo "test-workflow: FAIL: $*" >&2
  exit 1
}

if ! command -v snakemake >/dev/null 2>&1 || ! command -v cwltool >/dev/null 2>&1 ||
   ! command -v multiqc >/dev/null 2>&1; then
  install_start=$SECONDS
  scripts/deps.sh snakemake cwltool multiqc
  echo "test-workflow: installed snakemake, cwltool and multiqc in $(( SECONDS - install_start )) s"
fi
for program in fasta-lengths base-census gff3-to-bed feature-slice fastq-dedup call-thinner; do
  [ -x "$bindir/$program" ] || fail "$bindir/$program is not built"
done
export PATH=$bindir:$PATH

work=$(mktemp -d "${TMPDIR:-/tmp}/biofilters-workflow.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- snakemake ---------------------------------------------------------------
# The inputs are seen as examples/<name>, so that what the programs write
# of their file names is the same in every run.
mkdir "$work/snakemake"
ln -s "$top/examples" "$work/snakemake/examples"
smk=(snakemake -s "$workflow/Snakefile" -d "$work/snakemake" --config data=examples)
"${smk[@]}" --cores 2 >"$work/snakemake.log" 2>&1 ||
  { cat "$work/snakemake.log" >&2; fail "snakemake --cores 2 failed"; }

results=$work/snakemake/results
# The compressed reads are BGZF: compared once decompressed.
gzip -t "$results/reads.dedup.fq.gz" || fail "results/reads.dedup.fq.gz is not gzip"
[ "$(head -c 4 "$results/reads.dedup.fq.gz" | od -An -tx1 | tr -d ' ')" = 1f8b0804 ] ||
  fail "results/reads.dedup.fq.gz is gzip without BGZF's extra field"
gzip -dc "$results/reads.dedup.fq.gz" >"$work/reads.dedup.fq"
compared=0
while IFS= read -r want; do
  name=${want#"$expected"/}
  case $name in
    results/reads.dedup.fq) got=$work/reads.dedup.fq ;;
    *) got=$work/snakemake/$name ;;
  esac
  [ -f "$got" ] || fail "the workflow did not write $name"
  cmp -s "$want" "$got" ||
    { diff "$want" "$got" >&2 || true; fail "$name differs from examples/workflow/expected/$name"; }
  compared=$((compared + 1))
done < <(find "$expected" -type f | sort)
# MultiQC's report carries its run's date: its numbers are checked below.
made=$(cd "$work/snakemake" && find results -type f -not -path 'results/multiqc/*' | wc -l)
[ "$made" -eq "$compared" ] ||
  fail "the workflow wrote $made results, and $compared are expected: $(cd "$work/snakemake" && find results -type f)"
# Every rule keeps a log (MultiQC's rule one for its report).
logs=$(cd "$work/snakemake" && find logs -type f | wc -l)
[ "$logs" -eq $((made + 1)) ] || fail "$((made + 1)) results but $logs logs"
grep -q '15 records read, 12 written, 3 removed' "$work/snakemake/logs/dedup.log" ||
  fail "logs/dedup.log lacks fastq-dedup's report"
echo "test-workflow: ok: snakemake --cores 2 wrote the $compared expected results and $logs logs"

# MultiQC's table holds base-census's numbers: every sample, every column.
table=$work/snakemake/results/multiqc/multiqc_data/multiqc_base_census_table.txt
[ -s "$work/snakemake/results/multiqc/multiqc_report.html" ] || fail "MultiQC wrote no report"
[ -s "$table" ] || fail "MultiQC's data holds no base-census table"
grep -q 'base_census_bases' "$work/snakemake/results/multiqc/multiqc_report.html" ||
  fail "MultiQC's report has no bar plot of the bases"
checked=$(awk -F'\t' '
  FNR == 1 { for (i = 1; i <= NF; i++) col[FILENAME, $i] = i; next }
  FILENAME == table { for (i = 2; i <= NF; i++) mq[$1, i] = $i; mqrows[$1] = 1; next }
  { sample = $1
    if (!(sample in mqrows)) { print "missing " sample; exit 1 }
    for (name in col) {
      split(name, k, SUBSEP)
      if (k[1] != FILENAME || k[2] == "file") continue
      want = $(col[name]); got = mq[sample, col[table, k[2]]]
      if (want ~ /^[0-9.]+$/ && want + 0 != got + 0) { print sample " " k[2] ": " want " != " got; exit 1 }
      count++
    } }
  END { print count }' table="$table" "$table" "$work"/snakemake/results/stats/*.tsv) ||
  fail "MultiQC's table differs from base-census's: $checked"
[ "$checked" -gt 20 ] || fail "only $checked values of MultiQC's table were compared"
echo "test-workflow: ok: MultiQC's report holds base-census's $checked values"

"${smk[@]}" -n >"$work/again.log" 2>&1 || { cat "$work/again.log" >&2; fail "snakemake -n failed"; }
grep -q 'Nothing to be done' "$work/again.log" ||
  { cat "$work/again.log" >&2; fail "a second run would do something"; }
echo "test-workflow: ok: a second run has nothing to do"

# ---- CWL -------------------------------------------------------------------------
count=0
for tool in "$workflow"/cwl/*.cwl; do
  cwltool --validate "$tool" >"$work/validate.log" 2>&1 ||
    { cat "$work/validate.log" >&2; fail "cwltool --validate $(basename "$tool")"; }
  count=$((count + 1))
done
[ "$count" -gt 0 ] || fail "no CWL description in examples/workflow/cwl"
# Every program the Snakefile runs has its description.
for program in $(sed -n 's/^ *"\([a-z0-9-]*\) .*/\1/p' "$workflow/Snakefile" | sort -u |
                 grep -Fxf programs/list.txt); do
  [ -f "$workflow/cwl/$program.cwl" ] || fail "the Snakefile runs $program, which has no cwl/$program.cwl"
done
echo "test-workflow: ok: cwltool --validate on $count CWL descriptions"

mkdir "$work/cwl"
(cd "$work/cwl" && cwltool --no-container --outdir out \
   "$workflow/cwl/fastq-dedup.cwl" "$workflow/cwl/fastq-dedup.job.yml") \
  >"$work/cwl.json" 2>"$work/cwl.log" ||
  { cat "$work/cwl.log" >&2; fail "cwltool --no-container fastq-dedup.cwl failed"; }
gzip -dc "$work/cwl/out/reads.dedup.fq.gz" | cmp -s "$expected/results/reads.dedup.fq" - ||
  fail "the CWL job's reads.dedup.fq.gz differs from the expected reads"
grep -q '15 records read, 12 written, 3 removed' "$work/cwl/out/fastq-dedup.log" ||
  fail "the CWL job's report lacks fastq-dedup's counts"
echo "test-workflow: ok: cwltool --no-container ran fastq-dedup.cwl"

echo "test-workflow: PASS in $(( SECONDS - start )) s"
