# bash completion for pcata. The commands, each command's flags and what
# each flag takes are read from pcata's own --help, which is made from the
# same command table as its parser, so the completion never disagrees with it.
_pcata_help()
{
    "$1" "${@:2}" --help 2>/dev/null
}

# "--name VALUE" or "--name " for each flag of a section of a help.
_pcata_flags()
{
    sed -n "$2{s/^  \(--[a-z0-9-]*\)\( \([^ ]*\)\)\{0,1\}\( .*\)\{0,1\}$/\1 \3/p}" <<<"$1"
}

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
    local top commands machine output
    top=$(_pcata_help "$pcata")
    commands=$(sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\( [a-z][a-z-]*\)\{0,1\}\)  .*/\1/p' <<<"$top")
    machine=$(_pcata_flags "$top" '/^Machine flags/,/^$/')
    output=$(_pcata_flags "$top" '/^Output flags/,/^$/')

    # Walk the words typed: flags (and their values), commands, a group's
    # word ("tape") waiting for its command. The last command's help says
    # what it takes.
    local known=$machine$'\n'$output command="" group="" help="" help_of="" own="" i word value
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $word == -- ]]; then
            # A program and its arguments follow (pcata sg -- ...).
            COMPREPLY=($(compgen -f -- "$cur"))
            return
        elif [[ $word == --* ]]; then
            [[ $word == *=* ]] && continue
            value=$(awk -v f="$word" '$1 == f {print $2}' <<<"$known")
            [[ -n $value ]] && ((i++))
        elif [[ -n $group ]] && grep -qx -- "$group $word" <<<"$commands"; then
            command="$group $word" group=""
        elif grep -qx -- "$word" <<<"$commands"; then
            command=$word
        elif grep -q -- "^$word " <<<"$commands"; then
            group=$word
            continue
        else
            continue
        fi
        if [[ -n $command && $command != "$help_of" ]]; then
            # A command's flags, and those of a command that runs it
            # (trace), which may follow it; the machine's where it runs the driver.
            help_of=$command
            help=$(_pcata_help "$pcata" $command)
            own+=$'\n'$(_pcata_flags "$help" '/^Flags:/,/^$/')
            known=$output$own
            grep -q "Machine flags: see" <<<"$help" && known+=$'\n'$machine
        fi
    done

    # The value of a flag: a file name where it names one, one of the words
    # its help lists (a|b).
    value=$(awk -v f="$prev" '$1 == f {print $2}' <<<"$known")
    if [[ $prev == --* && -n $value ]]; then
        case $value in
            FILE | IMAGE | PATH | DIR) COMPREPLY=($(compgen -f -- "$cur")) ;;
            *"|"*) COMPREPLY=($(compgen -W "${value//|/ }" -- "$cur")) ;;
            *) COMPREPLY=() ;;
        esac
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(awk '{print $1}' <<<"$known")" -- "$cur"))
    elif [[ -n $group ]]; then
        COMPREPLY=($(compgen -W "$(sed -n "s/^$group //p" <<<"$commands")" -- "$cur"))
    elif [[ -z $command ]] || grep -q "^usage: pcata .*COMMAND\]\{0,1\}\( \[FLAGS\]\)\{0,1\}$" <<<"$help"; then
        # A command, also where one takes a command (trace, help).
        COMPREPLY=($(compgen -W "$(cut -d' ' -f1 <<<"$commands" | sort -u)" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _pcata pcata
