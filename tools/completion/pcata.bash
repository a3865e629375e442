# bash completion for pcata. The commands and each command's flags are taken
# from pcata's own --help, so the completion never disagrees with it.
_pcata()
{
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local pcata=${words[0]}
    case $prev in
        --machine|--cdrom|--optical|--tape|--disk|--outfile|--infile|--json-out|--vcd|--output)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W "text vcd perfetto" -- "$cur"))
            return
            ;;
    esac
    # The command typed so far: the first word that is not a flag or a flag's value.
    local commands command="" i
    commands=$("$pcata" --help 2>/dev/null | sed -n 's/^  \([a-z][a-z-]*\( [a-z][a-z-]*\)\?\)  .*/\1/p')
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --*) ;;
            *)
                if grep -qx -- "${words[i]}" <<<"$(cut -d' ' -f1 <<<"$commands")"; then
                    command=${words[i]}
                    if [[ $command == tape && $((i + 1)) -lt $cword ]]; then command="tape ${words[i+1]}"; fi
                    break
                fi
                ;;
        esac
    done
    if [[ $cur == -* ]]; then
        local flags
        if [[ -n $command ]]; then
            flags=$("$pcata" $command --help 2>/dev/null | sed -n 's/^  \(--[a-z-]*\).*/\1/p')
        fi
        flags+=" "$("$pcata" --help 2>/dev/null | sed -n 's/^  \(--[a-z-]*\).*/\1/p')
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$(cut -d' ' -f1 <<<"$commands" | sort -u)" -- "$cur"))
    elif [[ $command == tape ]]; then
        COMPREPLY=($(compgen -W "$(sed -n 's/^tape //p' <<<"$commands")" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _pcata pcata
