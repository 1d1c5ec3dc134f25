# bash completion for client(1): its options, and the ids of the running
# servers that the user may notify, that is the user's own processes named
# server, or every one for root. Needs the bash-completion package.

_client() {
  # shellcheck disable=SC2034 # prev: set by _init_completion, unused here
  local cur prev words cword
  # --wait=SECONDS as one word, although bash splits it at the '='.
  _init_completion -n = || return
  # The options come first: --check and --wait=SECONDS, each one word, in
  # any order, then perhaps --. A -- being typed is not yet the end of the
  # options.
  local at=1 options=true checking=false
  while ((at < cword)) && [[ ${words[at]} == --wait=* || ${words[at]} == --check ]]; do
    [[ ${words[at]} == --check ]] && checking=true
    ((at++))
  done
  if ((at < cword)) && [[ ${words[at]} == -- ]]; then
    ((at++))
    options=false
  fi
  ((cword == at)) || return 0 # after the id, or after --help or --version
  if [[ $options == true && $cur == -* ]]; then
    [[ $cur == --wait=* ]] && return 0 # the seconds: nothing to offer
    local offered='--wait= --'
    [[ $checking == true ]] || offered="--check $offered" # once is enough
    ((at == 1)) && offered="--help --version $offered"   # these only alone
    mapfile -t COMPREPLY < <(compgen -W "$offered" -- "$cur")
    # Outside a completion, as in a test, there is no space to leave out.
    [[ ${COMPREPLY[*]} == --wait= ]] && compopt -o nospace 2>/dev/null
    return 0
  fi
  local folder name ids=()
  for folder in /proc/[0-9]*; do
    { read -r name <"$folder/comm"; } 2>/dev/null || continue
    [[ $name == server ]] || continue
    ((EUID == 0)) || [[ -O $folder ]] || continue
    ids+=("${folder#/proc/}")
  done
  mapfile -t COMPREPLY < <(compgen -W "${ids[*]}" -- "$cur")
}
complete -F _client client
