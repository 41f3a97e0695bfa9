#!/bin/sh
# Remakes discharge-summary.pdf from source.fodt: a made-up 22-page discharge
# summary of a cardiology ward (headings, running text, laboratory tables, a
# treatment table, a list of recommendations), as LibreOffice Writer exports
# it to PDF. Needs soffice (libreoffice-writer-nogui); nothing in the build or
# the tests starts LibreOffice, they read the file checked in here.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kalivra-pdf.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A throw-away profile, so a user's settings never leak in.
LC_ALL=C.UTF-8 soffice -env:UserInstallation="file://$work/profile" --headless \
    --convert-to pdf --outdir "$work" "$here/source.fodt" >/dev/null 2>&1
mv "$work/source.pdf" "$here/discharge-summary.pdf"
ls -l "$here/discharge-summary.pdf"
