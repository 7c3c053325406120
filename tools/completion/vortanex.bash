# bash completion for vortanex. The verbs, options and card profiles are read
# from the command itself (--help, VERB --help, --list-cards), so that what is
# completed is always what the installed command accepts.

_vortanex_words() {  # the options and verbs a help text lists
    "$@" --help 2>/dev/null | awk '
        /^Subcommands:/ { verbs = 1; next }
        /^[A-Za-z]/ { verbs = 0 }
        verbs && /^  [a-z]/ { print $1; next }
        /^  -/ {
            n = split($1, names, ",")
            for (i = 1; i <= n; i++) { sub(/[ =].*/, "", names[i]); if (names[i] ~ /^-/) print names[i] }
        }'
}

_vortanex() {
    local cur prev verb i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case "$prev" in
        --card)
            COMPREPLY=($(compgen -W "none $(vortanex --list-cards 2>/dev/null | awk '/^  [a-z0-9]/ { print $1 }')" -- "$cur"))
            return ;;
        --protocol)
            COMPREPLY=($(compgen -W "t0 t1 any" -- "$cur"))
            return ;;
        --pcap|--trace-file|--control|script|scenario)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
    esac
    verb=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case "${COMP_WORDS[i]}" in
            -*) ;;
            *) if [ "${COMP_WORDS[i-1]}" != --card ] && [ "${COMP_WORDS[i-1]}" != --protocol ]; then
                   verb=${COMP_WORDS[i]}; break
               fi ;;
        esac
    done
    if [ -n "$verb" ]; then
        COMPREPLY=($(compgen -W "$(_vortanex_words vortanex "$verb")" -- "$cur"))
        [[ "$cur" != -* ]] && COMPREPLY+=($(compgen -f -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$(_vortanex_words vortanex)" -- "$cur"))
    fi
}
complete -F _vortanex vortanex
