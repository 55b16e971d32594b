#!/usr/bin/env python3
"""Reads web addresses as a web client does, and refuses placeholders.

    python3 scripts/helpers/web_address.py [--placeholders] NAME=ADDRESS...

Each ADDRESS is read as the WHATWG URL rules read it: surrounding spaces and
control characters dropped, tabs and line breaks removed, a backslash taken
for a slash in http(s), ws(s), ftp and file addresses, the host
percent-decoded, mapped as IDNA maps it (NFKC, lower case, the ideographic
full stops as dots), and read as an IPv4 address where it ends in a number
(0x7f.1, 2130706433).  An address that cannot be read so is named in one
line, exit code 2.  With --placeholders, so is one whose host is a
placeholder: a name reserved for examples and tests (example, example.com,
.net, .org, invalid, test, localhost, and any name under them) or a
loopback address (127.0.0.0/8, ::1).  scripts/release runs it.
"""

import encodings.idna
import ipaddress
import os
import sys

SPECIAL = {"http", "https", "ws", "wss", "ftp", "file"}
RESERVED = ("example", "example.com", "example.net", "example.org", "invalid", "test", "localhost")
# Code points no host may hold once decoded: WHATWG's forbidden domain code
# points.
FORBIDDEN = set(chr(c) for c in range(0x21)) | set("#%/:<>?@[\\]^|\x7f")
# The dots IDNA maps to a full stop.
DOTS = {"\u3002": ".", "\uff0e": ".", "\uff61": "."}


class Unreadable(ValueError):
    """An address a web client refuses; the text says why."""


def percent_decode(text):
    data = text.encode("utf-8")
    out = bytearray()
    i = 0
    while i < len(data):
        hex_digits = data[i + 1:i + 3]
        if data[i] == 0x25 and len(hex_digits) == 2 and all(chr(b) in "0123456789abcdefABCDEF" for b in hex_digits):
            out.append(int(hex_digits, 16))
            i += 3
        else:
            out.append(data[i])
            i += 1
    return out.decode("utf-8", errors="replace")


def ipv4_number(part):
    """A part of an IPv4 address as WHATWG reads it: 0x... hexadecimal,
    0... octal, else decimal; None where it is none of those."""
    base = 10
    if part[:2].lower() == "0x":
        part, base = part[2:], 16
    elif len(part) > 1 and part[0] == "0":
        part, base = part[1:], 8
    if part == "":
        return 0
    digits = "0123456789abcdef"[:base]
    if not all(c in digits for c in part.lower()):
        return None
    return int(part, base)


def ends_in_a_number(host):
    parts = host.split(".")
    if parts[-1] == "" and len(parts) > 1:
        parts.pop()
    last = parts[-1]
    if last and all(c in "0123456789" for c in last):
        return True
    return last[:2].lower() == "0x" and all(c in "0123456789abcdefABCDEF" for c in last[2:])


def parse_ipv4(host):
    parts = host.split(".")
    if parts[-1] == "" and len(parts) > 1:
        parts.pop()
    if len(parts) > 4:
        raise Unreadable("an IPv4 address of more than four parts")
    numbers = [ipv4_number(part) for part in parts]
    if None in numbers:
        raise Unreadable("an IPv4 address with a part that is no number")
    if any(n > 255 for n in numbers[:-1]) or numbers[-1] >= 256 ** (5 - len(numbers)):
        raise Unreadable("an IPv4 address out of range")
    value = numbers[-1]
    for i, n in enumerate(numbers[:-1]):
        value += n * 256 ** (3 - i)
    return ipaddress.IPv4Address(value)


def domain_to_ascii(domain):
    mapped = "".join(DOTS.get(c, c) for c in domain).lower()
    labels = []
    for label in mapped.split("."):
        if label.isascii():
            labels.append(label)
            continue
        # Nameprep maps a label as IDNA does (NFKC, case folding: full-width
        # letters and digits become ASCII ones), then Punycode.
        try:
            labels.append(encodings.idna.ToASCII(label).decode("ascii").lower())
        except UnicodeError:
            raise Unreadable("a host name that IDNA cannot map") from None
    ascii_host = ".".join(labels)
    if any(c in FORBIDDEN for c in ascii_host):
        raise Unreadable("a host that holds a character no host may hold")
    if ascii_host == "":
        raise Unreadable("an empty host")
    return ascii_host


def host_of(address):
    """The host of ADDRESS as a web client reads it: a lower-case ASCII
    name, or an ipaddress address.  Unreadable where a client refuses it."""
    text = address.strip("".join(chr(c) for c in range(0x21)))
    text = "".join(c for c in text if c not in "\t\n\r")
    colon = text.find(":")
    scheme = text[:colon].lower() if colon > 0 else ""
    if not scheme or not scheme[0].isascii() or not scheme[0].isalpha() or \
            not all(c.isascii() and (c.isalnum() or c in "+-.") for c in scheme):
        raise Unreadable("no scheme (https://...)")
    rest = text[colon + 1:]
    special = scheme in SPECIAL
    if special:
        # A special scheme's authority comes after any run of slashes and
        # backslashes, even none.
        rest = rest.lstrip("/\\")
    elif rest.startswith("//"):
        rest = rest[2:]
    else:
        raise Unreadable("no host (%s://HOST/...)" % scheme)
    ends = "/?#\\" if special else "/?#"
    end = min([rest.find(c) for c in ends if c in rest] or [len(rest)])
    authority = rest[:end]
    host = authority.rpartition("@")[2]
    if host.startswith("["):
        close = host.find("]")
        if close < 0:
            raise Unreadable("an IPv6 host without its closing ]")
        port = host[close + 1:]
        inside = host[1:close]
        if "%" in inside:
            raise Unreadable("an IPv6 host with a zone")
        try:
            found = ipaddress.IPv6Address(inside)
        except ValueError:
            raise Unreadable("an IPv6 host that is no IPv6 address") from None
    else:
        host, _, port = host.partition(":")
        port = ":" + port if _ else ""
        found = None
    if port and not (port.startswith(":") and all(c in "0123456789" for c in port[1:])
                     and (port == ":" or int(port[1:]) <= 65535)):
        raise Unreadable("a port that is no number up to 65535")
    if found is not None:
        return found
    if scheme == "file" and host == "":
        raise Unreadable("no host")
    if not special:
        # An opaque host, taken as it stands (lower case, to compare).
        if host == "":
            raise Unreadable("no host")
        if any(c in FORBIDDEN - {"%"} for c in host):
            raise Unreadable("a host that holds a character no host may hold")
        return host.lower()
    ascii_host = domain_to_ascii(percent_decode(host))
    if ends_in_a_number(ascii_host):
        return parse_ipv4(ascii_host)
    return ascii_host


def placeholder(host):
    """Whether HOST (as host_of gives it) stands for no real site."""
    if isinstance(host, ipaddress.IPv6Address):
        return host.is_loopback or (host.ipv4_mapped is not None and host.ipv4_mapped.is_loopback)
    if isinstance(host, ipaddress.IPv4Address):
        return host.is_loopback
    name = host.rstrip(".")
    return any(name == reserved or name.endswith("." + reserved) for reserved in RESERVED)


def main(args):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from arguments import answers_help, refuse
    answers_help(args, __doc__)
    check_placeholders = args[:1] == ["--placeholders"]
    if check_placeholders:
        args = args[1:]
    if not args or any("=" not in arg or arg.startswith("-") for arg in args):
        refuse("NAME=ADDRESS, one or more")
    for arg in args:
        name, _, address = arg.partition("=")
        try:
            host = host_of(address)
        except Unreadable as error:
            print("%s is no address a web client reads (%s): '%s'" % (name, error, address), file=sys.stderr)
            return 2
        if check_placeholders and placeholder(host):
            print("a signed release names a placeholder address: %s='%s', whose host a web client reads as %s"
                  % (name, address, host), file=sys.stderr)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
