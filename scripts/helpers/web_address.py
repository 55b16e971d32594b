#!/usr/bin/env python3
"""Checks a release's addresses by a rule simple enough to hold for every
client that reads them: for a release signed with a real key (--signed),
only addresses that need no mapping; for any release, ones a path can be
added to.  The rule is docs/releasing.md's (a release signed with a real
key).  An address refused is named in one line, exit code 2.
scripts/release runs it.

    python3 scripts/helpers/web_address.py [--signed] NAME=ADDRESS...

NAME is the setting: RENOMIX_SOURCE_URL is a clone address,
RENOMIX_SIGN_TIMESTAMP_URL the time-stamping service's, any other a web
address.
"""

import os
import re
import sys

# Names no public site can have, by the suffix that makes them so, and
# why: IANA's special-use names, the suffix kept for private use, and the
# private ones in common use.  localhost is one as any label, too.
NOT_PUBLIC = (
    ("example", "a placeholder, reserved for examples"),
    ("example.com", "a placeholder, reserved for examples"),
    ("example.net", "a placeholder, reserved for examples"),
    ("example.org", "a placeholder, reserved for examples"),
    ("invalid", "a placeholder, reserved as never valid"),
    ("test", "a placeholder, reserved for tests"),
    ("localhost", "this machine's own name"),
    ("local", "a name of the local network (multicast DNS)"),
    ("onion", "a Tor onion service's"),
    ("alt", "reserved for names outside the DNS"),
    ("home.arpa", "a home network's"),
    ("in-addr.arpa", "an IPv4 address's reverse name"),
    ("ip6.arpa", "an IPv6 address's reverse name"),
    ("internal", "reserved for private networks"),
    ("lan", "a private network's, by common use"),
    ("home", "a private network's, by common use"),
    ("corp", "a private network's, by common use"),
)
LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
# A path segment's characters that every client keeps as they are.
SEGMENT = r"[A-Za-z0-9._~!$&'()*+,;=:@-]*"
USER = r"[A-Za-z0-9._-]+"


def host_fault(host, several_labels=True):
    """Why HOST is no host name that needs no mapping; None when it is one."""
    if not host.isascii():
        return "a host that is not ASCII, which a client maps to another"
    labels = host.split(".")
    if not all(re.fullmatch(LABEL, label) for label in labels) or len(host) > 253:
        return "a host that is not letters, digits and hyphens in dot-separated labels of 1 to 63"
    if any(label.lower().startswith("xn--") for label in labels):
        return "an xn-- label, which a client maps"
    if not labels[-1][0].isalpha():
        return "a host whose last label starts with a digit, which a client may read as an IP address"
    if several_labels and len(labels) < 2:
        return "a host of one label, which names no public site"
    return None


def path_fault(path):
    segments = path.split("/")
    if not all(re.fullmatch(SEGMENT, segment) for segment in segments):
        return "a path with a character a client changes (%, a blank, not ASCII, ...)"
    if any(segment in (".", "..") for segment in segments):
        return "a . or .. path segment, which a client removes"
    return None


def signed_fault(name, address):
    """Why a signed release refuses NAME=ADDRESS; None when it takes it."""
    if name == "RENOMIX_SIGN_TIMESTAMP_URL":
        found = re.fullmatch(r"https?://([^/:]*)(?::([0-9]{1,5}))?(/.*)?", address)
        if not found:
            return "not http:// or https://, a host and a port at most"
        host, port, path = found.groups()
        if port is not None and not 0 < int(port) <= 65535:
            return "a port that is not 1 to 65535"
        four = host.split(".")
        is_ipv4 = len(four) == 4 and all(re.fullmatch(r"0|[1-9][0-9]{0,2}", part) and int(part) <= 255
                                         for part in four)
        fault = None if is_ipv4 else host_fault(host, several_labels=False)
        return fault or path_fault(path or "/")
    forms = [r"https://([^/]*)(/.*)?"]
    if name == "RENOMIX_SOURCE_URL":
        forms.append(r"ssh://(?:%s@)?([^/]*)(/.*)" % USER)
        if "://" not in address:
            forms.append(r"(?:%s@)?([^/:]+):(.+)" % USER)
    for form in forms:
        found = re.fullmatch(form, address)
        if found:
            break
    else:
        if name == "RENOMIX_SOURCE_URL":
            return "not https://HOST/..., ssh://HOST/... or USER@HOST:PATH"
        return "not https://HOST/..."
    host, path = found.groups()
    if host.startswith("["):
        return "an IP address"
    if "@" in host or ":" in host:
        return "a user or a port, which a web address here does not take"
    fault = host_fault(host) or path_fault(path or "/")
    if fault:
        return fault
    lower = host.lower()
    if "localhost" in lower.split("."):
        return "a host no public site can have: localhost as a label, this machine's own name"
    for suffix, why in NOT_PUBLIC:
        if lower == suffix or lower.endswith("." + suffix):
            return "a host no public site can have: .%s is %s" % (suffix, why)
    return None


def fault(name, address, signed):
    """Why a release refuses NAME=ADDRESS, in a phrase; None when it takes
    it.  SIGNED: a release signed with a real key."""
    scp = name == "RENOMIX_SOURCE_URL" and re.fullmatch(r"[^/:]+:.*", address) and "://" not in address
    if not scp and not re.fullmatch(r"[A-Za-z][A-Za-z0-9+.-]*://[^/]+.*", address):
        return "not SCHEME://HOST/..."
    for char, what in (("\\", "a backslash, which a client may read as a slash"),
                       ("?", "a ?, after which the release's own path could not be added"),
                       ("#", "a #, after which the release's own path could not be added")):
        if char in address:
            return what
    return signed_fault(name, address) if signed else None


def main(args):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from arguments import answers_help, refuse
    answers_help(args, __doc__)
    signed = args[:1] == ["--signed"]
    if signed:
        args = args[1:]
    if not args or any("=" not in arg or arg.startswith("-") for arg in args):
        refuse("NAME=ADDRESS, one or more")
    for arg in args:
        name, _, address = arg.partition("=")
        why = fault(name, address, signed)
        if why:
            release = "a signed release" if signed else "a release"
            print("%s takes no %s='%s': %s" % (release, name, address, why), file=sys.stderr)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
