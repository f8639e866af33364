# Read by bash before it runs a command for Tarnix (BASH_ENV): a login
# shell's profile sets the search path anew, so Tarnix's own helper tools
# (the folder of this file) are put back at its end.
__tarnix_helpers=${BASH_SOURCE[0]%/*}
case ":$PATH:" in
    *":$__tarnix_helpers:"*) ;;
    *) PATH="$PATH:$__tarnix_helpers" ;;
esac
unset __tarnix_helpers
