#!/usr/bin/env python3
"""Which addresses scripts/helpers/web_address.py takes, as a table: for a
release signed with a real key, only those every client reads alike (the
spellings that web clients map to a placeholder among the refused); for
any other release, all but those no path can be added to.  check-releases
runs it.

    python3 tests/release/web_address_test.py
"""

import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HELPER = os.path.join(ROOT, "scripts", "helpers", "web_address.py")
sys.path.insert(0, os.path.dirname(HELPER))
import web_address  # noqa: E402

URL, SOURCE, STAMP = "RENOMIX_URL", "RENOMIX_SOURCE_URL", "RENOMIX_SIGN_TIMESTAMP_URL"
NOT_ASCII = "not ASCII"
LABELS = "dot-separated labels"
PLACEHOLDER = "placeholder"
NOT_PUBLIC = "no public site can have"
# (setting, address, what a signed release says of it: None where it takes
# it, else a part of the reason)
SIGNED = [
    (URL, "https://github.com/renomix/renomix", None),
    (URL, "https://renomix.org", None),
    (URL, "https://Renomix.ORG/Releases/v1.1", None),
    (URL, "https://git-hub.renomix.org/a/b~c/@d", None),
    (URL, "https://examples.com/", None),
    (URL, "https://example.com.renomix.org/", None),
    (URL, "https://notlocalhost.org/", None),
    # Mapped by UTS 46, as clients map hosts, to a placeholder or to a name
    # that IDNA 2003 reads otherwise.
    (URL, "https://\u02e1\u1d52\u1d9c\u1d43\u02e1\u02b0\u1d52\u02e2\u1d57/", NOT_ASCII),
    (URL, "https://renomix.\u1d49\u02e3\u1d43\u1d50\u1d56\u02e1\u1d49.com/", NOT_ASCII),
    (URL, "https://\U0001f134\U0001f147\U0001f130\U0001f13c\U0001f13f\U0001f13b\U0001f134.com/", NOT_ASCII),
    (URL, "https://t\u2091st/", NOT_ASCII),
    (URL, "https://renomix\u3002example/", NOT_ASCII),
    (URL, "https://renomix.\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45/", NOT_ASCII),
    (URL, "https://b\u00fccher.de/", NOT_ASCII),
    (URL, "https://xn--bcher-kva.de/", "xn--"),
    (URL, "https://renomix.XN--example.org/", "xn--"),
    (URL, "https://xn--example-.org/", LABELS),
    (URL, "https://1..1/", LABELS),
    (URL, "https://renomix.org./", LABELS),
    (URL, "https://-renomix.org/", LABELS),
    (URL, "https://renomix%2Eexample/", LABELS),
    (URL, "https://" + "a" * 64 + ".org/", LABELS),
    (URL, "https://" + "1" * 5000, LABELS),
    (URL, "https://" + ".".join(["a" * 63] * 4) + ".org/", LABELS),
    (URL, "https://127.0.0.1/", "IP address"),
    (URL, "https://0x7f.1/", "IP address"),
    (URL, "https://2130706433/", "IP address"),
    (URL, "https://renomix.0x7g/", "IP address"),
    (URL, "https://[::1]/", "IP address"),
    (URL, "https://renomix/", "one label"),
    (URL, "https://localhost/", "one label"),
    (URL, "https://renomix.example:8443/", "a port"),
    (URL, "https://someone@github.com/", "a user"),
    (URL, "https://renomix.org/%2e%2e/x", "a path"),
    (URL, "https://renomix.org/a b", "a path"),
    (URL, "https://renomix.org/\u00e9", "a path"),
    (URL, "https://renomix.org/a/../b", ". or .."),
    (URL, "https://renomix.org/./b", ". or .."),
    (URL, "http://renomix.org/", "not https://"),
    (URL, "HTTPS://renomix.org/", "not https://"),
    (URL, "https:renomix.org", "not SCHEME://"),
    (URL, "renomix.org", "not SCHEME://"),
    (URL, "https://renomix.example\\@github.com/", "backslash"),
    (URL, "https://renomix.org/?lang=en", "a ?"),
    (URL, "https://renomix.org/#top", "a #"),
    (URL, "https://renomix.example/", PLACEHOLDER),
    (URL, "https://renomix.EXAMPLE/", PLACEHOLDER),
    (URL, "https://example.com/", PLACEHOLDER),
    (URL, "https://www.example.net/", PLACEHOLDER),
    (URL, "https://git.example.org/", PLACEHOLDER),
    (URL, "https://renomix.invalid/", PLACEHOLDER),
    (URL, "https://renomix.test/", PLACEHOLDER),
    (URL, "https://renomix.localhost/", NOT_PUBLIC),
    # Names no public site can have: special-use, private, and localhost
    # as any label.
    (URL, "https://renomix.local/", ".local is"),
    (URL, "https://renomix.LOCAL/", ".local is"),
    (URL, "https://renomix.internal/", ".internal is"),
    (URL, "https://router.home.arpa/", ".home.arpa is"),
    (URL, "https://abcdefghijklmnop.onion/", ".onion is"),
    (URL, "https://renomix.alt/", ".alt is"),
    (URL, "https://renomix.lan/", ".lan is"),
    (URL, "https://renomix.home/", ".home is"),
    (URL, "https://renomix.corp/", ".corp is"),
    (URL, "https://1.0.0.127.in-addr.arpa/", ".in-addr.arpa is"),
    (URL, "https://1.0.ip6.arpa/", ".ip6.arpa is"),
    (URL, "https://localhost.localdomain/", "localhost as a label"),
    (URL, "https://www.localhost.renomix.org/", "localhost as a label"),
    (URL, "https://renomix.localdomain.org/", None),
    (URL, "https://local.renomix.org/", None),
    (URL, "https://renomix.homes/", None),
    (URL, "https://arpa.renomix.org/", None),
    (SOURCE, "ssh://git@localhost.localdomain/renomix.git", "localhost as a label"),
    (SOURCE, "git@git.renomix.internal:renomix.git", ".internal is"),
    (SOURCE, "https://github.com/renomix/renomix", None),
    (SOURCE, "ssh://git@github.com/renomix/renomix.git", None),
    (SOURCE, "ssh://git.renomix.org/renomix.git", None),
    (SOURCE, "git@github.com:renomix/renomix.git", None),
    (SOURCE, "git.renomix.org:/srv/renomix.git", None),
    (SOURCE, "ssh://git@127.0.0.1/renomix.git", "IP address"),
    (SOURCE, "git@127.0.0.1:renomix.git", "IP address"),
    (SOURCE, "git://127.1/renomix.git", "not https://"),
    (SOURCE, "git://git.renomix.org/renomix.git", "not https://"),
    (SOURCE, "file:///srv/git/renomix", "not SCHEME://"),
    (SOURCE, "ssh://git@renomix.example/renomix.git", PLACEHOLDER),
    (SOURCE, "git@git.example.org:renomix.git", PLACEHOLDER),
    (SOURCE, "ssh://git@github.com:22/renomix.git", "a port"),
    (URL, "git@github.com:renomix/renomix.git", "not SCHEME://"),
    # The time-stamping service may be on this machine.
    (STAMP, "http://timestamp.digicert.com", None),
    (STAMP, "https://tsa.renomix.org/stamp", None),
    (STAMP, "http://127.0.0.1:8123/", None),
    (STAMP, "http://localhost:8123/", None),
    (STAMP, "https://[::1/", "a host and a port at most"),
    (STAMP, "https://[::1]/", "a host and a port at most"),
    (STAMP, "ftp://tsa.renomix.org/", "a host and a port at most"),
    (STAMP, "http://tsa.renomix.org:65536/", "1 to 65535"),
    (STAMP, "http://0x7f.1/", "IP address"),
    (STAMP, "http://127.1/", "IP address"),
    (STAMP, "http://127.000.0.1/", "IP address"),
    (STAMP, "http://t\u2091st/", NOT_ASCII),
]

# Any other release: everything that is SCHEME://... and can have a path
# added to it.
OTHERS = [
    (URL, "https://renomix.example/", None),
    (URL, "http://127.0.0.1:8080/renomix", None),
    (URL, "https://b\u00fccher.example/", None),
    (SOURCE, "file:///srv/git/renomix", "not SCHEME://"),
    (SOURCE, "git@renomix.example:renomix.git", None),
    (URL, "https://renomix.example/?lang=en", "a ?"),
    (URL, "https://renomix.example/#top", "a #"),
    (URL, "https://renomix.example\\x", "backslash"),
    (URL, "renomix.example", "not SCHEME://"),
    (URL, "", "not SCHEME://"),
    (URL, "https://", "not SCHEME://"),
    (URL, "1https://renomix.org/", "not SCHEME://"),
]


class Rule(unittest.TestCase):
    def test_signed(self):
        self.check(SIGNED, True)

    def test_others(self):
        self.check(OTHERS, False)

    def check(self, table, signed):
        for name, address, said in table:
            with self.subTest(name=name, address=address[:80]):
                got = web_address.fault(name, address, signed)
                if said is None:
                    self.assertIsNone(got)
                else:
                    self.assertIsNotNone(got)
                    self.assertIn(said, got)


class Command(unittest.TestCase):
    """The command's answer: one line, exit code 2, never a traceback."""

    def run_helper(self, *args):
        return subprocess.run([sys.executable, HELPER] + list(args), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60)

    def test_answers(self):
        cases = [
            (["--signed", "RENOMIX_URL=https://github.com/o/n", "RENOMIX_HOMEPAGE=https://renomix.org/"], 0, ""),
            (["--signed", "RENOMIX_URL=https://github.com/o/n", "RENOMIX_HOMEPAGE=https://0x7f.1/"], 2,
             "a signed release takes no RENOMIX_HOMEPAGE='https://0x7f.1/': a host whose last label"),
            (["--signed", "RENOMIX_HOMEPAGE=https://" + "1" * 5000], 2, "RENOMIX_HOMEPAGE="),
            (["RENOMIX_URL=https://renomix.example/"], 0, ""),
            (["RENOMIX_URL=https://renomix.example/", "RENOMIX_HOMEPAGE=https://renomix.example/?x"], 2,
             "a release takes no RENOMIX_HOMEPAGE='https://renomix.example/?x': a ?"),
        ]
        for args, code, line in cases:
            with self.subTest(args=[arg[:80] for arg in args]):
                answer = self.run_helper(*args)
                self.assertEqual(answer.returncode, code, answer.stderr)
                self.assertEqual(answer.stdout, "")
                self.assertEqual(len(answer.stderr.splitlines()), 1 if code else 0, answer.stderr)
                self.assertIn(line, answer.stderr)

    def test_wrong_arguments(self):
        for args in ([], ["--signed"], ["https://renomix.org/"], ["-x=1"]):
            with self.subTest(args=args):
                answer = self.run_helper(*args)
                self.assertEqual(answer.returncode, 2)
                self.assertEqual(len(answer.stderr.splitlines()), 1, answer.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=0)
