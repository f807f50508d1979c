#!/usr/bin/env bash
# Builds the libraries that Debian ships only as shared objects (or not for the target at all)
# from their Debian source packages, into a build-local prefix that is never committed:
#
#   scripts/sources.sh TARGET [PREFIX]        (PREFIX defaults to build/_deps/TARGET)
#
# TARGET "linux" is the static Linux binary: cpp-httplib's complete header, split into a header
# and one implementation file that the build compiles once, simdjson and SQLite as static
# archives.
# A further target (a cross build) adds its name to `libraries_for` and, where the host build
# does not fit, a case to the library's function; the source fetching is shared.
#
# The "deb-src" entries are derived from the machine's own Debian sources files and used through
# a private apt state under build/_deps/apt, so the system's lists and settings stay untouched.
# Each library leaves a stamp naming its source version; with every stamp present the script
# does nothing, quickly and without any network. The output of the fetches and builds (apt's,
# the compilers' warnings) goes to PREFIX/sources.log; the terminal gets one line per library,
# and the end of the log when a step fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-linux}
prefix=${2:-$root/build/_deps/$target}
work=$root/build/_deps
srcdir=$work/src
aptdir=$work/apt

libraries_for() {
  case $1 in
    linux) echo "httplib simdjson sqlite3lib" ;;
    mingw) echo "headers zlib httplib simdjson utf8proc pugixml re2 openssl googletest sqlite3 sqlite3lib" ;;
    *) echo "sources: unknown target $1" >&2; return 1 ;;
  esac
}

# The source package and the stamp of each library.
package_of() {
  case $1 in
    httplib) echo cpp-httplib ;;
    simdjson) echo simdjson ;;
    utf8proc) echo utf8proc ;;
    pugixml) echo pugixml ;;
    re2) echo re2 ;;
    openssl) echo openssl ;;
    sqlite3 | sqlite3lib) echo sqlite3 ;;
    # Built from what Debian's own packages install: no source package to fetch.
    headers | zlib | googletest) echo "" ;;
    *) echo "sources: unknown library $1" >&2; return 1 ;;
  esac
}

# Progress and complaints: to the terminal (fd 3 once the output goes to the log) and the log.
log() {
  echo "sources: $*" >&2
  if [ -n "${logfile:-}" ]; then echo "sources: $*" >&3; fi
}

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

# The source versions the indexes list for a package, newest first (in dpkg's order).
listed_versions() {
  local pkg=$1 v sorted=() i j t
  # shellcheck disable=SC2046
  for v in $(apt-cache $(apt_opts) showsrc "$pkg" 2>/dev/null | sed -nE 's/^Version: //p' | sort -u); do
    sorted+=("$v")
  done
  for ((i = 1; i < ${#sorted[@]}; i++)); do
    for ((j = i; j > 0; j--)); do
      dpkg --compare-versions "${sorted[j]}" gt "${sorted[j - 1]}" || break
      t=${sorted[j]} sorted[j]=${sorted[j - 1]} sorted[j - 1]=$t
    done
  done
  printf '%s\n' "${sorted[@]}"
}

# Downloads version V of a source package into DIR when the archive holds it. A suite's index
# can name a version whose files its pool no longer serves (a security update replaced it, or
# the indexes were fetched long ago): the small .dsc that apt names for the version is asked
# for first, and only a version whose .dsc arrives is fetched whole.
download_version() {
  local pkg=$1 v=$2 dir=$3 line uri name hash
  # shellcheck disable=SC2046
  line=$(apt-get $(apt_opts) source --print-uris "$pkg=$v" </dev/null 2>/dev/null | grep -E "^'[^']*\.dsc' " | head -n 1)
  [ -n "$line" ] || return 1
  uri=$(echo "$line" | cut -d"'" -f2)
  read -r _ name _ hash <<<"$line"
  rm -f "$dir/"*
  # shellcheck disable=SC2046
  /usr/lib/apt/apt-helper $(apt_opts) download-file "$uri" "$dir/$name" "$hash" </dev/null || return 1
  # shellcheck disable=SC2046
  (cd "$dir" && apt-get $(apt_opts) -qq source --download-only "$pkg=$v" </dev/null)
}

# The newest listed version the archive holds, downloaded into DIR; prints the version.
download_newest() {
  local pkg=$1 dir=$2 v
  for v in $(listed_versions "$pkg"); do
    if download_version "$pkg" "$v" "$dir" >&2; then
      echo "$v"
      return 0
    fi
    echo "sources: $pkg $v is listed but not in the archive" >&2
  done
  return 1
}

# Unpacks the source package (with Debian's patches applied) under build/_deps/src and prints
# its folder.
fetch() {
  local pkg=$1 dir v
  dir=$(find "$srcdir" -maxdepth 1 -type d -name "$pkg-*" 2>/dev/null | sort | tail -n 1)
  if [ -n "$dir" ] && [ -f "$dir/.unpacked" ]; then
    echo "$dir"
    return 0
  fi
  local fresh=
  [ -f "$aptdir/ready" ] || fresh=1
  apt_setup
  mkdir -p "$srcdir/$pkg.tmp"
  if ! v=$(download_newest "$pkg" "$srcdir/$pkg.tmp"); then
    # Indexes fetched on an earlier run may name only versions the archive has dropped since.
    [ -z "$fresh" ] || { log "no listed version of $pkg is in the archive"; return 1; }
    log "fetching the source indexes again"
    rm -f "$aptdir/ready"
    apt_setup
    v=$(download_newest "$pkg" "$srcdir/$pkg.tmp") || { log "no listed version of $pkg is in the archive"; return 1; }
  fi
  log "fetched the source package $pkg $v"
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
    BEGIN {
      impl = 0
      print "#include \"httplib.h\"" > c
      # The header undefines its Windows poll macro at its end; the implementation needs it.
      print "#if defined(_WIN32) && defined(CPPHTTPLIB_USE_POLL)\n#define poll(fds, nfds, timeout) WSAPoll(fds, nfds, timeout)\n#endif" > c
      print "namespace httplib {" > c
    }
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
  "$cxx" -std=c++17 -O2 -DNDEBUG $pic -I"$out/include" -c "$dir/singleheader/simdjson.cpp" -o "$out/obj/simdjson.o"
  rm -f "$out/lib/libsimdjson.a"
  "$ar" rcs "$out/lib/libsimdjson.a" "$out/obj/simdjson.o"
}

# ---- mingw: the Windows x86-64 cross build (x86_64-w64-mingw32, the -posix thread model, whose
# libstdc++ has std::thread and std::mutex). Everything is a static archive, so the .exe imports
# only system DLLs.
mingw=x86_64-w64-mingw32
mingw_sysroot=/usr/$mingw

# The header-only libraries of the host, lent through a mingw-only include folder one library
# at a time: the host's /usr/include (glibc's headers) must never reach the cross compiler.
lib_headers() {
  local out=$2 d
  mkdir -p "$out/include"
  for d in nlohmann fmt; do
    [ -d "/usr/include/$d" ] || { log "headers: /usr/include/$d is missing (scripts/deps.sh)"; return 1; }
    ln -sfn "/usr/include/$d" "$out/include/$d"
  done
}

# zlib: Debian's libz-mingw-w64-dev, its static archive only (the import library would make
# the program load zlib1.dll).
lib_zlib() {
  local out=$2
  [ -f "$mingw_sysroot/lib/libz.a" ] || { log "zlib: $mingw_sysroot/lib/libz.a is missing (libz-mingw-w64-dev)"; return 1; }
  mkdir -p "$out/include" "$out/lib"
  cp "$mingw_sysroot/include/zlib.h" "$mingw_sysroot/include/zconf.h" "$out/include/"
  cp "$mingw_sysroot/lib/libz.a" "$out/lib/libz.a"
}

lib_utf8proc() {
  local dir=$1 out=$2
  mkdir -p "$out/include" "$out/lib" "$out/obj"
  cp "$dir/utf8proc.h" "$out/include/"
  "$CC" -O2 -DNDEBUG -DUTF8PROC_STATIC -I"$dir" -c "$dir/utf8proc.c" -o "$out/obj/utf8proc.o"
  rm -f "$out/lib/libutf8proc.a"
  "$AR" rcs "$out/lib/libutf8proc.a" "$out/obj/utf8proc.o"
}

lib_pugixml() {
  local dir=$1 out=$2
  mkdir -p "$out/include" "$out/lib" "$out/obj"
  cp "$dir/src/pugixml.hpp" "$dir/src/pugiconfig.hpp" "$out/include/"
  "$CXX" -O2 -DNDEBUG -c "$dir/src/pugixml.cpp" -o "$out/obj/pugixml.o"
  rm -f "$out/lib/libpugixml.a"
  "$AR" rcs "$out/lib/libpugixml.a" "$out/obj/pugixml.o"
}

# re2: the dfsg tarball drops the generated Unicode and Perl tables; they are made again from
# Debian's unicode-data with re2's own generators, then the library's sources compile in
# parallel (its tests stay off).
lib_re2() {
  local dir=$1 out=$2 ucd=/usr/share/unicode
  [ -f "$ucd/UnicodeData.txt" ] || { log "re2: $ucd is missing (unicode-data)"; return 1; }
  (
    cd "$dir/re2"
    # Debian's patch points the generators at $ucd; the upstream ones would download.
    grep -q "^_UNICODE_DIR = \"$ucd\"" unicode.py ||
      sed -i -E "s|^_UNICODE_DIR = .*|_UNICODE_DIR = \"$ucd\"|" unicode.py
    perl make_perl_groups.pl >perl_groups.cc
    python3 make_unicode_groups.py >unicode_groups.cc
    python3 make_unicode_casefold.py >unicode_casefold.cc
  )
  mkdir -p "$out/include/re2" "$out/lib" "$out/obj/re2"
  cp "$dir/re2/re2.h" "$dir/re2/set.h" "$dir/re2/stringpiece.h" "$dir/re2/filtered_re2.h" "$out/include/re2/"
  local srcs=(bitstate compile dfa filtered_re2 mimics_pcre nfa onepass parse perl_groups prefilter
              prefilter_tree prog re2 regexp set simplify stringpiece tostring unicode_casefold
              unicode_groups)
  local s
  for s in "${srcs[@]}"; do echo "re2/$s.cc"; done >"$out/obj/re2/list"
  printf '%s\n' util/rune.cc util/strutil.cc >>"$out/obj/re2/list"
  (cd "$dir" && xargs -P "${TL_SOURCES_JOBS:-6}" -I{} sh -c \
    '"$0" -std=c++17 -O2 -DNDEBUG -I. -c "$1" -o "$2/$(echo "$1" | tr / _).o"' "$CXX" {} "$out/obj/re2" \
    <"$out/obj/re2/list")
  rm -f "$out/lib/libre2.a"
  "$AR" rcs "$out/lib/libre2.a" "$out/obj/re2/"*.o
}

# OpenSSL for cpp-httplib's TLS and base/crypto, static, no tests. Windows' own certificate
# store supplies the trust (cpp-httplib loads it on Windows).
lib_openssl() {
  local dir=$1 out=$2 b
  b=$work/build-openssl-$target
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && "$dir/Configure" mingw64 no-shared no-tests no-module \
     --cross-compile-prefix="$mingw-" --prefix="$out" --libdir=lib --openssldir="$out/ssl" >&2 &&
   make -s -j "${TL_SOURCES_JOBS:-6}" build_libs >&2 && make -s install_dev >&2)
  rm -rf "$b"
}

# SQLite's amalgamation (sqlite3.c, sqlite3.h, shell.c): the source package holds the full
# tree, from which a host configure with tclsh generates it into the given folder.
sqlite3_amalgamation() {
  local dir=$1 b=$2
  command -v tclsh >/dev/null || { log "sqlite3: tclsh is missing (tcl)"; return 1; }
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && "$dir/configure" --disable-tcl >/dev/null && make -s sqlite3.c shell.c >&2)
}

# The sqlite3 shell, for the Windows tests only: their cases build databases with it.
lib_sqlite3() {
  local dir=$1 out=$2 b=$work/build-sqlite3-$target
  sqlite3_amalgamation "$dir" "$b"
  mkdir -p "$out/bin"
  "$CC" -O1 -DSQLITE_THREADSAFE=0 -DSQLITE_OMIT_LOAD_EXTENSION -I"$b" "$b/shell.c" "$b/sqlite3.c" \
    -static -o "$out/bin/sqlite3$exe_suffix"
  rm -rf "$b"
}

# The SQLite engine the program reads the agents' databases with, as a static archive. The
# options are the library's defaults (JSON functions included, as in Debian's sqlite3), less
# loadable extensions (a static program has no dlopen to offer them).
lib_sqlite3lib() {
  local dir=$1 out=$2 b=$work/build-sqlite3lib-$target
  sqlite3_amalgamation "$dir" "$b"
  mkdir -p "$out/include" "$out/lib" "$out/obj"
  cp "$b/sqlite3.h" "$out/include/sqlite3.h"
  "$CC" -O2 -DNDEBUG $pic -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_THREADSAFE=1 -c "$b/sqlite3.c" -o "$out/obj/sqlite3.o"
  rm -f "$out/lib/libsqlite3.a"
  "$AR" rcs "$out/lib/libsqlite3.a" "$out/obj/sqlite3.o"
  rm -rf "$b"
}

# googletest and googlemock from Debian's googletest package (its sources under /usr/src).
lib_googletest() {
  local out=$2 src=/usr/src/googletest b
  [ -d "$src/googletest" ] || { log "googletest: $src is missing (libgtest-dev)"; return 1; }
  b=$work/build-googletest-$target
  rm -rf "$b" && mkdir -p "$b" "$out/lib" "$out/include"
  local t
  for t in googletest googlemock; do cp -r "$src/$t/include/"* "$out/include/"; done
  "$CXX" -std=c++17 -O2 -I"$src/googletest/include" -I"$src/googletest" -c "$src/googletest/src/gtest-all.cc" -o "$b/gtest.o"
  "$CXX" -std=c++17 -O2 -I"$src/googletest/include" -I"$src/googlemock/include" -I"$src/googlemock" -c "$src/googlemock/src/gmock-all.cc" -o "$b/gmock.o"
  rm -f "$out/lib/libgtest.a" "$out/lib/libgmock.a"
  "$AR" rcs "$out/lib/libgtest.a" "$b/gtest.o"
  "$AR" rcs "$out/lib/libgmock.a" "$b/gmock.o"
  rm -rf "$b"
}

pic=-fPIC
exe_suffix=
CC=${CC:-cc} AR=${AR:-ar}
case $target in
  mingw)
    CC=$mingw-gcc-posix CXX=$mingw-g++-posix AR=$mingw-ar
    pic=
    exe_suffix=.exe
    command -v "$CXX" >/dev/null || { log "$CXX not found (g++-mingw-w64-x86-64-posix)"; exit 1; }
    ;;
esac

libs=$(libraries_for "$target")
for lib in $libs; do
  pkg=$(package_of "$lib")
  stamp=$prefix/stamps/$lib
  [ -f "$stamp" ] && continue
  if [ -z "${logfile:-}" ]; then
    # From the first library to build on, the output goes to the log; fd 3 keeps the terminal.
    mkdir -p "$prefix"
    logfile=$prefix/sources.log
    : >"$logfile"
    exec 3>&2 >>"$logfile" 2>&1
    trap 'rc=$?; if [ "$rc" -ne 0 ]; then echo "sources: failed; the end of $logfile:" >&3; tail -n 25 "$logfile" >&3; fi' EXIT
    echo "sources: the output of the builds goes to $logfile" >&3
  fi
  log "building $lib for $target"
  if [ -n "$pkg" ]; then
    dir=$(fetch "$pkg")
    "lib_$lib" "$dir" "$prefix"
    version=$(version_of "$dir" "$pkg")
  else
    "lib_$lib" "" "$prefix"
    version=system
  fi
  mkdir -p "$prefix/stamps"
  echo "$version" >"$stamp"
done
