#!/bin/sh
# Remakes the LibreOffice-written fixtures of this folder from source.fodt.
# Needs soffice (libreoffice-writer-nogui), localedef (locales) and iconv.
# The tests read the files checked in here and never start LibreOffice.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kalivra-lo.XXXXXX)
trap 'rm -rf "$work"' EXIT

# A throw-away profile per locale, so a user's settings never leak in.
convert() {  # convert <locale> <filter> <target name>
    mkdir -p "$work/out"
    LC_ALL=$1 LANG=$1 LOCPATH="$work/locale" soffice -env:UserInstallation="file://$work/profile-$1" \
        --headless --convert-to "$2" --outdir "$work/out" "$here/source.fodt" >/dev/null 2>&1
    mv "$work/out/source.${2%%:*}" "$here/$3"
}

# LibreOffice on a UTF-8 system: every non-ASCII character as \uN with a
# \'3f fallback, fonts in \fcharset0.
convert C.UTF-8 docx lo.docx
convert C.UTF-8 odt lo.odt
convert C.UTF-8 rtf lo.rtf

# LibreOffice on a Russian system whose ANSI code page is 1251: fonts in
# \fcharset204 and every \uN followed by its \'hh byte in code page 1251.
mkdir -p "$work/locale"
localedef -f CP1251 -i ru_RU "$work/locale/ru_RU.CP1251" 2>/dev/null || true
convert ru_RU.CP1251 rtf lo-cp1251.rtf
grep -q 'fcharset204' "$here/lo-cp1251.rtf" || { echo "lo-cp1251.rtf has no \\fcharset204" >&2; exit 1; }

# The same file as an RTF writer without Unicode escapes leaves it: the \uN
# words removed, so LibreOffice's own \'hh bytes in code page 1251 carry the text.
sed -E 's/\\u-?[0-9]+//g' "$here/lo-cp1251.rtf" > "$here/lo-cp1251-bytes.rtf"

# Plain text exported by LibreOffice: UTF-16 little-endian with its mark and
# CRLF paragraph ends, as Notepad saves "Unicode"; and Windows-1251.
convert C.UTF-8 'txt:Text (encoded):UNICODE,CRLF' text-utf16le.txt
convert C.UTF-8 'txt:Text (encoded):MS_1251,CRLF' text-cp1251.txt
# Big-endian with its mark, through iconv.
{ printf '\376\377'; iconv -f UTF-16 -t UTF-16BE "$here/text-utf16le.txt"; } > "$here/text-utf16be.txt"

# LibreOffice must read the byte-only RTF as it reads its own file.
for f in lo-cp1251 lo-cp1251-bytes; do
    cp "$here/$f.rtf" "$work/$f.rtf"
    soffice -env:UserInstallation="file://$work/profile-check" --headless \
        --convert-to 'txt:Text (encoded):UTF8' --outdir "$work/check" "$work/$f.rtf" >/dev/null 2>&1
done
# Characters outside code page 1251 (≤, 😀) can only be a '?' without their \uN.
if [ "$(sed 's/≤/?/g; s/😀/?/g' "$work/check/lo-cp1251.txt")" != "$(cat "$work/check/lo-cp1251-bytes.txt")" ]; then
    echo "LibreOffice reads lo-cp1251-bytes.rtf differently" >&2
    exit 1
fi
ls -l "$here"
