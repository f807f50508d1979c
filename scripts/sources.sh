#!/usr/bin/env bash
# Builds the libraries that Debian ships only as shared objects (or not for the target at all)
# from their Debian source packages, into a build-local prefix that is never committed:
#
#   scripts/sources.sh TARGET [PREFIX]        (PREFIX defaults to build/_deps/TARGET)
#
# TARGET "linux" is the static Linux binary: cpp-httplib's complete header, split into a header
# and one implementation file that the build compiles once, and simdjson as a static archive.
# A further target (a cross build) adds its name to `libraries_for` and, where the host build
# does not fit, a case to the library's function; the source fetching is shared.
#
# The "deb-src" entries are derived from the machine's own Debian sources files and used through
# a private apt state under build/_deps/apt, so the system's lists and settings stay untouched.
# Each library leaves a stamp naming its source version; with every stamp present the script
# does nothing, quickly and without any network.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-linux}
prefix=${2:-$root/build/_deps/$target}
work=$root/build/_deps
srcdir=$work/src
aptdir=$work/apt

libraries_for() {
  case $1 in
    linux) echo "httplib simdjson" ;;
    *) echo "sources: unknown target $1" >&2; return 1 ;;
  esac
}

# The source package and the stamp of each library.
package_of() {
  case $1 in
    httplib) echo cpp-httplib ;;
    simdjson) echo simdjson ;;
    *) echo "sources: unknown library $1" >&2; return 1 ;;
  esac
}

log() { echo "sources: $*" >&2; }

apt_opts() {
  echo -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$aptdir/sources.list.d" \
    -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache" \
    -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root"
}

# Writes the deb-src twins of the machine's "deb" entries (deb822 .sources files and one-line
# .list files alike) and fetches their source indexes once.
apt_setup() {
  [ -f "$aptdir/ready" ] && return 0
  mkdir -p "$aptdir/sources.list.d" "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
  rm -f "$aptdir/sources.list.d/"*
  local f n=0
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    case $f in
      *.sources)
        # Only Debian's own entries: a third-party repository may publish no sources at all.
        if grep -qiE '^URIs:.*debian' "$f"; then
          sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$aptdir/sources.list.d/$n.sources"
          n=$((n + 1))
        fi
        ;;
      *.list)
        if grep -qE '^deb .*debian' "$f"; then
          grep -E '^deb .*debian' "$f" | sed -E 's/^deb /deb-src /' >"$aptdir/sources.list.d/$n.list"
          n=$((n + 1))
        fi
        ;;
    esac
  done
  if [ "$n" -eq 0 ]; then
    log "no Debian sources entries found under /etc/apt"
    return 1
  fi
  log "fetching the source indexes"
  # shellcheck disable=SC2046
  apt-get $(apt_opts) -qq update </dev/null >&2
  touch "$aptdir/ready"
}

# Unpacks the source package (with Debian's patches applied) under build/_deps/src and prints
# its folder.
fetch() {
  local pkg=$1 dir
  dir=$(find "$srcdir" -maxdepth 1 -type d -name "$pkg-*" 2>/dev/null | sort | tail -n 1)
  if [ -n "$dir" ] && [ -f "$dir/.unpacked" ]; then
    echo "$dir"
    return 0
  fi
  apt_setup
  mkdir -p "$srcdir/$pkg.tmp"
  log "fetching the source package $pkg"
  # shellcheck disable=SC2046
  (cd "$srcdir/$pkg.tmp" && apt-get $(apt_opts) -qq source --download-only "$pkg" </dev/null >&2)
  local dsc
  dsc=$(ls "$srcdir/$pkg.tmp"/*.dsc | head -n 1)
  (cd "$srcdir" && rm -rf "$pkg-"* && dpkg-source --no-check -x "$dsc" >&2)
  rm -rf "$srcdir/$pkg.tmp"
  dir=$(find "$srcdir" -maxdepth 1 -type d -name "$pkg-*" | sort | tail -n 1)
  touch "$dir/.unpacked"
  echo "$dir"
}

version_of() { basename "$1" | sed -E "s/^$2-//"; }

# cpp-httplib: the complete header of the source package, split the way the upstream script
# does it (the implementation between the two border lines goes to httplib.cc, "inline "
# dropped), so that the build compiles it once with its own feature macros. The header's
# static object that initialises OpenSSL at start-up is left out: OpenSSL 1.1 and later
# initialise themselves on first use, and a hook call that makes no TLS connection must not
# read the OpenSSL configuration.
lib_httplib() {
  local dir=$1 out=$2
  mkdir -p "$out/include" "$out/src"
  awk -v h="$out/include/httplib.h" -v c="$out/src/httplib.cc" '
    BEGIN { impl = 0; print "#include \"httplib.h\"\nnamespace httplib {" > c }
    $0 == "// ----------------------------------------------------------------------------" { impl = !impl; next }
    /^static SSLInit sslinit_;$/ { next }
    { if (impl) { gsub(/inline /, ""); print > c } else print > h }
    END { print "} // namespace httplib" > c }
  ' "$dir/httplib.h"
  grep -q 'namespace detail' "$out/src/httplib.cc" || { log "httplib: the header did not split"; return 1; }
}

# simdjson: its single-file amalgamation compiled into a static archive.
lib_simdjson() {
  local dir=$1 out=$2 cxx=${CXX:-c++} ar=${AR:-ar}
  mkdir -p "$out/include" "$out/lib" "$out/obj"
  cp "$dir/singleheader/simdjson.h" "$out/include/simdjson.h"
  "$cxx" -std=c++17 -O2 -DNDEBUG -fPIC -I"$out/include" -c "$dir/singleheader/simdjson.cpp" -o "$out/obj/simdjson.o"
  rm -f "$out/lib/libsimdjson.a"
  "$ar" rcs "$out/lib/libsimdjson.a" "$out/obj/simdjson.o"
}

libs=$(libraries_for "$target")
for lib in $libs; do
  pkg=$(package_of "$lib")
  stamp=$prefix/stamps/$lib
  [ -f "$stamp" ] && continue
  dir=$(fetch "$pkg")
  log "building $lib for $target"
  "lib_$lib" "$dir" "$prefix"
  mkdir -p "$prefix/stamps"
  version_of "$dir" "$pkg" >"$stamp"
done
