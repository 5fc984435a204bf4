"""A node of generated accounts for the watcher benchmarks: domains of
growing size, so that serving the first k domains arms a known share of the
node, every account with the same small storage tree.

Layout: <base>/Domains/d<k>.test/Accounts/u<n>.macnt/account.web/...
The tree is kept between runs when a marker file records the same shape."""

import json
import os
import shutil

# Share of the accounts in each domain; serving domains 0..k arms the
# cumulative share (5 %, 15 %, 25 %, 50 %, 100 %). 15 % of the default
# 20 000 accounts is the 3 000-account row.
DOMAIN_SHARES = (0.05, 0.10, 0.10, 0.25, 0.50)

# Nine folders per account (eight watched beside the root; private/index is
# not), so that 20 000 accounts stay inside this machine's default inotify
# watch limit (192 512) for a fair comparison.
FOLDERS = ("Docs", "Docs/Reports", "Photos", "Photos/Trip", "Music", "Projects", "Projects/Alpha", "private",
           "private/index")
# Where the twenty files of an account go.
FILE_FOLDERS = ("", "", "Docs", "Docs", "Docs", "Docs/Reports", "Docs/Reports", "Docs/Reports", "Photos", "Photos",
                "Photos", "Photos/Trip", "Photos/Trip", "Photos/Trip", "Music", "Music", "Projects", "Projects",
                "Projects/Alpha", "Projects/Alpha")
# Folders where the latency changes are written.
CHANGE_FOLDERS = ("Docs", "Docs/Reports", "Photos/Trip", "Music", "Projects/Alpha", "")


def domain_name(k):
    return f"d{k}.test"


def domain_sizes(accounts):
    sizes = [int(round(accounts * share)) for share in DOMAIN_SHARES]
    sizes[-1] = accounts - sum(sizes[:-1])
    return sizes


def account_names(accounts):
    """(domain, user) of every account, domain by domain."""
    names = []
    number = 0
    for k, size in enumerate(domain_sizes(accounts)):
        for _ in range(size):
            names.append((domain_name(k), f"u{number}"))
            number += 1
    return names


def storage_root(base, domain, user):
    return os.path.join(base, "Domains", domain, "Accounts", f"{user}.macnt", "account.web")


def build(base, accounts):
    """Creates the node below `base` unless it is there already."""
    marker = os.path.join(base, "node.json")
    shape = {"accounts": accounts, "folders": list(FOLDERS), "files": len(FILE_FOLDERS)}
    try:
        with open(marker) as f:
            if json.load(f) == shape:
                return False
    except (OSError, ValueError):
        pass
    # Another shape numbers its accounts differently: start over.
    shutil.rmtree(os.path.join(base, "Domains"), ignore_errors=True)
    for domain, user in account_names(accounts):
        root = storage_root(base, domain, user)
        for folder in FOLDERS:
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        for i, folder in enumerate(FILE_FOLDERS):
            with open(os.path.join(root, folder, f"file-{i:02d}.txt"), "w") as f:
                f.write(f"{user} file {i}\n")
    os.makedirs(os.path.join(base, "Helpers", "norrith-helper"), exist_ok=True)
    with open(marker, "w") as f:
        json.dump(shape, f)
    return True
