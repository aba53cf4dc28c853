#!/usr/bin/env bash
# Writes a manual page from a program's own --help (and, for a program with verbs, each verb's
# --help), so that the page cannot drift from the options the program takes.
#   make-manpage.sh PROGRAM SECTION "one-line summary" OUTPUT
# The help is CLI11's: a description line, "Usage: ...", then blocks headed "Options:",
# "Positionals:", "Subcommands:" or any other "Heading:", whose entries start at column 2 with
# their description at column 30 (or on the next lines when the entry is longer).
set -euo pipefail
program="$1" section="$2" summary="$3" output="$4"
name=$(basename "$program")
version=$("$program" --version | awk '{print $NF}')

# Turns one help text into man markup; $1 is the request of the block headings (SH or SS) and
# $2 what the usage line's program name becomes.
render() {
  awk -v level="$1" -v usage="$2" '
    function esc(s) { gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s); sub(/^[.'"'"']/, "\\\\\\&&", s); return s }
    function flush() {
      if (term != "") { print ".TP"; print "\\fB" esc(term) "\\fR"; if (desc != "") print esc(desc) }
      term = ""; desc = ""
    }
    NR == 1 { print esc($0); next }        # the description
    /^Usage: / { sub(/^Usage: [^ ]+/, usage); print ".PP"; print "\\fB" esc($0) "\\fR"; next }
    /^[A-Za-z][A-Za-z ]*:$/ {              # a heading
      flush(); skip = 0; heading = toupper(substr($0, 1, length($0) - 1))
      if (heading == "SUBCOMMANDS") heading = "VERBS"
      # A verb repeats the program'"'"'s closing lists, which the page has once, under the program.
      drop = level == "PP" && (heading == "EXIT STATUS" || heading == "ENVIRONMENT" || heading == "SEE ALSO")
      if (drop) next
      if (level == "PP") { print ".PP"; print "\\fI" substr($0, 1, length($0) - 1) "\\fR" } else print "." level " " heading
      next }
    /^$/ { flush(); next }
    drop { next }
    /^  [^ ]/ {
      flush()
      if (heading == "EXIT STATUS" || heading == "ENVIRONMENT" || heading == "SEE ALSO") {
        line = substr($0, 3); print esc(line); print ".br"; next
      }
      # Every verb takes --help; the page says so once, under the options of the program.
      if (level == "PP" && ($0 ~ /^  -h,--help / || $0 ~ /^  --help-all /)) { skip = 1; next }
      skip = 0
      # An entry: the term up to column 30 and its description after, or a long term alone.
      if (length($0) > 30 && substr($0, 30, 1) == " ") {
        term = substr($0, 3, 27); sub(/ +$/, "", term); desc = substr($0, 31); sub(/^ +/, "", desc)
      } else {
        term = substr($0, 3); sub(/ +$/, "", term); desc = ""
      }
      next }
    /^   +/ {                              # a description going on, or a line of a list
      if (skip) next; line = $0; sub(/^ +/, "", line)
      if (heading == "EXIT STATUS" || heading == "ENVIRONMENT" || heading == "SEE ALSO") { print esc(line); print ".br"; next }
      desc = (desc == "" ? line : desc " " line); next }
    { flush(); print esc($0) }
    END { flush() }'
}

{
  echo ".TH $(echo "$name" | tr '[:lower:]' '[:upper:]') $section \"\" \"$name $version\" \"System Administration\""
  echo ".SH NAME"
  echo "$name \\- $summary"
  echo ".SH DESCRIPTION"
  "$program" --help | render SH "$name"
  verbs=$("$program" --help | awk '/^Subcommands:$/ {on = 1; next} on && /^  [^ ]/ {print $1} on && /^$/ {on = 0}')
  if [ -n "$verbs" ]; then
    echo ".SH \"EVERY VERB\""
    for verb in $verbs; do
      echo ".SS $verb"
      "$program" "$verb" --help | render PP "$name"
    done
  fi
} > "$output.tmp"
mv "$output.tmp" "$output"
