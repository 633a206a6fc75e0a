#!/usr/bin/env bash
# The command line on the demo city: look at it, check it, export it to Parquet and back, compare
# the two files, draw it, and write its interactive map (FILE with .html for .net).
#
#   examples/cli_demo.sh KORVANTE FILE PICTURE
#
# KORVANTE is the command to run (the installed `korvante`), FILE the network file the demo wrote,
# PICTURE the PNG to draw. Outputs go beside FILE and are replaced on every run.
set -euo pipefail
korvante=$1
file=$2
picture=$3
folder=$(dirname "$file")
stem=$(basename "$file" .net)

show() {
  echo
  echo "\$ korvante $*"
  "$korvante" "$@"
}

show info "$file"
show head "$file" -n 5 --columns name,lanes,free_speed
# validate exits with 1 when it finds something; the demo goes on and shows it.
show validate "$file" || [ $? -eq 1 ]
show export "$file" "$folder/$stem-parquet" --format parquet --force
show import "$folder/$stem-parquet" "$folder/$stem-again.net" --force
show diff "$file" "$folder/$stem-again.net"
show plot "$file" -o "$picture" --column free_speed --force
show view "$file" -o "$folder/$stem.html" --column free_speed --force
