# fish completion for client(1): its options, and the ids of the running
# servers that the user may notify, that is the user's own processes named
# server, or every one for root.

# The words before the cursor, after "client": the id is wanted once the
# options (--check and --wait=SECONDS in any order, then perhaps --) are all
# there is.
function __client_wants_id
    set -l words (commandline -opc)[2..-1]
    while set -q words[1]; and string match -qr -- '^--wait=|^--check$' $words[1]
        set -e words[1]
    end
    test "$words[1]" = --; and set -e words[1]
    not set -q words[1]
end

# Options only where no -- came before, and the word begins with -.
function __client_wants_option
    __client_wants_id; or return 1
    not contains -- -- (commandline -opc); and string match -q -- '-*' (commandline -ct)
end

# --check once.
function __client_wants_check
    __client_wants_option; and not contains -- --check (commandline -opc)
end

# --wait= with its seconds to come, as one word: offered as a word that ends
# in "=", after which fish leaves no space. Not once the word is --wait=.
function __client_wants_wait
    __client_wants_option; and not string match -q -- '--wait=*' (commandline -ct)
end

# --help and --version only alone.
function __client_alone
    test (count (commandline -opc)) -eq 1
end

function __client_servers
    set -l me (id -u)
    # One grep for every name: fish warns of each file that a process that
    # has ended took with it, even with 2>/dev/null.
    for id in (grep -lx server /proc/*/comm 2>/dev/null | string replace -rf '^/proc/([0-9]+)/comm$' '$1')
        test $me -eq 0; or test -O /proc/$id; or continue
        echo $id
    end
end

complete -c client -f
complete -c client -n __client_alone -l help -d 'Show the usage and the statuses, and exit'
complete -c client -n __client_alone -l version -d 'Show the version, and exit'
complete -c client -n __client_wants_check -l check -d 'Say what was found, and send nothing'
complete -c client -n __client_wants_wait -a --wait= -d 'Look again until it takes SIGUSR1, for SECONDS at most'
complete -c client -n __client_wants_option -a -- -d 'End the options'
complete -c client -n __client_wants_id -a '(__client_servers)' -d server
