#!/bin/sh
# Checks that a manual page shows every struct of a C header with exactly
# the fields the header declares: the same structs, and in each the same
# fields, of the same types, in the same order.  Records live in the
# caller's memory, so their layout is the interface, and the page must not
# drift from it.
#
# Usage: man_fields.sh HEADER PAGE
#
# The header's structs are the bodies of "struct [tag] { ... }", named by
# their typedef or else their tag (an opaque "struct tag" has no body and
# is not one).  The page's are those in its example blocks (.EX to .EE),
# with roff escapes read as C.  Comments and preprocessor lines are passed
# over, so each side may comment its fields in its own words and lay them
# out in its own lines; a declaration of several fields ("char *a, *b;")
# counts as one per field.
#
# Exit status: 0 when they agree; 1 with each difference on standard error;
# 2 when a file cannot be read or the header holds no struct.
set -eu

if [ $# -ne 2 ]; then
  echo "usage: man_fields.sh HEADER PAGE" >&2
  exit 2
fi
header=$1 page=$2
for file in "$header" "$page"; do
  [ -r "$file" ] || { echo "man_fields: cannot read $file" >&2; exit 2; }
done

# Prints "struct<TAB>" once for each struct, then "struct<TAB>field" for
# each of its fields in order, a field being its type and declarator with
# regular blanks ("char *seqid", "char cause[96]").  roff=1 reads a page.
fields() {
  awk -v roff="$1" '
    function trim(s) { sub(/^ +/, "", s); sub(/ +$/, "", s); return s }

    # Adds the fields of one declaration to found[1..count].
    function declaration(decl,    n, i, c, depth, piece, pieces, base) {
      gsub(/ *\* */, " *", decl)
      while (gsub(/\* \*/, "**", decl)) { }
      gsub(/ *\[ */, "[", decl); gsub(/ *\] */, "]", decl)
      gsub(/ *\( */, "(", decl); gsub(/ *\) */, ")", decl)
      decl = trim(decl)
      if (decl == "")
        return
      # Commas outside brackets and parentheses part the declarators.
      n = 0; piece = ""; depth = 0
      for (i = 1; i <= length(decl); i++) {
        c = substr(decl, i, 1)
        if (c == "(" || c == "[") depth++
        else if (c == ")" || c == "]") depth--
        if (c == "," && depth == 0) { pieces[++n] = trim(piece); piece = "" }
        else piece = piece c
      }
      pieces[++n] = trim(piece)
      if (n == 1 || !match(pieces[1], /\**[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])*$/) || RSTART == 1) {
        found[++count] = decl
        return
      }
      # The type is what comes before the first declarator.
      base = trim(substr(pieces[1], 1, RSTART - 1))
      found[++count] = base " " substr(pieces[1], RSTART)
      for (i = 2; i <= n; i++)
        found[++count] = base " " pieces[i]
    }

    # Reads the body that opens at text[at] into found[1..count]; returns
    # where it closes.
    function body(at,    i, c, depth, decl) {
      count = 0; depth = 0; decl = ""
      for (i = at + 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "}" && depth == 0)
          return i
        if (c == "{") depth++
        if (c == "}") depth--
        if (c == ";" && depth == 0) { declaration(decl); decl = "" }
        else decl = decl c
      }
      return i
    }

    BEGIN { text = ""; in_example = !roff }
    {
      line = $0
      if (roff) {
        if (line ~ /^\.EX/) { in_example = 1; next }
        if (line ~ /^\.EE/) { in_example = 0; next }
        if (!in_example || line ~ /^[.\047]/) next
        gsub(/\\-/, "-", line); gsub(/\\\(aq/, "\047", line); gsub(/\\\(dq/, "\"", line)
        gsub(/\\&/, "", line); gsub(/\\\(rs/, "\\", line); gsub(/\\e/, "\\", line)
      }
      if (in_example)
        text = text line "\n"
    }
    END {
      # Comments out, then preprocessor lines and their continuations.
      rest = text; text = ""
      while ((at = index(rest, "/*")) > 0) {
        text = text substr(rest, 1, at - 1) " "
        rest = substr(rest, at + 2)
        at = index(rest, "*/")
        rest = at > 0 ? substr(rest, at + 2) : ""
      }
      n = split(text rest, lines, "\n")
      text = ""; continued = 0
      for (i = 1; i <= n; i++) {
        line = lines[i]
        sub(/\/\/.*/, "", line)
        if (continued || line ~ /^[ \t]*#/) {
          continued = line ~ /\\[ \t]*$/
          continue
        }
        text = text line " "
      }
      gsub(/[ \t\r]+/, " ", text)

      from = 1
      while (match(substr(text, from), /struct( [A-Za-z_][A-Za-z0-9_]*)? ?\{/)) {
        start = from + RSTART - 1
        brace = start + RLENGTH - 1
        before = substr(text, 1, start - 1)
        end_at = body(brace)
        from = end_at + 1
        if (before ~ /[A-Za-z0-9_]$/)  # "struct" inside a longer word
          continue
        name = substr(text, start + 6, brace - start - 6)
        gsub(/[ {]/, "", name)
        if (before ~ /typedef $/ && match(substr(text, end_at + 1), /^ ?[A-Za-z_][A-Za-z0-9_]*/))
          name = trim(substr(text, end_at + RSTART, RLENGTH))
        if (name == "")
          continue
        print name "\t"
        for (i = 1; i <= count; i++)
          print name "\t" found[i]
      }
    }
  ' "$2"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/man_fields.XXXXXX")
trap 'rm -rf "$work"' EXIT
fields 0 "$header" >"$work/header"
fields 1 "$page" >"$work/page"
hname=$(basename "$header") pname=$(basename "$page")

# The struct names of each side, sorted.
sed -n 's/	$//p' "$work/header" | sort -u >"$work/header.structs"
sed -n 's/	$//p' "$work/page" | sort -u >"$work/page.structs"
if [ ! -s "$work/header.structs" ]; then
  echo "man_fields: no struct found in $header" >&2
  exit 2
fi

status=0
sed -n 's/	$//p' "$work/page" | sort | uniq -d >"$work/page.twice"
for name in $(cat "$work/page.twice"); do
  echo "man_fields: $pname shows struct $name more than once" >&2
  status=1
done
for name in $(comm -23 "$work/header.structs" "$work/page.structs"); do
  echo "man_fields: $pname does not show struct $name of $hname" >&2
  status=1
done
for name in $(comm -13 "$work/header.structs" "$work/page.structs"); do
  echo "man_fields: $pname shows struct $name, which $hname does not declare" >&2
  status=1
done
for name in $(comm -12 "$work/header.structs" "$work/page.structs" | comm -23 - "$work/page.twice"); do
  for side in header page; do
    awk -F '\t' -v s="$name" '$1 == s && $2 != "" { print $2 }' "$work/$side" >"$work/$side.$name"
    sort "$work/$side.$name" >"$work/$side.$name.sorted"
  done
  cmp -s "$work/header.$name" "$work/page.$name" && continue
  status=1
  comm -23 "$work/header.$name.sorted" "$work/page.$name.sorted" | while IFS= read -r field; do
    echo "man_fields: $name: $pname lacks the field \"$field\" of $hname" >&2
  done
  comm -13 "$work/header.$name.sorted" "$work/page.$name.sorted" | while IFS= read -r field; do
    echo "man_fields: $name: $pname shows the field \"$field\", which $hname does not declare" >&2
  done
  if cmp -s "$work/header.$name.sorted" "$work/page.$name.sorted"; then
    echo "man_fields: $name: $pname shows the fields in another order than $hname" >&2
  fi
done
if [ $status -eq 0 ]; then
  echo "man_fields: ok: $pname shows the $(wc -l <"$work/header.structs" | tr -d ' ')" \
       "structs of $hname, field for field"
fi
exit $status
