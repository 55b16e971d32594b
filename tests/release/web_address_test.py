#!/usr/bin/env python3
"""How scripts/helpers/web_address.py reads addresses, as a table: the host
a web client finds in each, which of them are placeholders, and which no
client reads at all.  check-releases runs it.

    python3 tests/release/web_address_test.py
"""

import ipaddress
import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HELPER = os.path.join(ROOT, "scripts", "helpers", "web_address.py")
sys.path.insert(0, os.path.dirname(HELPER))
import web_address  # noqa: E402

# (address, the host a web client reads in it, a placeholder)
READ = [
    # A placeholder, however the address spells it.
    ("https://renomix.example/", "renomix.example", True),
    ("https://renomix.EXAMPLE:8443/x?y#z", "renomix.example", True),
    ("https://renomix.example./", "renomix.example.", True),
    ("https://user:pw@renomix.example/x", "renomix.example", True),
    ("https://someone@github.com@renomix.example/", "renomix.example", True),
    ("https://renomix\u3002example/", "renomix.example", True),
    ("https://renomix\uff0eexample/", "renomix.example", True),
    ("https://renomix\uff61example/", "renomix.example", True),
    ("https://renomix.\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45/", "renomix.example", True),
    ("https://renomix%2Eexample/", "renomix.example", True),
    ("https://renomix.exampl%65", "renomix.example", True),
    ("https://renomix.example ", "renomix.example", True),
    (" \x01https://renomix.example", "renomix.example", True),
    ("https://reno\tmix.exa\nmple/", "renomix.example", True),
    ("https://renomix.example\\@github.com/", "renomix.example", True),
    ("HTTPS:\\\\renomix.example\\x", "renomix.example", True),
    ("https:renomix.example", "renomix.example", True),
    ("https:///renomix.example", "renomix.example", True),
    ("https://example/", "example", True),
    ("https://example.com/", "example.com", True),
    ("https://www.example.net/", "www.example.net", True),
    ("https://git.example.org/renomix.git", "git.example.org", True),
    ("https://renomix.invalid/", "renomix.invalid", True),
    ("https://renomix.test/", "renomix.test", True),
    ("https://localhost/", "localhost", True),
    ("http://LocalHost:8080/", "localhost", True),
    ("https://renomix.localhost/", "renomix.localhost", True),
    ("https://b\u00fccher.example/", "xn--bcher-kva.example", True),
    ("ssh://git@renomix.example/renomix.git", "renomix.example", True),
    # Loopback, however the number is written.
    ("https://127.0.0.1/", ipaddress.ip_address("127.0.0.1"), True),
    ("https://127.255.3.4:8443/", ipaddress.ip_address("127.255.3.4"), True),
    ("https://0x7f.1/", ipaddress.ip_address("127.0.0.1"), True),
    ("https://2130706433/", ipaddress.ip_address("127.0.0.1"), True),
    ("https://0177.0.0.1/", ipaddress.ip_address("127.0.0.1"), True),
    ("https://127.1./", ipaddress.ip_address("127.0.0.1"), True),
    ("https://%31%32%37.0.0.1/", ipaddress.ip_address("127.0.0.1"), True),
    ("https://\uff11\uff12\uff17.0.0.1/", ipaddress.ip_address("127.0.0.1"), True),
    ("https://[::1]/", ipaddress.ip_address("::1"), True),
    ("https://[0:0:0:0:0:0:0:1]:8443/", ipaddress.ip_address("::1"), True),
    ("https://[::ffff:127.0.0.1]/", ipaddress.ip_address("::ffff:127.0.0.1"), True),
    # Real ones, near the placeholders.
    ("https://github.com/renomix/renomix", "github.com", False),
    ("https://renomix.example@github.com/", "github.com", False),
    ("https://examples.com/", "examples.com", False),
    ("https://example.com.renomix.org/", "example.com.renomix.org", False),
    ("https://myexample/", "myexample", False),
    ("https://notlocalhost/", "notlocalhost", False),
    ("https://b\u00fccher.de/", "xn--bcher-kva.de", False),
    ("git://git.renomix.org/renomix.git", "git.renomix.org", False),
    ("https://128.0.0.1/", ipaddress.ip_address("128.0.0.1"), False),
    ("https://0x80.1/", ipaddress.ip_address("128.0.0.1"), False),
    ("https://126.255.255.255/", ipaddress.ip_address("126.255.255.255"), False),
    ("https://[::2]/", ipaddress.ip_address("::2"), False),
    ("https://renomix.0x7g/", "renomix.0x7g", False),
]

# Addresses no web client reads.
UNREADABLE = [
    "https://[::1/",
    "https://[renomix.example]/",
    "https://[fe80::1%25eth0]/",
    "renomix.example",
    "renomix\uff0eexample",
    "",
    "https://",
    "https://renomix.org:65536/",
    "https://renomix.org:80x/",
    "https://reno mix.org/",
    "https://renomix%zz.org/",
    "https://renomix%00.org/",
    "https://renomix%2Forg/",
    "https://1.2.3.4.5/",
    "https://256.0.0.1/",
    "https://0x100000000/",
    "https://09.0.0.1/",
    "https://renomix.0x/",
    "https://renomix.08/",
    "mailto:renomix@renomix.org",
    "1https://renomix.org/",
]


class Read(unittest.TestCase):
    def test_hosts(self):
        for address, host, _ in READ:
            with self.subTest(address=address):
                self.assertEqual(web_address.host_of(address), host)

    def test_placeholders(self):
        for address, _, is_placeholder in READ:
            with self.subTest(address=address):
                self.assertEqual(web_address.placeholder(web_address.host_of(address)), is_placeholder)

    def test_unreadable(self):
        for address in UNREADABLE:
            with self.subTest(address=address):
                with self.assertRaises(web_address.Unreadable):
                    web_address.host_of(address)


class Command(unittest.TestCase):
    """The command's answer: one line, exit code 2, never a traceback."""

    def run_helper(self, *args):
        return subprocess.run([sys.executable, HELPER] + list(args), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60)

    def test_answers(self):
        cases = [
            (["--placeholders", "RENOMIX_URL=https://github.com/o/n", "RENOMIX_HOMEPAGE=https://renomix.org/"],
             0, ""),
            (["--placeholders", "RENOMIX_URL=https://github.com/o/n", "RENOMIX_HOMEPAGE=https://0x7f.1/"],
             2, "placeholder address: RENOMIX_HOMEPAGE='https://0x7f.1/', whose host a web client reads as "
                "127.0.0.1"),
            (["RENOMIX_URL=https://renomix.example/"], 0, ""),
            (["RENOMIX_URL=https://[::1/"], 2, "RENOMIX_URL is no address a web client reads (an IPv6 host "
                                               "without its closing ]): 'https://[::1/'"),
            (["--placeholders", "RENOMIX_SOURCE_URL=https://[renomix.example]/"], 2,
             "RENOMIX_SOURCE_URL is no address a web client reads"),
        ]
        for args, code, line in cases:
            with self.subTest(args=args):
                answer = self.run_helper(*args)
                self.assertEqual(answer.returncode, code, answer.stderr)
                self.assertEqual(answer.stdout, "")
                self.assertEqual(len(answer.stderr.splitlines()), 1 if code else 0, answer.stderr)
                self.assertIn(line, answer.stderr)

    def test_wrong_arguments(self):
        for args in ([], ["--placeholders"], ["https://renomix.org/"], ["-x=1"]):
            with self.subTest(args=args):
                answer = self.run_helper(*args)
                self.assertEqual(answer.returncode, 2)
                self.assertEqual(len(answer.stderr.splitlines()), 1, answer.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=0)
