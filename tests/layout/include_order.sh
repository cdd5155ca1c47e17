#!/usr/bin/env bash
# include_order.sh SRC_DIR
#
# Checks that the folders of SRC_DIR include one another one way only, down the layer order
# that include_order.awk beside this script holds (its header says the rules): one grep over
# every include line of the tree and one awk over its output, whatever the size of the tree.
#
# Prints every include that breaks the order and exits 1; a folder that is missing from the
# order fails too, so a new folder is placed on purpose.
set -uo pipefail
src=${1:?usage: include_order.sh SRC_DIR}
src=${src%/}
here=${BASH_SOURCE[0]%/*}
[[ $here == "${BASH_SOURCE[0]}" ]] && here=.
shopt -s nullglob

{
  printf '%s\n' "$src"/*/
  grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' --include='*.cc' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src" || [ $? -eq 1 ]  # a tree without includes breaks nothing
} | awk -v root="$src/" -f "$here/include_order.awk"
