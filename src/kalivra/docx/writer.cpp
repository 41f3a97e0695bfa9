/*
 * Supplies the building blocks of the Word exports and turns lightly marked-up text into document
 * blocks. _add_markdownish() walks the text line by line: heading, list and plain lines become
 * blocks at once, while table lines gather in a buffer that flush_table() writes when the table
 * ends. Inline bold is resolved by _runs() where a paragraph can carry formatting and by _plain()
 * where bare text is needed. A caller takes the document from _doc(), fills it and passes it to
 * _save().
 */
#include "kalivra/docx/writer.h"

#include "kalivra/catalog/catalog.h"
#include "kalivra/errors.h"
#include "kalivra/repo_time.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

namespace kalivra::docx {
namespace {

QString str(const Record& r, const char* key) { return r.value(QString::fromLatin1(key)).toString(); }

const QRegularExpression& heading_rx() {
    static const QRegularExpression re = rx::make(QStringLiteral("^(#{1,6})\\s+(.*)"));
    return re;
}
// The blank after the marker is required, so a line starting with "**" or "-5" is not taken for a
// bullet.
const QRegularExpression& bullet_rx() {
    static const QRegularExpression re = rx::make(QStringLiteral("^\\s*[-*•]\\s+"));
    return re;
}
const QRegularExpression& number_rx() {
    static const QRegularExpression re = rx::make(QStringLiteral("^\\s*\\d+[.)]\\s+"));
    return re;
}
// A bold group: "**", at least one character other than a line feed, the nearest "**".
const QRegularExpression& bold_rx() {
    static const QRegularExpression re = rx::make(QStringLiteral("(\\*\\*[^\\n]+?\\*\\*)"));
    return re;
}
const QRegularExpression& bold_inner_rx() {
    static const QRegularExpression re = rx::make(QStringLiteral("\\*\\*([^\\n]+?)\\*\\*"));
    return re;
}
// flush_table() joins a row's cells with "|" before testing it here. Only the start of the row is
// matched, and two hyphens are enough: "---|:--:" counts as a separator.
const QRegularExpression& separator_rx() {
    static const QRegularExpression re = rx::make(QStringLiteral("^\\s*\\|?\\s*:?-{2,}"));
    return re;
}
const QRegularExpression& unsafe_name_rx() {
    static const QRegularExpression re = rx::make(QStringLiteral("[\\\\/:*?\"<>|\\r\\n]+"));
    return re;
}

// The buffer is emptied before the return for a table without rows, so nothing carries over into
// the next table. A buffer of nothing but separator rows adds no table.
void flush_table(Document& doc, QList<QStringList>& buffer) {
    if (buffer.isEmpty()) return;
    QList<QStringList> rows;
    for (const QStringList& row : buffer) {
        if (!rx::match(separator_rx(), row.join(u'|')).hasMatch()) rows << row;
    }
    buffer.clear();
    if (rows.isEmpty()) return;
    // The longest row sets the column count, which keeps cells[i] in range; shorter rows keep
    // empty cells at the end. Rows of 3 and 2 cells give three columns, the last one blank in the
    // second row.
    qsizetype width = 0;
    for (const QStringList& row : rows) width = std::max(width, row.size());
    Table& table = doc.add_table(0, static_cast<int>(std::max<qsizetype>(width, 1)));
    table.style = QStringLiteral("Table Grid");
    for (const QStringList& row : rows) {
        QStringList& cells = table.add_row();
        for (qsizetype i = 0; i < row.size(); ++i) cells[i] = row[i];
    }
}

QString today_text() { return repo::local_today().toString(QStringLiteral("dd.MM.yyyy")); }

}  // namespace

const QString& AI_NOTICE() {
    // A failed read throws and is retried on the next call.
    static const QString notice = catalog::notice();
    return notice;
}

// Tab, line feed and carriage return fall outside these ranges, so line breaks survive the
// cleaning and the text can still be split into lines afterwards.
bool detail::CTRL(char32_t c) {
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F);
}

QString _strip_ctrl(QStringView s) {
    QString out;
    out.reserve(s.size());
    for (const QChar c : s) {
        if (!detail::CTRL(c.unicode())) out += c;
    }
    return out;
}

Document _doc() {
    Document doc;
    Style& normal = doc.style(QStringLiteral("Normal"));
    normal.font_name = QStringLiteral("Times New Roman");
    normal.size_pt = 12;
    // The argument order is left, right, top, bottom. 2.5 cm is about 1417 twips, so the left
    // margin becomes narrower than the 1701 a Section starts with.
    for (Section& s : doc.sections()) s.set_margins_cm(2.5, 1.5, 2, 2);
    return doc;
}

void _header(Document& doc, const Record& profile) {
    QStringList lines;
    for (const char* key : {"clinic_name", "clinic_address", "clinic_phone"}) {
        const QString v = str(profile, key);
        if (!v.isEmpty()) lines << v;
    }
    const QString license = str(profile, "clinic_license");
    if (!license.isEmpty()) lines << QStringLiteral("Лицензия ") + license;
    if (lines.isEmpty()) return;
    Paragraph& p = doc.add_paragraph();
    p.centered = true;
    Run& r = p.add_run(lines.join(u'\n'));
    r.size_pt = 10;
    r.italic = true;
}

QStringList _patient_lines(const std::optional<Record>& patient) {
    if (!patient || patient->isEmpty()) return {};
    const Record& p = *patient;
    QStringList out;
    out << QStringLiteral("Пациент: ") + repo::full_name(p);
    const QString birth = str(p, "birth_date");
    if (!birth.isEmpty()) {
        QString line = QStringLiteral("Дата рождения: ") + repo::fmt_date(birth);
        const QString age = repo::age_text(birth);
        if (!age.isEmpty()) line += QStringLiteral(" (") + age + u')';
        out << line;
    }
    const QString sex = str(p, "sex");
    if (!sex.isEmpty())
        out << QStringLiteral("Пол: ") + (sex == u"m" ? QStringLiteral("мужской") : QStringLiteral("женский"));
    const QString policy = str(p, "policy_no");
    if (!policy.isEmpty()) out << QStringLiteral("Полис: ") + policy;
    return out;
}

void _add_markdownish(Document& doc, const std::optional<QString>& text) {
    const QString clean = _strip_ctrl(text.value_or(QString()));
    QList<QStringList> table;
    for (const QString& raw : text::splitlines(clean)) {
        const QString line = text::rstrip(raw);
        const QString stripped = text::strip(line);
        // Table lines are tested first, and nothing is appended to the document while they gather.
        // "| a | b |" loses its outer bars and becomes the cells "a" and "b".
        if (stripped.startsWith(u'|')) {
            const QString inner = text::strip_chars(stripped, u"|");
            QStringList cells;
            for (const QString& cell : inner.split(u'|')) cells << text::strip(cell);
            table << cells;
            continue;
        }
        // The first line that is no table row ends the table. This runs before the blank-line
        // check, so a blank line separates two tables, and before another block is added, so the
        // table keeps its place.
        flush_table(doc, table);
        if (stripped.isEmpty()) continue;
        if (const auto m = rx::match(heading_rx(), line); m.hasMatch()) {
            // One hash gives level 2, two or more give level 3: add_heading() rejects anything
            // above 3, and level 1 is left for a document title.
            const int level = std::min<int>(static_cast<int>(m.capturedLength(1)) + 1, 3);
            doc.add_heading(_plain(m.captured(2)), level);
            continue;
        }
        if (const auto m = rx::match(bullet_rx(), line); m.hasMatch()) {
            Paragraph& p = doc.add_paragraph({}, QStringLiteral("List Bullet"));
            _runs(p, QStringView(line).mid(m.capturedEnd(0)));
            continue;
        }
        if (const auto m = rx::match(number_rx(), line); m.hasMatch()) {
            Paragraph& p = doc.add_paragraph({}, QStringLiteral("List Number"));
            _runs(p, QStringView(line).mid(m.capturedEnd(0)));
            continue;
        }
        Paragraph& p = doc.add_paragraph();
        _runs(p, line);
    }
    // A table on the last lines has no following line to end it.
    flush_table(doc, table);
}

// "**Диагноз**: `I10`" becomes "Диагноз: I10". An unpaired "**" stays as it is.
QString _plain(QStringView text) {
    QString s = rx::sub(bold_inner_rx(), text, [](const QRegularExpressionMatch& m) { return m.captured(1); });
    s.remove(u'`');
    return _strip_ctrl(s);
}

void _runs(Paragraph& p, QStringView text) {
    const QString clean = _strip_ctrl(text);
    QStringList pieces;
    qsizetype pos = 0;
    // Plain and bold stretches alternate in pieces: "По **2** раза" gives "По ", "**2**" and "
    // раза". Bold at the very start, or two groups side by side, leave empty pieces that the loop
    // below skips.
    auto it = bold_rx().globalMatch(clean);
    while (it.hasNext()) {
        const auto m = it.next();
        pieces << clean.mid(pos, m.capturedStart(0) - pos) << m.captured(0);
        pos = m.capturedEnd(0);
    }
    pieces << clean.mid(pos);
    for (const QString& piece : pieces) {
        if (piece.isEmpty()) continue;
        if (piece.startsWith(QStringLiteral("**")) && piece.endsWith(QStringLiteral("**"))) {
            // "***" starts and ends with the marker and leaves an empty bold run.
            Run& r = p.add_run(piece.size() > 4 ? piece.mid(2, piece.size() - 4) : QString());
            r.bold = true;
        } else {
            QString plain = piece;
            plain.remove(u'`');
            p.add_run(plain);
        }
    }
}

void _footer(Document& doc, const Record& profile, bool sign) {
    if (sign) {
        doc.add_paragraph();
        QStringList role;
        for (const char* key : {"position", "specialty"}) {
            const QString v = str(profile, key);
            if (!v.isEmpty()) role << v;
        }
        const QString label = role.isEmpty() ? QStringLiteral("Врач: ") : role.join(u' ') + QStringLiteral(": ");
        QString name = repo::full_name(profile);
        // With no name in the profile, 16 underscores leave room to write one by hand.
        if (name.isEmpty()) name = QString(16, u'_');
        doc.add_paragraph(label + name + QStringLiteral("   Подпись: ____________   Дата: ") + today_text());
    }
    Paragraph& p = doc.add_paragraph();
    Run& r = p.add_run(AI_NOTICE() + u' ' + DISCLAIMER);
    r.size_pt = 9;
    r.italic = true;
}

QString _save(const Document& doc, const QString& path) {
    const QString folder = QFileInfo(path).absolutePath();
    // mkpath() creates missing parent folders and also succeeds when the folder already exists. A
    // failure is reported as EACCES, whatever its cause.
    if (!QDir().mkpath(folder))
        throw OSError(EACCES, QStringLiteral("Не удалось создать папку «%1».").arg(folder), folder);
    doc.save(path);
    return path;
}

QString safe_name(const std::optional<QString>& text) {
    QString s = rx::sub(unsafe_name_rx(), text.value_or(QString()), QStringLiteral(" "));
    // The cut comes before trailing stops and blanks are removed, since it can expose new ones at
    // the end. "Анализ/кровь?" becomes "Анализ кровь".
    s = text::cp_left(text::strip(s), 80);
    // Trailing full stops and blanks go before the fallback, so "..." never
    // leaves an empty name.
    s = text::rstrip_chars(s, u". ");
    if (s.isEmpty()) s = QStringLiteral("Документ");
    return s;
}

}  // namespace kalivra::docx
