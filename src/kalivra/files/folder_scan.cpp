/*
 * Walks a folder tree into a flat list, sorts it and cuts it to the limit, so the choice of files
 * does not depend on the order in which the file system lists them. The whole tree is walked even
 * for a small limit, because the sort and the number of further files need every match. guess_kind
 * stands apart from this and looks for key words in a name and a text.
 */
#include "kalivra/files/folder_scan.h"

#include "kalivra/text.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <string>
#include <vector>

namespace kalivra::files {

namespace {

struct Entry {
    std::vector<std::u32string> key;  // lower-cased components, as code points
    QString path;
};

bool hidden_or_temporary(const QString& name) {
    return name.startsWith(u'.') || name.startsWith(QStringLiteral("~$"));
}

// Code points rather than UTF-16 units: characters beyond U+FFFF are stored as surrogates, which
// would sort before U+E000 to U+FFFF.
std::u32string lower_cp(const QString& s) {
    const QList<uint> ucs = s.toLower().toUcs4();
    return std::u32string(ucs.begin(), ucs.end());
}

// Collects the supported files below `dir`. Hidden and temporary folders are
// not entered (nothing in them would be kept), nor are links to folders; a
// folder that cannot be listed is passed over.
void walk(const QString& dir, std::vector<std::u32string>& prefix, std::vector<Entry>& out) {
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& fi : entries) {
        const QString name = fi.fileName();
        if (hidden_or_temporary(name)) continue;
        if (fi.isDir()) {
            // A link to a folder higher up would send the recursion round in a loop.
            if (fi.isSymLink()) continue;
            prefix.push_back(lower_cp(name));
            walk(fi.filePath(), prefix, out);
            // prefix is shared through the recursion, so it must hold this folder's components
            // again before the next entry is handled.
            prefix.pop_back();
        } else if (fi.isFile()) {
            const QString suffix = _suffix_of(name);
            if (suffix.isEmpty() || !SUPPORTED_EXT.contains(suffix)) continue;
            Entry e{prefix, fi.filePath()};
            e.key.push_back(lower_cp(name));
            out.push_back(std::move(e));
        }
    }
}

}  // namespace

std::pair<QStringList, int> scan_folder(const QString& folder, int limit) {
    std::vector<Entry> found;
    std::vector<std::u32string> prefix;
    walk(folder, prefix, found);
    // Component by component; a path that is the start of another comes first.
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    QStringList files;
    // A negative limit counts as 0. With 120 files and a limit of 100, the result is 100 paths and
    // the number 20.
    const int keep = std::min<qsizetype>(std::max(limit, 0), qsizetype(found.size()));
    for (int i = 0; i < keep; ++i) files.append(found[size_t(i)].path);
    return {files, int(found.size()) - keep};
}

QString guess_kind(const QString& name, const QString& text) {
    // Searched from top to bottom, and the first hit decides: a text with both «анализ» and
    // «выписк» is lab. Entries must be in lower case, like hay, and match anywhere in it, so a
    // stem covers its endings.
    static const std::pair<const char*, std::vector<QString>> KINDS[] = {
        {"lab",
         {QStringLiteral("анализ"), QStringLiteral("гемоглобин"), QStringLiteral("лейкоцит"),
          QStringLiteral("референс"), QStringLiteral("биохим"), QStringLiteral("оак"),
          QStringLiteral("общий анализ"), QStringLiteral("глюкоза"), QStringLiteral("холестерин")}},
        {"discharge",
         {QStringLiteral("выписк"), QStringLiteral("эпикриз"), QStringLiteral("заключение"),
          QStringLiteral("осмотр"), QStringLiteral("консультац")}},
        {"prescription", {QStringLiteral("рецепт"), QStringLiteral("назначен"), QStringLiteral("принимать")}},
        {"imaging",
         {QStringLiteral("мрт"), QStringLiteral("кт "), QStringLiteral("узи"), QStringLiteral("рентген"),
          QStringLiteral("эхо"), QStringLiteral("экг")}},
    };
    const QString hay = (name + u' ' + text::cp_left(text, 2000)).toLower();
    for (const auto& [kind, words] : KINDS) {
        for (const QString& w : words) {
            if (hay.contains(w)) return QString::fromLatin1(kind);
        }
    }
    return QStringLiteral("other");
}

}  // namespace kalivra::files
