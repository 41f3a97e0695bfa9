#!/bin/sh
# The bound a backup should come near: tar of the same decrypted documents
# piped through openssl (AES-256-CTR, PBKDF2 key), and the way back.
#
#   KALIVRA_BENCH_PLAIN_DIR=DIR build/<dir>/bin/bench_backup
#   bench/bench_backup_tar_openssl.sh DIR
#
# The first writes the decrypted documents of its data folder into DIR.
set -eu
dir=${1:?usage: $0 DIR}
out=${TMPDIR:-/tmp}/bench-backup-$$.tar.enc
trap 'rm -f "$out"' EXIT
pass=pass:bench-password

echo "create: tar -c | openssl enc -aes-256-ctr -pbkdf2"
time sh -c "tar -c -C '$dir' . | openssl enc -aes-256-ctr -pbkdf2 -pass $pass -out '$out'"
# The backup flushes its file to disk before it replaces an earlier one.
echo "create, flushed to disk: the same, then sync FILE"
time sh -c "tar -c -C '$dir' . | openssl enc -aes-256-ctr -pbkdf2 -pass $pass -out '$out' && sync '$out'"
echo "verify: openssl enc -d | tar -t"
time sh -c "openssl enc -d -aes-256-ctr -pbkdf2 -pass $pass -in '$out' | tar -t > /dev/null"
ls -l "$out"
