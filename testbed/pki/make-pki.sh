#!/bin/bash
# Makes the test PKI of the testbed with the openssl command line.
#
#   testbed/pki/make-pki.sh [OUTDIR]
#
# OUTDIR defaults to the directory of this script. Everything the script
# writes is overwritten on every run: the names, dates, serial numbers and
# extensions are fixed. The keys already in OUTDIR are kept (a missing one is
# made new; EIDKD_PKI_NEW_KEYS=1 makes all of them new), so that a run with
# the committed keys makes the same certificates again, changed only where
# this script changed. The output in the repository is what the tests use;
# after a new run, commit all of it together (README.md included: its
# fingerprint block is rewritten here).
#
# What is made (see README.md for the file list):
#   ca/      national root CA and services Server CA (self-signed, RSA,
#            SHA-1 signatures: the trust anchors compiled into CardDesk),
#            and the card CA (issued by the root) that issues the card
#            certificates and is trusted by the test services server
#   server/  the services server certificate (issued by the Server CA)
#   cards/   one directory per test person: authentication and signature
#            certificates and keys, naming the testbed's OCSP responder
#            (OCSP_URL) in their Authority Information Access, except
#            vaskoril's, which name no status service
#   ca/ocsp-signer  the card CA's delegated OCSP signing certificate, with
#            which the testbed's responder signs
#   rogue/   an unrelated root with a server and a client certificate
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:-$HERE}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

OPENSSL=${OPENSSL:-openssl}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Validity of the CAs, of everything else that is meant to be valid, and of the
# expired person (whose certificates were valid while the CAs were).
CA_FROM=20150101000000Z
VALID_FROM=20250101000000Z
VALID_TO=20451231235959Z
EXPIRED_FROM=20200101000000Z
EXPIRED_TO=20241231235959Z

# The status service the card certificates name: the testbed's OCSP
# responder (testbed/server/ocsp_responder.py).
OCSP_URL=http://127.0.0.1:8790/

# Sizes of the DER trust anchors that CardDesk compiles in (see anchor below).
SERVER_CA_DER_SIZE=776
ROOT_CA_DER_SIZE=1508

cat >"$WORK/ca.cnf" <<EOF
[ ca ]
default_ca = test_ca

[ test_ca ]
database = $WORK/index.txt
new_certs_dir = $WORK/newcerts
serial = $WORK/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
email_in_dn = no
name_opt = multiline,utf8
cert_opt = ca_default

[ any_name ]
countryName = optional
organizationName = optional
organizationalUnitName = optional
commonName = optional
surname = optional
givenName = optional
serialNumber = optional

[ req ]
distinguished_name = req_dn
string_mask = utf8only
utf8 = yes
prompt = no

[ req_dn ]
CN = unused

[ ext_anchor ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ ext_card_ca ]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ ext_ocsp_signer ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, OCSPSigning
noCheck = ignored
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ ext_server ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ ext_auth_rsa ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:$OCSP_URL

[ ext_auth_rsa_noaia ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ ext_auth_ec ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyAgreement
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:$OCSP_URL

[ ext_auth_ec_noaia ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyAgreement
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ ext_sign ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:$OCSP_URL

[ ext_sign_noaia ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
mkdir -p "$WORK/newcerts"

# newkey FILE rsa BITS | newkey FILE ec
# The key kept from OUTDIR when there was one.
newkey() {
    local file=$1 kind=$2
    local kept=$KEEP/${file#"$OUT"/}
    if [ -z "${EIDKD_PKI_NEW_KEYS:-}" ] && [ -f "$kept" ]; then
        cp "$kept" "$file"
        return
    fi
    if [ "$kind" = rsa ]; then
        "$OPENSSL" genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$3" -out "$file" 2>/dev/null
    else
        "$OPENSSL" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
            -pkeyopt ec_param_enc:named_curve -out "$file"
    fi
}

# issue OUT_PEM KEY SUBJECT EXT SERIAL FROM TO MD ISSUER_CERT ISSUER_KEY
# With ISSUER_CERT "self" the certificate is self-signed with KEY.
issue() {
    local out=$1 key=$2 subject=$3 ext=$4 serial=$5 from=$6 to=$7 md=$8 icert=$9 ikey=${10}
    : >"$WORK/index.txt"
    echo "$serial" >"$WORK/serial"
    local config=${CA_CONFIG:-$WORK/ca.cnf}
    "$OPENSSL" req -new -config "$config" -utf8 -key "$key" -subj "$subject" \
        -out "$WORK/req.pem"
    local signer=(-cert "$icert" -keyfile "$ikey")
    if [ "$icert" = self ]; then
        signer=(-selfsign -keyfile "$key")
    fi
    "$OPENSSL" ca -batch -config "$config" -notext -utf8 -preserveDN \
        "${signer[@]}" -md "$md" -extensions "$ext" \
        -startdate "$from" -enddate "$to" -in "$WORK/req.pem" -out "$out" 2>"$WORK/ca.log" \
        || { cat "$WORK/ca.log" >&2; exit 1; }
    "$OPENSSL" x509 -in "$out" -outform DER -out "${out%.pem}.der"
}

der_size() { stat -c %s "$1"; }

# anchor OUT_PEM KEY SUBJECT SERIAL SIZE
# A self-signed SHA-1 CA whose DER is exactly SIZE bytes, reached by sizing
# the comment extension. The DER length depends on the names, the key size and
# the extensions only, never on the key itself.
anchor() {
    local out=$1 key=$2 subject=$3 serial=$4 size=$5
    local base="Kaldor eID test PKI: trust anchor of the testbed, for tests and demonstrations only"
    local comment=$base got tries
    for tries in 1 2 3 4 5 6; do
        printf '\n[ ext_anchor_sized ]\nbasicConstraints = critical, CA:TRUE\n%s\n%s\nnsComment = "%s"\n' \
            'keyUsage = critical, keyCertSign, cRLSign' 'subjectKeyIdentifier = hash' "$comment" \
            >"$WORK/anchor.cnf"
        cat "$WORK/ca.cnf" "$WORK/anchor.cnf" >"$WORK/ca-anchor.cnf"
        CA_CONFIG=$WORK/ca-anchor.cnf issue "$out" "$key" "$subject" ext_anchor_sized "$serial" \
            "$CA_FROM" "$VALID_TO" sha1 self ""
        got=$(der_size "${out%.pem}.der")
        [ "$got" -eq "$size" ] && return 0
        if [ "$got" -lt "$size" ]; then
            comment="$comment$(printf '%*s' $((size - got)) '' | tr ' ' '.')"
        elif [ $((${#comment} - (got - size))) -ge ${#base} ]; then
            comment=${comment:0:$((${#comment} - (got - size)))}
        else
            break
        fi
    done
    echo "cannot make ${out##*/} $size bytes long (got $got)" >&2
    exit 1
}

# person DIR KIND SUBJECT SERIAL_BASE [FROM TO]
# An authentication and a signature certificate, each with its own key. With
# NO_AIA=1 they name no status service.
person() {
    local dir=$OUT/cards/$1 kind=$2 subject=$3 serial=$4
    local from=${5:-$VALID_FROM} to=${6:-$VALID_TO}
    local auth_ext=ext_auth_rsa keyargs=(rsa 2048) sign_ext=ext_sign
    if [ "$kind" = ec ]; then
        auth_ext=ext_auth_ec
        keyargs=(ec)
    fi
    if [ -n "${NO_AIA:-}" ]; then
        auth_ext=${auth_ext}_noaia
        sign_ext=ext_sign_noaia
    fi
    mkdir -p "$dir"
    rm -f "$dir"/*
    newkey "$dir/auth.key.pem" "${keyargs[@]}"
    newkey "$dir/sign.key.pem" "${keyargs[@]}"
    issue "$dir/auth.pem" "$dir/auth.key.pem" "$subject" "$auth_ext" "${serial}01" \
        "$from" "$to" sha256 "$OUT/ca/card-ca.pem" "$OUT/ca/card-ca.key.pem"
    issue "$dir/sign.pem" "$dir/sign.key.pem" "$subject" "$sign_ext" "${serial}02" \
        "$from" "$to" sha256 "$OUT/ca/card-ca.pem" "$OUT/ca/card-ca.key.pem"
    "$OPENSSL" pkey -in "$dir/auth.key.pem" -outform DER -out "$dir/auth.key.der"
    "$OPENSSL" pkey -in "$dir/sign.key.pem" -outform DER -out "$dir/sign.key.der"
}

# The keys of the last run, kept aside (newkey takes them back).
KEEP=$WORK/keep
mkdir -p "$KEEP"
for dir in ca server cards rogue; do
    [ -d "$OUT/$dir" ] || continue
    (cd "$OUT" && find "$dir" -name '*.key.pem' | while read -r key; do
        mkdir -p "$KEEP/$(dirname "$key")" && cp "$key" "$KEEP/$key"; done)
done
rm -rf "$OUT/ca" "$OUT/server" "$OUT/cards" "$OUT/rogue"
mkdir -p "$OUT/ca" "$OUT/server" "$OUT/cards" "$OUT/rogue"

# Trust anchors of CardDesk.
newkey "$OUT/ca/root-ca.key.pem" rsa 4096
anchor "$OUT/ca/root-ca.pem" "$OUT/ca/root-ca.key.pem" \
    "/C=KD/O=Republic of Kaldor/CN=Kaldor National Root CA" 1001 "$ROOT_CA_DER_SIZE"
newkey "$OUT/ca/server-ca.key.pem" rsa 1024
anchor "$OUT/ca/server-ca.pem" "$OUT/ca/server-ca.key.pem" \
    "/C=KD/O=Kaldor eID/CN=Kaldor eID Services Server CA" 2001 "$SERVER_CA_DER_SIZE"

# The card CA, under the national root.
newkey "$OUT/ca/card-ca.key.pem" rsa 2048
issue "$OUT/ca/card-ca.pem" "$OUT/ca/card-ca.key.pem" \
    "/C=KD/O=Republic of Kaldor/OU=Varnholt Registry Office/CN=Kaldor eID Card CA" \
    ext_card_ca 1002 "$CA_FROM" "$VALID_TO" sha256 "$OUT/ca/root-ca.pem" "$OUT/ca/root-ca.key.pem"

# The card CA's delegated OCSP signer.
newkey "$OUT/ca/ocsp-signer.key.pem" rsa 2048
issue "$OUT/ca/ocsp-signer.pem" "$OUT/ca/ocsp-signer.key.pem" \
    "/C=KD/O=Republic of Kaldor/OU=Varnholt Registry Office/CN=Kaldor eID Card Status Service" \
    ext_ocsp_signer 1003 "$VALID_FROM" "$VALID_TO" sha256 "$OUT/ca/card-ca.pem" "$OUT/ca/card-ca.key.pem"

# The services server, under the Server CA.
newkey "$OUT/server/server.key.pem" rsa 2048
issue "$OUT/server/server.pem" "$OUT/server/server.key.pem" \
    "/C=KD/O=Kaldor eID/OU=Card Services/CN=localhost" \
    ext_server 2002 "$VALID_FROM" "$VALID_TO" sha256 "$OUT/ca/server-ca.pem" "$OUT/ca/server-ca.key.pem"
cat "$OUT/server/server.pem" "$OUT/ca/server-ca.pem" >"$OUT/server/server-chain.pem"

# Test persons.
person ilsa-dravek rsa "/C=KD/CN=Ilsa Dravek/SN=Dravek/GN=Ilsa/serialNumber=87041200317" 30
person toman-reskov rsa "/CN=Toman Reskov" 31
NO_AIA=1 person vaskoril rsa "/CN=Vaskoril" 32
person mira-hollvik rsa "/C=KD/CN=Mira Höllvik/SN=Höllvik/GN=Mira" 33
person pavo-strenk rsa "/C=KD/CN=Pavo Strenk/SN=Strenk/GN=Pavo/serialNumber=59110800924" 34 \
    "$EXPIRED_FROM" "$EXPIRED_TO"
person lena-kovarsk ec "/C=KD/CN=Lena Kovarsk/SN=Kovarsk/GN=Lena/serialNumber=92022900158" 35

# An unrelated chain: a server (and a card holder) that lead to none of our CAs.
newkey "$OUT/rogue/rogue-root.key.pem" rsa 2048
issue "$OUT/rogue/rogue-root.pem" "$OUT/rogue/rogue-root.key.pem" \
    "/C=XX/O=Rogue Test Authority/CN=Rogue Test Root CA" \
    ext_anchor 9001 "$VALID_FROM" "$VALID_TO" sha256 self ""
newkey "$OUT/rogue/rogue-server.key.pem" rsa 2048
issue "$OUT/rogue/rogue-server.pem" "$OUT/rogue/rogue-server.key.pem" \
    "/C=XX/O=Rogue Test Authority/CN=localhost" \
    ext_server 9002 "$VALID_FROM" "$VALID_TO" sha256 "$OUT/rogue/rogue-root.pem" "$OUT/rogue/rogue-root.key.pem"
newkey "$OUT/rogue/rogue-client.key.pem" rsa 2048
issue "$OUT/rogue/rogue-client.pem" "$OUT/rogue/rogue-client.key.pem" \
    "/C=KD/CN=Ilsa Dravek/SN=Dravek/GN=Ilsa/serialNumber=87041200317" \
    ext_auth_rsa_noaia 9003 "$VALID_FROM" "$VALID_TO" sha256 "$OUT/rogue/rogue-root.pem" "$OUT/rogue/rogue-root.key.pem"

# Test material, readable by every test user (openssl writes keys as 0600).
find "$OUT/ca" "$OUT/server" "$OUT/cards" "$OUT/rogue" -type f -exec chmod 644 {} +

# Fingerprints of the two server certificates, into README.md between the markers.
fingerprint() {
    "$OPENSSL" x509 -in "$1" -noout -fingerprint -sha1 | sed 's/^.*=//; s/://g'
}
{
    echo '<!-- fingerprints: written by make-pki.sh -->'
    echo '| Certificate | SHA-1 fingerprint of the DER (as "Services/ServerHash" takes it) |'
    echo '|---|---|'
    echo "| server/server.pem | \`$(fingerprint "$OUT/server/server.pem")\` |"
    echo "| rogue/rogue-server.pem | \`$(fingerprint "$OUT/rogue/rogue-server.pem")\` |"
    echo '<!-- end of fingerprints -->'
} >"$WORK/fingerprints.md"
if [ -f "$OUT/README.md" ] && grep -q '^<!-- fingerprints' "$OUT/README.md"; then
    awk -v block="$WORK/fingerprints.md" '
        /^<!-- fingerprints/ { while ((getline line < block) > 0) print line; skip = 1; next }
        /^<!-- end of fingerprints/ { skip = 0; next }
        !skip { print }' "$OUT/README.md" >"$WORK/README.md"
    cat "$WORK/README.md" >"$OUT/README.md"
else
    cat "$WORK/fingerprints.md" >"$OUT/fingerprints.md"
    echo "README.md has no fingerprint block; fingerprints written to $OUT/fingerprints.md" >&2
fi

echo "root CA DER: $(der_size "$OUT/ca/root-ca.der") bytes, Server CA DER: $(der_size "$OUT/ca/server-ca.der") bytes"
