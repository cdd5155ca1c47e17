#!/usr/bin/env bash
# include_order.sh SRC_DIR
#
# Checks that the folders of SRC_DIR include one another one way only, down the layer order:
#   core; platform, files, agent_records; client; store; transport; sftp; ssh; the
#   subsystems (agent_bridge and agent_service among them); app; ipc; main
# A folder includes its own headers and those of folders in lower layers; the subsystems may
# include one another as long as no loop forms. `shell` stands apart: it includes only `core`,
# and of its headers the backend sees only `shell/host.hpp` (from the subsystems up); `main`
# wires everything. `cli` and `mcp` include only `core`, `client` and `agent_records`.
#
# Prints every include that breaks the order and exits 1; a folder that is missing from the
# table below fails too, so a new folder is placed on purpose.
set -uo pipefail
src=${1:?usage: include_order.sh SRC_DIR}

declare -A rank=(
  [core]=0
  [platform]=10 [files]=10 [agent_records]=10
  [client]=15
  [store]=20
  [transport]=30
  [sftp]=40
  [ssh]=50
  [terminal]=60 [localfs]=60 [remotefs]=60 [transfer]=60 [forward]=60 [agent_bridge]=60 [agent_service]=60
  [app]=70
  [ipc]=80
  [main]=90 [daemon]=90
)
SUBSYSTEMS=60
# Folders outside the order, with the folders they may include.
declare -A apart=([shell]="core" [cli]="core client agent_records" [mcp]="core client agent_records")
SHELL_INTERFACE=shell/host.hpp
placed() { [[ -n ${rank[$1]+x} || -n ${apart[$1]+x} ]]; }

bad=0
edges=()
complain() {
  echo "$1"
  bad=1
}

declare -A unplaced=()
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  placed "$folder" || unplaced[$folder]=1
done
for folder in "${!unplaced[@]}"; do
  complain "src/$folder is not placed in the layer order (tests/layout/include_order.sh)"
done

while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  lineno=${rest%%:*}
  header=${rest#*:}
  header=${header#*\"}
  header=${header%%\"*}
  rel=${file#"$src"/}
  folder_from=${rel%%/*}
  where="src/$rel:$lineno"
  if [[ $header == ../* || $header == ./* ]]; then
    complain "$where: relative include \"$header\" (include as \"<folder>/<name>\")"
    continue
  fi
  [[ $header == */* ]] || continue  # a header beside the includer
  folder_to=${header%%/*}
  [[ -d $src/$folder_to ]] || continue  # not one of ours
  [[ -n ${unplaced[$folder_from]+x} || -n ${unplaced[$folder_to]+x} ]] && continue  # reported above
  from=$folder_from
  to=$folder_to
  [[ $to == "$from" ]] && continue
  [[ $from == main ]] && continue  # main wires everything
  if [[ $to == shell ]]; then
    if [[ $header == "$SHELL_INTERFACE" && -n ${rank[$from]+x} ]] && ((rank[$from] >= SUBSYSTEMS)); then continue; fi
    complain "$where: $from includes $header; the backend sees only $SHELL_INTERFACE, from the subsystems up"
    continue
  fi
  if [[ -n ${apart[$from]+x} ]]; then
    [[ " ${apart[$from]} " == *" $to "* ]] && continue
    complain "$where: $from includes $header; $from may include only: ${apart[$from]}"
    continue
  fi
  if [[ -n ${apart[$to]+x} ]]; then
    complain "$where: $from includes $header; $to is a program of its own"
    continue
  fi
  if ((rank[$to] < rank[$from])); then continue; fi
  if ((rank[$to] == SUBSYSTEMS && rank[$from] == SUBSYSTEMS)); then
    edges+=("$from $to")
    continue
  fi
  complain "$where: $from includes $header, which is not below it"
done < <(grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.cc' \
           '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src")

if ((${#edges[@]})); then
  if ! loop=$(printf '%s\n' "${edges[@]}" | sort -u | tsort 2>&1 >/dev/null); then
    complain "the subsystems include one another in a loop: $(tr '\n' ' ' <<<"$loop")"
  fi
fi

exit $bad
