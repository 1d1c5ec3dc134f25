#!/usr/bin/env bash
# Says why each test that a ctest run skipped was skipped, from what the
# test printed, which ctest keeps in its log but does not show; fails where
# a skipped test printed no reason.
#   .ci/skips.sh LAST_TEST_LOG CTEST_OUTPUT
# A GoogleTest test's reason is the text after its "Skipped" line; a
# script's, the last line that it printed.
set -euo pipefail
usage='usage: .ci/skips.sh LAST_TEST_LOG CTEST_OUTPUT'
log=${1:?$usage}
output=${2:?$usage}
skipped=$(sed -nE 's/^[[:space:]]*([0-9]+) - .* \(Skipped\)$/\1/p' "$output" | paste -sd ' ')
[[ -n $skipped ]] || { echo "skips: no test skipped"; exit 0; }
awk -v skipped=" $skipped " '
  function close_test() {
    if (number != "" && index(skipped, " " number " ")) {
      reason = gtest_reason != "" ? gtest_reason : last
      if (reason == "") { print "skips: " name ": skipped without a reason"; bad = 1 }
      else print "skips: " name ": " reason
      count++
    }
    number = ""
  }
  match($0, /^[0-9]+\/[0-9]+ Testing: /) {
    close_test()
    number = substr($0, 1, index($0, "/") - 1)
    name = substr($0, RLENGTH + 1)
    inside = 0; in_skip = 0; gtest_reason = ""; last = ""
    next
  }
  /^Output:$/ { inside = 1; getline; next }
  /^<end of output>$/ { inside = 0; next }
  inside && /: Skipped$/ { in_skip = 1; next }
  inside && /^\[  SKIPPED \]/ { in_skip = 0; next }
  inside && in_skip && NF { gtest_reason = gtest_reason (gtest_reason == "" ? "" : " ") $0; next }
  inside && NF { last = $0 }
  END {
    close_test()
    if (count != split(skipped, numbers, " ")) { print "skips: a skipped test is not in " FILENAME; bad = 1 }
    if (!bad) print "skips: " count " tests skipped, each with its reason"
    exit bad
  }
' "$log"
