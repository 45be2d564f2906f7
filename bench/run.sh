#!/usr/bin/env bash
# Times every program of the suite against the tools users would pick instead,
# on the same synthetic input, and prints a table of the results.
#
#   bench/run.sh [--scale S] [--runs N] [--limit SECONDS] [--only REGEX]
#
#   --scale S      size of the generated data; 1 (the default) is a 200 MB genome,
#                  1M reads, 2M calls, 200 MB of raw sequence; 0.01 is a quick check
#   --runs N       timed rounds, each one run of every command of a case, after
#                  one warm-up run of each (default 5)
#   --limit S      a command whose warm-up run takes longer than S seconds is
#                  stopped and reported as such instead of timed (default 60)
#   --only REGEX   run only the cases whose name matches (grep -E)
#   --bin DIR      time the programs in DIR instead of building the suite
#   --dir DIR      build, keep the data and write the results in DIR instead of
#                  build/bench (a quick check then leaves the full-size data be)
#
# Builds the suite in Release into build/bench, generates the data into
# build/bench/data (kept for the next run at the same scale), installs missing
# peers from Debian when it can, and writes the table to build/bench/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."

scale=1 runs=5 limit=60 only= bin= build=build/bench
while [ $# -gt 0 ]; do
  case "$1" in
    --scale) scale=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --limit) limit=${2:?}; shift 2 ;;
    --only) only=${2:?}; shift 2 ;;
    --bin) bin=${2:?}; shift 2 ;;
    --dir) build=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown argument: $1 (try --help)" >&2; exit 64 ;;
  esac
done
case "$runs" in ''|*[!0-9]*|0) echo "bench/run.sh: --runs needs a positive count" >&2; exit 64 ;; esac
case "$limit" in ''|*[!0-9]*|0) echo "bench/run.sh: --limit needs a positive number of seconds" >&2; exit 64 ;; esac

data=$build/data
work=$build/work
mkdir -p "$build" "$data" "$work"
say() { printf '\033[1m== %s\033[0m\n' "$*" >&2; }

# ---------------------------------------------------------------- tools
# Build dependencies are needed for the build; peers are welcome but never required.
scripts/deps.sh || say "build dependencies are missing; programs that do not build are skipped"

if [ "$(id -u)" -eq 0 ]; then apt_get=(apt-get)
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then apt_get=(sudo -n apt-get)
else apt_get=()
fi
# package:command that shows it is there
peers=(seqkit:seqkit seqtk:seqtk samtools:samtools bcftools:bcftools bedops:gff2bed
       gffread:gffread bedtools:bedtools hyperfine:hyperfine time:/usr/bin/time gzip:zcat
       isal:igzip tabix:bgzip)
wanted=()
for pc in "${peers[@]}"; do
  command -v "${pc#*:}" >/dev/null 2>&1 || wanted+=("${pc%%:*}")
done
if [ ${#wanted[@]} -gt 0 ]; then
  if [ ${#apt_get[@]} -eq 0 ]; then
    say "not root: cannot install ${wanted[*]}; cases needing them are skipped"
  else
    export DEBIAN_FRONTEND=noninteractive
    candidate() { apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ {print $2}'; }
    # A fresh machine has no package lists yet.
    if [ -z "$(candidate "${wanted[0]}")" ] || [ "$(candidate "${wanted[0]}")" = "(none)" ]; then
      "${apt_get[@]}" update -qq || true
    fi
    installable=()
    for p in "${wanted[@]}"; do
      c=$(candidate "$p")
      if [ -n "$c" ] && [ "$c" != "(none)" ]; then installable+=("$p")
      else say "peer package $p is not available from apt; its cases are skipped"
      fi
    done
    if [ ${#installable[@]} -gt 0 ]; then
      say "installing ${installable[*]}"
      "${apt_get[@]}" install -y -qq --no-install-recommends "${installable[@]}" >/dev/null \
        || say "apt-get install failed; missing peers are skipped"
    fi
  fi
fi
have() { command -v "$1" >/dev/null 2>&1; }
# mawk is Debian's default awk and the faster one; use it when it is there.
if have mawk; then awk_name=mawk; else awk_name=awk; fi

# ---------------------------------------------------------------- build
if [ -z "$bin" ]; then
  say "building the suite (Release) in $build"
  bin=$build/bin
  if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBIOFILTERS_TESTS=OFF \
       >"$work/build.log" 2>&1; then
    say "the suite does not configure (see $work/build.log); its programs are reported as not built"
  elif ! cmake --build "$build" -j2 >>"$work/build.log" 2>&1; then
    # Build what builds; a program that does not is reported as not built.
    say "full build failed (see $work/build.log); building the programs one by one"
    for p in $(grep -v '^#' programs/list.txt); do
      cmake --build "$build" -j2 --target "$p" >>"$work/build.log" 2>&1 || true
    done
  fi
fi

# ---------------------------------------------------------------- data
gen=$build/gen
if [ ! -x "$gen" ] || [ bench/gen.cc -nt "$gen" ]; then
  say "compiling the data generator"
  g++ -std=c++20 -O2 -o "$gen" bench/gen.cc
fi
stamp="scale=$scale gen=$(cksum < bench/gen.cc)"
if [ "$(cat "$data/stamp" 2>/dev/null)" != "$stamp" ]; then
  say "generating data at scale $scale into $data"
  rm -f "$data"/*
  "$gen" --scale "$scale" --out "$data"
  # The .gz copies are for the programs that open their files themselves.
  for f in genome.fa reads.fq annotation.gff3; do gzip -6 -c "$data/$f" > "$data/$f.gz"; done
  # What feature-slice extracts, for the peers: every feature of every gene of
  # type gene (with its transcripts, exons and CDS), as BED and as GFF3.
  "$awk_name" -F'\t' -v OFS='\t' '
    NR == 1 { print > gff }
    /^#/ { if ($0 == "###") keep = 0; next }
    $3 == "gene" { keep = 1 }
    $3 == "ncRNA_gene" { keep = 0 }
    keep { print $1, $4 - 1, $5 > bed; print > gff }
  ' bed="$data/slice.bed" gff="$data/slice.gff3" "$data/annotation.gff3"
  # The assembly: every feature as BED for bedtools (every gene is protein
  # coding, so gffread takes asm.gff3 as it is), a gzip copy, and the one
  # gene of the single-gene query with its children, as GFF3 and as the
  # regions samtools is given.
  gzip -6 -c "$data/asm.fa" > "$data/asm.fa.gz"
  "$awk_name" -F'\t' -v OFS='\t' '/^#/ { next } { print $1, $4 - 1, $5 }' "$data/asm.gff3" > "$data/asm.bed"
  query=$(sed -n 's/^ASM_QUERY=//p' "$data/meta.sh")
  "$awk_name" -F'\t' -v id="$query" '
    /^#/ { next }
    $3 == "gene" { keep = index($9, "ID=" id ";") == 1 }
    keep { print > gff; printf "%s%s:%d-%d", sep, $1, $4, $5 > regions; sep = " " }
  ' gff="$data/asm-one.gff3" regions="$data/asm-one.regions" "$data/asm.gff3"
  echo "$stamp" > "$data/stamp"
fi
# shellcheck source=/dev/null
. "$data/meta.sh"
rm -f "$data"/*.fai

# ---------------------------------------------------------------- timing
results=$work/results.tsv
: > "$results"
rm -f "$work"/*.json
# Single-quotes a word for the shell that runs the commands.
q() { local s=${1//\'/\'\\\'\'}; printf "'%s'" "$s"; }
B=$(q "$bin") D=$(q "$data") W=$(q "$work")

# case NAME KIND...: begins a case; the commands of one case are timed in one
# hyperfine run, ours first, on the same input.
case_name=
cmd_tools=() cmd_kinds=() cmd_lines=() cmd_preps=()
begin_case() {
  case_name=$1
  cmd_tools=() cmd_kinds=() cmd_lines=() cmd_preps=()
}
# add TOOL KIND PREPARE COMMAND  (PREPARE may be empty)
#   KIND: ours; peer (another tool for the job: ours should take at most half
#   the time of the fastest); or floor:LIMIT, a tool that does only part of the
#   work, such as reading the input (ours should take at most LIMIT times its
#   time); limit, the same kind of row with no target, shown for scale (cat
#   of a file that the program does much more with than read); zcat rows of a
#   .gz case are judged by what the .gz costs over plain.
add() {
  cmd_tools+=("$1") cmd_kinds+=("$2") cmd_preps+=("${3:-true}") cmd_lines+=("$4")
}
# record TOOL KIND MEDIAN RSS-KB NOTE [CPU]
record() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$case_name" "$1" "$2" "$3" "$4" "$5" "${6:-}" >> "$results"; }
cat_limit=1.5 igzip_limit=1.1 peer_limit=0.5

run_case() {
  [ -n "$only" ] && ! grep -qE "$only" <<< "$case_name" && return 0
  say "$case_name"
  local i n=${#cmd_lines[@]} timed=() rss=() tools=() kinds=() preps=() slow=0
  if [ "${cmd_kinds[0]}" = ours ] && [ ! -x "$bin/${cmd_tools[0]}" ]; then
    record "${cmd_tools[0]}" ours "" "" "not built"; return 0
  fi
  for ((i = 0; i < n; i++)); do
    local tool=${cmd_tools[i]} kind=${cmd_kinds[i]} cmd=${cmd_lines[i]} prep=${cmd_preps[i]}
    local first=${tool%% *}
    if [ "$kind" != ours ] && ! have "$first"; then
      record "$tool" "$kind" "" "" "not installed"; continue
    fi
    # Warm-up run: fills the page cache, measures peak memory, and stops a
    # command that would take too long to time several times.
    bash -c "$prep" >/dev/null 2>&1 || true
    local t0 t1 status=0
    t0=$(date +%s%N)
    if have /usr/bin/time; then
      timeout "$limit" /usr/bin/time -f %M -o "$work/rss" bash -c "$cmd" 2>"$work/err" || status=$?
    else
      timeout "$limit" bash -c "$cmd" 2>"$work/err" || status=$?
      echo "" > "$work/rss"
    fi
    t1=$(date +%s%N)
    if [ "$status" -eq 124 ]; then
      record "$tool" "$kind" "" "" "stopped after ${limit} s"; continue
    elif [ "$status" -ne 0 ]; then
      record "$tool" "$kind" "" "" "exit $status: $(tail -n1 "$work/err" | tr '\t' ' ' | cut -c1-60)"
      continue
    fi
    rss+=("$(tail -n1 "$work/rss" | tr -cd 0-9)")
    timed+=("$cmd 2>/dev/null") tools+=("$tool") kinds+=("$kind") preps+=("$prep")
    # Keep a slow case within bounds: fewer runs rather than a stalled benchmark.
    local took=$(( (t1 - t0) / 1000000000 ))
    [ "$took" -gt 0 ] && [ $((took * runs)) -gt $((limit * 3)) ] && slow=1
  done
  [ ${#timed[@]} -eq 0 ] && return 0
  local r=$runs
  [ "$slow" = 1 ] && r=$(( runs < 3 ? runs : 3 ))
  local json=$work/$(printf '%s' "$case_name" | tr -c 'A-Za-z0-9_.-' _).json
  local medians=() cpus=()
  if have hyperfine; then
    # One round runs every command of the case once, in turn, and the
    # rounds repeat: on a shared machine whose speed drifts, the commands
    # of a case are then timed under the same conditions, so their ratios
    # hold even when the times do not.
    # Each round starts one command further on, so that no command always
    # runs first, after hyperfine's own start-up, or right after the same one.
    local k walls=() cpu_sums=() n=${#timed[@]}
    for ((k = 0; k < r; k++)); do
      local order=() args=() cmds=() j
      for ((j = 0; j < n; j++)); do
        i=$(( (j + k) % n ))
        order+=("$i") args+=(--prepare "${preps[i]}") cmds+=("${timed[i]}")
      done
      hyperfine --shell bash --style basic --runs 1 --export-json "$json.$k" "${args[@]}" "${cmds[@]}" \
        > "$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; break; }
      local round_times=() round_cpus=()
      mapfile -t round_times < <(grep -o '"median": *[0-9.eE+-]*' "$json.$k" | sed 's/.*: *//')
      mapfile -t round_cpus < <(grep -o '"\(user\|system\)": *[0-9.eE+-]*' "$json.$k" | sed 's/.*: *//' |
                                awk 'NR % 2 { u = $1; next } { printf "%.6f\n", u + $1 }')
      for ((j = 0; j < n; j++)); do
        i=${order[j]}
        walls[i]="${walls[i]:-} ${round_times[j]:-}"
        cpu_sums[i]="${cpu_sums[i]:-} ${round_cpus[j]:-}"
      done
    done
    printf '%s: %d rounds\n' "$case_name" "$k" >&2
    for ((i = 0; i < ${#timed[@]}; i++)); do
      medians+=("$(printf '%s\n' ${walls[i]:-} | sort -g | awk 'NF {a[++n] = $1} END {if (n) printf "%.6f", n % 2 ? a[(n+1)/2] : (a[n/2] + a[n/2+1]) / 2}')")
      # CPU time (user + system, mean): on a shared machine it is steadier than wall time.
      cpus+=("$(printf '%s\n' ${cpu_sums[i]:-} | awk 'NF {s += $1; n++} END {if (n) printf "%.6f", s / n}')")
    done
  else
    # Without hyperfine: the median of our own wall-clock timings.
    for ((i = 0; i < ${#timed[@]}; i++)); do
      local k ts=()
      for ((k = 0; k < r; k++)); do
        bash -c "${preps[i]}" >/dev/null 2>&1 || true
        t0=$(date +%s%N); bash -c "${timed[i]}" >/dev/null 2>&1 || true; t1=$(date +%s%N)
        ts+=("$(( t1 - t0 ))")
      done
      medians+=("$(printf '%s\n' "${ts[@]}" | sort -n | awk '{a[NR]=$1} END {m = NR % 2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%.6f", m/1e9}')")
    done
  fi
  for ((i = 0; i < ${#timed[@]}; i++)); do
    record "${tools[i]}" "${kinds[i]}" "${medians[i]:-}" "${rss[i]}" "" "${cpus[i]:-}"
  done
}

site="$SITE_CHROM $SITE_POS"
awk_cmd() { printf '%s %s' "$awk_name" "$(q "$1")"; }

begin_case "fasta-lengths < genome"
add fasta-lengths ours '' "$B/fasta-lengths < $D/genome.fa > /dev/null"
add "seqkit fx2tab -n -l" peer '' "seqkit fx2tab -n -l $D/genome.fa > /dev/null"
add "samtools faidx" peer "rm -f $D/genome.fa.fai" "samtools faidx $D/genome.fa"
add cat floor:$cat_limit '' "cat $D/genome.fa > /dev/null"
run_case

for input in genome.fa reads.fq genome.fa.gz reads.fq.gz; do
  name="base-census ${input%.gz}"
  case $input in *.gz) name="$name (.gz)" ;; esac
  begin_case "$name"
  add base-census ours '' "$B/base-census $D/$input > /dev/null"
  add "seqkit stats -a" peer '' "seqkit stats -a $D/$input > /dev/null"
  add "seqtk comp" peer '' "seqtk comp $D/$input > /dev/null"
  case $input in *.gz) add zcat zcat '' "zcat $D/$input > /dev/null" ;; esac
  # The fastest gzip decoder alone: what any reader of the .gz must pay.
  if [ "$input" = reads.fq.gz ]; then
    add "igzip -dc" floor:$igzip_limit '' "igzip -dc $D/$input > /dev/null"
  fi
  run_case
done

# The full report: N50, quartiles and, for reads, quality shares.  Both
# write into a pipe, as in a pipeline.
for input in reads.fq genome.fa; do
  begin_case "base-census -a ${input}"
  add base-census ours '' "$B/base-census -a $D/$input | cat > /dev/null"
  add "seqkit stats -a" peer '' "seqkit stats -a $D/$input | cat > /dev/null"
  run_case
done

begin_case "fastq-dedup < reads"
add fastq-dedup ours '' "$B/fastq-dedup < $D/reads.fq > /dev/null"
add "seqkit rmdup -s" peer '' "seqkit rmdup -s $D/reads.fq > /dev/null"
run_case

# Compressed output written by the program itself, as a pipeline keeps it.
# A command that writes to standard output writes into a pipe, as in a
# pipeline.  The budget: at most 1.3 times the plain run, plus what bgzip
# alone takes to compress the same bytes (the report checks it).
dedup_out="test $W/dedup.fq -nt $D/reads.fq || $B/fastq-dedup -q < $D/reads.fq > $W/dedup.fq"
begin_case "fastq-dedup -o reads.fq.gz"
add fastq-dedup ours '' "$B/fastq-dedup -o $W/dedup.fq.gz $D/reads.fq"
add "seqkit rmdup -s -o .gz" peer '' "seqkit rmdup -s -o $W/seqkit.fq.gz $D/reads.fq"
add "cat of plain fastq-dedup" limit '' "$B/fastq-dedup $D/reads.fq | cat > /dev/null"
add "bgzip -@2" limit "$dedup_out" "bgzip -@2 -c < $W/dedup.fq | cat > /dev/null"
run_case
rm -f "$work"/dedup.fq*  "$work"/seqkit.fq.gz

# Paired reads: a pair is a replicate when both mates' sequences came
# together before.  seqkit has no paired mode; the same judgement there is
# its rmdup -s on the pairs joined into one record each (seqkit concat joins
# the mates of one name; every mate is 150 bases, so the join is
# unambiguous).  Ours writes both mates of each kept pair, interleaved;
# seqkit only the joined records.  Both write into a pipe.
begin_case "fastq-dedup --paired reads_1 reads_2, into a pipe"
add fastq-dedup ours '' "$B/fastq-dedup -q --paired $D/reads_1.fq $D/reads_2.fq | cat > /dev/null"
add "seqkit concat + rmdup -s" peer '' "seqkit concat $D/reads_1.fq $D/reads_2.fq 2>/dev/null | seqkit rmdup -s | cat > /dev/null"
run_case

begin_case "recs2cols < reads"
add recs2cols ours '' "$B/recs2cols < $D/reads.fq > /dev/null"
add "seqkit fx2tab" peer '' "seqkit fx2tab $D/reads.fq > /dev/null"
add cat limit '' "cat $D/reads.fq > /dev/null"
run_case

begin_case "fasta-concat < genome"
add fasta-concat ours '' "$B/fasta-concat < $D/genome.fa > /dev/null"
add "seqkit seq -s -w 0" peer '' "seqkit seq -s -w 0 $D/genome.fa > /dev/null"
add cat floor:$cat_limit '' "cat $D/genome.fa > /dev/null"
run_case

begin_case "codon-scan 0 < raw"
add codon-scan ours '' "$B/codon-scan 0 < $D/raw.txt > /dev/null"
# Every start and stop codon with its offset: what a grep user would do.
# GNU grep stops at the first match when its output is /dev/null, so its
# output goes through a pipe.
add "grep -ob" peer '' "LC_ALL=C grep -obE 'ATG|TA[AG]|TGA' $D/raw.txt | cat > /dev/null"
add cat limit '' "cat $D/raw.txt > /dev/null"
run_case

begin_case "site-filter $site < calls"
add site-filter ours '' "$B/site-filter $site < $D/calls.vcf > /dev/null"
add "bcftools view -H -t" peer '' "bcftools view -H -t $SITE_CHROM:$SITE_POS $D/calls.vcf > /dev/null"
add "$awk_name" peer '' "$(awk_cmd "\$1 == \"$SITE_CHROM\" && \$2 == $SITE_POS") $D/calls.vcf > /dev/null"
add cat limit '' "cat $D/calls.vcf > /dev/null"
run_case

# The calls kept as users keep them: bgzip with a tabix index, and 1,000
# sites spread over them, CHROM and POS.  Made once, outside the timing.
if have bgzip && have tabix && { [ ! -s "$data/calls.vcf.gz.tbi" ] || [ "$data/calls.vcf" -nt "$data/calls.vcf.gz.tbi" ]; }; then
  bgzip -c "$data/calls.vcf" > "$data/calls.vcf.gz" && tabix -f -p vcf "$data/calls.vcf.gz"
fi
if [ ! -s "$data/sites.tsv" ] || [ "$data/calls.vcf" -nt "$data/sites.tsv" ]; then
  call_count=$(grep -vc '^#' "$data/calls.vcf" || true)
  awk -v step=$(( call_count / 1000 > 0 ? call_count / 1000 : 1 )) -F'\t' \
    '!/^#/ && ++n % step == 0 && c++ < 1000 { print $1 "\t" $2 }' "$data/calls.vcf" > "$data/sites.tsv"
fi

# The same calls streamed, BGZF read from standard input so that no index
# is used: the members inflated side by side on both CPUs, against the
# fastest gzip decoder alone on one.
begin_case "site-filter $site < calls.vcf.gz (BGZF, streamed)"
add site-filter ours '' "$B/site-filter $site < $D/calls.vcf.gz > /dev/null"
add "igzip -dc" floor:0.75 '' "igzip -dc < $D/calls.vcf.gz > /dev/null"
run_case

begin_case "site-filter $site calls.vcf.gz (.tbi), into a pipe"
add site-filter ours '' "$B/site-filter $site $D/calls.vcf.gz | cat > /dev/null"
# tabix does the one job alone: ours within 1.5x of it.
add tabix floor:1.5 '' "tabix $D/calls.vcf.gz $SITE_CHROM:$SITE_POS-$SITE_POS | cat > /dev/null"
run_case

begin_case "site-filter -R sites.tsv calls.vcf.gz (.tbi), into a pipe"
add site-filter ours '' "$B/site-filter -R $D/sites.tsv $D/calls.vcf.gz | cat > /dev/null"
add "bcftools view -H -R" peer '' "bcftools view -H -R $D/sites.tsv $D/calls.vcf.gz | cat > /dev/null"
run_case

# A whole chromosome through the index, calls weighed by their records'
# stretch (the default for -r, as bcftools view -r gives).
begin_case "site-filter -r CHROM calls.vcf.gz (.tbi), into a pipe"
add site-filter ours '' "$B/site-filter -r $SITE_CHROM $D/calls.vcf.gz | cat > /dev/null"
add "bcftools view -H -r" peer '' "bcftools view -H -r $SITE_CHROM $D/calls.vcf.gz | cat > /dev/null"
run_case

# The same chromosome written as BGZF with its index, against the same run
# followed by tabix indexing what it wrote.
begin_case "site-filter -r CHROM -o x.vcf.gz --write-index"
add site-filter ours "rm -f $W/x.vcf.gz $W/x.vcf.gz.tbi" "$B/site-filter -r $SITE_CHROM $D/calls.vcf.gz -o $W/x.vcf.gz --write-index"
add "tabix -p vcf after site-filter -o" floor:1.2 "rm -f $W/x.vcf.gz $W/x.vcf.gz.tbi" "$B/site-filter -r $SITE_CHROM $D/calls.vcf.gz -o $W/x.vcf.gz && tabix -p vcf $W/x.vcf.gz"
run_case

begin_case "site-filter -R sites.tsv calls.vcf, into a pipe"
add site-filter ours '' "$B/site-filter -R $D/sites.tsv $D/calls.vcf | cat > /dev/null"
add "bcftools view -H -T" peer '' "bcftools view -H -T $D/sites.tsv $D/calls.vcf | cat > /dev/null"
run_case

begin_case "call-thinner 1000 < calls"
add call-thinner ours '' "$B/call-thinner 1000 < $D/calls.vcf > /dev/null"
# Two passes, as the program makes: count the calls, then keep each with n/count.
add "$awk_name" peer '' "$(awk_cmd 'NR == FNR { if (!/^#/) c++; next } /^#/ { print; next } rand() * c < 1000') $D/calls.vcf $D/calls.vcf > /dev/null"
run_case

# Exactly 1000 calls, ours in one pass from a pipe.  The awk that needs no
# memory takes two passes: count the calls, then keep each with the chance
# still wanted / still left (selection sampling), exactly 1000 in order.
begin_case "call-thinner --exact 1000, from and into a pipe"
add call-thinner ours '' "cat $D/calls.vcf | $B/call-thinner --exact 1000 | cat > /dev/null"
add "$awk_name" peer '' "$(awk_cmd 'NR == FNR { if (!/^#/) c++; next } /^#/ { print; next } rand() * (c - i++) < 1000 - n { print; n++ }') $D/calls.vcf $D/calls.vcf | cat > /dev/null"
run_case

begin_case "gff3-to-bed < annotation"
add gff3-to-bed ours '' "$B/gff3-to-bed < $D/annotation.gff3 > /dev/null"
add gff2bed peer '' "gff2bed < $D/annotation.gff3 > /dev/null"
add "$awk_name" peer '' "$(awk_cmd 'BEGIN { FS = OFS = "\t" } /^#/ { next } { id = "."; if (match($9, /ID=[^;]*/)) id = substr($9, RSTART + 3, RLENGTH - 3); print $1, $4 - 1, $5, id, $6, $7, $2, $3, $8, $9 }') < $D/annotation.gff3 > /dev/null"
add cat limit '' "cat $D/annotation.gff3 > /dev/null"
run_case

# One line per transcript, its exons as blocks and its CDS as the thick part.
begin_case "gff3-to-bed --bed12 annotation"
add gff3-to-bed ours '' "$B/gff3-to-bed --bed12 $D/annotation.gff3 > /dev/null"
add "gffread --bed" peer '' "gffread --bed -o /dev/null $D/annotation.gff3"
run_case

# The key matches every gene (all genes of type gene are protein coding; the
# lncRNA loci are ncRNA_gene). The peers get exactly those genes and their
# children, and build their genome index inside the timing, as our program
# reads the genome inside it.
key=biotype=protein_coding
begin_case "feature-slice gene $key"
add feature-slice ours '' "$B/feature-slice $D/annotation.gff3 $D/genome.fa gene $key > /dev/null"
add "gffread -w" peer "rm -f $D/genome.fa.fai" "gffread -w /dev/null -g $D/genome.fa $D/slice.gff3"
add "bedtools getfasta" peer "rm -f $D/genome.fa.fai" "bedtools getfasta -fi $D/genome.fa -bed $D/slice.bed > /dev/null"
run_case

begin_case "feature-slice gene $key (.gz)"
add feature-slice ours '' "$B/feature-slice $D/annotation.gff3.gz $D/genome.fa.gz gene $key > /dev/null"
add zcat zcat '' "zcat $D/genome.fa.gz > /dev/null"
run_case

# An assembly with 1000 unplaced scaffolds after its chromosomes, every gene
# wanted. The peers build their index inside the timing; so does ours, which
# is given no .fai either.
begin_case "feature-slice assembly, every gene"
add feature-slice ours "rm -f $D/asm.fa.fai" "$B/feature-slice $D/asm.gff3 $D/asm.fa gene $key > /dev/null"
add "gffread -w" peer "rm -f $D/asm.fa.fai" "gffread -w /dev/null -g $D/asm.fa $D/asm.gff3"
add "bedtools getfasta" peer "rm -f $D/asm.fa.fai" "bedtools getfasta -fi $D/asm.fa -bed $D/asm.bed > /dev/null"
run_case

begin_case "feature-slice assembly, every gene, gzip genome"
add feature-slice ours '' "$B/feature-slice $D/asm.gff3 $D/asm.fa.gz gene $key > /dev/null"
add zcat zcat '' "zcat $D/asm.fa.gz > /dev/null"
run_case

# One gene (on the last scaffold that has one) and its children, with a
# samtools index beside the genome; samtools is given the same regions.
# samtools is the floor here: ours within 2x of it.
if have samtools; then make_fai="test -e $D/asm.fa.fai || samtools faidx $D/asm.fa"; else make_fai=true; fi
begin_case "feature-slice assembly, one gene, .fai present"
add feature-slice ours "$make_fai" "$B/feature-slice $D/asm-one.gff3 $D/asm.fa gene $key > /dev/null"
add "samtools faidx" floor:2 "$make_fai" "samtools faidx $D/asm.fa $(cat "$data/asm-one.regions") > /dev/null"
run_case

# The genome kept as users keep it: bgzip with its samtools index (.fai and
# .gzi), made once outside the timing.  One gene, the annotation's last, by
# its ID: a user without ours finds its line with awk and asks samtools for
# the region; both steps are timed as one command.  Both write into a pipe.
if have samtools && have bgzip; then
  make_bgzf="{ test -s $D/genome-bgzf.fa.gz || bgzip -c $D/genome.fa > $D/genome-bgzf.fa.gz; } && { test -e $D/genome-bgzf.fa.gz.fai -a -e $D/genome-bgzf.fa.gz.gzi || samtools faidx $D/genome-bgzf.fa.gz; }"
  last_gene=$("$awk_name" -F'\t' '$3 == "gene" && match($9, /ID=[^;]*/) { id = substr($9, RSTART + 3, RLENGTH - 3) } END { print id }' "$data/annotation.gff3")
  begin_case "feature-slice one gene, bgzip genome with .fai/.gzi, into a pipe"
  add feature-slice ours "$make_bgzf" "$B/feature-slice $D/annotation.gff3 $D/genome-bgzf.fa.gz gene 'ID=$last_gene;' | cat > /dev/null"
  add "awk + samtools faidx" floor:1.0 "$make_bgzf" "region=\$($awk_name -F'\t' '\$3 == \"gene\" && index(\$9, \"ID=$last_gene;\") { print \$1 \":\" \$4 \"-\" \$5; exit }' $D/annotation.gff3) && samtools faidx $D/genome-bgzf.fa.gz \"\$region\" | cat > /dev/null"
  run_case
fi

# Every gene on its own strand: the same features as BED6 (name and strand)
# for bedtools, made outside the timing; both build their view of the genome
# inside it, as in the case above without -s.  Both write into a pipe.
make_bed6="test -s $D/slice6.bed || $awk_name -F'\t' -v OFS='\t' '!/^#/ { print \$1, \$4 - 1, \$5, \$3, 0, \$7 }' $D/slice.gff3 > $D/slice6.bed"
begin_case "feature-slice -s gene $key, into a pipe"
add feature-slice ours "$make_bed6" "$B/feature-slice -s $D/annotation.gff3 $D/genome.fa gene $key | cat > /dev/null"
add "bedtools getfasta -s" peer "$make_bed6; rm -f $D/genome.fa.fai" "bedtools getfasta -s -fi $D/genome.fa -bed $D/slice6.bed | cat > /dev/null"
run_case
rm -f "$data"/*.fai

begin_case "accession-namer annotation ids"
add accession-namer ours '' "$B/accession-namer $D/annotation.gff3 $D/ids.txt > /dev/null"
add "$awk_name" peer '' "$(awk_cmd 'BEGIN { FS = "\t" } NR == FNR { want[tolower($0)] = $0; next } /^#/ { next } match($9, /ID=[^;]*/) { id = substr($9, RSTART + 3, RLENGTH - 3); sub(/^[^:]*:/, "", id); id = tolower(id); if (id in want) { name = ""; if (match($9, /Name=[^;-]*/)) name = substr($9, RSTART + 5, RLENGTH - 5); print want[id] "\t" name } }') $D/ids.txt $D/annotation.gff3 > /dev/null"
run_case
rm -f "$data"/*.fai

# ---------------------------------------------------------------- into a pipe
# As in a pipeline: every command writes into a pipe that cat empties, so
# the writer's choice of write sizes into a pipe is part of what is timed.
P="| cat > /dev/null"
begin_case "recs2cols < reads, into a pipe"
add recs2cols ours '' "$B/recs2cols < $D/reads.fq $P"
add "seqkit fx2tab" peer '' "seqkit fx2tab $D/reads.fq $P"
# The pipe's own speed for these bytes, in the write size that moves fastest
# through it on a typical machine.
add "dd bs=16K" floor:1.3 '' "dd if=$D/reads.fq bs=16K status=none $P"
run_case

begin_case "base-census reads.fq, into a pipe"
add base-census ours '' "$B/base-census $D/reads.fq $P"
add "seqkit stats -a" peer '' "seqkit stats -a $D/reads.fq $P"
add "seqtk comp" peer '' "seqtk comp $D/reads.fq $P"
run_case

begin_case "fasta-lengths < genome, into a pipe"
add fasta-lengths ours '' "$B/fasta-lengths < $D/genome.fa $P"
add "seqkit fx2tab -n -l" peer '' "seqkit fx2tab -n -l $D/genome.fa $P"
add "samtools faidx" peer '' "samtools faidx --fai-idx /dev/stdout $D/genome.fa $P"
run_case

begin_case "fasta-concat < genome, into a pipe"
add fasta-concat ours '' "$B/fasta-concat < $D/genome.fa $P"
add "seqkit seq -s -w 0" peer '' "seqkit seq -s -w 0 $D/genome.fa $P"
run_case

begin_case "site-filter $site < calls, into a pipe"
add site-filter ours '' "$B/site-filter $site < $D/calls.vcf $P"
add "bcftools view -H -t" peer '' "bcftools view -H -t $SITE_CHROM:$SITE_POS $D/calls.vcf $P"
add "$awk_name" peer '' "$(awk_cmd "\$1 == \"$SITE_CHROM\" && \$2 == $SITE_POS") $D/calls.vcf $P"
run_case

begin_case "gff3-to-bed < annotation, into a pipe"
add gff3-to-bed ours '' "$B/gff3-to-bed < $D/annotation.gff3 $P"
add gff2bed peer '' "gff2bed < $D/annotation.gff3 $P"
run_case

# ---------------------------------------------------------------- report
# The pairs the summary names one by one: CASE<tab>TOOL.
key_pairs=(
  "fasta-concat < genome	seqkit seq -s -w 0"
  "fasta-concat < genome	cat"
  "fasta-lengths < genome	seqkit fx2tab -n -l"
  "fasta-lengths < genome	cat"
  "base-census genome.fa	seqkit stats -a"
  "call-thinner 1000 < calls	$awk_name"
  "call-thinner --exact 1000, from and into a pipe	$awk_name"
  "fastq-dedup --paired reads_1 reads_2, into a pipe	seqkit concat + rmdup -s"
  "site-filter $site calls.vcf.gz (.tbi), into a pipe	tabix"
  "site-filter -R sites.tsv calls.vcf.gz (.tbi), into a pipe	bcftools view -H -R"
  "site-filter -R sites.tsv calls.vcf, into a pipe	bcftools view -H -T"
  "site-filter -r CHROM -o x.vcf.gz --write-index	tabix -p vcf after site-filter -o"
  "site-filter -r CHROM calls.vcf.gz (.tbi), into a pipe	bcftools view -H -r"
  "gff3-to-bed --bed12 annotation	gffread --bed"
  "feature-slice gene $key	gffread -w"
  "feature-slice assembly, every gene	gffread -w"
  "base-census reads.fq (.gz)	igzip -dc"
  "site-filter $site < calls.vcf.gz (BGZF, streamed)	igzip -dc"
  "fastq-dedup -o reads.fq.gz	seqkit rmdup -s -o .gz"
  "recs2cols < reads, into a pipe	dd bs=16K"
  "recs2cols < reads, into a pipe	seqkit fx2tab"
)
machine() {
  local cpu mem os
  cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo 2>/dev/null || true)
  mem=$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo 2>/dev/null || true)
  os=$(. /etc/os-release 2>/dev/null && echo "$PRETTY_NAME")
  echo "- machine: $(nproc) CPUs ($cpu), $mem memory, $os, Linux $(uname -r)"
  echo "- load average when the report was written: $(cut -d' ' -f1-3 /proc/loadavg)"
  local v=() p
  for p in seqkit seqtk samtools bcftools bedops gffread bedtools hyperfine "$awk_name"; do
    v+=("$p $(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || echo '?')")
  done
  local IFS=,
  echo "- peers (Debian versions): ${v[*]}" | sed 's/,/, /g'
}

report=$build/results.md
{
  echo "## Benchmark run of $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "- scale $scale: genome $GENOME_BASES bases in $CHROMOSOMES chromosomes, $READS reads" \
       "($DISTINCT_READS distinct), $GENES genes in $GFF3_LINES GFF3 lines, $CALLS calls," \
       "$RAW_BASES raw bases; assembly $ASM_BASES bases in $ASM_SEQUENCES sequences," \
       "$ASM_GENES genes in $ASM_GFF3_LINES GFF3 lines"
  echo "- $runs rounds (a run of every command each, in turn) after one warm-up run each; median wall time"
  machine
  echo
  echo "ours/this: our program's median time over the row's (below 1 means ours is faster)."
  echo "CPU s: mean user + system time of the timed runs (above the wall time for a peer"
  echo "that uses several threads)."
  echo
  awk -F'\t' -v distinct="$DISTINCT_READS" -v distinct_pairs="${DISTINCT_PAIRS:-0}" '
    function fmt_rss(kb) { return kb == "" ? "" : kb < 10240 ? sprintf("%d KB", kb) : sprintf("%.1f MB", kb / 1024) }
    BEGIN { print "| case | tool | median s | ours/this | CPU s | peak RSS | note |"; print "|---|---|---:|---:|---:|---:|---|" }
    {
      c = $1; tool = $2; kind = $3; med = $4; rss = $5; note = $6; cpu = $7
      if (kind == "ours") ours[c] = med
      ratio = ""
      if (med != "" && med > 0 && ours[c] != "" && kind != "ours") ratio = sprintf("%.2f", ours[c] / med)
      if (kind == "ours" && c ~ /^fastq-dedup --paired/ && rss != "" && distinct_pairs > 0)
        note = sprintf("%.0f bytes per distinct pair", rss * 1024 / distinct_pairs)
      else if (kind == "ours" && c ~ /^fastq-dedup/ && rss != "" && distinct > 0)
        note = sprintf("%.0f bytes per distinct read", rss * 1024 / distinct)
      printf "| %s | %s | %s | %s | %s | %s | %s |\n", (c == last ? "" : c), tool,
             (med == "" ? "-" : sprintf("%.3f", med)), ratio, (cpu == "" ? "" : sprintf("%.3f", cpu)),
             fmt_rss(rss), note
      last = c
    }' "$results"
  echo
  echo "### Key pairs"
  echo
  echo "Ours over the peer, from this run; target: at most $peer_limit of a peer doing the"
  echo "same job, $cat_limit of cat, $igzip_limit of igzip -dc alone."
  echo
  printf '%s\n' "${key_pairs[@]}" | awk -F'\t' -v peer_limit="$peer_limit" '
    NR == FNR { want[++n] = $0; next }
    $3 == "ours" { ours[$1] = $4; status[$1] = $6 }
    $3 != "ours" { med[$1 "\t" $2] = $4; kind[$1 "\t" $2] = $3; note[$1 "\t" $2] = $6 }
    END {
      for (i = 1; i <= n; i++) {
        split(want[i], w, "\t"); c = w[1]; t = w[2]; k = c "\t" t
        line = "- " c " vs " t ": "
        if (!(c in ours) || ours[c] == "") { print line "not measured (ours " (c in ours ? status[c] : "skipped") ")"; continue }
        if (!(k in med) || med[k] == "") { print line "not measured (" (k in note && note[k] != "" ? note[k] : "peer skipped") ")"; continue }
        limit = kind[k] ~ /^floor:/ ? substr(kind[k], 7) + 0 : peer_limit
        r = ours[c] / med[k]
        printf "%s%.3f s / %.3f s = %.2f (target <= %s): %s\n", line, ours[c], med[k], r, limit, r <= limit ? "met" : "NOT met"
      }
    }' - "$results"
  echo
  echo "### Targets"
  echo
  awk -F'\t' -v peer_limit="$peer_limit" '
    { c = $1; if (!(c in seen)) { order[++n] = c; seen[c] = 1 } }
    $3 == "ours" { ours[c] = $4; status[c] = $6 }
    $3 == "peer" && $4 != "" { if (!(c in best) || $4 < best[c]) { best[c] = $4; bestname[c] = $2 } }
    $3 ~ /^floor:/ && $4 != "" { floors[c] = floors[c] $2 "\t" $4 "\t" substr($3, 7) "\n" }
    $3 == "limit" && $4 != "" { limits[c] = limits[c] sprintf("; ours/%s %.2f (no target: the physical limit)", $2, ours[c] / $4) }
    $3 == "zcat" && $4 != "" { zcat[c] = $4 }
    END {
      for (i = 1; i <= n; i++) {
        c = order[i]; line = "- " c ": "
        if (ours[c] == "") { print line "not measured (" (status[c] == "" ? "skipped" : status[c]) ")"; continue }
        sep = ""
        if (c in best) {
          r = ours[c] / best[c]
          line = line sprintf("ours/fastest peer (%s) %.2f, target <= %s: %s", bestname[c], r, peer_limit, r <= peer_limit ? "met" : "NOT met")
          sep = "; "
        }
        m = split(floors[c], rows, "\n")
        for (j = 1; j < m; j++) {
          split(rows[j], f, "\t")
          r = ours[c] / f[2]
          line = line sep sprintf("ours/%s %.2f, target <= %s: %s", f[1], r, f[3], r <= f[3] + 0 ? "met" : "NOT met")
          sep = "; "
        }
        if (c in limits) {
          line = line (sep == "" ? substr(limits[c], 3) : limits[c])
          sep = "; "
        }
        if (c in zcat) {
          plain = c
          if (sub(/ \(\.gz\)$/, "", plain) && ours[plain] != "") {
            d = ours[c] - ours[plain]
            line = line sep sprintf("reading .gz costs %.3f s more than plain, zcat takes %.3f s: %s", d, zcat[c], d <= zcat[c] ? "met" : "NOT met")
          } else
            line = line sep sprintf("ours/zcat %.2f", ours[c] / zcat[c])
        }
        print line
      }
    }' "$results"
  # Compressed output: within 1.3 times the plain run plus bgzip's own time.
  awk -F'\t' -v c="fastq-dedup -o reads.fq.gz" '
    $1 != c || $4 == "" { next }
    $3 == "ours" { ours = $4 }
    $2 == "cat of plain fastq-dedup" { plain = $4 }
    $2 == "bgzip -@2" { bgzip = $4 }
    END {
      if (ours == "" || plain == "" || bgzip == "") exit
      budget = 1.3 * plain + bgzip
      printf "- %s: %.3f s against 1.3 x %.3f s (plain) + %.3f s (bgzip alone) = %.3f s: %s\n",
             c, ours, plain, bgzip, budget, ours <= budget ? "met" : "NOT met"
    }' "$results"
} > "$report"
echo
cat "$report"
say "table written to $report"
