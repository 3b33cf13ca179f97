#!/bin/bash
# Issues Ilsa Dravek's two card certificates again, ending on a given day, for
# tests of what CardDesk shows as a certificate's end draws near. The dates
# are relative to the day the tests run, so these certificates are made at
# test time and never committed.
#
#   testbed/pki/make-dated-card.sh OUTDIR YYYY-MM-DD
#
# Writes OUTDIR/auth.der and OUTDIR/sign.der: the subjects, keys (the
# committed ones of cards/ilsa-dravek, so that the card's keys still match)
# and extensions of make-pki.sh's (the testbed's OCSP responder in their
# Authority Information Access), plus a certificate policy, issued by the
# committed card CA from 2025-01-01 00:00:00 to 23:59:59 UTC of YYYY-MM-DD.
set -euo pipefail

if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]]; then
    echo "usage: $0 OUTDIR YYYY-MM-DD" >&2
    exit 2
fi
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=$1
END=${2//-/}235959Z
OPENSSL=${OPENSSL:-openssl}
mkdir -p "$OUT"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/ca.cnf" <<CONF
[ ca ]
default_ca = test_ca

[ test_ca ]
database = $WORK/index.txt
new_certs_dir = $WORK
serial = $WORK/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none

[ any_name ]
countryName = optional
commonName = optional
surname = optional
givenName = optional
serialNumber = optional

[ req ]
distinguished_name = req_dn
string_mask = utf8only
prompt = no

[ req_dn ]
CN = unused

[ policy_section ]
policyIdentifier = 1.3.6.1.4.1.32473.1.1
CPS.1 = "https://www.eid.gov.kd/cps"

[ ext_auth ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection
certificatePolicies = @policy_section
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:http://127.0.0.1:8790/

[ ext_sign ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, nonRepudiation
certificatePolicies = @policy_section
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:http://127.0.0.1:8790/
CONF

SUBJECT="/C=KD/CN=Ilsa Dravek/SN=Dravek/GN=Ilsa/serialNumber=87041200317"
for kind in auth sign; do
    : >"$WORK/index.txt"
    if [ $kind = auth ]; then echo 3091 >"$WORK/serial"; else echo 3092 >"$WORK/serial"; fi
    "$OPENSSL" req -new -config "$WORK/ca.cnf" -utf8 -key "$HERE/cards/ilsa-dravek/$kind.key.pem" \
        -subj "$SUBJECT" -out "$WORK/req.pem"
    "$OPENSSL" ca -batch -config "$WORK/ca.cnf" -notext -utf8 -preserveDN \
        -cert "$HERE/ca/card-ca.pem" -keyfile "$HERE/ca/card-ca.key.pem" -extensions ext_$kind \
        -startdate 20250101000000Z -enddate "$END" -in "$WORK/req.pem" -out "$WORK/$kind.pem" \
        2>"$WORK/ca.log" || { cat "$WORK/ca.log" >&2; exit 1; }
    "$OPENSSL" x509 -in "$WORK/$kind.pem" -outform DER -out "$OUT/$kind.der"
done
