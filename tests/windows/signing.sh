#!/usr/bin/env bash
# Signing with a throwaway certificate: a test CA and a code-signing
# certificate made here (PKCS#12 with a password file, as a user's real one
# comes), the packages made again with it (packaging/windows/pack.sh, which
# signs through scripts/sign-windows.sh), and osslsigncode verifies both
# programs in the zip and the installer against the test CA. The unsigned
# build does not verify, and neither does a signed file changed afterwards.
# Usage: signing.sh <windows build folder> <scratch folder>
set -uo pipefail
build=$1
scratch=$2
repo="$(cd "$(dirname "$0")/../.." && pwd)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
passed=0
failed=0
check() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "  ok      $name"; else failed=$((failed + 1)); echo "  FAILED  $name"; fi
}

keys="$scratch/signing"
rm -rf "$keys"
mkdir -m 700 "$keys"
(
  cd "$keys" &&
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Orvessa Test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
  openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/O=Orvessa/CN=Orvessa" &&
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext &&
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext \
    -out signer.pem &&
  openssl rand -hex 16 >password &&
  openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -passout file:password \
    -out signer.pfx
) >"$scratch/signing-keys.log" 2>&1
check "a throwaway code-signing certificate" test -s "$keys/signer.pfx"

signed="$scratch/signed"
ORVESSA_SIGN_PFX="$keys/signer.pfx" ORVESSA_SIGN_PASSWORD_FILE="$keys/password" ORVESSA_VERSION="$version" \
  bash "$repo/packaging/windows/pack.sh" "$build" "$signed" >"$scratch/signing-pack.log" 2>&1
check "the packages are made again, signed" test $? = 0
mkdir -p "$signed/unzipped"
(cd "$signed/unzipped" && cmake -E tar xf "$signed/orvessa-windows-x64.zip") 2>/dev/null
verify() {  # verify <file>
  osslsigncode verify -CAfile "$keys/ca.pem" -in "$1" >"$scratch/verify.log" 2>&1
}
refused() {  # refused <file>: the verification fails
  ! verify "$1"
}
for file in unzipped/orvessa-windows-x64/bin/start_local.exe unzipped/orvessa-windows-x64/bin/quilmar_server.exe \
            orvessa-windows-x64-setup.exe; do
  check "${file##*/} verifies" verify "$signed/$file"
done
check "signed by the certificate" grep -q 'Subject: .*O=Orvessa' <(osslsigncode verify -CAfile "$keys/ca.pem" \
  -in "$signed/orvessa-windows-x64-setup.exe" 2>&1)
check "the unsigned build's installer does not" refused "$build/orvessa-windows-x64-setup.exe"
cp "$signed/orvessa-windows-x64-setup.exe" "$scratch/changed.exe"
printf 'X' | dd of="$scratch/changed.exe" bs=1 seek=4096 conv=notrunc status=none
check "a signed installer changed afterwards does not" refused "$scratch/changed.exe"
check "no key or password in the packages" test -z "$(cmake -E tar tf "$signed/orvessa-windows-x64.zip" | grep -E 'pfx|password|\.key')"
[ "$failed" = 0 ] || { echo "--- packing"; tail -n 20 "$scratch/signing-pack.log"; echo "--- last verify"; cat "$scratch/verify.log"; }
rm -rf "$keys"
echo "signing: $passed passed, $failed failed"
[ "$failed" = 0 ]
