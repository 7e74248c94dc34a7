#!/usr/bin/env bash
# Checks what a user gets from a build folder.
#   check_install.sh install BUILD VERSION WITH_ISAL: `cmake --install` into
#     a staging prefix puts the programs, the manual pages and the README in
#     place; the pages render without a warning; the server tells the version.
#   check_install.sh package BUILD VERSION WITH_ISAL: `cpack -G DEB` gives a
#     .deb holding the same files, with zlib (and libisal when built in) among
#     its dependencies; lintian (installed from Debian when missing) finds
#     no error in it, and systemd-analyze, where present, accepts its unit.
#     Skipped (77) where dpkg-deb is missing.
set -euo pipefail
mode=$1 build=$2 version=$3 with_isal=$4

files=(usr/bin/Tarnwick usr/bin/tarnwick-server usr/share/man/man1/Tarnwick.1.gz
       usr/share/man/man1/tarnwick-server.1.gz usr/share/doc/tarnwick/README.md
       usr/share/doc/tarnwick/copyright usr/share/doc/tarnwick/changelog.gz
       usr/lib/systemd/system/tarnwick-server.service)
unit=usr/lib/systemd/system/tarnwick-server.service
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# check_tree ROOT: the files under ROOT, the programs executable, the pages clean.
check_tree() {
  local root=$1 f page
  for f in "${files[@]}"; do [ -f "$root/$f" ] || fail "missing $f"; done
  for f in usr/bin/Tarnwick usr/bin/tarnwick-server; do [ -x "$root/$f" ] || fail "$f not executable"; done
  for page in "$root"/usr/share/man/man1/*.1.gz; do
    [ -f "$page" ] || continue
    # mandoc takes the section from the name's last dot, which a random
    # folder name could otherwise supply.
    zcat "$page" >"$work/page.1"
    grep -q "^\.TH .*\"Tarnwick $version\"" "$work/page.1" || fail "$(basename "$page"): no version $version in .TH"
    local out
    out=$(groff -man -ww -z "$work/page.1" 2>&1) || fail "$(basename "$page"): groff failed"
    [ -z "$out" ] || fail "$(basename "$page"): groff warns: $out"
    if command -v mandoc >/dev/null; then
      out=$(mandoc -Tlint -W warning "$work/page.1" 2>&1) || fail "$(basename "$page"): mandoc: $out"
    fi
  done
}

case $mode in
  install)
    command -v groff >/dev/null || { echo "skipped: groff is missing"; exit 77; }
    cmake --install "$build" --prefix "$work/stage/usr" >/dev/null
    (cd "$work/stage" && find . -type f | sort)
    check_tree "$work/stage"
    got=$("$work/stage/usr/bin/tarnwick-server" --version)
    [ "$got" = "tarnwick-server $version" ] || fail "--version printed '$got'"
    ;;
  package)
    for tool in dpkg-deb dpkg-shlibdeps groff; do
      command -v $tool >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
    done
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
      { cat "$work/cpack.log" >&2; fail "cpack failed"; exit 1; }
    deb=$(ls "$work"/package/*.deb)
    echo "$(basename "$deb")"
    dpkg-deb -c "$deb" | tee "$work/listing"
    for f in "${files[@]}"; do grep -q " \./$f\$" "$work/listing" || fail "package lacks $f"; done
    dpkg-deb -x "$deb" "$work/root"
    check_tree "$work/root"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    [[ $depends == *zlib1g* ]] || fail "no zlib1g among the dependencies"
    if [ "$with_isal" = 1 ]; then
      [[ $depends == *libisal* ]] || fail "igzip is built in, but libisal is not among the dependencies"
    else
      [[ $depends != *libisal* ]] || fail "libisal is a dependency of a zlib-only build"
    fi
    # Warnings kept are listed in README.md; errors fail.
    source "$(dirname "$0")/../../scripts/lib/ensure_packages.sh"
    ensure_packages lintian
    lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" || fail "lintian found errors"
    if command -v systemd-analyze >/dev/null; then
      # The unit as installed, but with its program and its manual page
      # looked up in the unpacked package.
      mkdir "$work/unit"
      sed "s#/usr/bin/tarnwick-server#$work/root/usr/bin/tarnwick-server#" "$work/root/$unit" \
        >"$work/unit/tarnwick-server.service"
      man_check=--man=yes
      command -v man >/dev/null || man_check=--man=no
      out=$(MANPATH="$work/root/usr/share/man" systemd-analyze verify $man_check "$work/unit/tarnwick-server.service" 2>&1) ||
        fail "systemd-analyze: $out"
      [ -z "$out" ] || fail "systemd-analyze warns: $out"
    fi
    ;;
  *)
    echo "usage: check_install.sh install|package BUILD VERSION WITH_ISAL" >&2
    exit 2
    ;;
esac
exit $failed
