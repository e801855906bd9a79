#!/usr/bin/env bash
# Whole-program runs as a Unix user meets them: closed standard streams, signals a job was
# started with ignored, FIFOs and /dev/stdin, a file-size limit, names through symbolic links,
# names longer than the name item, one file both read and written as the report.
#
# Usage: unix_conventions_test.sh PROGRAM [CASE...]
# Each case (all of them when none is named) runs in a directory of its own and prints "ok",
# "FAIL" with the reason, or "skip" with the reason; the last line counts them. Every run of the
# program has a deadline, so a hang fails one case. The status is 1 when a case failed, 77 when
# every case run was skipped, else 0.
set -u
# A run that ended early must not take the script with it when it writes to the run.
trap "" PIPE

prog=$(readlink -f "$1")
shift
# A shell without job control starts background jobs with interrupt and quit ignored; the runs
# that are meant to meet a console signal start with its default action.
# (An array, not a function: a function put in the background runs in a subshell of its own,
# whose process id would be the one signalled.)
with_signals=(env --default-signal=INT,QUIT,HUP)
work=$(mktemp -d)
trap 'jobs -p | xargs -r kill -9 2>/dev/null; rm -rf "$work"' EXIT
passed=0
failed=0
skipped=0

# 40 points in the plane, two well-separated groups.
write_points() {
  local i
  for ((i = 0; i < 20; i++)); do printf '%d.5 %d\n' "$i" "$((i % 3))"; done >"$1"
  for ((i = 0; i < 20; i++)); do printf '%d.5 %d\n' "$((100 + i))" "$((50 + i % 4))"; done >>"$1"
}

# Points enough for a report larger than a pipe's buffer.
write_many_points() {
  awk 'BEGIN { for (i = 0; i < 6000; i++) printf "%d %d\n", i % 97, (i * 7) % 89 }' >"$1"
}

fail() {
  echo "FAIL: $*"
  return 1
}

# The report line "*A3, m=..." of report $1.
points_in() { tr -d '\r' <"$1" 2>/dev/null | sed -n 's/^ *\*A3, m= *//p'; }

# Waits at most $2 seconds for process $1 to end; its status in $status. Fails when it hangs.
wait_for() {
  local pid=$1 limit=$2 waited=0
  while kill -0 "$pid" 2>/dev/null; do
    if ((waited >= limit * 10)); then
      kill -9 "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  wait "$pid"
  status=$?
  return 0
}

# Waits at most five seconds until the main thread of process $1 has signal $2 (a name) blocked,
# which the program does once it has started up, before it starts its console-event thread.
wait_until_blocked() {
  local pid=$1 bit=$((1 << ($(kill -l "$2") - 1))) tries key mask
  for ((tries = 0; tries < 500; tries++)); do
    while read -r key mask; do
      [ "$key" = SigBlk: ] && (((16#$mask) & bit)) && return 0
    done 2>/dev/null </proc/"$pid"/status
    sleep 0.01
  done
  return 1
}

# Waits at most ten seconds until the main thread of process $1 waits in a system call on its
# descriptor of file $2: for a FIFO that nobody reads, a write that blocks.
wait_until_waiting_on() {
  local pid=$1 file=$2 tries link number first rest
  for ((tries = 0; tries < 1000; tries++)); do
    for link in /proc/"$pid"/fd/*; do
      [ "$link" -ef "$file" ] || continue
      read -r number first rest 2>/dev/null </proc/"$pid"/syscall
      [ "$first" = "$(printf '0x%x' "${link##*/}")" ] && return 0
    done
    sleep 0.01
  done
  return 1
}

# Standard error closed: the diagnostic of a bad value must not land in the data file, which
# would otherwise get descriptor 2.
case_closed_standard_error() {
  write_points d.dat
  echo "1.5 oops" >>d.dat
  cp d.dat d.orig
  echo "2 2 10 d.dat r.rep" >p
  timeout 20 "$prog" <p 2>&-
  local s=$?
  [ "$s" -eq 59 ] || fail "status $s, expected the syntax error (59)"
  cmp -s d.dat d.orig || fail "the data file was changed"
}

# Standard input closed: it reads as empty, so the parameters meet the end of the file (24), and
# no file the run opens is taken for standard input.
case_closed_standard_input() {
  timeout 20 "$prog" <&- 2>err
  local s=$?
  [ "$s" -eq 24 ] || fail "status $s: $(head -1 err)"
  grep -q 'unit 5, file CONIN\$' err || fail "no diagnostic for CONIN\$: $(head -1 err)"
}

# Standard output closed and the report named CON: the report must not land in the data file.
case_closed_standard_output() {
  write_points d.dat
  cp d.dat d.orig
  echo "2 2 10 d.dat CON" >p
  timeout 20 "$prog" <p >&-
  local s=$?
  [ "$s" -eq 0 ] || fail "status $s"
  cmp -s d.dat d.orig || fail "the data file was changed"
}

# A signal ignored when the program starts (nohup, background jobs) stays ignored: the run goes
# on and ends normally once its parameters arrive. The signal is sent once the run has started
# up, which shows in the console signals it handles being blocked.
ignored_signal_case() {
  local signal=$1 handled
  write_points d.dat
  mkfifo in
  "${with_signals[@]}" --ignore-signal="$signal" "$prog" <in >/dev/null 2>err &
  local pid=$!
  exec 3>in
  printf '2 2 10 ' >&3
  for handled in INT QUIT HUP; do [ "$handled" != "$signal" ] && break; done
  wait_until_blocked "$pid" "$handled" || fail "the run did not start up"
  kill -"$signal" "$pid" 2>/dev/null
  printf 'd.dat r.rep\n' >&3
  exec 3>&-
  wait_for "$pid" 20 || fail "the run hung"
  [ "$status" -eq 0 ] || fail "status $status: $(head -1 err)"
  [ "$(points_in r.rep)" = 40 ] || fail "no complete report"
}
case_hangup_ignored() { ignored_signal_case HUP; }
case_interrupt_ignored() { ignored_signal_case INT; }
case_quit_ignored() { ignored_signal_case QUIT; }

# The report goes to a FIFO whose reader never reads: the write blocks, and an interrupt must
# still end the run at once with its diagnostic.
case_interrupt_while_write_blocks() {
  write_many_points d.dat
  mkfifo r.fifo
  exec 4<>r.fifo  # a reader that never reads
  echo "2 3 10 d.dat r.fifo" >p
  "${with_signals[@]}" "$prog" <p >/dev/null 2>err &
  local pid=$!
  wait_until_waiting_on "$pid" r.fifo || fail "the write to the FIFO did not block"
  kill -INT "$pid"
  wait_for "$pid" 10 || fail "the interrupt did not end the run"
  [ "$status" -eq 130 ] || fail "status $status, expected the end by SIGINT (130)"
  exec 4<&-
  grep -q 'control-C' err || fail "no control-C diagnostic: $(head -1 err)"
}

# Points from a FIFO: the run ends when the writer closes it.
case_data_from_fifo() {
  write_points points
  mkfifo d.fifo
  (cat points >d.fifo) &
  echo "2 2 10 d.fifo r.rep" >p
  timeout -s KILL 20 "$prog" <p
  local s=$?
  [ "$s" -eq 0 ] || fail "status $s (137: hung)"
  [ "$(points_in r.rep)" = 40 ] || fail "m is $(points_in r.rep)"
}

# /dev/stdin as the data file while standard input is a pipe: the points after the parameters.
case_data_from_dev_stdin() {
  write_points points
  { echo "2 2 10 '/dev/stdin' r.rep"; cat points; } | timeout -s KILL 20 "$prog"
  local s=${PIPESTATUS[1]}
  [ "$s" -eq 0 ] || fail "status $s (137: hung)"
  [ "$(points_in r.rep)" = 40 ] || fail "m is $(points_in r.rep)"
}

# The system call that process $1 sleeps in, as /proc shows it; nothing while it runs.
sleeping_in() {
  local stat number rest
  stat=$(cat /proc/"$1"/stat 2>/dev/null) || return
  stat=${stat##*) }
  [ "${stat:0:1}" = S ] || return
  read -r number rest 2>/dev/null </proc/"$1"/syscall && [ "$number" != running ] && echo "$number"
}

# Waits at most ten seconds until the main thread of process $1 sleeps opening a FIFO that has
# no reader: in the system call that a reference process, blocked the same way, sleeps in.
wait_until_opening_fifo() {
  local pid=$1 tries reference=
  mkfifo ref.fifo
  (exec 5>ref.fifo) &
  local opener=$!
  for ((tries = 0; tries < 1000; tries++)); do
    reference=$(sleeping_in "$opener")
    [ -n "$reference" ] && break
    sleep 0.01
  done
  exec 6<ref.fifo  # lets the reference process go
  wait "$opener"
  exec 6<&-
  for ((tries = 0; tries < 1000; tries++)); do
    [ -n "$reference" ] && [ "$(sleeping_in "$pid")" = "$reference" ] && return 0
    sleep 0.01
  done
  return 1
}

# A report named after a FIFO delivers the whole report to its reader.
case_report_to_fifo() {
  write_points d.dat
  echo "2 2 10 d.dat r.rep" >p
  timeout 20 "$prog" <p || fail "the reference run failed"
  mkfifo r.fifo
  echo "2 2 10 d.dat r.fifo" >p
  # The reader comes late: the run waits for it in the open of the report.
  "$prog" <p &
  local pid=$!
  wait_until_opening_fifo "$pid" || fail "the run did not wait for the report's reader"
  cat r.fifo >got &
  local reader=$!
  wait_for "$pid" 20 || fail "the run hung"
  [ "$status" -eq 0 ] || fail "status $status"
  wait_for "$reader" 10 || fail "the reader hung"
  # The report names its own report file; compare the rest.
  diff <(grep -v outfile= r.rep) <(grep -v outfile= got) >/dev/null || fail "the report differs"
}

# A file-size limit: the write fails with a diagnostic instead of the run being killed, and the
# report holds whole lines only.
case_file_size_limit() {
  write_many_points d.dat
  echo "2 3 10 d.dat r.rep" >p
  (ulimit -f 2; exec timeout 20 "$prog" <p 2>err)
  local s=$?
  [ "$s" -eq 38 ] || fail "status $s"
  grep -q '(38)' err || fail "no message 38: $(head -1 err)"
  grep -qi 'too large' err || fail "no system text: $(head -1 err)"
  [ "$(tail -c 2 r.rep | od -An -c | tr -d ' ')" = '\r\n' ] || fail "the report ends in half a line"
}

# ".." after a symbolic link goes where the system resolves it: lnk -> real/sub, so
# lnk/../d.dat is real/d.dat.
case_dot_dot_after_link() {
  mkdir -p real/sub
  ln -s real/sub lnk
  write_points real/d.dat
  echo "2 2 10 'lnk/../d.dat' 'lnk/../r.rep'" >p
  timeout 20 "$prog" <p
  local s=$?
  [ "$s" -eq 0 ] || fail "status $s"
  [ ! -e d.dat ] || fail "./d.dat was created"
  [ ! -e r.rep ] || fail "./r.rep was written"
  [ "$(points_in real/r.rep)" = 40 ] || fail "real/r.rep does not hold the 40 points"
}

# A name longer than its 255-character item is refused (message 43) instead of being cut to
# another file's name.
long_name_case() {
  local which=$1
  # Directories making up 246 characters, so that the item keeps "points-20" of the file name.
  local path=d
  while [ ${#path} -lt 230 ]; do path=$path/directory; done
  path=$path/$(printf '%*s' $((245 - ${#path} - 1)) '' | tr ' ' x)
  mkdir -p "$path"
  write_points "$path/points-2024.dat"
  local short=$path/points-20 short_report=$path/report-fi
  if [ "$which" = data ]; then
    echo "2 2 10 '$path/points-2024.dat' r.rep" >p
  else
    write_points d.dat
    echo "2 2 10 d.dat '$path/report-final.txt'" >p
  fi
  timeout 20 "$prog" <p 2>err
  local s=$?
  [ "$s" -eq 43 ] || fail "status $s: $(head -1 err)"
  [ ! -e "$short" ] && [ ! -e "$short_report" ] || fail "the cut name was created"
}
case_long_data_name() { long_name_case data; }
case_long_report_name() { long_name_case report; }

# The report is the file standard input reads: refused (47), the input intact.
case_report_is_standard_input() {
  write_points points
  { echo '2 2 10 CONIN$ all.txt'; cat points; } >all.txt
  cp all.txt all.orig
  timeout 20 "$prog" <all.txt 2>err
  local s=$?
  [ "$s" -eq 47 ] || fail "status $s: $(head -1 err)"
  cmp -s all.txt all.orig || fail "the input was changed"
}

# The report goes to standard output, which is appended to the data file: refused (47).
case_report_to_output_is_data() {
  write_points d.dat
  cp d.dat d.orig
  echo "2 2 10 d.dat CON" >p
  timeout 20 "$prog" <p >>d.dat 2>err
  local s=$?
  [ "$s" -eq 47 ] || fail "status $s: $(head -1 err)"
  cmp -s d.dat d.orig || fail "the data file was changed"
}

# The data file connected read-only (a read-only mount) and the report reaching it through a
# writable path: refused (47), the data intact.
case_read_only_data_is_report() {
  mkdir rw ro
  write_points rw/d.dat
  cp rw/d.dat d.orig
  echo "2 2 10 'ro/d.dat' 'rw/d.dat'" >p
  if ! unshare -m true 2>/dev/null; then
    echo "skip: no mount namespace here"
    return 2
  fi
  unshare -m sh -c 'mount --bind rw ro && mount -o remount,bind,ro ro &&
                    exec timeout 20 "$0" <p 2>err' "$prog"
  local s=$?
  [ "$s" -eq 47 ] || fail "status $s: $(head -1 err)"
  cmp -s rw/d.dat d.orig || fail "the data file was changed"
}

# Standard input is never read past the parameter statement's last line.
case_standard_input_left_for_the_next_reader() {
  write_points d.dat
  local rest
  rest=$({ echo "2 2 10 d.dat r.rep"; echo "next line"; } | { timeout 20 "$prog"; cat; })
  [ "$rest" = "next line" ] || fail "what is left is '$rest'"
}

# Points piped on standard input: all of them are read.
case_points_through_a_pipe() {
  write_many_points points
  { echo '2 3 10 CONIN$ r.rep'; cat points; } | timeout 60 "$prog"
  [ "$(points_in r.rep)" = 6000 ] || fail "m is $(points_in r.rep)"
}

cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=($(declare -F | awk '{print $3}' | grep '^case_' | sed 's/^case_//'))
for name in "${cases[@]}"; do
  case=case_$name
  if ! declare -F "$case" >/dev/null; then
    echo "FAIL $name: no such case"
    failed=$((failed + 1))
    continue
  fi
  dir=$work/${case#case_}
  mkdir "$dir"
  out=$(cd "$dir" && $case 2>&1)
  result=$?
  if [ $result -eq 2 ]; then
    echo "skip ${case#case_}: $out"
    skipped=$((skipped + 1))
  elif [ $result -eq 0 ] && ! grep -q '^FAIL' <<<"$out"; then
    echo "ok   ${case#case_}"
    passed=$((passed + 1))
  else
    echo "FAIL ${case#case_}: $(grep '^FAIL' <<<"$out" | head -1)"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ] || exit 1
[ $passed -gt 0 ] || [ $skipped -eq 0 ] || exit 77
exit 0
