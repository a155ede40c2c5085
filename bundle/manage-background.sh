#!/bin/sh
# Manages Talvo IP's connection daemon. The app runs it as root through the
# administrator prompt, always as
#   /bin/sh '/Applications/Talvo IP.app/Contents/Resources/manage-background.sh' ACTION
# with ACTION one of start, restart, stop, uninstall, remove-app. It exits 0
# only when the action's effect holds afterwards.
set -u
PATH=/usr/bin:/bin:/usr/sbin:/sbin
export PATH
umask 022

LABEL=com.talvo.ip.connection
TARGET="system/$LABEL"
APP="/Applications/Talvo IP.app"
DAEMONS=/Library/LaunchDaemons
PLIST="$DAEMONS/$LABEL.plist"
SOURCE="$APP/Contents/Library/LaunchDaemons/$LABEL.plist"

fail() {
    echo "manage-background.sh: $*" >&2
    exit 1
}

loaded() {
    launchctl print "$TARGET" >/dev/null 2>&1
}

# Puts the bundle's definition in place, atomically, unless it already is.
install_definition() {
    [ -f "$SOURCE" ] || fail "the bundle has no daemon definition"
    if [ -f "$PLIST" ] && [ ! -L "$PLIST" ] && cmp -s "$SOURCE" "$PLIST"; then
        return 0
    fi
    mkdir -p "$DAEMONS" || return 1
    temporary=$(mktemp "$DAEMONS/.$LABEL.XXXXXX") || return 1
    if cat "$SOURCE" >"$temporary" && chown 0:0 "$temporary" && chmod 644 "$temporary" &&
        mv -f "$temporary" "$PLIST"; then
        changed=1
        return 0
    fi
    rm -f "$temporary"
    return 1
}

[ "$(id -u)" = 0 ] || fail "must run as root"
[ $# -eq 1 ] || fail "usage: manage-background.sh start|restart|stop|uninstall|remove-app"

case "$1" in
start)
    changed=0
    install_definition || fail "cannot install the daemon definition"
    if loaded; then
        [ "$changed" = 1 ] || exit 0
        # A changed definition takes effect only through a fresh load.
        launchctl bootout "$TARGET" || fail "cannot unload the old definition"
    fi
    launchctl bootstrap system "$PLIST" || fail "cannot load the daemon"
    ;;
restart)
    [ -f "$PLIST" ] || fail "the daemon is not installed"
    if loaded; then
        # Ends the running process, and with it its listeners, before the
        # new one starts.
        launchctl kickstart -k "$TARGET" || fail "cannot restart the daemon"
    else
        launchctl bootstrap system "$PLIST" || fail "cannot load the daemon"
    fi
    ;;
stop)
    if loaded; then
        launchctl bootout "$TARGET" || fail "cannot stop the daemon"
    fi
    ;;
uninstall)
    if loaded; then
        launchctl bootout "$TARGET" || fail "cannot stop the daemon"
    fi
    rm -f "$PLIST" || fail "cannot remove the daemon definition"
    [ ! -e "$PLIST" ] || fail "the daemon definition is still there"
    ;;
remove-app)
    rm -rf "$APP" || fail "cannot remove the app"
    [ ! -e "$APP" ] || fail "the app is still there"
    ;;
*)
    fail "unknown action: $1"
    ;;
esac
exit 0
