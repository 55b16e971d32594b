#!/usr/bin/env python3
"""Checks a release that scripts/release left in DIST (default dist/).

    python3 tests/release/check_release.py [--dist DIST] [--ca FILE] [--crl FILE] [--repository] [SCHEMAS]
    python3 tests/release/check_release.py --find-schemas     prints the schemas' folder; 1 when none
    python3 tests/release/check_release.py --dist DIST --manifests-only     the manifests alone

RENOMIX_SCHEMAS=none: the schemas were looked for and are not there (in
GitHub's jobs a miss, elsewhere left out without a word).

- dist/ holds exactly the files to publish, flat, and every one matches
  SHA256SUMS, as `sha256sum -c --strict` reads it;
- the version screen inside the program, its version resource, the file
  names and the manifests all name the project's version;
- with --repository (a release made for a repository): no .example address
  anywhere in it, the program's texts included;
- the notes' rebuild line, read as a shell reads it, passes BUILDINFO's
  settings;
- the program's signature verifies against the test certificate (or the
  roots in FILE, with the revocation lists of --crl), and fails
  against another certificate and after one changed byte; removing it gives
  exactly the program the release built (build/release/windows); its version resource holds the
  release's version;
- the winget and Scoop manifests validate against their published schemas
  (SCHEMAS, else the folder RENOMIX_SCHEMAS, else ../shared/schemas beside
  the project, else the published ones downloaded into build/schemas, from
  RENOMIX_SCHEMA_MIRROR when that names a stand-in for the internet; in
  GitHub's jobs none at all is a miss, elsewhere they are left out, with
  a word, where it is missing), read the way winget reads them (every scalar
  a string, the $schema header, no unknown keys), and name the zip's hash,
  a program in the zip and the release's version; Scoop's autoupdate gives
  this release's address back for this version.
Exits 1 on any miss.
"""

import hashlib
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts", "helpers"))
from arguments import no_stray_options, refuse  # noqa: E402
import pe_image  # noqa: E402
DIST = os.path.join(ROOT, "dist")
WORK = os.path.join(ROOT, "build", "release")
misses = []


def miss(text):
    misses.append(text)
    print("MISS " + text)


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def check_sums():
    if run("sha256sum", "-c", "--strict", "SHA256SUMS", cwd=DIST).returncode != 0:
        miss("sha256sum -c --strict SHA256SUMS fails in dist/")
    listed = [line.split("  ", 1)[1] for line in open(os.path.join(DIST, "SHA256SUMS")).read().splitlines()]
    for name in listed:
        if "/" in name:
            miss("SHA256SUMS names %s, not a file of a flat release page" % name)
    for name in os.listdir(DIST):
        if os.path.isdir(os.path.join(DIST, name)):
            miss("dist/ holds a folder, %s: a release page holds files only" % name)
        elif name != "SHA256SUMS" and name not in listed:
            miss("%s is in dist/ but not in SHA256SUMS" % name)


def utf16(text):
    return text.encode("utf-16-le")


def check_rebuild_line():
    """The notes' rebuild line, read as a shell reads it, gives the build
    settings BUILDINFO names, whatever quotes or blanks they hold."""
    import shlex
    settings = [line[len("setting: "):] for line in open(os.path.join(DIST, "BUILDINFO")).read().splitlines()
                if line.startswith("setting: ")]
    notes = open(os.path.join(DIST, "RELEASE-NOTES.md"), encoding="utf-8").read().splitlines()
    lines = [line for line in notes if line.startswith("scripts/setup && env ")]
    if len(lines) != 1:
        miss("RELEASE-NOTES.md has no one rebuild line")
        return
    try:
        words = shlex.split(lines[0])
    except ValueError as error:
        miss("RELEASE-NOTES.md: a shell cannot read the rebuild line: %s" % error)
        return
    if words[:3] != ["scripts/setup", "&&", "env"] or words[-1] != "scripts/build" or words[3:-1] != settings:
        miss("RELEASE-NOTES.md: the rebuild line passes %r, not BUILDINFO's %r" % (words[3:-1], settings))


def check_version_everywhere(program, version):
    """The screen, the resource (checked with the signature), the file names
    and the manifests (checked with them) take one version."""
    settings = dict(line[len("setting: "):].split("=", 1)
                    for line in open(os.path.join(DIST, "BUILDINFO")).read().splitlines()
                    if line.startswith("setting: "))
    data = open(program, "rb").read()
    for text in ("Renomix v%s\0" % version, "Last updated: %s\0" % settings.get("RENOMIX_DATE", "?"),
                 "Available at: %s\0" % settings.get("RENOMIX_URL", "?")):
        if utf16(text) not in data:
            miss("the program's screens lack %r" % text.rstrip("\0"))
    for name in ("renomix-%s-windows-x64.zip" % version, "renomix-%s-e2e-win64.zip" % version):
        if not os.path.exists(os.path.join(DIST, name)):
            miss("no %s in dist/" % name)


def check_no_example_address():
    """A release made for a repository names real addresses only."""
    def look(name, data):
        for form in (b".example", utf16(".example")):
            if form in data:
                miss("%s holds a .example address" % name)
                return
    for name in os.listdir(DIST):
        path = os.path.join(DIST, name)
        look(name, open(path, "rb").read())
        if zipfile.is_zipfile(path):
            for member in zipfile.ZipFile(path).namelist():
                if member != "README.md":  # the project's own documentation may show one
                    look("%s!%s" % (name, member), zipfile.ZipFile(path).read(member))


def check_signature(program, version, scratch, ca, crl):
    certificate = ca or os.path.join(WORK, "test-signing.crt")
    revocations = ["-CRLfile", crl] if crl else []
    if run("osslsigncode", "verify", "-CAfile", certificate, *revocations, "-in", program).returncode != 0:
        miss("the signature does not verify against %s" % os.path.relpath(certificate, ROOT))
    # Windows digests the file section by section (sbverify does the same),
    # osslsigncode as one run of bytes: a section table that makes the two
    # differ passes osslsigncode alone.
    if run("sbverify", "--cert", certificate, program).returncode != 0:
        miss("Windows' digest of the sections (sbverify) does not verify the signature against %s"
             % os.path.relpath(certificate, ROOT))
    other_key, other = os.path.join(scratch, "other.key"), os.path.join(scratch, "other.crt")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=Someone else",
        "-addext", "extendedKeyUsage=codeSigning", "-keyout", other_key, "-out", other, check=True)
    for verify in (["osslsigncode", "verify", "-CAfile", other, "-in"], ["sbverify", "--cert", other]):
        if run(*verify, program).returncode == 0:
            miss("%s verifies the signature against another certificate" % verify[0])
    data = bytearray(open(program, "rb").read())
    changed = os.path.join(scratch, "changed.exe")
    data[0x400 + 0x10] ^= 1  # a byte of the code
    open(changed, "wb").write(data)
    for verify in (["osslsigncode", "verify", "-CAfile", certificate, "-in"], ["sbverify", "--cert", certificate]):
        if run(*verify, changed).returncode == 0:
            miss("%s still verifies the signature after a byte of the program changed" % verify[0])
    stripped = os.path.join(scratch, "stripped.exe")
    run("osslsigncode", "remove-signature", "-in", program, "-out", stripped, check=True)
    built = open(os.path.join(ROOT, "build", "release", "windows", "renomix.exe"), "rb").read()
    if open(stripped, "rb").read() != built:
        miss("without its signature the program is not the one the release built")
    if not ca:
        check_digest_of_sections(stripped, certificate, scratch)
    resources = run("x86_64-w64-mingw32-windres", "-i", program, "-O", "rc", check=True).stdout
    for key in ("FileVersion", "ProductVersion"):
        if not re.search(r'VALUE "%s", "%s(\\0)?"' % (key, re.escape(version)), resources):
            miss("the version resource's %s is not %s" % (key, version))


def check_digest_of_sections(program, certificate, scratch):
    """A section table the format does not allow (zeroed data given a file
    range at 0, as a NOLOAD section once had it), test-signed: osslsigncode
    takes it, as Windows would not; the release's checks must not."""
    data = bytearray(open(program, "rb").read())
    bss = pe_image.Image(data).section(".bss")
    if not bss:
        miss("the program has no .bss to give a file range")
        return
    struct.pack_into("<II", data, bss["header"] + 16, bss["virtual_size"], 0)
    unsigned, signed = os.path.join(scratch, "bss-in-file.exe"), os.path.join(scratch, "bss-in-file-signed.exe")
    open(unsigned, "wb").write(data)
    run("osslsigncode", "sign", "-certs", certificate, "-key", certificate[:-len(".crt")] + ".key",
        "-h", "sha256", "-in", unsigned, "-out", signed, check=True)
    if run("sbverify", "--cert", certificate, signed).returncode == 0:
        miss("sbverify verifies a signed program whose zeroed data has a file range")


def unknown_keys(value, schema, definitions, where):
    """The keys winget would refuse: those its schema does not define."""
    found = []
    while "$ref" in schema:
        schema = definitions[schema["$ref"].split("/")[-1]]
    if isinstance(value, dict) and "properties" in schema:
        for key, item in value.items():
            if key not in schema["properties"]:
                found.append(where + key)
            else:
                found += unknown_keys(item, schema["properties"][key], definitions, where + key + ".")
    elif isinstance(value, list) and isinstance(schema.get("items"), dict):
        for i, item in enumerate(value):
            found += unknown_keys(item, schema["items"], definitions, "%s%d." % (where, i))
    return found


# The published schemas, by the address each is published at (the winget
# manifests name theirs in their $schema header), and where each goes in a
# folder laid out as ../shared/schemas is.
WINGET_KINDS = ("version", "defaultLocale", "installer", "locale", "singleton")
PUBLISHED_SCHEMAS = [("https://aka.ms/winget-manifest.%s.1.28.0.schema.json" % kind.lower(),
                      os.path.join("winget-1.28.0", "manifest.%s.1.28.0.json" % kind)) for kind in WINGET_KINDS]
PUBLISHED_SCHEMAS.append(("https://raw.githubusercontent.com/ScoopInstaller/Scoop/master/schema.json",
                          os.path.join("scoop", "schema.json")))
DOWNLOADED = os.path.join(ROOT, "build", "schemas")
# The longest a schema may take to come, whole: a socket's timeout bounds
# each read, not a server that answers a byte at a time.
DOWNLOAD_WAIT = 60


def too_slow(*_):
    raise TimeoutError("no whole answer in %d s" % DOWNLOAD_WAIT)


def download_schemas():
    """The published schemas into build/schemas, once; RENOMIX_SCHEMA_MIRROR
    (a base address) stands in for the internet: ADDRESS is fetched from
    MIRROR/HOST/PATH.  Returns the folder, or None with the reason."""
    import urllib.parse
    import urllib.request
    mirror = os.environ.get("RENOMIX_SCHEMA_MIRROR", "").rstrip("/")
    for address, place in PUBLISHED_SCHEMAS:
        target = os.path.join(DOWNLOADED, place)
        if os.path.exists(target):
            continue
        if mirror:
            parts = urllib.parse.urlsplit(address)
            address = mirror + "/" + parts.netloc + parts.path
        signal.signal(signal.SIGALRM, too_slow)
        signal.alarm(DOWNLOAD_WAIT)
        try:
            with urllib.request.urlopen(address, timeout=20) as answer:
                data = answer.read()
            json.loads(data)
        except (OSError, ValueError) as error:
            return None, "%s: %s" % (address, error)
        finally:
            signal.alarm(0)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target + ".part", "wb") as f:
            f.write(data)
        os.replace(target + ".part", target)
    return DOWNLOADED, None


def find_schemas(given):
    """SCHEMAS as given, else RENOMIX_SCHEMAS, else ../shared/schemas, else
    the published ones, downloaded.  None when there are none: in GitHub's
    jobs that fails the check, elsewhere it is said and skipped."""
    named = given or os.environ.get("RENOMIX_SCHEMAS")
    if named == "none":
        # Looked for once already, by whoever set it, and said so there.
        if os.environ.get("GITHUB_ACTIONS") == "true":
            miss("no manifest schemas")
        return None
    if named:
        if os.path.isdir(named):
            return named
        miss("no manifest schemas in %s" % named)
        return None
    beside = os.path.join(os.path.dirname(ROOT), "shared", "schemas")
    if os.path.isdir(beside):
        return beside
    folder, reason = download_schemas()
    if folder:
        return folder
    if os.environ.get("GITHUB_ACTIONS") == "true":
        miss("no manifest schemas: none given, none in ../shared/schemas, and the download failed (%s)" % reason)
    else:
        print("NOTE no manifest schemas (none given, none in ../shared/schemas, the download failed: %s): "
              "the manifests' validation against them and the check for unknown keys are skipped; their "
              "values, hashes and programs are still checked; RENOMIX_SCHEMAS=FOLDER gives them" % reason,
              file=sys.stderr)
    return None


def check_manifests(version, archive, schemas):
    import jsonschema
    import yaml

    names = zipfile.ZipFile(archive).namelist()
    archive_hash = sha256(open(archive, "rb").read())
    have_schemas = schemas is not None

    folder = DIST
    kinds = {"version": "version", "defaultLocale": "defaultLocale", "installer": "installer"}
    seen = set()
    for name in sorted(n for n in os.listdir(folder) if n.endswith(".yaml")):
        text = open(os.path.join(folder, name), encoding="utf-8").read()
        manifest = yaml.load(text, Loader=yaml.BaseLoader)  # every scalar a string, as winget reads it
        kind = kinds.get(manifest.get("ManifestType"))
        if not kind:
            miss("%s: no known ManifestType" % name)
            continue
        seen.add(kind)
        if manifest.get("PackageVersion") != version or manifest.get("ManifestVersion") != "1.28.0":
            miss("%s: version %r, manifest version %r" % (name, manifest.get("PackageVersion"),
                                                          manifest.get("ManifestVersion")))
        if have_schemas:
            schema = json.load(open(os.path.join(schemas, "winget-1.28.0", "manifest.%s.1.28.0.json" % kind)))
            if text.splitlines()[0] != "# yaml-language-server: $schema=" + schema["$id"]:
                miss("%s: the first line is not the $schema header of %s" % (name, schema["$id"]))
            for error in jsonschema.Draft7Validator(schema).iter_errors(manifest):
                miss("%s: %s at %s" % (name, error.message, "/".join(map(str, error.path))))
            for key in unknown_keys(manifest, schema, schema.get("definitions", {}), ""):
                miss("%s: %s is no key of the schema" % (name, key))
        if kind == "installer":
            installer = manifest["Installers"][0]
            if installer.get("InstallerSha256") != archive_hash.upper():
                miss("%s: InstallerSha256 is not the zip's" % name)
            if not installer.get("InstallerUrl", "").endswith("/" + os.path.basename(archive)):
                miss("%s: InstallerUrl does not name the zip" % name)
            nested = manifest.get("NestedInstallerFiles", [{}])[0]
            if nested.get("RelativeFilePath") not in names or nested.get("PortableCommandAlias") != "renomix":
                miss("%s: the nested program %r is not in the zip" % (name, nested.get("RelativeFilePath")))
            if (manifest.get("InstallerType"), manifest.get("NestedInstallerType"),
                    installer.get("Architecture")) != ("zip", "portable", "x64"):
                miss("%s: not a portable program in an x64 zip" % name)
    if seen != set(kinds.values()):
        miss("dist/ lacks the winget %s manifest" % ", ".join(sorted(set(kinds.values()) - seen)))

    scoop = json.load(open(os.path.join(DIST, "renomix.json")))
    if have_schemas:
        schema = json.load(open(os.path.join(schemas, "scoop", "schema.json")))
        for error in jsonschema.Draft7Validator(schema).iter_errors(scoop):
            miss("renomix.json: %s at %s" % (error.message, "/".join(map(str, error.path))))
    x64 = scoop.get("architecture", {}).get("64bit", {})
    if scoop.get("version") != version or x64.get("hash") != archive_hash:
        miss("renomix.json: version %r, hash %r" % (scoop.get("version"), x64.get("hash")))
    if scoop.get("bin") not in names:
        miss("renomix.json: bin %r is not in the zip" % scoop.get("bin"))
    hash_from = scoop.get("autoupdate", {}).get("architecture", {}).get("64bit", {}).get("hash", {})
    if not str(hash_from.get("url", "")).endswith("/SHA256SUMS"):
        miss("renomix.json: autoupdate does not take the hash from SHA256SUMS")
    pattern = scoop.get("autoupdate", {}).get("architecture", {}).get("64bit", {}).get("url", "")
    # Only the release's own folder and file name say the version: the
    # address before them (a repository named tools-1.1, say) stays.
    folder = pattern.rsplit("/", 2)[0]
    if "$version" in folder or pattern.replace("$version", version) != x64.get("url"):
        miss("renomix.json: autoupdate's %r does not give this release's %r" % (pattern, x64.get("url")))


def main():
    args = sys.argv[1:]
    if args[:1] in (["-h"], ["--help"]):
        print(__doc__)
        return 0
    if args == ["--find-schemas"]:
        # For a caller that checks many releases: the folder, or, said once
        # here, none.
        schemas = find_schemas(None)
        if schemas:
            print(schemas)
        return 0 if schemas else 1
    global DIST
    ca = crl = None
    repository = manifests_only = False
    while args and args[0].startswith("-"):
        option = args.pop(0)
        if option == "--repository":
            repository = True
        elif option == "--manifests-only":
            manifests_only = True
        elif option in ("--dist", "--ca", "--crl"):
            if not args or not args[0]:
                refuse("%s needs a path" % option)
            value = os.path.abspath(args.pop(0))
            if option == "--dist":
                DIST = value
            elif option == "--ca":
                ca = value
            else:
                crl = value
        else:
            refuse("unknown option: %s" % option)
    no_stray_options(args)
    if len(args) > 1:
        refuse("one SCHEMAS folder at most, not %d" % len(args))
    schemas = find_schemas(args[0] if args else None)
    version = run(os.path.join(ROOT, "scripts", "helpers", "version"), check=True).stdout.strip()
    archive = os.path.join(DIST, "renomix-%s-windows-x64.zip" % version)
    if manifests_only:
        check_manifests(version, archive, schemas)
        print("release: %s" % ("%d misses" % len(misses) if misses else "the manifests hold"))
        return 1 if misses else 0
    check_sums()
    with tempfile.TemporaryDirectory() as scratch:
        program = os.path.join(scratch, "renomix.exe")
        open(program, "wb").write(zipfile.ZipFile(archive).read("renomix.exe"))
        check_signature(program, version, scratch, ca, crl)
        check_version_everywhere(program, version)
    check_rebuild_line()
    check_manifests(version, archive, schemas)
    if repository:
        check_no_example_address()
    print("release: %s" % ("%d misses" % len(misses) if misses else "signature, checksums and manifests hold"))
    return 1 if misses else 0


def _interrupted(*_):
    # Once: a second Ctrl+C must not cut short the removal of the scratch
    # folder that the first one's way out takes with it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise KeyboardInterrupt


if __name__ == "__main__":
    # Ctrl+C or TERM ends the check without a traceback (and without the
    # shell's "Terminated"), with the shell's code for it: the script that
    # runs it says what was interrupted.
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, _interrupted)
    if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
        signal.signal(signal.SIGTERM, _interrupted)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
