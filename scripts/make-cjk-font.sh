#!/usr/bin/env bash
# Builds resources/fonts/NotoSansCJK-SC-Subset.otf, the font the agent uses to
# draw receipt lines that hold non-ASCII text, from Debian's Noto Sans CJK
# collection (package fonts-noto-cjk, SIL Open Font License 1.1).
#
# Face index 2 of the collection is Noto Sans CJK SC (Simplified Chinese).
# The subset keeps:
#   U+0020-007E, U+00A0-017F  Basic Latin, Latin-1 Supplement, Latin Extended-A
#   U+2000-206F               General Punctuation
#   U+20A0-20CF               Currency Symbols
#   U+3000-303F               CJK Symbols and Punctuation
#   U+3040-30FF               Hiragana and Katakana
#   U+FF00-FFEF               Halfwidth and Fullwidth Forms
#   every hanzi of GB2312 (6,763) and the 2,350 Hangul syllables of KS X 1001,
#   computed with Python's 'gb2312' and 'euc_kr' codecs.
# Hinting is dropped (receipt glyphs are rasterised at one size, unhinted).
#
# Needs: fonts-noto-cjk (only to run this script), libharfbuzz-bin (hb-subset),
# and Debian's /usr/bin/python3.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
src=${NOTO_CJK_TTC:-/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc}
out=${1:-$here/resources/fonts/NotoSansCJK-SC-Subset.otf}
py=/usr/bin/python3

[ -f "$src" ] || { echo "make-cjk-font: $src not found (apt-get install fonts-noto-cjk)" >&2; exit 1; }
command -v hb-subset >/dev/null || { echo "make-cjk-font: hb-subset not found (apt-get install libharfbuzz-bin)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$py" - "$tmp/unicodes.txt" <<'PY'
import sys

cps = set()
def span(a, b):
    cps.update(range(a, b + 1))

span(0x0020, 0x007E)   # Basic Latin (printable)
span(0x00A0, 0x017F)   # Latin-1 Supplement, Latin Extended-A
span(0x2000, 0x206F)   # General Punctuation
span(0x20A0, 0x20CF)   # Currency Symbols
span(0x3000, 0x303F)   # CJK Symbols and Punctuation
span(0x3040, 0x30FF)   # Hiragana, Katakana
span(0xFF00, 0xFFEF)   # Halfwidth and Fullwidth Forms

def double_byte(codec, rows, cols=range(0xA1, 0xFF)):
    found = []
    for hi in rows:
        for lo in cols:
            try:
                ch = bytes((hi, lo)).decode(codec)
            except UnicodeDecodeError:
                continue
            if len(ch) == 1:
                found.append(ord(ch))
    return found

# GB2312 rows 16-87 (lead bytes B0-F7) hold the 6,763 hanzi.
hanzi = double_byte('gb2312', range(0xB0, 0xF8))
# KS X 1001 rows 16-40 (lead bytes B0-C8) hold the 2,350 Hangul syllables.
hangul = double_byte('euc_kr', range(0xB0, 0xC9))
assert len(hanzi) == 6763, len(hanzi)
assert len(hangul) == 2350, len(hangul)
assert all(0xAC00 <= c <= 0xD7A3 for c in hangul)
cps.update(hanzi)
cps.update(hangul)

with open(sys.argv[1], 'w') as f:
    for c in sorted(cps):
        f.write('U+%04X\n' % c)
print('make-cjk-font: %d code points (%d hanzi, %d hangul)' % (len(cps), len(hanzi), len(hangul)))
PY

mkdir -p "$(dirname "$out")"
hb-subset --face-index=2 --no-hinting --unicodes-file="$tmp/unicodes.txt" \
  --output-file="$tmp/subset.otf" "$src"
mv "$tmp/subset.otf" "$out"
echo "make-cjk-font: wrote $out ($(stat -c %s "$out") bytes)"
