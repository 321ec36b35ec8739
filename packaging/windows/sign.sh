#!/usr/bin/env bash
# Signs a Windows executable in place (Authenticode, SHA-256) with osslsigncode, when a
# code-signing certificate is given through the environment; leaves it unsigned otherwise. The
# build calls it for keldrin.exe, keldrin-open.exe, the uninstaller and the installer.
#
#   KELDRIN_SIGN_PKCS12      a .pfx/.p12 file holding the certificate and its key, or
#   KELDRIN_SIGN_CERT        the certificate (chain) as PEM or DER, with
#   KELDRIN_SIGN_KEY         its private key as PEM or DER
#   KELDRIN_SIGN_PASSWORD    the password of the .pfx or of the key, if it has one (optional)
#   KELDRIN_SIGN_TIMESTAMP   an RFC 3161 time-stamp server's address (optional; without one the
#                            signature stops being valid when the certificate expires)
#
# Usage: sign.sh FILE
set -euo pipefail
file=$1

if [ -n "${KELDRIN_SIGN_PKCS12:-}" ]; then
  credentials=(-pkcs12 "$KELDRIN_SIGN_PKCS12")
elif [ -n "${KELDRIN_SIGN_CERT:-}" ] && [ -n "${KELDRIN_SIGN_KEY:-}" ]; then
  credentials=(-certs "$KELDRIN_SIGN_CERT" -key "$KELDRIN_SIGN_KEY")
elif [ -n "${KELDRIN_SIGN_CERT:-}${KELDRIN_SIGN_KEY:-}" ]; then
  echo "sign.sh: KELDRIN_SIGN_CERT and KELDRIN_SIGN_KEY go together" >&2
  exit 1
else
  exit 0  # no certificate: the build stays unsigned
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
options=(-h sha256 -n Keldrin)
if [ -n "${KELDRIN_SIGN_PASSWORD:-}" ]; then
  # Through a file, not the command line, where any user could read it.
  (umask 077 && printf '%s' "$KELDRIN_SIGN_PASSWORD" >"$work/password")
  options+=(-readpass "$work/password")
fi
if [ -n "${KELDRIN_SIGN_TIMESTAMP:-}" ]; then
  options+=(-ts "$KELDRIN_SIGN_TIMESTAMP")
fi
osslsigncode sign "${credentials[@]}" "${options[@]}" -in "$file" -out "$work/signed" >/dev/null
# Same folder, then a rename: the file is never seen half written.
cp "$work/signed" "$file.signed"
chmod --reference="$file" "$file.signed"
mv -f "$file.signed" "$file"
echo "sign.sh: signed $file"
