# bash completion for zarn_proc_dev
_zarn_proc_dev() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  case "$prev" in
    --socket)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return 0
      ;;
    --startup-grace) return 0 ;;
  esac
  COMPREPLY=($(compgen -W "--socket --startup-grace --process-groups --help --version" -- "$cur"))
}
complete -F _zarn_proc_dev zarn_proc_dev
