#!/usr/bin/env bash
# include_order_test.sh CHECKER SRC_DIR: the tree's own includes keep the layer order, and the
# checker catches each kind of break in a small tree of its own. The small trees go through the
# checker's rules in one run (each tree is checked apart from the others); one of them is also
# planted on disk and goes through the whole checker.
set -uo pipefail
checker=${1:?usage: include_order_test.sh CHECKER SRC_DIR}
src=${2:?usage: include_order_test.sh CHECKER SRC_DIR}
rules=${checker%/*}/include_order.awk
[[ $checker == */* ]] || rules=include_order.awk
fail=0

if ! out=$("$checker" "$src"); then
  echo "FAIL: the tree breaks the layer order:"
  echo "$out"
  fail=1
fi

FOLDERS=(core platform files agent_records client store transport sftp ssh terminal localfs agent_bridge agent_service
  cli app ipc shell main)
input=""
names=()
declare -A want text

# expect NAME pass|fail [TEXT] "folder/file:include"...: a tree of the usual folders (and those
# its files name) holding one file per argument with that include, the checker's verdict on it,
# and a text it prints.
expect() {
  local name=$1
  names+=("$name")
  want[$name]=$2
  text[$name]=$3
  shift 3
  local f spec file
  for f in "${FOLDERS[@]}"; do input+="$name/$f/"$'\n'; done
  for spec in "$@"; do
    file=${spec%%:*}
    input+="$name/${file%%/*}/"$'\n'
    input+="$name/$file:2:  #include \"${spec#*:}\""$'\n'
  done
}

expect "downward includes" pass "" \
  "ssh/session.cpp:sftp/client.hpp" "sftp/client.hpp:transport/transport.hpp" \
  "transport/transport.cpp:core/fs.hpp" "terminal/x.cpp:shell/host.hpp" "main/m.cpp:shell/shell.hpp" \
  "shell/shell.cpp:core/encoding.hpp" "terminal/a.cpp:localfs/b.hpp" "ssh/s.cpp:session.hpp" \
  "ipc/c.cpp:nlohmann/json.hpp"
expect "the transport including the session layer" fail "src/transport/pump.cpp:2: transport includes ssh/session.hpp" \
  "transport/pump.cpp:ssh/session.hpp"
expect "the SFTP client including the session layer" fail "sftp includes ssh/session.hpp" \
  "sftp/client.cpp:ssh/session.hpp"
expect "a folder of the same layer" fail "platform includes files/f.hpp, which is not below it" \
  "platform/p.cpp:files/f.hpp"
expect "the store including the transport" fail "store includes transport/transport.hpp" \
  "store/s.cpp:transport/transport.hpp"
expect "the shell including the backend" fail "shell may include only: core" "shell/window.cpp:store/records.hpp"
expect "a subsystem including the shell's window" fail "the backend sees only shell/host.hpp" \
  "terminal/t.cpp:shell/window.hpp"
expect "the store including the shell's interface" fail "the backend sees only shell/host.hpp" \
  "store/t.cpp:shell/host.hpp"
expect "subsystems in a loop" fail "in a loop: " "terminal/a.cpp:localfs/b.hpp" "localfs/b.cpp:terminal/a.hpp"
expect "subsystems in a longer loop" fail "in a loop: " "terminal/a.cpp:localfs/b.hpp" \
  "localfs/b.cpp:agent_bridge/c.hpp" "agent_bridge/c.cpp:terminal/a.hpp"
expect "a relative include" fail "relative include" "ssh/a.cpp:../sftp/client.hpp"
expect "the agent's records below the client, the console, the bridge host and the agent service" pass "" \
  "agent_records/task_record.cpp:core/json.hpp" "agent_bridge/connection_writer.cpp:agent_records/task_record.hpp" \
  "agent_bridge/connection_writer.cpp:ssh/session.hpp" "client/c.cpp:agent_records/task_record.hpp" \
  "cli/x.cpp:agent_records/task_record.hpp" "cli/x.cpp:client/c.hpp" "main/nrv.cpp:cli/x.hpp" \
  "agent_service/h.cpp:agent_bridge/connection_writer.hpp" "agent_service/h.cpp:client/c.hpp"
expect "the agent's records including the bridge host" fail \
  "agent_records includes agent_bridge/connection_writer.hpp" \
  "agent_records/task_record.cpp:agent_bridge/connection_writer.hpp"
expect "the client including the bridge host" fail "client includes agent_bridge/connection_writer.hpp" \
  "agent_bridge/connection_writer.cpp:core/a.hpp" "client/c.cpp:agent_bridge/connection_writer.hpp"
expect "the bridge host and the agent service in a loop" fail "in a loop" \
  "agent_service/h.cpp:agent_bridge/b.hpp" "agent_bridge/b.cpp:agent_service/h.hpp"
expect "the console including the bridge host" fail "cli may include only" "cli/x.cpp:agent_bridge/b.hpp"
expect "the console including the store" fail "cli may include only" "cli/x.cpp:store/records.hpp"
expect "a folder missing from the order" fail "src/newpart is not placed" "newpart/a.cpp:core/fs.hpp"

# Every tree at once; the breaks come back as "TREE<TAB>text".
declare -A said
while IFS=$'\t' read -r name line; do
  said[$name]+="$line"$'\n'
done < <(printf '%s' "$input" | awk -v root="" -v trees=1 -f "$rules")
for name in "${names[@]}"; do
  got=pass
  [[ -n ${said[$name]+x} ]] && got=fail
  if [[ $got != "${want[$name]}" ]]; then
    echo "FAIL: $name: expected ${want[$name]}, got $got: ${said[$name]:-}"
    fail=1
  elif [[ -n ${text[$name]} && ${said[$name]} != *"${text[$name]}"* ]]; then
    echo "FAIL: $name: expected the text \"${text[$name]}\" in: ${said[$name]}"
    fail=1
  fi
done

# A bad include planted in a tree on disk fails the whole checker, and it names the line.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/core" "$work/transport" "$work/ssh"
printf '#include <string>\n  #  include "ssh/session.hpp"\n' >"$work/transport/pump.cpp"
if out=$("$checker" "$work"); then
  echo "FAIL: a planted bad include passed the checker: $out"
  fail=1
elif [[ $out != *"src/transport/pump.cpp:2: transport includes ssh/session.hpp, which is not below it"* ]]; then
  echo "FAIL: the planted bad include is not named: $out"
  fail=1
fi

exit $fail
