#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# narration_check.sh <demo> [emulator words...]: runs the demo and checks that
# what it tells the reader matches what it shows:
#   - each "expect the library's <L> line \"<text>\"" is followed (before the
#     demo's next expectation) by a library log line of level <L> holding <text>;
#   - every error line the library logs was announced that way;
#   - the backtrace section: "captured <n> frames" with frames 1 to n-1 logged,
#     one line each, numbered in order, the demo's own three first; and
#     GetBacktraceStr's list names the same frames; BacktraceDumpFrames logs
#     as many, numbered from #00.
set -euo pipefail
demo=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/osal-demo.XXXXXX")
trap 'rm -f "$out"' EXIT
PLATFORM_LOG_LEVEL=debug PLATFORM_LOG_SHOW_FMT=0 PLATFORM_LOG_SYSLOG=0 "$@" "$demo" >"$out" 2>&1 ||
  { cat "$out"; echo "the demo failed"; exit 1; }

awk '
  function fail(msg) { print "narration_check: " msg " (line " NR ": " $0 ")"; bad = 1 }
  # A library log line: "MM-DD hh:mm:ss.mmm pid tid L tag: text".
  /^[0-9][0-9]-[0-9][0-9] [0-9:.]+ +[0-9]+ +[0-9]+ [DIWEF] / {
    level = $5
    text = $0
    sub(/^[^:]*:[^:]*:[^ ]* +[0-9]+ +[0-9]+ [DIWEF] [^ ]*: /, "", text)
    if (want != "" && level == wantLevel && index(text, want) > 0) {
      want = ""
    } else if (level == "E") {
      fail("an error line the demo did not announce")
    }
    if (inFrames && text ~ /^#[0-9][0-9] pc [0-9a-f]+  /) {
      if (substr(text, 2, 2) + 0 != framed++) fail("frame line " text ", expected #" framed - 1)
    }
    if (inDump && text ~ /^[0-9]+: /) {
      split(text, f, /: /)
      if (f[1] != ++dumped) fail("frame line " f[1] ", expected " dumped)
      # "<i>: <address>  <name>  <object>"
      n = split(text, w, /  +/)
      names[dumped] = w[2]
    }
    next
  }
  /expect the library.s [DIWEF] line "/ {
    if (want != "") fail("the line \"" want "\" announced before never came")
    wantLevel = $0
    sub(/.*expect the library.s /, "", wantLevel)
    wantLevel = substr(wantLevel, 1, 1)
    want = $0
    sub(/^[^"]*"/, "", want)
    sub(/"[^"]*$/, "", want)
  }
  /DumpBacktrace logs frames 1 to n-1/ { inDump = 1; dumped = 0 }
  /BacktraceDumpFrames logs the same frames/ { inFrames = 1; framed = 0 }
  /BacktraceDumpFrames logged [0-9]+ frames/ {
    inFrames = 0
    said = $0
    sub(/.*logged /, "", said)
    sub(/ frames.*/, "", said)
    if (said != framed || framed != dumped) fail("BacktraceDumpFrames logged " framed " lines, says " said ", " dumped " frames before")
  }
  /DumpBacktrace captured [0-9]+ frames/ {
    inDump = 0
    captured = $0
    sub(/.*captured /, "", captured)
    sub(/ frames.*/, "", captured)
    if (captured != dumped + 1) fail("captured " captured " frames, " dumped " frame lines logged")
  }
  /the [0-9]+ lines above are frames 1 to [0-9]+/ {
    said = $0
    sub(/.*the /, "", said)
    sub(/ lines.*/, "", said)
    if (said != dumped) fail("says " said " lines, " dumped " logged")
  }
  /^    \[[0-9]+\] / {
    i = $1
    gsub(/[][]/, "", i)
    listed++
    name = $0
    sub(/^    \[[0-9]+\] /, "", name)
    if (name == "(no name)") name = "(null)"
    if (names[i] != name) fail("GetBacktraceStr entry " i " is " name ", the logged frame " names[i])
  }
  END {
    if (want != "") fail("the line \"" want "\" announced last never came")
    if (dumped < 4) fail("only " dumped " frame lines")
    split("DemoCaptureBothWays DemoSomeWorker DemoBacktrace", own, " ")
    for (k = 1; k <= 3; k++) {
      if (index(names[k], own[k]) == 0) fail("frame " k " is " names[k] ", not " own[k])
    }
    if (listed != dumped) fail("GetBacktraceStr listed " listed " names, " dumped " frames logged")
    exit bad
  }' "$out" || { echo "---- the demo said:"; cat "$out"; exit 1; }
echo "the demo's narration matches its $(grep -c "expect the library" "$out") announced log lines and its backtrace"
