#!/usr/bin/env bash
# The plugin archive, end to end: scripts/package builds it twice (the two must be identical to
# the byte), scripts/check-package accepts it, and refuses each of a table of broken copies.
#
# With both static executables and lumo-host in release/ (scripts/build-static), those are
# packed and checked strictly. Without them, stand-ins are packed: the dynamic development build
# (dist/, build/tools/lumo-host) as both platforms, checked with --stand-in.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work="$root/build/package-test"
rm -rf "$work"
mkdir -p "$work"
check=("$root/scripts/check-package")

have_release=1
for f in gpx_lumo_linux_amd64 gpx_lumo_linux_arm64 lumo-host_linux_amd64 lumo-host_linux_arm64; do
  [ -f "$root/release/$f" ] || have_release=0
done
if [ "$have_release" = 1 ]; then
  echo "package test: the static executables in release/"
  release="$root/release"
else
  echo "package test: no static build in release/; stand-ins from the dynamic build"
  [ -x "$root/dist/gpx_lumo_linux_amd64" ] && [ -x "$root/build/tools/lumo-host" ] ||
    LUMO_BUILD_TARGETS="gpx_lumo lumo-host" "$root/scripts/build"
  release="$work/stand-in"
  mkdir -p "$release/debug"
  for arch in amd64 arm64; do
    objcopy --strip-debug "$root/dist/gpx_lumo_linux_amd64" "$release/gpx_lumo_linux_$arch"
    objcopy --strip-debug "$root/build/tools/lumo-host" "$release/lumo-host_linux_$arch"
  done
  objcopy --only-keep-debug "$root/dist/gpx_lumo_linux_amd64" "$release/debug/gpx_lumo_linux_amd64.debug"
  check+=(--stand-in)
fi

for n in 1 2; do
  LUMO_RELEASE_DIR="$release" "$root/scripts/package" --out "$work/out$n" >"$work/package$n.log" 2>&1 ||
    { cat "$work/package$n.log" >&2; echo "package test: scripts/package failed" >&2; exit 1; }
done
zip=$(cd "$work/out1" && ls lumo-zemtra-datasource-*.zip)
if ! cmp -s "$work/out1/$zip" "$work/out2/$zip" || ! cmp -s "$work/out1/SHA256SUMS" "$work/out2/SHA256SUMS"; then
  echo "package test: FAIL: two builds of the same tree give different archives" >&2
  exit 1
fi
echo "package test: ok: two builds give the same $zip, byte for byte"
for f in lumo-host_linux_amd64 lumo-host_linux_arm64 "$zip.sha256" SHA256SUMS; do
  [ -f "$work/out1/$f" ] || { echo "package test: FAIL: no $f beside the archive" >&2; exit 1; }
done
(cd "$work/out1" && sha256sum --check --quiet SHA256SUMS) ||
  { echo "package test: FAIL: SHA256SUMS does not match" >&2; exit 1; }
"${check[@]}" "$work/out1/$zip"

# Broken copies: each must be refused, and for its own reason.
python3 - "$work/out1/$zip" "$work/broken" <<'PY'
import copy, hashlib, json, os, sys, zipfile
good, out = sys.argv[1], sys.argv[2]
top = "lumo-zemtra-datasource"
name = os.path.basename(good)
cases = {
    "exec-bit": "mode",            # the amd64 executable without its execute bit
    "debug-inside": "unexpected file",
    "version": "is not 0.1.0",     # plugin.json says another version than the name
    "no-module": "missing lumo-zemtra-datasource/module.js",
    "outside": "outside the one top folder",
    "no-arm64": "missing lumo-zemtra-datasource/gpx_lumo_linux_arm64",
    "checksum": ".sha256 is missing or does not match",
}
src = zipfile.ZipFile(good)
version = json.loads(src.read(f"{top}/plugin.json"))["info"]["version"]
cases["version"] = f"is not {version}"
for case, expect in cases.items():
    d = os.path.join(out, case)
    os.makedirs(d)
    dest = os.path.join(d, name)
    with zipfile.ZipFile(dest, "w") as z:
        for original in src.infolist():
            data = src.read(original)
            info = copy.copy(original)  # writing sets its offset in the new archive
            if case == "exec-bit" and info.filename.endswith("_linux_amd64"):
                info.external_attr = 0o100644 << 16
            if case == "version" and info.filename.endswith("plugin.json"):
                p = json.loads(data)
                p["info"]["version"] = "0.0.1"
                data = json.dumps(p).encode()
            if case == "no-module" and info.filename.endswith("module.js"):
                continue
            if case == "no-arm64" and info.filename.endswith("_linux_arm64"):
                continue
            z.writestr(info, data)
            if case == "debug-inside" and info.filename.endswith("_linux_amd64"):
                extra = zipfile.ZipInfo(info.filename + ".debug", info.date_time)
                extra.create_system, extra.external_attr = 3, 0o100644 << 16
                z.writestr(extra, b"debug")
            if case == "outside" and info.filename.endswith("plugin.json"):
                extra = zipfile.ZipInfo("plugin.json", info.date_time)
                extra.create_system, extra.external_attr = 3, 0o100644 << 16
                z.writestr(extra, data)
    digest = hashlib.sha256(open(dest, "rb").read()).hexdigest()
    if case == "checksum":
        digest = hashlib.sha256(b"another file").hexdigest()
    with open(dest + ".sha256", "w") as f:
        f.write(f"{digest}  {name}\n")
    with open(os.path.join(d, "expect"), "w") as f:
        f.write(expect)
PY
failed=0
for d in "$work"/broken/*/; do
  case=$(basename "$d")
  expect=$(cat "$d/expect")
  if "${check[@]}" "$d/$zip" >"$d/log" 2>&1; then
    echo "package test: FAIL: check-package accepted the broken archive '$case'" >&2
    failed=1
  elif ! grep -qF -- "$expect" "$d/log"; then
    echo "package test: FAIL: '$case' was refused, but not with '$expect':" >&2
    cat "$d/log" >&2
    failed=1
  else
    echo "package test: ok: refuses '$case' ($expect)"
  fi
done
if [ "${#check[@]}" -gt 1 ]; then
  # The stand-ins are dynamic: the strict check must say so.
  if "$root/scripts/check-package" "$work/out1/$zip" >"$work/strict.log" 2>&1 ||
    ! grep -q 'is dynamically linked' "$work/strict.log"; then
    echo "package test: FAIL: the strict check let a dynamically linked executable through" >&2
    failed=1
  else
    echo "package test: ok: the strict check refuses dynamically linked executables"
  fi
fi
# The install guide's commands name the archive of this version.
version=${zip#lumo-zemtra-datasource-}
version=${version%.zip}
for doc in frontend/INSTALL.md README.md; do
  others=$(grep -oE 'lumo-zemtra-datasource[-@][0-9]+\.[0-9]+\.[0-9]+' "$root/$doc" |
    grep -vxE "lumo-zemtra-datasource[-@]${version//./\\.}" | sort -u || true)
  if [ -n "$others" ]; then
    echo "package test: FAIL: $doc names another version than $version: $others" >&2
    failed=1
  else
    echo "package test: ok: $doc names version $version"
  fi
done
[ "$failed" = 0 ] || exit 1
echo "package test: passed"
