# bash completion for zarn_books
_zarn_books() {
  local cur=${COMP_WORDS[COMP_CWORD]} word
  # One option is all that zarn_books takes.
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case "$word" in
      --start | --stop | --status | -h | --help | -V | --version) return 0 ;;
    esac
  done
  COMPREPLY=($(compgen -W "--start --stop --status --help --version" -- "$cur"))
}
complete -F _zarn_books zarn_books
