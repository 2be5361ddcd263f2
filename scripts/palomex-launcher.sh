#!/bin/sh
# The launcher at the top of a Palomex program folder ("palomex/palomex" beside "palomex/bin/").
# It starts the update installed last ("current" in the data folder) when that was installed
# after this folder's own program was made, else this folder's program, and tells the program
# which folder it was started from.
here=$(dirname "$(readlink -f "$0")")
case ${XDG_DATA_HOME:-} in
/*) data=$XDG_DATA_HOME ;;
*) data=$HOME/.local/share ;;
esac
program=$here/bin/palomex
installed=$data/io.palomexhq.vezedovi/current/bin/palomex
if [ -x "$installed" ] && [ "$installed" -nt "$program" ]; then
  program=$installed
fi
PALOMEX_PROGRAM_DIR=$here
export PALOMEX_PROGRAM_DIR
exec "$program" "$@"
