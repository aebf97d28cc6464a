# SPDX-License-Identifier: Apache-2.0
# CTest's test list (ctest --show-only=json-v1) as the guest runner's queue:
# one line per test, "<queue>\t<shell command>", where the command is
#   run NAME TIMEOUT WORKDIR SKIP_REGEX [VAR=VALUE | -VAR]... -- PROGRAM ARGS...
# (every word quoted for sh) and the queue is "any" (any worker), "lock-<name>"
# (one worker takes all of that resource lock's tests, one after another) or
# "serial" (run alone once the rest is done). Tests whose program is not one
# of the build's own (a host compiler or cmake check) go to queue "host" as
#   NAME\tREASON
# Arguments: $emulator (the emulator's words CTest puts first, a JSON array),
# $build (the build tree). Each test's TIMEOUT is taken as the tree has it:
# the tree was configured with the factor for emulated CPUs.
def prop($n): [(.properties // [])[] | select(.name == $n) | .value] | .[0];
def known: ["ENVIRONMENT", "ENVIRONMENT_MODIFICATION", "SKIP_REGULAR_EXPRESSION", "TIMEOUT",
  "WORKING_DIRECTORY", "RUN_SERIAL", "RESOURCE_LOCK", "DISABLED", "LABELS", "COST",
  "PROCESSORS", "_BACKTRACE_TRIPLES"];
def modification:
  capture("^(?<var>[^=]+)=(?<op>[a-z_]+):(?<value>.*)$") //
    error("unreadable ENVIRONMENT_MODIFICATION entry \(.)") |
  if .op == "set" then "\(.var)=\(.value)"
  elif .op == "unset" or .op == "reset" then "-\(.var)"
  else error("ENVIRONMENT_MODIFICATION operation \(.op) is not supported by the guest runner")
  end;

.tests[]
| . as $t
| ([(.properties // [])[].name] - known) as $unknown
| if ($unknown | length) > 0 then
    error("test \($t.name): property \($unknown | join(", ")) is not supported by the guest runner")
  else . end
| (.command // error("test \($t.name) has no command")) as $command
| (if $command[0:($emulator | length)] == $emulator
   then $command[($emulator | length):] else $command end) as $program
| if (prop("DISABLED") // false) == true then
    "host\t\(.name)\tdisabled in the build"
  elif ($program[0] | startswith($build + "/")) | not then
    "host\t\(.name)\tnot a target program (\($program[0] | split("/") | last)): a check of the host's tools, run by the stages under qemu-user"
  else
    ([(prop("ENVIRONMENT") // [])[] | select(test("^OSAL_TEST_EMULATOR=") | not)]
     + [(prop("ENVIRONMENT_MODIFICATION") // [])[] | modification]) as $env
    | ((prop("TIMEOUT") // error("test \($t.name) has no TIMEOUT")) | floor | tostring) as $timeout
    | ((prop("SKIP_REGULAR_EXPRESSION") // []) | join("|")) as $skip
    | (if prop("RUN_SERIAL") == true then "serial"
       elif prop("RESOURCE_LOCK") then "lock-" + (prop("RESOURCE_LOCK") | sort | join("+"))
       else "any" end) as $queue
    | "\($queue)\t" + ((["run", .name, $timeout, (prop("WORKING_DIRECTORY") // $build), $skip]
        + $env + ["--"] + $program) | map(@sh) | join(" "))
  end
