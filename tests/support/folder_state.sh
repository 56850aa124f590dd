# Shared by the test scripts that check a refused program left a folder as it was.

# A folder's entries (names, kinds, sizes, modification times) and its files' bytes. Not the blocks each
# takes: the file system settles those on its own when it writes back what a program wrote earlier (ext4
# counts the extent blocks then), so they change with no program touching the folder.
folder_state() {
  (cd "$1" && find . -mindepth 1 -maxdepth 1 -printf '%p %y %s %T@\n' | sort && md5sum ./*) 2>/dev/null
}
