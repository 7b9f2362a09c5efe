#!/usr/bin/env bash
# Every relative link in README.md and docs/*.md names a file that exists and,
# with a #fragment, a heading of that file as GitHub anchors it (lower case,
# punctuation dropped, spaces to hyphens, -1, -2, ... for repeats). A broken
# one is named with its file and line. The check is first shown failing on a
# small fixture, so that a check that finds nothing cannot pass.
#
#   docs_links_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

check() {
  python3 - "$1" <<'PY'
import os, re, sys

root = sys.argv[1]

def anchor(title):
    title = re.sub(r'`', '', title.strip().lower())
    title = re.sub(r'[^\w\- ]', '', title)
    return title.replace(' ', '-')

def lines_outside_code(path):
    fence = False
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f.read().split('\n'), 1):
            if line.lstrip().startswith('```'):
                fence = not fence
                continue
            if not fence:
                yield number, line

anchors_of = {}
def anchors(path):
    if path not in anchors_of:
        seen, found = {}, set()
        for _, line in lines_outside_code(path):
            m = re.match(r'^#{1,6} (.+?)#*\s*$', line)
            if m:
                a = anchor(m.group(1))
                n = seen.get(a, 0)
                seen[a] = n + 1
                found.add(a if n == 0 else f'{a}-{n}')
        anchors_of[path] = found
    return anchors_of[path]

docs = [os.path.join(root, 'README.md')]
docs_dir = os.path.join(root, 'docs')
if os.path.isdir(docs_dir):
    docs += sorted(os.path.join(docs_dir, n) for n in os.listdir(docs_dir) if n.endswith('.md'))

broken = []
checked = 0
for doc in docs:
    for number, line in lines_outside_code(doc):
        line = re.sub(r'`[^`]*`', '', line)  # code spans hold no links
        for target in re.findall(r'\]\(([^)\s]+)\)', line):
            if re.match(r'^[a-z]+:', target):
                continue
            checked += 1
            file, _, fragment = target.partition('#')
            path = os.path.normpath(os.path.join(os.path.dirname(doc), file)) if file else doc
            where = f'{os.path.relpath(doc, root)}:{number}: {target}'
            if not os.path.exists(path):
                broken.append(f'{where}: no file {os.path.relpath(path, root)}')
            elif fragment and path.endswith('.md') and fragment not in anchors(path):
                broken.append(f'{where}: no heading #{fragment} in {os.path.relpath(path, root)}')
for b in broken:
    print('broken link ' + b)
print(f'{checked} relative links checked in {len(docs)} files, {len(broken)} broken')
sys.exit(1 if broken else 0)
PY
}

# The fixture: one good link of each kind, a missing file, a missing anchor.
mkdir -p "$fixture/docs"
cat >"$fixture/README.md" <<'EOF'
# Top

See [it](docs/a.md#the-queue-file-queuefile), [here](#top), [gone](docs/none.md)
and [wrong](docs/a.md#queue-file). `[code](docs/none.md)` is no link.
EOF
cat >"$fixture/docs/a.md" <<'EOF'
# The queue file (`Queue/File`)

Back to [the top](../README.md#top).
EOF
if out=$(check "$fixture"); then
  fail "the fixture's broken links passed: $out"
fi
for want in 'README.md:3: docs/none.md: no file docs/none.md' \
  'README.md:4: docs/a.md#queue-file: no heading #queue-file in docs/a.md' \
  '5 relative links checked in 2 files, 2 broken'; do
  grep -qF "$want" <<<"$out" || fail "the fixture's report lacks '$want': $out"
done

check "$source_dir" || fail "broken links in the documentation"
