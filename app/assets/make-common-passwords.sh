#!/usr/bin/env bash
# Rebuilds common-passwords.txt from the password list of the npm package
# @zxcvbn-ts/language-common (see common-passwords.md for its source and licence).
# Keeps the entries of 10 to 25 characters made only of a-z, 0-9 and ! # * , . / ; @ [ ],
# drops duplicates, sorts them in ascending byte order and ends every line with CR LF.
set -euo pipefail
version=4.2.0
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --silent "@zxcvbn-ts/language-common@$version" >/dev/null)
tar -xzf "$work"/zxcvbn-ts-language-common-"$version".tgz -C "$work" package/src/passwords.json

python3 - "$work/package/src/passwords.json" "$here/common-passwords.txt" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1], encoding="utf-8"))
form = re.compile(r"[a-z0-9!#*,./;@\[\]]{10,25}")
kept = sorted({e.encode("ascii") for e in entries if form.fullmatch(e)})
with open(sys.argv[2], "wb") as out:
    out.write(b"".join(e + b"\r\n" for e in kept))
print(f"{len(kept)} entries", file=sys.stderr)
PY
