#!/usr/bin/env bash
# Keeps the source folders in their layers: a file includes only from its own
# folder and from the layers below it, never from one above or beside it.
# Prints each include that breaks the order as file:line and fails.
#
#   app                             the entry point, the context, the hosts
#   operator_ui                     the operator's endpoints and pages
#   guide  orchestration  dns       the subsystems (side by side: none sees another)
#   clients                         the guide-data, vendor and HTTP clients
#   base                            utilities and I/O blocks
set -euo pipefail
cd "$(dirname "$0")/.."

layer_of() {
  case "$1" in
    base) echo 0 ;;
    clients) echo 1 ;;
    guide | orchestration | dns) echo 2 ;;
    operator_ui) echo 3 ;;
    app) echo 4 ;;
    *) echo "" ;;
  esac
}

bad=0
while IFS=: read -r file line text; do
  from=${file#src/}
  from=${from%%/*}
  to=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
  [ "$to" = "$text" ] && continue  # not a folder of ours
  [ "$from" = "$to" ] && continue
  lf=$(layer_of "$from")
  lt=$(layer_of "$to")
  if [ -z "$lf" ]; then
    echo "$file:$line: the folder src/$from has no layer (add it to scripts/check_layers.sh)"
    bad=1
  elif [ -z "$lt" ]; then
    echo "$file:$line: includes from $to, which is not a source folder with a layer"
    bad=1
  elif [ "$lt" -ge "$lf" ]; then
    what=$([ "$lt" -eq "$lf" ] && echo "beside it" || echo "above it")
    echo "$file:$line: $from includes from $to, a layer $what: $text"
    bad=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src --include='*.cpp' --include='*.hpp')

if [ "$bad" -ne 0 ]; then
  echo "Layer check failed: move the code, or declare an interface below that the layer above implements."
  exit 1
fi
echo "Layer check: every include points down."
