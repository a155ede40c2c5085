#!/bin/bash
# Stands in for what macOS does with a document the desktop app opens with
# its default application. The sandbox installs it as /usr/bin/xdg-open,
# where Qt's desktop services look for the desktop's opener; it runs as the
# user who opened the document.
#
#   xdg-open FILE | file://URL
#
# A disk image (".dmg", the update's installer image) is attached as macOS
# attaches one: its volume, a directory "Talvo IP <version>" holding the
# installer package, appears read-only under /Volumes (an image already
# attached stays as it is). Nothing is installed: the package inside is a
# stand-in too. Anything else has no application here, web pages included:
# the stand-in macOS has no web browser. Exits 0 when the image is attached,
# 2 for a file that is no disk image, 3 when no application opens it.
set -euo pipefail

volumes=/Volumes

if (($# != 1)); then
    echo "usage: xdg-open { file | file://URL }" >&2
    exit 1
fi
target=$1
case $target in
file://*)
    path=${target#file://}
    # Qt sends the path percent-encoded; nothing else in it is an escape.
    path=${path//\\/%5C}
    printf -v path '%b' "${path//%/\\x}"
    ;;
/*) path=$target ;;
*)
    echo "xdg-open: the stand-in macOS has no web browser; $target was not opened." >&2
    exit 3
    ;;
esac
if [[ "${path,,}" != *.dmg ]]; then
    echo "xdg-open: no application opens $path in the stand-in macOS." >&2
    exit 3
fi
if [[ ! -f "$path" || -L "$path" ]]; then
    echo "xdg-open: $path is not a file." >&2
    exit 2
fi

# The image is a tar archive of one volume directory; every entry must lie
# inside it, so attaching it writes nowhere else.
if ! listing=$(tar -tf "$path" 2>/dev/null) || [[ -z "$listing" ]]; then
    echo "xdg-open: $path is not a disk image." >&2
    exit 2
fi
volume=${listing%%/*}
volume=${volume%%$'\n'*}
while IFS= read -r entry; do
    if [[ -z "$volume" || "$volume" == . || "$volume" == .. || "$entry" != "$volume/"* || "/$entry/" == */../* ]]; then
        echo "xdg-open: $path is not a disk image." >&2
        exit 2
    fi
done <<<"$listing"

mountpoint=$volumes/$volume
if [[ -e "$mountpoint" ]]; then
    echo "xdg-open: $path is attached at $mountpoint." >&2
    exit 0
fi
staging=$(mktemp -d "$volumes/.attaching.XXXXXX")
trap 'rm -rf -- "$staging"' EXIT
tar -x --no-same-owner --no-same-permissions --no-overwrite-dir -f "$path" -C "$staging"
find "$staging/$volume" -type f -exec chmod a-w {} +
mv -T -- "$staging/$volume" "$mountpoint"
# Read-only once in place: moving a directory writes its "..".
chmod a-w "$mountpoint"
echo "xdg-open: attached $path at $mountpoint (a stand-in: nothing is installed)." >&2
