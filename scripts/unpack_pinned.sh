# Sourced by the set-up scripts that fetch a tool or a source tarball.
# unpack_pinned WHO TARBALL SHA256 DIR: refuses TARBALL unless it matches its
# pinned SHA-256, then unpacks it into the new directory DIR, without its top
# folder.
unpack_pinned() {
  local who=$1 tarball=$2 sha256=$3 dir=$4
  if ! echo "$sha256  $tarball" | sha256sum --check --quiet --status; then
    echo "$who: $(basename "$tarball") does not match its pinned SHA-256; refusing it" >&2
    exit 1
  fi
  mkdir -p "$dir"
  tar -xzf "$tarball" -C "$dir" --strip-components=1
}
