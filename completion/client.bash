# bash completion for client(1): the ids of the running servers that the
# user may notify, that is the user's own processes named server, or every
# one for root.

_client() {
  local current=${COMP_WORDS[COMP_CWORD]}
  local id_at=1
  [[ ${COMP_WORDS[1]-} == -- ]] && id_at=2
  ((COMP_CWORD == id_at)) || return 0
  if ((id_at == 1)) && [[ $current == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '--help --version --' -- "$current")
    return 0
  fi
  local folder name ids=()
  for folder in /proc/[0-9]*; do
    { read -r name <"$folder/comm"; } 2>/dev/null || continue
    [[ $name == server ]] || continue
    ((EUID == 0)) || [[ -O $folder ]] || continue
    ids+=("${folder#/proc/}")
  done
  mapfile -t COMPREPLY < <(compgen -W "${ids[*]}" -- "$current")
}
complete -F _client client
