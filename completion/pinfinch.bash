# bash completion for pinfinch and pinfinch-sim                       -*- shell-script -*-
#
# Installed as share/bash-completion/completions/pinfinch, with .../pinfinch-sim a link to it,
# where bash-completion finds it when either command is first completed.
#
# Nothing here is a second list: the options, and the words that name their values, are read
# from the program's own --help, the setting keys from `pinfinch --list-keys` (one a line; an
# older program without that option offers none). The ports are the USB serial ports, as
# `pinfinch --list` looks for them: /dev/serial/by-id/*, /dev/ttyUSB*, /dev/ttyACM*, under
# PINFINCH_LIST_ROOT when that is set.

# The options that the --help of program $1 shows, one a line: the option, and after a space
# the word for its value when it takes one (FILE, PATH, 128|256, N, ...).
_pinfinch_options() {
    "$1" --help 2>/dev/null |
        sed -n -E 's/^  (-[[:alnum:]], )?(--?[[:alnum:]-]+)( [^ ]+)?( {2,}.*)?$/\2\3/p'
}

# The setting keys of program $1 that begin with $cur, each with $2 after it.
_pinfinch_keys() {
    local key
    while IFS= read -r key; do
        [[ -n $key && $key == "$cur"* ]] && COMPREPLY+=("$key$2")
    done < <("$1" --list-keys 2>/dev/null)
}

# The machine's USB serial ports that begin with $cur; file names when none does and a path
# has been begun (a simulated device's link, a built-in port). A port over the network
# (rfc2217://HOST:PORT, socket://HOST:PORT) is the user's to type: nothing is offered.
_pinfinch_ports() {
    [[ $cur == *://* ]] && return
    local root=${PINFINCH_LIST_ROOT-} p
    for p in "$root"/dev/serial/by-id/* "$root"/dev/ttyUSB* "$root"/dev/ttyACM*; do
        [[ -e $p && $p == "$cur"* ]] && COMPREPLY+=("$p")
    done
    [[ ${#COMPREPLY[@]} -eq 0 && -n $cur ]] && _filedir
    # The word was taken whole, colons and all (-n :); readline replaces only what
    # follows its last colon.
    __ltrim_colon_completions "$cur"
}

# Completes a word of program words[0]; $1 is "ports" when its operand is a PORT.
_pinfinch_complete() {
    local cur prev words cword split
    # A PORT over the network holds colons, which would otherwise split it into words.
    _init_completion -s -n : || return

    local program=${words[0]/#\~/$HOME} line option i ended=false mode=
    local -a options=()
    local -A value_of=()
    while IFS= read -r line; do
        option=${line%% *}
        options+=("$option")
        [[ $line == *" "* ]] && value_of[$option]=${line#* }
    done < <(_pinfinch_options "$program")
    for ((i = 1; i < cword; i++)); do
        [[ ${words[i]} == -- ]] && ended=true
        if ! $ended; then
            case ${words[i]} in
            --get | --get=*) mode=get ;;
            --set | --set=* | --apply | --apply=*) mode=set ;;
            esac
        fi
    done

    if ! $ended; then
        case $prev in
        --set)
            # KEY=VALUE: the key and its "=", then the value is the user's.
            if [[ $cur != *=* ]]; then
                _pinfinch_keys "$program" "="
                compopt -o nospace 2>/dev/null
            fi
            return
            ;;
        esac
        # After --get every word may be one more KEY, or PORT; after --set (or --apply)
        # one more KEY=VALUE, or PORT. --get's own "[KEY]..." is no value it must have.
        local operand=false
        [[ $cur != -* && ( -z ${value_of[$prev]-} || $prev == --get ) ]] && operand=true
        if $operand && [[ $mode == get ]]; then
            _pinfinch_keys "$program" ""
            _pinfinch_ports
            return
        fi
        if $operand && [[ $mode == set ]]; then
            [[ $cur == *=* && $cur != */* ]] && return
            _pinfinch_keys "$program" "="
            local keys=${#COMPREPLY[@]}
            _pinfinch_ports
            # No blank after "KEY=": its value comes next.
            ((${#COMPREPLY[@]} == keys && keys > 0)) && compopt -o nospace 2>/dev/null
            return
        fi
        if [[ -n ${value_of[$prev]-} ]]; then
            case ${value_of[$prev]} in
            FILE | PATH) _filedir ;;
            *"|"*) mapfile -t COMPREPLY < <(compgen -W "${value_of[$prev]//|/ }" -- "$cur") ;;
            esac # anything else is a number: nothing to offer
            return
        fi
        $split && return
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "${options[*]}" -- "$cur")
            return
        fi
    fi
    [[ $1 == ports ]] && _pinfinch_ports
}

_pinfinch() { _pinfinch_complete ports; }
_pinfinch_sim() { _pinfinch_complete none; }
complete -F _pinfinch pinfinch
complete -F _pinfinch_sim pinfinch-sim
