# shellcheck shell=bash
# Sourced by scripts/release: the signing certificate and its chain checked
# before anything is signed, each way it can be wrong with a line of its
# own, and what the notes say was checked, in terms a reader can look up.
# Reads the release's work folder ($work), its signing log ($log), the
# roots ($ca), the revocation lists ($crl, empty for none), and stops the
# release with its fail.
# shellcheck disable=SC2154  # those are scripts/release's

# The extended key usage purposes that make a certificate one for signing
# code: 1.3.6.1.5.5.7.3.3 alone, by its number (another vendor's "Code
# Signing" is a name, not this purpose).
CODE_SIGNING=1.3.6.1.5.5.7.3.3

# The purposes (OIDs) of the certificate in FILE's extended key usage, one
# a line; nothing when it has none.
purposes_of() {
    openssl asn1parse -in "$1" 2>>"$log" | awk '
        /prim: OBJECT +:X509v3 Extended Key Usage$/ { found = 1; next }
        found && /\[HEX DUMP\]:/ { sub(/.*\[HEX DUMP\]:/, ""); print; found = 0 }' |
        python3 -c '
import sys
data = bytes.fromhex(sys.stdin.read().split("\n")[0])
# A SEQUENCE of OBJECT IDENTIFIERs, in short lengths (OIDs are short).
at = 2 if data[:1] == b"\x30" and len(data) > 1 and data[1] < 0x80 else len(data)
while at + 2 <= len(data) and data[at] == 0x06:
    values, value = [], 0
    for byte in data[at + 2:at + 2 + data[at + 1]]:
        value = value * 128 + (byte & 0x7F)
        if byte < 0x80:
            values.append(value)
            value = 0
    at += 2 + data[at + 1]
    if values:
        top = min(values[0] // 40, 2)
        print(".".join(map(str, [top, values[0] - 40 * top] + values[1:])))'
}

# The blocks of KIND (CERTIFICATE, X509 CRL) of a PEM file, one file each,
# $work/NAME-1.pem and on; prints their paths.
split_pem() {
    rm -f "$work/$3"-*.pem
    awk -v begin="-----BEGIN $1-----" -v end="-----END $1-----" -v prefix="$work/$3" '
        $0 == begin { n++; into = prefix "-" n ".pem" }
        into { print > into }
        $0 == end { close(into); into = "" }
        END { for (i = 1; i <= n; i++) print prefix "-" i ".pem" }' "$2"
}

# The revocation lists of $crl, each one a full list in PEM: openssl's
# chain check reads no delta list, so one would leave a revocation unseen.
check_lists() {
    local one lists issuer
    lists=$(split_pem "X509 CRL" "$crl" given-crl)
    [ -n "$lists" ] ||
        fail "$crl holds no revocation list in PEM (RENOMIX_SIGN_CRL_FILE; a DER list becomes PEM with openssl crl -inform DER -in LIST)"
    for one in $lists; do
        openssl crl -in "$one" -noout -text > "$work/crl.txt" 2>>"$log" ||
            fail "$crl holds a revocation list that openssl cannot read (see $log)"
        if grep -q "^ *X509v3 Delta CRL Indicator:" "$work/crl.txt"; then
            issuer=$(openssl crl -in "$one" -noout -issuer | sed "s/^issuer=//")
            fail "$crl holds a delta revocation list, of $issuer: the chain is checked against full lists only; give its issuer's full list"
        fi
    done
}

# check_certificate CHAIN KEY: the signer's certificate (CHAIN's first) is
# valid now, for code signing, for KEY (a public key, PEM; empty: not
# known), and the chain reaches a root of $ca, every certificate of it not
# revoked by $crl.  The tools' whole output is in $log.
check_certificate() {
    local chain=$1 leaf=$work/signer.crt key=$2 now from until purposes
    openssl x509 -in "$chain" -out "$leaf" >>"$log" 2>&1 || fail "no certificate in $chain (see $log)"
    now=$(date +%s)
    from=$(openssl x509 -in "$leaf" -noout -startdate | cut -d= -f2)
    until=$(openssl x509 -in "$leaf" -noout -enddate | cut -d= -f2)
    [ "$(date -d "$from" +%s)" -le "$now" ] || fail "the signing certificate is not valid before $from"
    openssl x509 -in "$leaf" -noout -checkend 0 >/dev/null || fail "the signing certificate expired on $until"
    if ! grep -qxF "$CODE_SIGNING" <<< "$(purposes_of "$leaf")"; then
        purposes=$(openssl x509 -in "$leaf" -noout -ext extendedKeyUsage 2>/dev/null | sed 1d | sed "s/^ *//")
        fail "the signing certificate is not for code signing ($CODE_SIGNING is not in its extended key usage${purposes:+, which holds: $purposes})"
    fi
    if [ -n "$key" ] && ! cmp -s <(openssl x509 -in "$leaf" -noout -pubkey) "$key"; then
        fail "the signing certificate is for another key than the one signing"
    fi
    # Every certificate of the chain against the lists: osslsigncode (2.5
    # and 2.9 alike) checks only the signer's own.
    local crl_check=() verified=$work/chain-verify.log found error subject
    if [ -n "$crl" ]; then
        check_lists
        crl_check=(-crl_check_all -CRLfile "$crl")
    fi
    if ! openssl verify -CAfile "$ca" -untrusted "$chain" "${crl_check[@]}" "$leaf" > "$verified" 2>&1; then
        cat "$verified" >> "$log"
        # openssl names the first failure as "error N at D depth lookup:
        # WHAT", the subject of the certificate it concerns on the line before.
        found=$(grep -m 1 -B 1 -E "^error [0-9]+ at [0-9]+ depth lookup: " "$verified" || true)
        error=$(echo "$found" | tail -n 1 | sed -E "s/^error [0-9]+ at [0-9]+ depth lookup: //")
        subject=${found%%$'\n'*}
        case "$error" in
            "certificate revoked")
                fail "the chain's certificate $subject is revoked, by the lists in $crl (see $log)" ;;
            "CRL has expired")
                fail "a revocation list in $crl has expired (CRL has expired), the one for $subject: fetch it again from its issuer (see $log)" ;;
            "CRL is not yet valid")
                fail "a revocation list in $crl is not valid yet (CRL is not yet valid), the one for $subject (see $log)" ;;
            "CRL signature failure")
                fail "a revocation list in $crl is not signed by the issuer it names (CRL signature failure), the one for $subject: fetch it again from its issuer (see $log)" ;;
            "unable to get certificate CRL")
                fail "the revocation lists in $crl do not cover the chain's certificate $subject$(crl_named_by "$chain" "$subject"): every certificate of the chain is checked; add its issuer's list (see $log)" ;;
        esac
        fail "the signing certificate does not chain to a trusted root in $ca${error:+ (openssl: $error, at $subject)} (see $log)"
    fi
}
# Where the certificate of SUBJECT in CHAIN says its CRL is, as ", which
# names its list at URI"; nothing when it names none.
crl_named_by() {
    local one uri
    for one in $(split_pem CERTIFICATE "$1" chain-part); do
        [ "$(openssl x509 -in "$one" -noout -subject | sed "s/^subject=//")" = "$2" ] || continue
        uri=$(openssl x509 -in "$one" -noout -ext crlDistributionPoints 2>/dev/null | grep -oE "URI:[^[:space:],]+" | sed -n 1p | cut -c5- || true)
        [ -z "$uri" ] || echo ", which names its list at $uri"
        return 0
    done
}
# Whether the signer's certificate names a CRL, as every public one does.
names_a_crl() {
    [[ "$(openssl x509 -in "$work/signer.crt" -noout -ext crlDistributionPoints 2>/dev/null)" == *URI* ]]
}

# The public key of the token's key, PEM, in $work/token.pub, when the token
# holds it beside the private key (most do); the URI names it by id or label.
token_public_key() {
    local uri=$1 select=() part
    IFS=';' read -r -a parts <<< "${uri#pkcs11:}"
    for part in "${parts[@]}"; do
        case "$part" in
            id=*) part=${part#id=}; select+=(--id "${part//%/}") ;;
            object=*) part=${part#object=}; select+=(--label "$(printf '%b' "${part//%/\\x}")") ;;
            token=*) part=${part#token=}; select+=(--token-label "$(printf '%b' "${part//%/\\x}")") ;;
        esac
    done
    pkcs11-tool --module "$RENOMIX_SIGN_PKCS11_MODULE" "${select[@]}" --read-object --type pubkey \
        -o "$work/token.der" >>"$log" 2>&1 &&
        openssl pkey -pubin -inform DER -in "$work/token.der" -out "$work/token.pub" 2>>"$log"
}

# What the notes call a file of certificates: LABEL (its path when none),
# and each certificate in it by its subject and SHA-256 fingerprint, as a
# reader looks it up.
named_certificates() {
    local one names=
    for one in $(split_pem CERTIFICATE "$2" named); do
        names+="${names:+; }$(openssl x509 -in "$one" -noout -subject -nameopt RFC2253 | sed "s/^subject=//"), SHA-256 $(openssl x509 -in "$one" -noout -fingerprint -sha256 | cut -d= -f2)"
    done
    echo "$1 ($names)"
}
# The same for revocation lists: each by its issuer and its next update.
named_lists() {
    local one names=
    for one in $(split_pem "X509 CRL" "$2" named-crl); do
        names+="${names:+; }the list of $(openssl crl -in "$one" -noout -issuer -nameopt RFC2253 | sed "s/^issuer=//"), next updated $(openssl crl -in "$one" -noout -nextupdate | sed "s/^nextUpdate=//")"
    done
    echo "$1 ($names)"
}

# What the notes say a real key's signature was checked against, of
# revocation and of the time stamp, in terms a reader can look up: each
# setting's label, each certificate and list; revocation only as far as it
# was checked.  Also reads $tsa_ca and $signer_version (osslsigncode's).
say_what_was_checked() {
    local tsa_roots
    export RENOMIX_SIGN_VERIFIED_AGAINST="the system's TLS roots ($ca)"
    [ -z "${RENOMIX_SIGN_CA_FILE:-}" ] ||
        RENOMIX_SIGN_VERIFIED_AGAINST=$(named_certificates "${RENOMIX_SIGN_CA_LABEL:-$ca}" "$ca")
    if [ -n "$crl" ]; then
        RENOMIX_SIGN_REVOCATION="revocation of every certificate of the chain checked against the lists in $(named_lists "${RENOMIX_SIGN_CRL_LABEL:-$crl}" "$crl")"
    elif names_a_crl && [ "$signer_version" != 2.5 ]; then
        RENOMIX_SIGN_REVOCATION="revocation of the signer's certificate checked against the list it names, fetched from the network; the rest of the chain not checked (no revocation lists were given)"
    else
        RENOMIX_SIGN_REVOCATION="revocation not checked (no revocation list was given)"
    fi
    tsa_roots="the system's roots ($tsa_ca)"
    [ -z "${RENOMIX_SIGN_TSA_CA_FILE:-}" ] ||
        tsa_roots=$(named_certificates "${RENOMIX_SIGN_TSA_CA_LABEL:-$tsa_ca}" "$tsa_ca")
    RENOMIX_SIGN_TIMESTAMPED="not time-stamped: the signature stops validating when the certificate expires"
    [ -z "${RENOMIX_SIGN_TIMESTAMP_URL:-}" ] ||
        RENOMIX_SIGN_TIMESTAMPED="time-stamped by $RENOMIX_SIGN_TIMESTAMP_URL, the stamp verified against $tsa_roots"
    export RENOMIX_SIGN_REVOCATION RENOMIX_SIGN_TIMESTAMPED
}
