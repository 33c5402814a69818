# The machine's own apt entries of one Debian release, read from its one-line (.list) and deb822
# (.sources) files. Shared by tools/bootstrap (source packages) and tools/fresh-check (the bare
# root's sources), so that no package host is written into the project. Sourced, not run.

# release_entries CODENAME TYPE [ETC]: the enabled deb entries whose suites belong to CODENAME
# (CODENAME, CODENAME-updates, CODENAME-security...), rewritten to TYPE (deb or deb-src) with the
# same URIs, suites, components and key. Other repositories are left out. One-line entries are
# printed behind "L ", deb822 stanzas (each followed by a blank line) behind "S ".
release_entries() {
  local codename=$1 type=$2 etc=${3:-/etc/apt} file
  for file in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    case $file in */qvlib-*) continue ;; esac
    awk -v release="$codename" -v type="$type" '
      $1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ "^" release "([-/]|$)") {
                      sub(/deb/, type); print; next } }' "$file"
  done | sed 's/^/L /'
  for file in "$etc"/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    case $file in */qvlib-*) continue ;; esac
    # A stanza ends at a blank line; it is kept when its types hold deb, its suites this release
    # and it is not disabled.
    awk -v release="$codename" -v type="$type" '
      function flush() {
        if (keep && deb && enabled) { printf "%s", stanza; print "" }
        stanza = ""; keep = 0; deb = 0; enabled = 1
      }
      BEGIN { enabled = 1 }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1
                                stanza = stanza "Types: " type "\n"; next }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i ~ "^" release "([-/]|$)") keep = 1 }
      tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
      { stanza = stanza $0 "\n" }
      END { flush() }' "$file"
  done | sed 's/^/S /'
}

# The machine's Debian release name (bookworm), or nothing.
release_codename() {
  (. /etc/os-release && echo "${VERSION_CODENAME:-}")
}
