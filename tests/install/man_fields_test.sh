#!/bin/sh
# Shows that man_fields.sh notices each way a page can drift from its
# header, and accepts a page that lays the same fields out in its own way.
#
# Usage: man_fields_test.sh [path of man_fields.sh]
set -eu

check=${1:-$(dirname "$0")/man_fields.sh}
work=$(mktemp -d "${TMPDIR:-/tmp}/man_fields_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

cat >"$work/rec.h" <<'EOF'
/* A header with a typedef'd struct, a tagged one, an opaque one, and
 * comments and macros that must not count. */
#define REC_INIT { 0, 0 } /* struct nothing { int x; } */
typedef struct rec_opaque rec_opaque_t;
typedef struct {
    uint64_t line;  /* lines; a comment may say anything: int x; */
    char cause[96];
} rec_where_t;
typedef struct rec_pair {
    char *name, *value;
    const char **list;
    int64_t start; // 1-based
    rec_where_t where;
} rec_pair_t;
struct rec_tagged {
    unsigned char lanes[5][16];
};
int rec_read(rec_pair_t *pair, FILE *stream);
EOF

# The same records as a page shows them: other comments, other blanks,
# one declarator a line, roff escapes, prose and a synopsis around.
cat >"$work/rec.3" <<'EOF'
.TH REC 3
.SH SYNOPSIS
.BI "int rec_read(rec_pair_t *" pair ", FILE *" stream );
.SH DESCRIPTION
A struct in prose { is not one }.
.EX
typedef struct {                /* where reads stand */
    uint64_t   line;            /* lines read, 1\-based */
    char cause[ 96 ];
} rec_where_t;

typedef struct rec_pair {       /* a name and its value \(aqas is\(aq */
    char* name;
    char *value;
    const char * *list;
    int64_t start;
    rec_where_t where;
} rec_pair_t;

#define REC_INIT \e
    { 0, 0 }
struct rec_tagged {
    unsigned char lanes[5][16]; /* the library\(aqs own */
};
.EE
.SH EXAMPLES
.EX
int main(void) { rec_pair_t pair = {0}; return rec_read(&pair, stdin); }
.EE
EOF

# expect NAME STATUS MESSAGE PAGE: man_fields.sh on rec.h and PAGE exits
# with STATUS and says MESSAGE (a fixed string) on standard error.
expect() {
  name=$1 want_status=$2 want_message=$3 page=$4
  status=0
  sh "$check" "$work/rec.h" "$page" >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" -ne "$want_status" ]; then
    echo "FAIL: $name: exit status $status, not $want_status; stderr:" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  elif [ -n "$want_message" ] && ! grep -qF -- "$want_message" "$work/err"; then
    echo "FAIL: $name: stderr does not say: $want_message; it says:" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

# variant NAME SED-SCRIPT: a copy of the page changed by the sed script.
variant() {
  mkdir "$work/$1"
  sed "$2" "$work/rec.3" >"$work/$1/rec.3"
  echo "$work/$1/rec.3"
}

expect "the same fields, laid out otherwise" 0 "" "$work/rec.3"
expect "a field missing" 1 'rec_pair_t: rec.3 lacks the field "int64_t start" of rec.h' \
  "$(variant missing '/int64_t start;/d')"
expect "a field the header lacks" 1 \
  'rec_where_t: rec.3 shows the field "int32_t state", which rec.h does not declare' \
  "$(variant extra 's/^} rec_where_t;/    int32_t state;\n} rec_where_t;/')"
expect "a field of another type" 1 'rec_pair_t: rec.3 lacks the field "char *value" of rec.h' \
  "$(variant type 's/char \*value;/const char *value;/')"
expect "an array of another size" 1 'rec_where_t: rec.3 lacks the field "char cause[96]" of rec.h' \
  "$(variant size 's/cause\[ 96 \]/cause[64]/')"
expect "fields in another order" 1 "rec_pair_t: rec.3 shows the fields in another order" \
  "$(variant order '/int64_t start;/{h;d};/rec_where_t where;/G')"
expect "a struct missing" 1 "rec.3 does not show struct rec_tagged of rec.h" \
  "$(variant no_struct '/^struct rec_tagged/,/^};/d')"
expect "a struct the header lacks" 1 "rec.3 shows struct rec_other, which rec.h does not declare" \
  "$(variant other_struct 's/^struct rec_tagged {/struct rec_other { int x; };\n&/')"
expect "a struct shown twice" 1 "rec.3 shows struct rec_where_t more than once" \
  "$(variant twice '/^\.SH EXAMPLES/i\
.EX\
typedef struct { uint64_t line; char cause[96]; } rec_where_t;\
.EE')"
expect "a struct outside the example blocks does not count" 1 \
  "rec.3 does not show struct rec_tagged of rec.h" \
  "$(variant prose '/^struct rec_tagged/i\
.EE\
.PP')"
printf 'int rec_read(void);\n' >"$work/empty.h"
status=0
sh "$check" "$work/empty.h" "$work/rec.3" >/dev/null 2>&1 || status=$?
if [ "$status" -eq 2 ]; then echo "ok: a header without structs is an error"
else echo "FAIL: a header without structs: exit status $status, not 2" >&2; failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "man_fields_test: $failures failed" >&2; exit 1; }
echo "man_fields_test: PASS"
