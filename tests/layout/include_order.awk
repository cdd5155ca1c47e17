# The layer order of the folders of src/, checked in one pass over every #include "..." line.
# include_order.sh feeds it; its self-test feeds it many small trees at once.
#
# Input, one record a line, each path under `root` (a -v variable, with its trailing slash):
#   FOLDER/                     a folder of the tree
#   FOLDER/NAME:LINE:TEXT       an include line as `grep -rn` prints it
# With -v trees=1 the first component after `root` names a tree of its own, each checked apart
# from the others, and every break is printed as "TREE<TAB>text"; otherwise as the text alone.
#
# The order: core; platform, files, agent_records; client; store; transport; sftp; ssh; the
# subsystems (agent_bridge and agent_service among them); app; ipc; main. A folder includes its
# own headers and those of folders in lower layers; the subsystems may include one another as
# long as no loop forms. `shell` stands apart: it includes only `core`, and of its headers the
# backend sees only `shell/host.hpp` (from the subsystems up); `main` wires everything. `cli`
# and `mcp` include only `core`, `client` and `agent_records`. A folder that is missing from the
# table below is a break too, so a new folder is placed on purpose.
BEGIN {
    FS = "\n"
    SUBSYSTEMS = 60
    split("core=0 platform=10 files=10 agent_records=10 client=15 store=20 transport=30 " \
          "sftp=40 ssh=50 terminal=60 localfs=60 remotefs=60 transfer=60 forward=60 " \
          "agent_bridge=60 agent_service=60 app=70 ipc=80 main=90 daemon=90", ranks, " ")
    for (i in ranks) {
        split(ranks[i], kv, "=")
        rank[kv[1]] = kv[2] + 0
    }
    # Folders outside the order, with the folders they may include.
    apart["shell"] = "core"
    apart["cli"] = "core client agent_records"
    apart["mcp"] = "core client agent_records"
    SHELL_INTERFACE = "shell/host.hpp"
    ntrees = 0
}

function placed(f) { return (f in rank) || (f in apart) }
function rank_of(f) { return (f in rank) ? rank[f] : 0 }

function complain(tree, text) {
    broken[tree] = 1
    out[tree, ++said[tree]] = text
}

function note_tree(tree) {
    if (!(tree in seen_tree)) {
        seen_tree[tree] = 1
        order[++ntrees] = tree
    }
}

{
    line = $0
    if (substr(line, 1, length(root)) != root) next
    line = substr(line, length(root) + 1)
    tree = ""
    if (trees) {
        slash = index(line, "/")
        if (!slash) next
        tree = substr(line, 1, slash - 1)
        line = substr(line, slash + 1)
    }
    note_tree(tree)
    colon = index(line, ":")
    if (!colon) {
        sub(/\/+$/, "", line)
        if (line != "") folder[tree, line] = 1
        next
    }
    # An include: NAME:LINE:TEXT, kept until every folder of its tree is known.
    n = ++includes[tree]
    inc_file[tree, n] = substr(line, 1, colon - 1)
    rest = substr(line, colon + 1)
    colon = index(rest, ":")
    inc_line[tree, n] = substr(rest, 1, colon - 1)
    text = substr(rest, colon + 1)
    q = index(text, "\"")
    text = substr(text, q + 1)
    q = index(text, "\"")
    inc_header[tree, n] = q ? substr(text, 1, q - 1) : text
}

# A loop among the tree's subsystem edges, as "a -> b -> a", or "".
function find_loop(tree,    k, parts, start) {
    split("", state)
    for (k in edge) {
        split(k, parts, SUBSEP)
        if (parts[1] != tree) continue
        start = parts[2]
        if (!(start in state)) {
            path_len = 0
            if ((found = visit(tree, start)) != "") return found
        }
    }
    return ""
}

function visit(tree, node,    k, parts, i, found, text) {
    state[node] = 1  # on the current path
    path[++path_len] = node
    for (k in edge) {
        split(k, parts, SUBSEP)
        if (parts[1] != tree || parts[2] != node) continue
        if ((parts[3] in state) && state[parts[3]] == 1) {
            text = ""
            for (i = 1; i <= path_len; i++)
                if (text != "" || path[i] == parts[3]) text = text path[i] " -> "
            return text parts[3]
        }
        if (!(parts[3] in state) && (found = visit(tree, parts[3])) != "") return found
    }
    state[node] = 2  # done, no loop through it
    path_len--
    return ""
}

END {
    for (t = 1; t <= ntrees; t++) {
        tree = order[t]
        for (k in folder) {
            split(k, parts, SUBSEP)
            if (parts[1] == tree && !placed(parts[2]))
                complain(tree, "src/" parts[2] " is not placed in the layer order " \
                               "(tests/layout/include_order.sh)")
        }
        for (n = 1; n <= includes[tree]; n++) {
            file = inc_file[tree, n]
            header = inc_header[tree, n]
            where = "src/" file ":" inc_line[tree, n]
            if (header ~ /^\.\.?\//) {
                complain(tree, where ": relative include \"" header "\" (include as \"<folder>/<name>\")")
                continue
            }
            if (index(header, "/") == 0) continue  # a header beside the includer
            to = substr(header, 1, index(header, "/") - 1)
            if (!((tree, to) in folder)) continue  # not one of ours
            from = index(file, "/") ? substr(file, 1, index(file, "/") - 1) : file
            if (((tree, from) in folder && !placed(from)) || !placed(to)) continue  # said above
            if (to == from || from == "main") continue  # main wires everything
            if (to == "shell") {
                if (header == SHELL_INTERFACE && rank_of(from) >= SUBSYSTEMS) continue
                complain(tree, where ": " from " includes " header "; the backend sees only " \
                               SHELL_INTERFACE ", from the subsystems up")
                continue
            }
            if (from in apart) {
                if (index(" " apart[from] " ", " " to " ")) continue
                complain(tree, where ": " from " includes " header "; " from " may include only: " \
                               apart[from])
                continue
            }
            if (to in apart) {
                complain(tree, where ": " from " includes " header "; " to " is a program of its own")
                continue
            }
            if (rank_of(to) < rank_of(from)) continue
            if (rank_of(to) == SUBSYSTEMS && rank_of(from) == SUBSYSTEMS) {
                edge[tree, from, to] = 1
                continue
            }
            complain(tree, where ": " from " includes " header ", which is not below it")
        }
        loop = find_loop(tree)
        if (loop != "") complain(tree, "the subsystems include one another in a loop: " loop)
        for (i = 1; i <= said[tree]; i++) print (trees ? tree "\t" : "") out[tree, i]
    }
    for (tree in broken) exit 1
}
