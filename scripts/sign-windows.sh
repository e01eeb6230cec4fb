#!/usr/bin/env bash
# Signs Windows programs and installers in place with osslsigncode
# (Authenticode, SHA-256):
#   ORVESSA_SIGN_PFX=codesign.pfx ORVESSA_SIGN_PASSWORD_FILE=codesign.pass \
#     scripts/sign-windows.sh FILE.exe...
# ORVESSA_SIGN_PFX            the code-signing certificate with its private key
#                             and chain (PKCS#12, .pfx/.p12)
# ORVESSA_SIGN_PASSWORD_FILE  a file holding the .pfx's password (read by
#                             osslsigncode itself; never on a command line)
# ORVESSA_SIGN_TIMESTAMP      (optional) an RFC 3161 timestamp server's URL,
#                             so the signature outlives the certificate
# scripts/build-windows.sh signs its zip and installer with this when
# ORVESSA_SIGN_PFX is set. Keep the certificate and the password file out of
# the repository.
set -euo pipefail
pfx="${ORVESSA_SIGN_PFX:?ORVESSA_SIGN_PFX names the .pfx certificate}"
password="${ORVESSA_SIGN_PASSWORD_FILE:?ORVESSA_SIGN_PASSWORD_FILE names the file with its password}"
[ -r "$pfx" ] || { echo "sign-windows: cannot read $pfx" >&2; exit 1; }
[ -r "$password" ] || { echo "sign-windows: cannot read $password" >&2; exit 1; }
[ $# -gt 0 ] || { echo "usage: sign-windows.sh FILE.exe..." >&2; exit 2; }
timestamp=()
[ -n "${ORVESSA_SIGN_TIMESTAMP:-}" ] && timestamp=(-ts "$ORVESSA_SIGN_TIMESTAMP")
for file in "$@"; do
  signed="$file.signing.$$"
  rm -f "$signed"
  if ! osslsigncode sign -pkcs12 "$pfx" -readpass "$password" -h sha256 \
       -n "Orvessa翻译" -i "https://orvessa.com" "${timestamp[@]}" \
       -in "$file" -out "$signed" >"$signed.log" 2>&1; then
    cat "$signed.log" >&2
    rm -f "$signed" "$signed.log"
    echo "sign-windows: signing $file failed" >&2
    exit 1
  fi
  rm -f "$signed.log"
  chmod --reference="$file" "$signed"
  mv -f "$signed" "$file"
  echo "signed $file" >&2
done
