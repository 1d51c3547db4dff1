#!/usr/bin/env bash
# The last word of `make test`: one line of what ran and what passed, stage
# by stage, and every skipped test with the reason it gave. Reads what the stages left
# in the results folder: plain.xml and sanitizers.xml (ctest's JUnit reports)
# and fuzz.txt ("target passed|failed runs" per line). A stage without its
# report did not run. Exits 1 unless every stage ran and nothing failed.
set -u
results=${1:?usage: summary.sh RESULTS_DIR}

failed=0
parts=()
skips=()

# One line per test of a JUnit report: status, name, and the reason given
# for a skip (the line after gtest's "Skipped").
tests_of() {
  awk '
    function attr(key,   at) {
      if (!match($0, key "=\"[^\"]*\"")) return ""
      return substr($0, RSTART + length(key) + 2, RLENGTH - length(key) - 3)
    }
    /<testcase / { name = attr("name"); status = attr("status"); skipped = 0; reason = ""; take = 0; next }
    /<skipped/ { skipped = 1 }
    take { reason = $0; take = 0 }
    /: Skipped$/ { take = 1 }
    /<\/testcase>/ {
      if (status == "notrun" && skipped) status = "skipped"
      else if (status != "run" && status != "disabled") status = "failed"
      gsub(/&apos;/, "\047", reason); gsub(/&quot;/, "\"", reason)
      gsub(/&lt;/, "<", reason); gsub(/&gt;/, ">", reason); gsub(/&amp;/, "\\&", reason)
      printf "%s\t%s\t%s\n", status, name, reason
    }
  ' "$1"
}

# Tallies the tests of a report whose names do (or do not) match pattern.
tally() {
  local stage=$1 report=$2 pattern=$3 invert=$4
  local ran=0 passed=0 broke=0 skipped=0 disabled=0 status name reason
  while IFS=$'\t' read -r status name reason; do
    if [ "$invert" = 1 ]; then [[ $name =~ $pattern ]] && continue; else [[ $name =~ $pattern ]] || continue; fi
    case $status in
      run) ran=$((ran + 1)); passed=$((passed + 1)) ;;
      failed) ran=$((ran + 1)); broke=$((broke + 1)) ;;
      skipped) skipped=$((skipped + 1)); skips+=("$stage"$'\t'"${reason:-no reason given}"$'\t'"$name") ;;
      # Written off on purpose (DISABLED_ in its name): neither run nor failed.
      disabled) disabled=$((disabled + 1)); skips+=("$stage"$'\t'"it is disabled"$'\t'"$name") ;;
    esac
  done < <(tests_of "$report")
  local part="$stage $passed of $ran passed"
  [ "$skipped" -gt 0 ] && part+=", $skipped skipped"
  [ "$disabled" -gt 0 ] && part+=", $disabled disabled"
  if [ "$broke" -gt 0 ]; then
    part+=", $broke FAILED"
    failed=1
  fi
  if [ $((ran + skipped)) -eq 0 ]; then
    part="$stage: no test ran"
    failed=1
  fi
  parts+=("$part")
}

if [ -f "$results/plain.xml" ]; then
  tally plain "$results/plain.xml" '^Valgrind\.' 1
  tally valgrind "$results/plain.xml" '^Valgrind\.' 0
else
  parts+=("plain and valgrind: no report (their build or run stopped short)")
  failed=1
fi

if [ -f "$results/sanitizers.xml" ]; then
  tally sanitizers "$results/sanitizers.xml" '^$' 1
else
  parts+=("sanitizers: no report (the build or run stopped short)")
  failed=1
fi

if [ -s "$results/fuzz.txt" ]; then
  while read -r target verdict runs; do
    parts+=("fuzz $target $verdict after ${runs:-0} runs")
    [ "$verdict" = passed ] || failed=1
  done <"$results/fuzz.txt"
else
  parts+=("fuzzing: no report (its build or run stopped short)")
  failed=1
fi

verdict=passed
[ "$failed" = 0 ] || verdict=FAILED
line="make test $verdict: $(printf '%s; ' "${parts[@]}")"
line=${line%; }
# The skipped tests, those of one stage and one reason together.
if [ "${#skips[@]}" -gt 0 ]; then
  line+=". Skipped: "
  line+=$(printf '%s\n' "${skips[@]}" | sort | awk -F'\t' '
    {
      key = $1 "\t" $2
      if (!(key in names)) { order[++n] = key; names[key] = $3 } else names[key] = names[key] ", " $3
    }
    END {
      for (i = 1; i <= n; ++i) {
        split(order[i], k, "\t")
        printf "%sunder %s %s, because %s", (i > 1 ? "; " : ""), k[1], names[order[i]], k[2]
      }
    }')
else
  line+=". Nothing skipped"
fi
echo "$line"
exit "$failed"
