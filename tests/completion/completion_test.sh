#!/usr/bin/env bash
# hoist's bash completion, run the way bash runs it: COMP_WORDS and
# COMP_CWORD set for a command line, then the completion function.
# Usage: completion_test.sh COMPLETION_FILE
set -uo pipefail
source /usr/share/bash-completion/bash_completion || exit 1
source "$1" || exit 1

dir=$(mktemp -d "${TMPDIR:-/tmp}/hoist-completion-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" && mkdir programs && touch programs/prog1 programs/prog2 tool
# A program with a completion of its own, as bash-completion would load it.
complete -W 'alpha beta' prog1

failures=0
# expect "COMMAND LINE" "EXPECTED COMPLETIONS": the line is completed at its end.
expect() {
    local line=$1 expected=$2
    COMP_LINE=$line
    COMP_POINT=${#line}
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _hoist hoist "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    if [[ ${got% } != "$expected" ]]; then
        echo "completing '$line': got '${got% }', expected '$expected'"
        failures=$((failures + 1))
    fi
}

expect 'hoist --' '--help --version'
expect 'hoist programs/pr' 'programs/prog1 programs/prog2'
expect 'hoist t' 'tool'
# PROGRAM's own completion, found by its name.
expect 'hoist programs/prog1 al' 'alpha'
expect 'hoist programs/prog1 ' 'alpha beta'
# Template arguments, only right after PROGRAM.
expect 'hoist programs/prog1 --re' '--reserved_at_zero=0xXXXXXXXXXXXXXXXX'
expect 'hoist programs/prog1 --r_debug=0xXXXXXXXXXXXXXXXX --re' '--reserved_at_zero=0xXXXXXXXXXXXXXXXX'
expect 'hoist programs/prog1 alpha --re' ''
# Through the dynamic linker: its PROGRAM is a file, then that program's words.
expect 'hoist /lib64/ld-linux-x86-64.so.2 programs/pr' 'programs/prog1 programs/prog2'
expect 'hoist /lib64/ld-linux-x86-64.so.2 programs/prog1 b' 'beta'
expect 'hoist /lib64/ld-linux-x86-64.so.2 --argv0 x programs/prog1 b' 'beta'
expect 'hoist /lib64/ld-linux-x86-64.so.2 --argv0 t' 'tool'

exit $((failures != 0))
