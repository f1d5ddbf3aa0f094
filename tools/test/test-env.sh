# Shared settings of the Wine test environment; sourced, not run.
#
# A test run has one run folder (MOVORA_TEST_RUN_DIR) and in it one or more
# slots, each a Wine prefix, home folder, wineserver and virtual display of
# its own. Slot 0 is the run folder itself, made by tools/test/with-test-env.
# When ctest runs tests side by side it hands each test one slot of the
# "wine_slots" resource (tests/side_by_side.cmake), named in the test's
# environment as CTEST_RESOURCE_GROUP_0_WINE_SLOTS="id:N,slots:1"; slot N > 0
# lives in "$MOVORA_TEST_RUN_DIR/slot-N" and is made on its first use. Tests
# that run at the same time thus never share a registry, an install root, a
# setup lock, a process list or a display.

# Sets MOVORA_TEST_SLOT to the number of the slot this process belongs to:
# the one ctest gave its test, 0 outside ctest's resource allocation. (Every
# test runs this: it forks nothing.)
movora_test_slot() {
    local given="${CTEST_RESOURCE_GROUP_0_WINE_SLOTS:-}"
    MOVORA_TEST_SLOT="${given#id:}"
    MOVORA_TEST_SLOT="${MOVORA_TEST_SLOT%%,*}"
    case "$MOVORA_TEST_SLOT" in
    '' | *[!0-9]*) MOVORA_TEST_SLOT=0 ;;
    esac
}

movora_test_env_export() {
    export MOVORA_TEST_RUN_DIR="${MOVORA_TEST_RUN_DIR:-/tmp/movora-test-$(id -u)}"
    movora_test_slot
    if [ "$MOVORA_TEST_SLOT" = 0 ]; then
        export MOVORA_TEST_SLOT_DIR="$MOVORA_TEST_RUN_DIR"
    else
        export MOVORA_TEST_SLOT_DIR="$MOVORA_TEST_RUN_DIR/slot-$MOVORA_TEST_SLOT"
        # The slot's own display, once movora_test_prepare_prefix started it.
        local number=""
        # (Never a failing command at the end of a list: under set -e the
        # test would end there without a word.)
        if [ -s "$MOVORA_TEST_SLOT_DIR/display" ]; then
            read -r number <"$MOVORA_TEST_SLOT_DIR/display" || true
        fi
        [ -z "$number" ] || export DISPLAY=":$number"
    fi
    export WINEPREFIX="$MOVORA_TEST_SLOT_DIR/wineprefix"
    # Wine maps Desktop, Documents and the like into $HOME: keep it inside the slot.
    export HOME="$MOVORA_TEST_SLOT_DIR/home"
    export WINEDEBUG="${WINEDEBUG:--all}"
    # No Mono/Gecko prompts, no .desktop files for shortcuts.
    # MOVORA_EXTRA_DLLOVERRIDES adds entries for one test (the planting test
    # makes Wine prefer DLLs found next to a program, as Windows would for
    # names that are not known DLLs); Wine reads this from the host
    # environment only, so it has to be set before wine starts the test.
    export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d${MOVORA_EXTRA_DLLOVERRIDES:+;$MOVORA_EXTRA_DLLOVERRIDES}"
    export WINEARCH=win64
    [ -d "$HOME" ] || mkdir -p "$HOME"
}

# Starts a virtual X display in the background, detached from the caller's
# output and locks, and exports DISPLAY for it; the number goes to
# <folder>/display and the server's process id to <folder>/xvfb.pid for the
# clean-up. Display numbers are tried at random from 100 up: test runs of
# other worktrees start theirs on this machine too, and a number Xvfb picks
# for itself (-displayfd alone) was seen handed to two runs at once, their
# windows, clicks and screenshots then meeting on one screen. Xvfb given a
# number that another server holds ends at once, and the next is tried.
movora_test_start_display() {
    local folder=$1 number pid
    for _ in $(seq 50); do
        number=$((100 + RANDOM % 800))
        rm -f "$folder/display"
        Xvfb ":$number" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$folder/display" \
            </dev/null >/dev/null 2>&1 9>&- &
        pid=$!
        for _ in $(seq 100); do
            { [ -s "$folder/display" ] || ! kill -0 "$pid" 2>/dev/null; } && break
            sleep 0.1
        done
        if [ -s "$folder/display" ] && kill -0 "$pid" 2>/dev/null; then
            echo "$pid" >"$folder/xvfb.pid"
            export DISPLAY=":$number"
            return 0
        fi
        kill "$pid" 2>/dev/null || true
    done
    echo "test-env: no virtual display could be started." >&2
    return 1
}

# Starts the slot's persistent wineserver and Wine's long-lived helpers
# (services, the desktop window, the COM server) with no output attached:
# started by a test instead, they would inherit its output pipe and ctest
# would wait on it forever. Later Wine processes then start in milliseconds.
movora_test_start_wine() {
    wineserver -p </dev/null >/dev/null 2>&1 9>&-
    wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 3>&- 9>&- || true
    # Wine ends the desktop window's owner a second after the last program on
    # the desktop ends; a later test's window would then start a new owner
    # holding that test's output pipe (and one started by a program that ends
    # at once can outlive everything). A program of the test build stays on
    # the desktop until the slot's wineserver -k; this waits until it is there.
    # It runs from a copy in the slot's folder: tests look for programs
    # running from the test build's folder.
    local keeper ready
    keeper="$(dirname "${BASH_SOURCE[0]}")/../../build/test/bin/desktop_keeper.exe"
    if [ -f "$keeper" ] && cp "$keeper" "$MOVORA_TEST_SLOT_DIR/desktop_keeper.exe"; then
        ready="$MOVORA_TEST_SLOT_DIR/desktop-keeper.ready"
        wine "$MOVORA_TEST_SLOT_DIR/desktop_keeper.exe" "$(winepath -w "$ready" 2>/dev/null)" \
            </dev/null >/dev/null 2>&1 3>&- 9>&- &
        for _ in $(seq 200); do
            [ -e "$ready" ] && break
            sleep 0.1
        done
    fi
}

# With no window manager on the display, Wine waits 2 s for one to confirm
# each hidden or destroyed window it has the manager keep ("fixme:event:
# wait_for_withdrawn_state ... wait timed out"): each of the hundreds of
# windows the window tests make and close cost that. For the test programs
# whose windows are their own, Wine keeps the windows itself. The setup
# program and the app stand-in keep the default: their end-to-end flows, run
# side by side with unmanaged windows, were seen to end an update part-way.
movora_test_unmanaged_windows() {
    local program reg="$MOVORA_TEST_SLOT_DIR/unmanaged.reg"
    {
        printf 'REGEDIT4\n'
        for program in window_tests.exe accessibility_tests.exe; do
            printf '\n[HKEY_CURRENT_USER\\Software\\Wine\\AppDefaults\\%s\\X11 Driver]\n' "$program"
            printf '"Managed"="N"\n'
        done
    } >"$reg"
    wine regedit /S "Z:${reg//\//\\}" </dev/null >/dev/null 2>&1 9>&- || true
}

# wineboot links the user's Desktop, Documents and the like to $HOME: a
# prefix copied from another slot's links them to the slot's own home instead
# of that one (given as the argument).
movora_test_rehome_prefix() {
    local from=$1 link target
    while IFS= read -r -d '' link; do
        target=$(readlink "$link")
        case "$target" in
        "$from" | "$from"/*) ln -sfn "$HOME${target#"$from"}" "$link" ;;
        esac
    done < <(find "$WINEPREFIX/drive_c/users" -type l -print0)
}

# Makes the slot's prefix once; later calls return at once. Slot 0's comes
# from wineboot (7 to 20 s) and is copied as it stands to
# "$MOVORA_TEST_RUN_DIR/prefix-template", from which the other slots' are
# copied in a moment. A slot other than 0 also gets its display and
# wineserver here, on its first use; slot 0's are with-test-env's.
movora_test_prepare_prefix() {
    [ -f "$WINEPREFIX/.movora-ready" ] && return 0
    mkdir -p "$MOVORA_TEST_SLOT_DIR"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.movora-ready" ]; then
            local template="$MOVORA_TEST_RUN_DIR/prefix-template"
            if [ "$MOVORA_TEST_SLOT" != 0 ]; then
                [ -s "$MOVORA_TEST_RUN_DIR/display" ] && movora_test_start_display "$MOVORA_TEST_SLOT_DIR"
            fi
            rm -rf "$WINEPREFIX"
            if [ "$MOVORA_TEST_SLOT" != 0 ] && [ -f "$template/.movora-template" ]; then
                cp -a "$template" "$WINEPREFIX"
                movora_test_rehome_prefix "$MOVORA_TEST_RUN_DIR/home"
            else
                wineboot --init >/dev/null 2>&1 9>&- || true
                movora_test_unmanaged_windows
                wineserver -w
                if [ "$MOVORA_TEST_SLOT" = 0 ]; then
                    rm -rf "$template"
                    cp -a "$WINEPREFIX" "$template" && touch "$template/.movora-template"
                fi
            fi
            [ "$MOVORA_TEST_SLOT" = 0 ] || movora_test_start_wine
            touch "$WINEPREFIX/.movora-ready"
        fi
    ) 9>"$MOVORA_TEST_SLOT_DIR/.prefix.lock"
    # The display the subshell started.
    movora_test_env_export
}

# Stops what the run's slots started (wineservers, displays); the caller
# removes the folders.
movora_test_stop_slots() {
    local folder
    for folder in "$MOVORA_TEST_RUN_DIR" "$MOVORA_TEST_RUN_DIR"/slot-*; do
        [ -d "$folder/wineprefix" ] && WINEPREFIX="$folder/wineprefix" wineserver -k >/dev/null 2>&1
        if [ -s "$folder/xvfb.pid" ]; then
            kill "$(cat "$folder/xvfb.pid")" >/dev/null 2>&1 || true
        fi
    done
    return 0
}
