# shellcheck shell=bash
# The output folder of a call, sourced by scripts/run.sh and the call's test. A folder is
# replaced only when a run made it: such a folder holds the marker file below. Any other
# non-empty folder is refused, so that a mistyped --out (a home folder, /) loses nothing.

readonly OUT_MARKER=.sonorel-call-output

# Whether DIR may be used: it does not exist, is empty, or holds the marker. Prints the reason
# and returns 1 otherwise.
out_folder_usable() {
    local dir=$1
    if [[ -L $dir ]]; then
        echo "output folder $dir is a symbolic link: give the folder itself" >&2
        return 1
    fi
    [[ -e $dir ]] || return 0
    if [[ ! -d $dir ]]; then
        echo "output folder $dir exists and is not a folder" >&2
        return 1
    fi
    [[ -f $dir/$OUT_MARKER && ! -L $dir/$OUT_MARKER ]] && return 0
    if [[ -n $(find "$dir" -mindepth 1 -maxdepth 1 -print -quit 2>/dev/null) ]]; then
        echo "output folder $dir is not empty and was not made by this command (no $OUT_MARKER in it): refusing to replace it; give a new or empty folder" >&2
        return 1
    fi
    return 0
}

# Makes DIR ready for a run: created, or emptied when a run made it; then marked. Refuses as
# out_folder_usable does (returns 1).
out_folder_claim() {
    local dir=$1
    out_folder_usable "$dir" || return 1
    if [[ -f $dir/$OUT_MARKER ]]; then
        # Only what is inside; links in it are removed, not followed.
        find "$dir" -mindepth 1 -maxdepth 1 ! -name "$OUT_MARKER" -exec rm -rf -- {} + || return 1
    fi
    mkdir -p -- "$dir" || return 1
    echo "made by the Sonorel call command; the folder is replaced on the next run" >"$dir/$OUT_MARKER"
}
