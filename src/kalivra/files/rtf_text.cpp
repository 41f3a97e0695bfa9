#include "kalivra/files/rtf_text.h"

#include "kalivra/files/codepages.h"

#include <QByteArray>
#include <QHash>
#include <QSet>

#include <vector>

namespace kalivra::files {

namespace {

// Skip drops text and nearly all control words. FontTable drops text too, but reads \f, \fcharset
// and \cpg as definitions.
enum class Dest { Body, Skip, FontTable };

// Nesting kept per group; real documents stay far below it.
constexpr size_t MAX_DEPTH = 1000;

// An opening brace copies the current Group, so a nested group inherits every setting, and its own
// changes vanish at the closing brace.
struct Group {
    Dest dest = Dest::Body;
    int uc = 1;        // fallback characters after \uN
    int font = -1;     // current font, -1 for the default
    int defining = -1; // font being defined inside the font table
};

// Destinations whose text is not part of the body.
const QSet<QString>& skipped_destinations() {
    static const QSet<QString> set = [] {
        QSet<QString> s;
        for (const char* w :
             {"colortbl", "stylesheet", "info", "pict", "object", "header", "headerl", "headerr", "headerf",
              "footer", "footerl", "footerr", "footerf", "footnote", "fldinst", "themedata", "colorschememapping",
              "datastore", "latentstyles", "listtable", "listoverridetable", "rsidtbl", "generator", "xmlnstbl",
              "mmathPr", "pgdsctbl", "filetbl", "revtbl", "listtext", "pntext", "pn", "shpinst", "nonshppict",
              "sp", "xe", "tc", "template", "userprops", "docvar", "annotation", "atnid", "atnauthor", "bkmkstart",
              "bkmkend"}) {
            s.insert(QString::fromLatin1(w));
        }
        return s;
    }();
    return set;
}

// Returns -1 for anything but a hexadecimal digit, which symbol() takes as the end of a short \'h
// escape.
int hex_digit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Maps the number of \fcharset to a code page, for example 204 to 1251. With 0 the font has no
// page of its own and codepage() falls back to ansicpg_.
int charset_codepage(int charset) {
    switch (charset) {
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 850;
    default: return 0;  // ANSI, default, symbol: the document's code page
    }
}

class Converter {
public:
    // Only a reference to the source is kept, so the string must outlive the Converter.
    explicit Converter(const QString& src) : src_(src) {}

    QString run() {
        // This base state is never popped, which keeps stack_.back() valid even when the input has
        // more closing braces than opening ones.
        stack_.push_back(Group{});
        const qsizetype n = src_.size();
        while (i_ < n) {
            const QChar c = src_[i_];
            if (c == u'{') {
                flush();
                skip_ = 0;
                // The base state plus 1000 groups makes 1001 entries, so the 1001st nested group
                // is the first that is only counted.
                if (excess_ > 0 || stack_.size() > MAX_DEPTH) {
                    // Past the cap a group only counts: what it holds is read
                    // with the deepest kept group's state, afresh at each brace.
                    ++excess_;
                    deep_ = stack_.back();
                } else {
                    stack_.push_back(stack_.back());
                }
                ++i_;
            } else if (c == u'}') {
                flush();
                skip_ = 0;
                // Groups past the cap close first; the stack is popped only after all of them are
                // gone, which keeps braces and states matched.
                if (excess_ > 0) {
                    --excess_;
                    deep_ = stack_.back();
                } else if (stack_.size() > 1) {
                    stack_.pop_back();
                }
                ++i_;
            } else if (c == u'\\') {
                ++i_;
                control();
            } else if (c == u'\r' || c == u'\n') {
                // Bare line breaks in RTF source are layout, not text, and do not count as
                // fallback characters either.
                ++i_;
            } else {
                ++i_;
                if (consume_skip()) continue;
                if (g().dest == Dest::Body) put(QString(c));
            }
        }
        // Input may end right after a \'hh escape; without this those last bytes would be lost.
        flush();
        return out_;
    }

private:
    // The reference may point into stack_, so do not hold it across an opening brace, where
    // push_back can reallocate.
    Group& g() { return excess_ > 0 ? deep_ : stack_.back(); }

    // Tries the group's font, then the \deff font, then the document's page. If neither font is
    // set the lookup uses key -1, finds 0 and ends at ansicpg_.
    int codepage() {
        const int font = g().font >= 0 ? g().font : deff_;
        const int cp = fonts_.value(font, 0);
        return cp > 0 ? cp : ansicpg_;
    }

    bool consume_skip() {
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        return false;
    }

    // Decodes with the page stored when the bytes came in, not the current one, because the font
    // may have changed since.
    void flush() {
        if (!pending_.isEmpty()) {
            out_ += detail::decode_codepage(pending_cp_, pending_);
            pending_.clear();
        }
    }

    // Pending bytes stand earlier in the source than s, so they have to go out first.
    void put(const QString& s) {
        flush();
        out_ += s;
    }

    void end_cell() {
        put(QStringLiteral(" | "));
    }

    // Drops the separator after the last cell: "a | b | " becomes "a | b" and a line break. The
    // flush comes first so that the check sees the complete text.
    void end_row() {
        flush();
        if (out_.endsWith(QStringLiteral(" | "))) out_.chop(3);
        out_ += u'\n';
    }

    void control() {
        const qsizetype n = src_.size();
        if (i_ >= n) return;
        const QChar c = src_[i_];
        if (!(c.isLetter() && c.unicode() < 128)) {
            ++i_;
            symbol(c);
            return;
        }
        const qsizetype start = i_;
        while (i_ < n && src_[i_].unicode() < 128 && src_[i_].isLetter()) ++i_;
        const QString word = src_.mid(start, i_ - start);
        bool has_param = false;
        long long param = 0;
        bool neg = false;
        // A minus belongs to the control word only when a digit follows; otherwise it stays in
        // place as text.
        if (i_ < n && src_[i_] == u'-' && i_ + 1 < n && src_[i_ + 1].isDigit()) {
            neg = true;
            ++i_;
        }
        int digits = 0;
        while (i_ < n && src_[i_].unicode() < 128 && src_[i_].isDigit()) {
            // Digits after the tenth are read but ignored, so param stays within 9999999999 and
            // cannot overflow.
            if (digits < 10) param = param * 10 + (src_[i_].unicode() - u'0');
            ++digits;
            ++i_;
            has_param = true;
        }
        if (neg) param = -param;
        // One space merely ends the control word. A second one is text.
        if (i_ < n && src_[i_] == u' ') ++i_;
        word_(word, has_param, param);
    }

    void symbol(QChar c) {
        if (c == u'\'') {
            // Up to two hexadecimal digits; a brace after a short escape stays a brace.
            int byte = 0, digits = 0;
            while (digits < 2 && i_ < src_.size()) {
                const int d = hex_digit(src_[i_].unicode());
                if (d < 0) break;
                byte = byte * 16 + d;
                ++digits;
                ++i_;
            }
            // A whole \'hh escape counts as one fallback character.
            if (digits == 0 || consume_skip() || g().dest != Dest::Body) return;
            const int cp = codepage();
            // pending_ holds bytes of a single code page, so a switch of page ends the run.
            if (!pending_.isEmpty() && pending_cp_ != cp) flush();
            pending_cp_ = cp;
            // Bytes are collected rather than decoded one by one because in double-byte pages such
            // as 932 a character can take two escapes.
            pending_.append(char(byte));
            return;
        }
        if (c == u'*') {
            // Only noted here; the next control word reads and clears it.
            star_ = true;
            return;
        }
        if (consume_skip() || g().dest != Dest::Body) return;
        switch (c.unicode()) {
        case u'\\': put(QStringLiteral("\\")); break;
        case u'{': put(QStringLiteral("{")); break;
        case u'}': put(QStringLiteral("}")); break;
        case u'~': put(QString(QChar(0x00A0))); break;
        case u'_': put(QString(QChar(0x2011))); break;
        // A backslash before a line break acts like \par. With CR LF this case takes the CR, and
        // run() passes over the LF, so one break results.
        case u'\r':
        case u'\n': put(QStringLiteral("\n")); break;
        default: break;  // \- (soft hyphen), \| and the like show nothing
        }
    }

    void word_(const QString& w, bool has_param, long long param) {
        const bool star = star_;
        star_ = false;
        Group& grp = g();
        // Destinations first: they decide what the rest of the group is.
        if (w == QLatin1String("fonttbl")) {
            grp.dest = Dest::FontTable;
            return;
        }
        if (w == QLatin1String("bin")) {
            flush();
            // Binary data is jumped over unread, since a brace inside it would upset the group
            // stack. This comes before the destination tests so that it works in skipped groups
            // too. The cap at the source length keeps i_ from overflowing; a position past the end
            // just ends the loop.
            i_ += has_param && param > 0 ? qsizetype(qMin<long long>(param, src_.size())) : 0;
            return;
        }
        // \* marks a destination that a reader may ignore, so any word after it, other than the
        // two handled above, hides the rest of the group.
        if (star || skipped_destinations().contains(w)) {
            grp.dest = Dest::Skip;
            return;
        }
        if (grp.dest == Dest::Skip) return;
        if (grp.dest == Dest::FontTable) {
            // Inside the font table \f names the entry being defined; elsewhere it selects a font.
            if (w == QLatin1String("f") && has_param) grp.defining = int(param);
            else if (w == QLatin1String("fcharset") && grp.defining >= 0) {
                const int cp = charset_codepage(int(param));
                // A charset without a page does not overwrite one already known:
                // \f1\cpg1251\fcharset0 keeps 1251.
                if (cp > 0 || !fonts_.contains(grp.defining)) fonts_.insert(grp.defining, cp);
            } else if (w == QLatin1String("cpg") && grp.defining >= 0 && param > 0) {
                fonts_.insert(grp.defining, int(param));
            }
            return;
        }
        // Code page and font settings hold in every destination.
        if (w == QLatin1String("ansicpg") && param > 0) ansicpg_ = int(param);
        else if (w == QLatin1String("ansi")) ansicpg_ = 1252;
        else if (w == QLatin1String("mac")) ansicpg_ = 10000;
        else if (w == QLatin1String("pc")) ansicpg_ = 437;
        else if (w == QLatin1String("pca")) ansicpg_ = 850;
        else if (w == QLatin1String("deff") && has_param) deff_ = int(param);
        else if (w == QLatin1String("f") && has_param) grp.font = int(param);
        else if (w == QLatin1String("plain")) grp.font = -1;
        else if (w == QLatin1String("uc") && has_param) grp.uc = int(qBound(0LL, param, 100LL));
        if (grp.dest != Dest::Body) return;
        if (w == QLatin1String("u") && has_param) {
            if (consume_skip()) return;
            const long long v = param < 0 ? param + 65536 : param;
            put(QString(QChar(char16_t(v & 0xFFFF))));
            skip_ = grp.uc;
            return;
        }
        if (skip_ > 0) {
            // While skipping the fallback of \uN a control word counts once.
            --skip_;
            return;
        }
        if (w == QLatin1String("par") || w == QLatin1String("line") || w == QLatin1String("sect") ||
            w == QLatin1String("page")) {
            put(QStringLiteral("\n"));
        } else if (w == QLatin1String("cell") || w == QLatin1String("nestcell")) {
            end_cell();
        } else if (w == QLatin1String("row") || w == QLatin1String("nestrow")) {
            end_row();
        } else if (w == QLatin1String("tab")) {
            put(QStringLiteral("\t"));
        } else if (w == QLatin1String("emdash")) {
            put(QString(QChar(0x2014)));
        } else if (w == QLatin1String("endash")) {
            put(QString(QChar(0x2013)));
        } else if (w == QLatin1String("emspace")) {
            put(QString(QChar(0x2003)));
        } else if (w == QLatin1String("enspace")) {
            put(QString(QChar(0x2002)));
        } else if (w == QLatin1String("qmspace")) {
            put(QString(QChar(0x2005)));
        } else if (w == QLatin1String("bullet")) {
            put(QString(QChar(0x2022)));
        } else if (w == QLatin1String("lquote")) {
            put(QString(QChar(0x2018)));
        } else if (w == QLatin1String("rquote")) {
            put(QString(QChar(0x2019)));
        } else if (w == QLatin1String("ldblquote")) {
            put(QString(QChar(0x201C)));
        } else if (w == QLatin1String("rdblquote")) {
            put(QString(QChar(0x201D)));
        }
    }

    const QString& src_;
    qsizetype i_ = 0;
    std::vector<Group> stack_;  // the document's own state, then one per open group
    qsizetype excess_ = 0;      // groups open beyond MAX_DEPTH
    Group deep_;                // the state inside them
    QHash<int, int> fonts_;  // font number -> code page (0: the document's)
    int ansicpg_ = 1252;
    int deff_ = -1;
    bool star_ = false;
    int skip_ = 0;  // fallback characters of \uN still to drop
    // Undecoded \'hh bytes, all of them in the page pending_cp_.
    QByteArray pending_;
    int pending_cp_ = 1252;
    QString out_;
};

}  // namespace

QString rtf_to_text(const QString& rtf) {
    return Converter(rtf).run();
}

}  // namespace kalivra::files
