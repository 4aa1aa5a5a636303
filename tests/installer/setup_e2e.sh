#!/usr/bin/env bash
# End to end: the built, self-extracting quarvel-setup installs the search tool into a scratch home
# folder without a window, the installed program indexes and searches a folder from its command
# line, a second run updates it in place (index and settings kept, a missing key merged back), and
# removal leaves the user's data and says so.
#
#   setup_e2e.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
setup="$build/quarvel-setup"
[[ -x $setup ]] || { echo "no $setup (build the setup_program target)"; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelmora-setup-e2e-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" TMPDIR="$scratch/tmp"
mkdir -p "$HOME" "$TMPDIR"
unset XDG_CONFIG_HOME XDG_DATA_HOME QUARVEL_HOME DISPLAY WAYLAND_DISPLAY
app="$HOME/.local/share/Kelmora"

fail() { echo "FAILED: $*" >&2; exit 1; }
expect_line() {  # expect_line FILE LINE: FILE holds LINE exactly
  grep -qxF -- "$2" "$1" || { echo "--- $1:"; cat "$1"; fail "missing line: $2"; }
}

# The command line: version in any letter case, and --version wins over --silent.
[[ $("$setup" --VERSION) == "Kelmora インストーラ v1.0.0" ]] || fail "--VERSION"
[[ $("$setup" -V --silent) == "Kelmora インストーラ v1.0.0" ]] || fail "-V --silent"
[[ ! -e $app ]] || fail "--version installed something"

# 1. A fresh silent install with the defaults.
"$setup" --silent >"$scratch/install1.txt"
expect_line "$scratch/install1.txt" "インストール先: $app"
expect_line "$scratch/install1.txt" "デスクトップにショートカット: 作成しました"
expect_line "$scratch/install1.txt" "アプリケーションメニューに登録: しました"
expect_line "$scratch/install1.txt" "完了しました。"
grep -qE '^ファイルを [0-9]+ 個コピーしました（既存を残したもの 0 個）$' "$scratch/install1.txt" || fail "copy count"
[[ -x $app/quarvel && -f $app/quarvel.ini && -f $app/_internal/quarvel.html ]] || fail "installed files"
cmp -s "$app/quarvel" "$build/quarvel" || fail "installed program differs from the build"
# The window, the network, the loopback server, the desktop and the document readers live in
# modules of their own that ship beside the program.
modules=(quarvel_window quarvel_net quarvel_http quarvel_desktop quarvel_readers)
for m in "${modules[@]}"; do
  cmp -s "$app/_internal/$m.so" "$build/_internal/$m.so" || fail "module $m not installed"
done
[[ -f $HOME/Desktop/Kelmora.desktop && -f $HOME/.local/share/applications/Kelmora.desktop ]] || fail "shortcuts"
[[ ! -e $HOME/.config/autostart/Kelmora.desktop ]] || fail "autostart made without being asked"
# The temporary folder of the run is gone; only the pending-delete list may stay beside it.
[[ -z $(find "$TMPDIR" -mindepth 2 -maxdepth 2 -name 'run-*') ]] || fail "temporary folder left behind"

# 2. The installed program indexes a folder and finds a word in it.
docs="$scratch/docs"
mkdir -p "$docs"
printf '見積書の締め切りは金曜日です。\n' >"$docs/memo.txt"
# A Word file is read by the installed readers module.
cp "$(dirname "$0")/../data/office/report.docx" "$docs/report.docx"
"$app/quarvel" add-folder "$docs" >/dev/null
"$app/quarvel" index >/dev/null
"$app/quarvel" search 締め切り >"$scratch/search1.txt"
grep -qF "$docs/memo.txt" "$scratch/search1.txt" || { cat "$scratch/search1.txt"; fail "search before the update"; }
"$app/quarvel" search 売上 >"$scratch/search_docx.txt"
grep -qF "$docs/report.docx" "$scratch/search_docx.txt" || { cat "$scratch/search_docx.txt"; fail "Word file not read"; }
[[ -f $app/quarvel.db ]] || fail "no index beside the program"

# 3. Update in place: the user drops a key; the update puts it back and keeps everything else.
grep -v '^snippet_len' "$app/quarvel.ini" >"$scratch/ini" && cat "$scratch/ini" >"$app/quarvel.ini"
index_before=$(stat -c %Y "$app/quarvel.db")
"$setup" /S >"$scratch/install2.txt"
expect_line "$scratch/install2.txt" "　既存を残す: quarvel.ini"
expect_line "$scratch/install2.txt" "　　quarvel.ini に新しい設定項目を 1 個書き足しました（既存の値はそのまま）: search.snippet_len"
grep -q '^snippet_len' "$app/quarvel.ini" || fail "key not merged"
grep -qF "$docs" "$app/quarvel.ini" || fail "registered folder lost"
[[ -f $app/quarvel.ini.配布時 ]] || fail "no distribution copy"
ls "$app"/quarvel.ini.bak_* >/dev/null || fail "no backup"
[[ $(stat -c %Y "$app/quarvel.db") == "$index_before" ]] || fail "index touched by the update"
"$app/quarvel" search 締め切り >"$scratch/search2.txt"
grep -qF "$docs/memo.txt" "$scratch/search2.txt" || fail "search after the update"

# 4. Removal without a window.
"$setup" --silent --uninstall >"$scratch/remove.txt"
expect_line "$scratch/remove.txt" "デスクトップの登録を消しました"
expect_line "$scratch/remove.txt" "設定と記録は残しました（quarvel.ini、quarvel.log、quarvel.db、quarvel.db-wal、quarvel.db-shm、feedback.ini、faq.db）"
expect_line "$scratch/remove.txt" "設定と記録が残っているので、フォルダは残しました: $app"
[[ ! -e $app/quarvel && ! -e $app/_internal/quarvel.html ]] || fail "program files left"
for m in "${modules[@]}"; do
  [[ ! -e $app/_internal/$m.so ]] || fail "module $m left"
done
[[ -f $app/quarvel.ini && -f $app/quarvel.db ]] || fail "user data removed"
[[ ! -e $HOME/Desktop/Kelmora.desktop ]] || fail "shortcut left"

# 5. Removing again finds no program; a removal where nothing is installed fails with its message.
rm -rf "$app"
if "$setup" --silent --uninstall 2>"$scratch/err.txt"; then fail "removal from nowhere succeeded"; fi
expect_line "$scratch/err.txt" "その場所には入っていないようです: $app"
echo "setup end-to-end: ok"
