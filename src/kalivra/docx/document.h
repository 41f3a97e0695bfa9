#pragma once
// A small WordprocessingML document of our own: paragraphs with runs, headings,
// bullet and numbered lists, tables, one section with page set-up, and the
// package (content types, relationships, styles, numbering, settings,
// properties) written through libzip. Every text is cleaned of characters
// XML does not allow when the package is written, so no input can produce a
// file that Word refuses.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>
#include <variant>
#include <vector>

namespace kalivra::docx {

// Drops what XML 1.0 does not allow: C0 controls other than tab, line feed and
// carriage return, lone surrogates, U+FFFE and U+FFFF.
QString xml_clean(QStringView s);

// 1 cm in twentieths of a point, rounded.
int twips_from_cm(double cm);

struct Run {
    QString text;  // a line feed becomes a line break, a tab a tab stop
    bool bold = false;
    bool italic = false;
    std::optional<double> size_pt;
};

struct Paragraph {
    QString style;  // style name ("List Bullet"); empty: the default style
    bool centered = false;
    QList<Run> runs;

    Run& add_run(const QString& text = {});
    QString text() const;
};

struct Table {
    QString style;  // style name ("Table Grid")
    int columns = 0;
    QList<QStringList> rows;  // each row holds exactly `columns` cell texts

    // Appends an empty row and returns it, for setting cell texts.
    QStringList& add_row();
};

struct Section {
    // A4 portrait.
    int page_width = 11906;
    int page_height = 16838;
    // Margins in twips.
    int left = 1701;
    int right = 850;
    int top = 1134;
    int bottom = 1134;

    void set_margins_cm(double left_cm, double right_cm, double top_cm, double bottom_cm);
};

struct Style {
    enum class Kind { Paragraph, Character, Table };
    QString id;
    QString name;
    Kind kind = Kind::Paragraph;
    bool is_default = false;
    QString based_on;  // style id
    QString next;      // style id
    std::optional<QString> font_name;
    std::optional<double> size_pt;
    bool bold = false;
    int outline_level = -1;  // headings: 0 for level 1
    int num_id = 0;          // list styles: the numbering they carry
    int space_before = -1;   // twips
    int space_after = -1;
    bool keep_next = false;
    bool borders = false;  // table styles: single lines around and inside
};

class Document {
public:
    // The blank document: styles "Normal", "Heading 1" to "Heading 3",
    // "List Bullet", "List Number", "Table Grid"; one A4 section.
    Document();

    using Block = std::variant<Paragraph, Table>;

    // Style by its name; KeyError when the document has no such style.
    Style& style(const QString& name);
    const QList<Style>& styles() const { return styles_; }

    QList<Section>& sections() { return sections_; }
    const QList<Section>& sections() const { return sections_; }

    // The returned reference stays valid until the next append.
    Paragraph& add_paragraph(const QString& text = {}, const QString& style = {});
    // Level 1 to 3; a ValueError otherwise.
    Paragraph& add_heading(const QString& text, int level);
    Table& add_table(int rows, int columns);

    const std::vector<Block>& body() const { return body_; }

    // The package as bytes, and written to a file (replacing it).
    QByteArray to_bytes() const;
    void save(const QString& path) const;

private:
    const Style* find_style(const QString& name) const;
    QByteArray document_xml() const;
    QByteArray styles_xml() const;

    QList<Style> styles_;
    QList<Section> sections_;
    std::vector<Block> body_;
};

// Text of a package's main document body, as read back by the reader.
struct BodyText {
    QStringList paragraphs;          // body paragraphs in order (not those in tables)
    QList<QList<QStringList>> tables;  // per table, per row, the cell texts
};

// Reads the body of a DOCX package given as bytes; ValueError when the bytes
// are no readable Word document.
BodyText read_body(const QByteArray& package);

}  // namespace kalivra::docx
