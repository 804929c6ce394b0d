# bash completion for hoist (needs bash-completion).
#
# hoist PROGRAM [TEMPLATE...] [ARG...]: PROGRAM is a path, which hoist opens
# as given and never looks up in PATH, so it completes as a file name; the
# words after it complete as PROGRAM's own, with the completion bash has for
# PROGRAM's name, as after sudo or env.  Started through the dynamic linker
# (hoist /lib64/ld-linux-x86-64.so.2 PROGRAM ...), the linker's PROGRAM
# completes as a file and its words as its own.

_hoist_templates='--r_debug=0xXXXXXXXXXXXXXXXX --reserved_at_zero=0xXXXXXXXXXXXXXXXX'

_hoist()
{
    local cur prev words cword
    _init_completion -n = || return

    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
        else
            _filedir
        fi
        return
    fi

    # The program whose words these are: PROGRAM, or the dynamic linker's
    # PROGRAM when PROGRAM is the linker (its own options, and their values, come first).
    local program=1 i
    if [[ ${words[1]##*/} == ld-*.so* ]]; then
        for ((i = 2; i < cword; i++)); do
            case ${words[i]} in
                --argv0 | --library-path | --preload | --audit | --inhibit-rpath | \
                    --glibc-hwcaps-prepend | --glibc-hwcaps-mask) ((i++)) ;;
                --*) ;;
                *) break ;;
            esac
        done
        if ((i >= cword)); then
            _filedir
            return
        fi
        program=$i
    fi
    _command_offset $program

    # Template arguments count only as an unbroken run right after PROGRAM.
    if ((program == 1)) && [[ $cur == --r* ]]; then
        for ((i = 2; i < cword; i++)); do
            [[ ${words[i]} == --r_debug=0x* || ${words[i]} == --reserved_at_zero=0x* ]] || return
        done
        COMPREPLY+=($(compgen -W "$_hoist_templates" -- "$cur"))
    fi
}
complete -F _hoist hoist hoist-phnum64 hoist-reserve-1g hoist-reserve-64g
