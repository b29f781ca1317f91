#!/usr/bin/env bash
# The plugin archive, end to end: scripts/package builds it twice (the two must be identical to
# the byte), scripts/check-package accepts it, and refuses each of a table of broken copies
# (among them a plugin.json property outside Grafana's schema, a missing source map or
# screenshot, and a bill of materials with one linked archive left out). The documents state
# what plugin.json requires and name the paths scripts/package leaves.
#
# With both static executables and lumo-host in release/ (scripts/build-static), those are
# packed and checked strictly. Without them, stand-ins are packed: the dynamic development build
# (dist/, build/tools/lumo-host) as both platforms, checked with --stand-in; their link records
# list the shared libraries they load.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work="$root/build/package-test"
rm -rf "$work"
mkdir -p "$work"
check=("$root/scripts/check-package")

have_release=1
stand_in=0
for f in gpx_lumo_linux_amd64 gpx_lumo_linux_arm64 lumo-host_linux_amd64 lumo-host_linux_arm64; do
  [ -f "$root/release/$f" ] && [ -f "$root/release/link/$f.link" ] || have_release=0
done
if [ "$have_release" = 1 ]; then
  echo "package test: the static executables in release/"
  release="$root/release"
else
  echo "package test: no static build in release/; stand-ins from the dynamic build"
  [ -x "$root/dist/gpx_lumo_linux_amd64" ] && [ -x "$root/build/tools/lumo-host" ] ||
    LUMO_BUILD_TARGETS="gpx_lumo lumo-host" "$root/scripts/build"
  release="$work/stand-in"
  mkdir -p "$release/debug" "$release/link"
  for arch in amd64 arm64; do
    objcopy --strip-debug "$root/dist/gpx_lumo_linux_amd64" "$release/gpx_lumo_linux_$arch"
    objcopy --strip-debug "$root/build/tools/lumo-host" "$release/lumo-host_linux_$arch"
    for f in "gpx_lumo_linux_$arch" "lumo-host_linux_$arch"; do
      ldd "$release/$f" | awk '$3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | sort -u |
        while read -r lib; do echo "shared $(sha256sum <"$lib" | cut -d' ' -f1) $lib"; done \
          >"$release/link/$f.link"
    done
  done
  objcopy --only-keep-debug "$root/dist/gpx_lumo_linux_amd64" "$release/debug/gpx_lumo_linux_amd64.debug"
  check+=(--stand-in)
  stand_in=1
fi
check+=(--links "$release/link")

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
bom=${zip%.zip}.cdx.json
if ! cmp -s "$work/out1/$bom" "$work/out2/$bom"; then
  echo "package test: FAIL: two builds of the same tree give different bills of materials" >&2
  exit 1
fi
for f in lumo-host_linux_amd64 lumo-host_linux_arm64 "$zip.sha256" "$bom" SHA256SUMS; do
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
bom_name = name.removesuffix(".zip") + ".cdx.json"
good_bom = open(os.path.join(os.path.dirname(good), bom_name), "rb").read()
cases = {
    "schema": "'hasQueryHelp' is not a property of Grafana's plugin.json schema",
    "schema-info": "info: 'version2' is not a property",
    "no-source-map": "missing lumo-zemtra-datasource/module.js.map",
    "no-screenshot": "info.screenshots lists no screenshot",
    "screenshot-elsewhere": "is not a file in lumo-zemtra-datasource/img/",
    "catalog-version": "the catalog page disagrees with plugin.json",
    "bom-omission": "which the bill of materials does not list",
    "bom-invalid": "is not valid CycloneDX 1.6",
    "no-bom": "no bill of materials",
    "bom-npm": "module.js bundles left-pad",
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
            if info.filename.endswith("plugin.json") and case in (
                    "version", "schema", "schema-info", "no-screenshot", "screenshot-elsewhere"):
                p = json.loads(data)
                if case == "version":
                    p["info"]["version"] = "0.0.1"
                if case == "schema":
                    p["hasQueryHelp"] = True
                if case == "schema-info":
                    p["info"]["version2"] = p["info"]["version"]
                if case == "no-screenshot":
                    p["info"]["screenshots"] = []
                if case == "screenshot-elsewhere":
                    p["info"]["screenshots"] = [{"name": "Elsewhere", "path": "README.md"}]
                data = json.dumps(p).encode()
            if case == "catalog-version" and info.filename == f"{top}/README.md":
                data = data.replace(b"Grafana 1", b"Grafana 9.0 or later; Grafana 1", 1)
            if case == "no-source-map" and info.filename.endswith("module.js.map"):
                continue
            if case == "bom-npm" and info.filename.endswith("module.js.map"):
                m = json.loads(data)
                m["sources"].append("../node_modules/left-pad/index.js")
                data = json.dumps(m).encode()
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
    # The bill of materials beside it; the omission takes out the first Debian archive that one
    # executable was linked with.
    bom = json.loads(good_bom)
    if case == "bom-omission":
        for c in bom["components"]:
            files = [p for p in c.get("properties", []) if p["name"] == "lumo:linked-file"]
            if c.get("purl", "").startswith("pkg:deb/") and files:
                c["properties"].remove(files[0])
                break
    if case == "bom-invalid":
        bom["components"][0]["type"] = "executable"
    if case != "no-bom":
        data = json.dumps(bom, indent=1).encode()
        with open(os.path.join(d, bom_name), "wb") as f:
            f.write(data)
        with open(os.path.join(d, "SHA256SUMS"), "w") as f:
            f.write(f"{hashlib.sha256(data).hexdigest()}  {bom_name}\n")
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
if [ "$stand_in" = 1 ]; then
  # The stand-ins are dynamic: the strict check must say so.
  if "$root/scripts/check-package" --links "$release/link" "$work/out1/$zip" >"$work/strict.log" 2>&1 ||
    ! grep -q 'is dynamically linked' "$work/strict.log"; then
    echo "package test: FAIL: the strict check let a dynamically linked executable through" >&2
    failed=1
  else
    echo "package test: ok: the strict check refuses dynamically linked executables"
  fi
fi
# Packages the bundler takes from node_modules are listed with the versions the lock file pins
# (module.js takes none today: Grafana provides what it imports).
mkdir -p "$work/bundled"
printf '%s' '{"version":3,"sources":["../src/module.ts","../node_modules/rxjs/dist/esm5/index.js","../node_modules/@grafana/data/dist/index.js"],"mappings":"AAAA"}' \
  >"$work/bundled/module.js.map"
"$root/scripts/sbom" --release "$release" --plugin "$work/bundled" --version 0.0.0 --updated 2000-01-01 \
  --out "$work/bundled/bom.json" >/dev/null
if python3 - "$root/frontend/package-lock.json" "$work/bundled/bom.json" <<'PY'
import json, sys
lock, bom = (json.load(open(p)) for p in sys.argv[1:])
want = {f"pkg:npm/rxjs@{lock['packages']['node_modules/rxjs']['version']}",
        f"pkg:npm/%40grafana/data@{lock['packages']['node_modules/@grafana/data']['version']}"}
have = {c.get("purl") for c in bom["components"] if c.get("purl", "").startswith("pkg:npm/")}
sys.exit(0 if have == want else f"npm components {sorted(have)}, want {sorted(want)}")
PY
then
  echo "package test: ok: bundled npm packages are listed with their locked versions"
else
  failed=1
fi
# What the documents say the plugin needs is what plugin.json says, for the archive's platforms.
unzip -p "$work/out1/$zip" lumo-zemtra-datasource/plugin.json >"$work/plugin.json"
if "$root/scripts/check-requirements" "$work/plugin.json" amd64,arm64 \
  "$root/README.md" "$root/frontend/INSTALL.md" "$root/plugin/catalog/README.md"; then
  echo "package test: ok: README.md, frontend/INSTALL.md and the catalog page agree with plugin.json"
else
  failed=1
fi
# The README's release paths are files scripts/package leaves (names with <version> and <arch>).
version_of=${zip#lumo-zemtra-datasource-}
version_of=${version_of%.zip}
for path in $(grep -oE '`release/[A-Za-z0-9_.<>-]+`' "$root/README.md" | tr -d '`' | sort -u); do
  file=${path#release/}
  file=${file//<version>/$version_of}
  found=0
  for arch in amd64 arm64; do
    [ -e "$work/out1/${file//<arch>/$arch}" ] && found=1
  done
  if [ "$found" = 1 ]; then
    echo "package test: ok: README.md names $path, which scripts/package leaves"
  else
    echo "package test: FAIL: README.md names $path, which scripts/package does not leave" >&2
    failed=1
  fi
done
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
