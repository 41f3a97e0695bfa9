/*
 * Holds the patterns for personal data in a text, the reading and skipping of the keys that
 * replace it, and two ways to run a pattern. With the fast paths on, LazyRx::match goes to
 * PcreCode, which calls PCRE2 directly and turns to machine code after enough scanning; with them
 * off it goes to a shared QRegularExpression. Patterns pass through py() before compiling, so that
 * white space means the same in both. Replacement cuts the text at its keys and matches the
 * stretches between them; number patterns can instead be tried on digit clusters alone, which
 * relies on min_digits agreeing with the patterns.
 */
#include "kalivra/anon/patterns.h"

#include "kalivra/anon/memo.h"
#include "kalivra/anon/text_index.h"
#include "kalivra/errors.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"

#include <QHash>

// Must stand before pcre2.h, which refuses to be included without it; 16 fits the UTF-16 units of
// QString.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace kalivra::anon {
namespace {

using text::cp_at;
using text::is_digit_cp;

QString S(const char* utf8) { return QString::fromUtf8(utf8); }

const auto CI = QRegularExpression::CaseInsensitiveOption;

// Python's str.isspace() set, written for a character class.
const char* const PY_WS_CLASS =
    R"(\t\n\x0b\f\r\x1c-\x20\x85\xa0\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})";

}  // namespace

namespace detail {

// Day and month are checked by range alone, not against each other, so 31.02.1980 matches. No
// digit boundary is built in: each pattern that embeds this adds its own. It has no capturing
// group, so the group numbers around it stay put.
const QString DATE = S(R"((?:0?[1-9]|[12]\d|3[01])[./](?:0?[1-9]|1[012])[./](?:19|20)\d{2})");
const QStringList MONTHS_GEN = {S("января"), S("февраля"), S("марта"),    S("апреля"),
                                S("мая"),    S("июня"),    S("июля"),     S("августа"),
                                S("сентября"), S("октября"), S("ноября"), S("декабря")};
// Built from MONTHS_GEN during static initialisation, so it has to stay below that list in this
// same source.
const QString DATE_WORDS = S(R"((?:0?[1-9]|[12]\d|3[01])\s+(?:)") + MONTHS_GEN.join(u'|') +
                           S(R"()\s+(?:19|20)\d{2})");
const QString STREET =
    S(R"((?:ул\.?|улица|пр-т|проспект|пер\.|переулок|ш\.|шоссе|наб\.|набережная|б-р|бульвар|пл\.|площадь))");
// Either a capitalised word or a number with an optional ending and word ("8 Марта"), then perhaps
// a bare house number, as in "Ленина 5а".
const QString STREET_NAME =
    S(R"(\s*(?:[А-ЯЁ][А-ЯЁа-яё\-]+|\d+(?:-?[а-яё]+)?(?:\s+[А-ЯЁ][а-яё]+)?)(?:\s+\d+[а-я]?)?)");
// Repeats zero or more times and so can match nothing; it can be appended to an address form
// without making the house part obligatory. ", д. 5, кв. 12" is two rounds.
const QString HOUSE = S(R"((?:[ ,.]+(?:д\.|дом|кв\.|корп\.|стр\.|пом\.?|оф\.|офис)\s*[0-9А-Яа-я/\-]+)*)");
// No letter or digit may stand before; unlike \b, an underscore counts as a boundary here. WE is
// the same for the character after.
const QString WB = S(R"((?<![^\W_]))");
const QString WE = S(R"((?![^\W_]))");
const QString RX_E_TEXT = S("[еёЕЁ]");

const QRegularExpression& RX_E() {
    static const QRegularExpression re = make(RX_E_TEXT);
    return re;
}

const QSet<QString>& DIGIT_KINDS() {
    static const QSet<QString> s = {S("phone"), S("snils"), S("policy"), S("passport")};
    return s;
}

// For these kinds Pass::sub_all spares a value only when the whole of it is in the allow-list; for
// other kinds an entry contained in the value is enough.
const QSet<QString>& EXACT_ALLOW_KINDS() {
    static const QSet<QString> s = {S("phone"), S("snils"), S("policy"), S("passport"), S("email")};
    return s;
}

// Rewrites each \s as the explicit white space list, with brackets outside a character class and
// without them inside one, where a nested "[" would be a literal. Other escapes are copied as a
// pair, so "\[" or "\]" does not change whether the scan thinks it is in a class. \S is left as
// the engine defines it.
QString py(const QString& pattern) {
    QString out;
    out.reserve(pattern.size() + 32);
    bool in_class = false;
    qsizetype class_start = -1;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c == u'\\' && i + 1 < pattern.size()) {
            const QChar n = pattern[i + 1];
            if (n == u's') {
                if (in_class) out += QLatin1String(PY_WS_CLASS);
                else out += u'[' + QLatin1String(PY_WS_CLASS) + u']';
            } else {
                out += c;
                out += n;
            }
            ++i;
            continue;
        }
        if (!in_class && c == u'[') {
            in_class = true;
            class_start = i;
        } else if (in_class && c == u']') {
            // A "]" right after "[" or "[^" is a literal member.
            const bool first = (i == class_start + 1) || (i == class_start + 2 && pattern[class_start + 1] == u'^');
            if (!first) in_class = false;
        }
        out += c;
    }
    return out;
}

// Patterns are to be compiled through here, not by rx::make directly, or their \s would differ
// from the one PcreCode gets from pcre_code().
QRegularExpression make(const QString& pattern, QRegularExpression::PatternOptions opts) {
    return rx::make(py(pattern), opts);
}

namespace {
// g_compiles counts compilations made by compiled() and by PcreCode alike; patterns built straight
// through make() are not counted.
std::atomic<qint64> g_compiles{0}, g_jit_compiles{0};
}  // namespace

qint64 compiles() { return g_compiles.load(); }
qint64 jit_compiles() { return g_jit_compiles.load(); }

namespace {
// Pass copies these settings when it is constructed, while LazyRx::match reads g_fast at every
// call, so switching during a pass would mix the two ways.
std::atomic<bool> g_fast{true};
std::atomic<bool> g_index{true};
}  // namespace

void set_fast_paths(bool on) { g_fast = on; }
bool fast_paths() { return g_fast; }
void set_index_paths(bool on) { g_index = on; }
bool index_paths() { return g_index; }

namespace {

// Compiled patterns by text and options, shared: the patterns themselves
// live with their persons and identifiers; this only shares equal ones.
using PatternKey = QPair<QString, int>;

}  // namespace

// The options are part of the key, since the same text compiled with and without case folding
// gives two different objects. The pattern in the key is the one before py(), whose result depends
// on nothing else.
std::shared_ptr<const QRegularExpression> compiled(const QString& pattern, QRegularExpression::PatternOptions opts) {
    static Memo<PatternKey, std::shared_ptr<const QRegularExpression>> memo(20000);
    return memo.get(PatternKey(pattern, int(opts)), [&] {
        // make() compiles (and JIT-compiles) at once, so the shared object is only read afterwards.
        auto re = std::make_shared<const QRegularExpression>(make(pattern, opts));
        ++g_compiles;
        return re;
    });
}

// A pattern compiled by PCRE2 as QRegularExpression compiles it (UTF, and the
// options rx::make gives), matched as QRegularExpression matches. Machine code
// is made on a copy once unanchored matches have cost enough, and published
// for every thread; the interpreted form stays for those still using it.
class PcreCode {
public:
    // Takes a pattern that has already been through py(), and throws RuntimeError when PCRE2
    // rejects it, so a constructed object has usable code in `plain_`.
    PcreCode(const QString& pattern, QRegularExpression::PatternOptions opts);
    ~PcreCode();
    PcreCode(const PcreCode&) = delete;
    PcreCode& operator=(const PcreCode&) = delete;

    // pcre2_match's result code; the match's offsets in `found`.
    int run(QStringView subject, qsizetype offset, uint32_t options, LazyRx::Found& found) const;
    // Adds the cost of an unanchored match from `offset` on.
    void count(qsizetype scanned) const;
    void make_jit() const;
    bool crlf() const { return crlf_; }

private:
    // Owned, and not written to after the constructor; threads may match with it while another one
    // makes the machine code.
    pcre2_code_16* plain_ = nullptr;
    // Owned; null until make_jit() publishes a copy, then unchanged until the destructor. That is
    // why run() may use the loaded pointer without a lock.
    mutable std::atomic<pcre2_code_16*> jitted_{nullptr};
    // Cost of the unanchored matches so far, in the units of JIT_WORK; count() stops adding once
    // machine code exists.
    mutable std::atomic<qint64> work_{0};
    bool crlf_ = false;
};

namespace {

// Machine code costs some 30 microseconds and 6 KB per pattern: it pays once a
// pattern has been scanned over some thousands of characters.
constexpr qint64 JIT_WORK = 8192;
// Added for every call, so that many matches on short texts also lead to machine code. At 100
// characters a call costs 164: 49 calls make 8036, and the 50th reaches 8200 and passes 8192.
constexpr qint64 CALL_WORK = 64;

// Translates the options one by one; an option not listed here would be dropped silently on the
// direct way and still work through QRegularExpression.
uint32_t pcre_options(QRegularExpression::PatternOptions o) {
    using P = QRegularExpression;
    uint32_t out = PCRE2_UTF | PCRE2_UCP;  // rx::make always asks for Unicode properties
    if (o & P::CaseInsensitiveOption) out |= PCRE2_CASELESS;
    if (o & P::DotMatchesEverythingOption) out |= PCRE2_DOTALL;
    if (o & P::MultilineOption) out |= PCRE2_MULTILINE;
    if (o & P::ExtendedPatternSyntaxOption) out |= PCRE2_EXTENDED;
    if (o & P::InvertedGreedinessOption) out |= PCRE2_UNGREEDY;
    if (o & P::DontCaptureOption) out |= PCRE2_NO_AUTO_CAPTURE;
    return out;
}

// Each thread's match block, and the larger JIT stack QRegularExpression
// falls back to once the default one proves too small.
struct Scratch {
    // Room for one offset pair, the whole match. A pattern with groups then makes a successful
    // match return 0 instead of a positive count, which run() accepts.
    pcre2_match_data_16* data = pcre2_match_data_create_16(1, nullptr);
    pcre2_match_context_16* context = pcre2_match_context_create_16(nullptr);
    pcre2_jit_stack_16* stack = nullptr;
    Scratch() {
        // The callback reads `stack` at match time, so the larger stack takes effect as soon as
        // run() stores it, without assigning again; while it is null the default stack is used.
        // The context keeps `this`, so a Scratch must not be copied or moved.
        pcre2_jit_stack_assign_16(
            context, [](void* self) { return static_cast<Scratch*>(self)->stack; }, this);
    }
    ~Scratch() {
        pcre2_match_data_free_16(data);
        pcre2_match_context_free_16(context);
        pcre2_jit_stack_free_16(stack);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// One per thread, so matches need no lock. The next match on the thread overwrites the offsets,
// and run() therefore copies them into `found` before it returns.
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

}  // namespace

PcreCode::PcreCode(const QString& pattern, QRegularExpression::PatternOptions opts) {
    int error = 0;
    PCRE2_SIZE at = 0;
    plain_ = pcre2_compile_16(reinterpret_cast<PCRE2_SPTR16>(pattern.utf16()), size_t(pattern.size()),
                              pcre_options(opts), &error, &at, nullptr);
    if (!plain_) {
        char16_t message[256];
        const int n = pcre2_get_error_message_16(error, reinterpret_cast<PCRE2_UCHAR16*>(message), 256);
        throw RuntimeError(QStringLiteral("ошибка в регулярном выражении (%1 at %2): %3")
                               .arg(QString::fromUtf16(message, n > 0 ? n : 0))
                               .arg(qsizetype(at))
                               .arg(pattern));
    }
    // The newline convention decides how next() steps on after an empty match: where CR LF counts
    // as one line end, it must not stop between the two.
    uint32_t newline = 0;
    if (pcre2_pattern_info_16(plain_, PCRE2_INFO_NEWLINE, &newline) != 0) pcre2_config_16(PCRE2_CONFIG_NEWLINE, &newline);
    crlf_ = newline == PCRE2_NEWLINE_CRLF || newline == PCRE2_NEWLINE_ANY || newline == PCRE2_NEWLINE_ANYCRLF;
    ++g_compiles;
}

PcreCode::~PcreCode() {
    pcre2_code_free_16(jitted_.load());
    pcre2_code_free_16(plain_);
}

// Several threads may get here at once: each works on its own copy, one publishes it, and the
// others free theirs. If copying or JIT compiling fails, nothing is published and matching goes on
// interpreted.
void PcreCode::make_jit() const {
    if (jitted_.load(std::memory_order_acquire)) return;
    // JIT compiling writes into the code block, so a private copy gets it.
    pcre2_code_16* copy = pcre2_code_copy_16(plain_);
    if (!copy) return;
    if (pcre2_jit_compile_16(copy, PCRE2_JIT_COMPLETE) != 0) {
        pcre2_code_free_16(copy);
        return;
    }
    pcre2_code_16* none = nullptr;
    // The release half of the exchange makes the finished code visible to a thread that loads the
    // pointer with acquire in run().
    if (jitted_.compare_exchange_strong(none, copy, std::memory_order_acq_rel)) ++g_jit_compiles;
    else pcre2_code_free_16(copy);
}

void PcreCode::count(qsizetype scanned) const {
    if (jitted_.load(std::memory_order_relaxed)) return;
    const qint64 w = CALL_WORK + scanned;
    const qint64 before = work_.fetch_add(w, std::memory_order_relaxed);
    // fetch_add gives each caller its own interval, so just one caller sees the total cross the
    // limit and compiles; the rest go on matching. A failed attempt is not repeated from here.
    if (before < JIT_WORK && before + w >= JIT_WORK) make_jit();
}

int PcreCode::run(QStringView subject, qsizetype offset, uint32_t options, LazyRx::Found& found) const {
    // PCRE2 takes no null subject, even an empty one.
    static const char16_t dummy = 0;
    const auto* s = reinterpret_cast<PCRE2_SPTR16>(subject.utf16() ? subject.utf16() : &dummy);
    // Loaded once, so one call uses the same code throughout, even for its retry, though another
    // thread may publish machine code meanwhile.
    pcre2_code_16* c = jitted_.load(std::memory_order_acquire);
    // Machine code straight away, without pcre2_match's checks, where they
    // cannot fail: an unanchored match in a valid subject from the start of a
    // character.
    const bool straight = c && !(options & PCRE2_ANCHORED) &&
                          ((options & PCRE2_NO_UTF_CHECK) ||
                           (subject.isValidUtf16() && (offset >= subject.size() || !subject[offset].isLowSurrogate())));
    if (!c) c = plain_;
    Scratch& sc = scratch();
    auto once = [&] {
        return straight ? pcre2_jit_match_16(c, s, size_t(subject.size()), size_t(offset), options, sc.data, sc.context)
                        : pcre2_match_16(c, s, size_t(subject.size()), size_t(offset), options, sc.data, sc.context);
    };
    int rc = once();
    // The larger stack is made on first need and kept for the thread. The test on `stack` limits
    // this to one retry: with the larger stack already in place, the error goes to the caller as
    // it is.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT && !sc.stack) {
        sc.stack = pcre2_jit_stack_create_16(32 * 1024, 512 * 1024, nullptr);
        rc = once();
    }
    // 0: the ovector holds the whole match only, which is all that is wanted.
    if (rc >= 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer_16(sc.data);
        found = {qsizetype(ov[0]), qsizetype(ov[1])};
    } else {
        // An engine error leaves `found` as empty as an ordinary miss does; the two differ only in
        // the returned code.
        found = {};
    }
    return rc;
}

namespace {

// Its memo is separate from that of compiled(), so a pattern used both ways is compiled twice,
// once for each engine wrapper.
std::shared_ptr<const PcreCode> pcre_code(const QString& pattern, QRegularExpression::PatternOptions opts) {
    static Memo<PatternKey, std::shared_ptr<const PcreCode>> memo(100000);
    return memo.get(PatternKey(pattern, int(opts)),
                    [&] { return std::make_shared<const PcreCode>(py(pattern), opts); });
}

}  // namespace

// What a LazyRx works out on first use. The pattern has to be settled before `re` or `code`, so
// both go through state() first; those two are independent, and one may be made without the other.
struct LazyRx::State {
    std::once_flag pattern_once, re_once, code_once;
    LazyRx::Builder build = nullptr;
    QString arg;
    bool flag = false;
    QString pattern;
    std::shared_ptr<const QRegularExpression> re;
    std::shared_ptr<const PcreCode> code;
    // `code` once made: matching checks this alone.
    std::atomic<const PcreCode*> code_ready{nullptr};
};

// Compiles nothing, so a faulty pattern shows only at the first match, or at prepare().
LazyRx::LazyRx(QString pattern, QRegularExpression::PatternOptions opts) : opts_(opts), s_(std::make_shared<State>()) {
    s_->pattern = std::move(pattern);
}

// Even the pattern's text is put off: `build` runs with `arg` and `flag` once, when the pattern is
// first asked for.
LazyRx::LazyRx(Builder build, QString arg, bool flag, QRegularExpression::PatternOptions opts)
    : opts_(opts), s_(std::make_shared<State>()) {
    s_->build = build;
    s_->arg = std::move(arg);
    s_->flag = flag;
}

LazyRx::State& LazyRx::state() const {
    // An object without a state of its own behaves as the empty pattern, through one State shared
    // by such objects.
    static State empty;
    State& st = s_ ? *s_ : empty;
    std::call_once(st.pattern_once, [&] {
        if (st.build) st.pattern = st.build(st.arg, st.flag);
    });
    return st;
}

const QString& LazyRx::pattern() const { return state().pattern; }

const QRegularExpression& LazyRx::re() const {
    State& st = state();
    std::call_once(st.re_once, [&] { st.re = compiled(st.pattern, opts_); });
    return *st.re;
}

const PcreCode& LazyRx::code() const {
    // The usual road after the first match: a single atomic load instead of two call_once checks.
    if (s_)
        if (const PcreCode* c = s_->code_ready.load(std::memory_order_acquire)) return *c;
    State& st = state();
    std::call_once(st.code_once, [&] {
        st.code = pcre_code(st.pattern, opts_);
        // Stored after `st.code` is set and with release order, so a thread that sees the pointer
        // also sees the finished object, which `st.code` keeps alive.
        st.code_ready.store(st.code.get(), std::memory_order_release);
    });
    return *st.code;
}

// Compiles now, so that a faulty pattern or the cost of compiling does not turn up in the first
// match.
void LazyRx::prepare() const { code(); }

void LazyRx::jit() const { code().make_jit(); }

bool LazyRx::direct() { return fast_paths(); }

// With `check` false the subject must be valid UTF-16, for the engine then reads it without
// looking. A miss, an offset outside the subject and an engine error on the direct way all give an
// empty Found.
LazyRx::Found LazyRx::match(QStringView subject, qsizetype offset, bool anchored, bool check) const {
    if (!direct()) {
        QRegularExpression::MatchOptions o;
        if (anchored) o |= QRegularExpression::AnchorAtOffsetMatchOption;
        if (!check) o |= QRegularExpression::DontCheckSubjectStringMatchOption;
        const auto m = re().match(subject, offset, QRegularExpression::NormalMatch, o);
        return m.hasMatch() ? Found{m.capturedStart(), m.capturedEnd()} : Found{};
    }
    // A negative offset counts from the end, as in QRegularExpression: in 10 units, -3 becomes 7,
    // while -12 becomes -2 and finds nothing.
    if (offset < 0) offset += subject.size();
    if (offset < 0 || offset > subject.size()) return {};
    const PcreCode& c = code();
    // Anchored matches are not counted: run() does not take the direct machine code call for them,
    // and their cost does not follow the length of the text.
    if (!anchored) c.count(subject.size() - offset);
    Found out;
    c.run(subject, offset, (anchored ? PCRE2_ANCHORED : 0u) | (check ? 0u : PCRE2_NO_UTF_CHECK), out);
    return out;
}

bool LazyRx::matches_whole(QStringView subject) const {
    if (!direct()) {
        // QRegularExpression has no end anchor of its own: where the first
        // match ends early, the pattern gets one.
        const Found first = match(subject, 0, true);
        // Only a first match that stops short needs the second try. For "a|ab" on "ab" the first
        // match ends at 1, though the other branch covers the whole; with \z added the engine goes
        // on to find it.
        if (!first || first.end == subject.size()) return bool(first);
        const auto re = compiled(QStringLiteral("(?:") + pattern() + QStringLiteral(")\\z"), opts_);
        return re->match(subject, 0, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption)
            .hasMatch();
    }
    Found out;
    // Anchoring both ends makes the engine itself backtrack until a match reaches the end, so one
    // run does here what takes two above.
    code().run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, out);
    return bool(out);
}

// `previous` must be a match in this same subject, which must have passed the UTF-16 check, since
// nothing is checked here. Passing each result back in walks through the matches without overlap.
LazyRx::Found LazyRx::next(QStringView subject, Found previous) const {
    // The subject was checked by the first match.
    const PcreCode& c = code();
    qsizetype offset = previous.end;
    Found out;
    if (previous.start != previous.end) {
        c.count(subject.size() - offset);
        c.run(subject, offset, PCRE2_NO_UTF_CHECK, out);
        return out;
    }
    // After an empty match: a non-empty one at the same place, else the next
    // match one character further on.
    c.run(subject, offset, PCRE2_NO_UTF_CHECK | PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, out);
    if (out) return out;
    // Steps over one character, taking CR LF (where it is a line end) or a surrogate pair whole;
    // without that the unchecked match could start inside a character.
    ++offset;
    if (c.crlf() && offset < subject.size() && subject[offset - 1] == u'\r' && subject[offset] == u'\n') ++offset;
    else if (offset < subject.size() && subject[offset].isLowSurrogate()) ++offset;
    // An empty match at the very end leads here: in 3 units the offset goes from 3 to 4, and the
    // walk stops.
    if (offset > subject.size()) return {};
    c.count(subject.size() - offset);
    c.run(subject, offset, PCRE2_NO_UTF_CHECK, out);
    return out;
}

namespace {

// Ё lies outside the range А to Я in Unicode and needs its own test. The set has to agree with the
// class in TOKEN_RE and with the labels in KIND_LABELS.
bool token_label_char(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'А' && u <= u'Я') || u == u'Ё' || (u >= u'A' && u <= u'Z') || u == u'_';
}

// Decimal digits (any script) from i; returns the end.
qsizetype digits_end(QStringView t, qsizetype i) {
    while (i < t.size()) {
        char32_t c = t[i].unicode();
        qsizetype w = 1;
        if (t[i].isHighSurrogate() && i + 1 < t.size() && t[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(t[i], t[i + 1]);
            w = 2;
        }
        if (QChar::category(c) != QChar::Number_DecimalDigit) break;
        i += w;
    }
    return i;
}

// The end of a key that starts at `i` (a "["), or -1: TOKEN_RE matched by hand,
// since the passes cut the text at its keys many times over.
qsizetype token_end(QStringView t, qsizetype i) {
    // In "[ТЕЛ_12]" the label run ends at j = 5, just after the "_", the digits end at 7 on the
    // "]", and 8 is returned. "[_1]" fails, as its label run is one character long.
    qsizetype j = i + 1;
    while (j < t.size() && token_label_char(t[j])) ++j;
    // The label run must end with "_" and hold something before it; digits follow.
    if (j - (i + 1) < 2 || t[j - 1] != u'_') return -1;
    const qsizetype d = digits_end(t, j);
    if (d == j || d >= t.size()) return -1;
    if (t[d] == u']') return d + 1;
    // The optional note in brackets, which may be empty but holds neither ")" nor "]"; "[ФИО_3
    // (x)]" is one key.
    if (t[d] == u' ' && d + 1 < t.size() && t[d + 1] == u'(') {
        qsizetype k = d + 2;
        while (k < t.size() && t[k] != u')' && t[k] != u']') ++k;
        if (k + 1 < t.size() && t[k] == u')' && t[k + 1] == u']') return k + 2;
    }
    return -1;
}

}  // namespace

// The spans come out in order and do not overlap, which the callers that copy the text between
// them depend on. After a "[" that opens no key the search moves on by one, so "[[ТЕЛ_1]" still
// yields the key at 1.
std::vector<std::pair<qsizetype, qsizetype>> token_spans(QStringView text) {
    std::vector<std::pair<qsizetype, qsizetype>> out;
    for (qsizetype i = text.indexOf(u'['); i >= 0; i = text.indexOf(u'[', i)) {
        const qsizetype e = token_end(text, i);
        if (e > 0) {
            out.emplace_back(i, e);
            i = e;
        } else {
            ++i;
        }
    }
    return out;
}

namespace {



bool number_joint(char32_t c) {
    // Between U+0080 and U+1FFF these three are the only white space, so Cyrillic letters are
    // dismissed without the slower test. The № sign is above that range and reaches the switch.
    if (c >= 0x80 && c < 0x2000) return c == 0x85 || c == 0xA0 || c == 0x1680;
    switch (c) {
    case u'+': case u'(': case u')': case u'.': case u'-': case u'№':
        return true;
    default:
        return text::is_space(c);
    }
}

}  // namespace

// A cluster is a maximal run of digits and joints, kept when it has enough digits. In "тел. 8
// (912) 345-67-89" it starts at the dot and is {3, 22, 11}. Any character a number pattern may
// match must count as digit or joint, or a number would be split between clusters.
std::vector<NumberCluster> number_clusters(QStringView t, int min_digits) {
    std::vector<NumberCluster> out;
    qsizetype i = 0;
    const qsizetype n = t.size();
    while (i < n) {
        const char32_t c = cp_at(t, i);
        if (!is_digit_cp(c) && !number_joint(c)) {
            ++i;
            continue;
        }
        qsizetype j = i;
        int digits = 0;
        while (j < n) {
            const char32_t d = cp_at(t, j);
            const bool dig = is_digit_cp(d);
            if (!dig && !number_joint(d)) break;
            digits += dig;
            j += QChar::requiresSurrogates(d) ? 2 : 1;
        }
        if (digits >= min_digits) out.push_back({i, j, digits});
        i = j;
    }
    return out;
}

// The fewest digits a match can have, added up from the pattern: for a phone 3 + 1 + 2 + 2 = 8, in
// the form with a bracketed code. A value that is too high makes the cluster paths skip real
// matches, so change it together with the pattern. Patterns are compared by text, so copies are
// recognised too; -1 means no number pattern.
int min_digits(const QRegularExpression& re) {
    const QString p = re.pattern();
    if (p == PHONE_RE().pattern()) return 8;
    if (p == PASSPORT_RE().pattern()) return 10;
    if (p == SNILS_RE().pattern() || p == SNILS_BARE_RE().pattern()) return 11;
    if (p == POLICY_RE().pattern()) return 16;
    return -1;
}

// One character on each side is enough, because the lookarounds at the edges of the number
// patterns see one character. Surrogate pairs are taken whole, so a piece of valid text is valid
// itself.
std::pair<qsizetype, qsizetype> with_context(QStringView text, qsizetype s, qsizetype e) {
    const qsizetype from = s > 0 ? s - (s >= 2 && text[s - 1].isLowSurrogate() ? 2 : 1) : 0;
    const qsizetype to = e < text.size() ? e + (QChar::requiresSurrogates(cp_at(text, e)) ? 2 : 1) : e;
    return {from, to};
}

// The clusters must belong to this text and be gathered with a minimum of no more than 8 digits.
// Each name is reported at most once, in the order of LEAK_RES.
QStringList leaks_in(QStringView text, const std::vector<NumberCluster>& clusters) {
    QStringList out;
    for (const auto& [name, re] : LEAK_RES()) {
        const int least = min_digits(re);
        // A number lies inside a cluster: each pattern is tried on those alone.
        for (const NumberCluster& c : clusters) {
            if (c.digits < least) continue;
            const auto [from, to] = with_context(text, c.start, c.end);
            if (re.match(text.mid(from, to - from)).hasMatch()) {
                out << name;
                break;
            }
        }
    }
    return out;
}

void each_number_match(const QRegularExpression& re, QStringView text,
                       const std::function<void(const QRegularExpressionMatch&, qsizetype)>& f) {
    const int least = min_digits(re);
    // On this way matches are relative to the whole text, hence the shift 0. Below, they are
    // relative to a piece, and `f` must add the shift to get positions in `text`.
    if (least < 0 || !valid_utf16(text)) {
        // Not a number pattern, or a text the engine refuses as a whole.
        auto it = re.globalMatch(text);
        while (it.hasNext()) f(it.next(), 0);
        return;
    }
    for (const NumberCluster& c : number_clusters(text, least)) {
        const auto [from, to] = with_context(text, c.start, c.end);
        auto it = re.globalMatch(text.mid(from, to - from));
        while (it.hasNext()) f(it.next(), from);
    }
}

}  // namespace detail

using detail::make;

// These labels end up inside keys, so a new one must consist of characters token_label_char
// accepts, or its keys would not be recognised and later passes would match inside them.
const QList<QPair<QString, QString>>& KIND_LABELS() {
    static const QList<QPair<QString, QString>> t = {
        {S("person"), S("ПАЦИЕНТ")}, {S("phone"), S("ТЕЛ")},         {S("email"), S("EMAIL")},
        {S("snils"), S("СНИЛС")},    {S("policy"), S("ПОЛИС")},      {S("passport"), S("ПАСПОРТ")},
        {S("dob"), S("ДАТА_РОЖД")},  {S("address"), S("АДРЕС")},     {S("word"), S("СКРЫТО")},
        {S("name"), S("ФИО")},
    };
    return t;
}

std::optional<QString> label_of(QStringView kind) {
    for (const auto& [k, label] : KIND_LABELS())
        if (k == kind) return label;
    return std::nullopt;
}

// token_end() is the same rule written by hand; a change to one has to be made in both.
const QRegularExpression& TOKEN_RE() {
    static const QRegularExpression re = make(S(R"(\[[А-ЯЁA-Z_]+_\d+(?: \([^)\]]*\))?\])"));
    return re;
}

// Three forms: a country code with ten digits, a bracketed code of 3 to 5 digits with a short
// number, and a mobile number beginning with 9 and a separator after three digits. A 7 without "+"
// needs a blank, "(" or "-" after it, so 89123456789 matches and 79123456789 does not.
const QRegularExpression& PHONE_RE() {
    static const QRegularExpression re = make(
        S(R"((?<![\d+])(?:(?:\+\s?7|8|7(?=[\s(-]))[\s(.-]*\d{3}[\s).-]*\d{3}[\s.-]*\d{2}[\s.-]*\d{2}|\(\d{3,5}\)\s*\d{1,3}[\s.-]?\d{2}[\s.-]?\d{2}|9\d{2}[\s.-]\d{3}[\s.-]?\d{2}[\s.-]?\d{2})(?!\d))"));
    return re;
}

const QRegularExpression& EMAIL_RE() {
    static const QRegularExpression re = make(S(R"([\w.+-]+@[\w-]+\.[\w.-]+)"));
    return re;
}

// The first two separators are required and the last is optional: "123-456-789 01" and
// "123-456-78901" both match. Eleven digits in a row are left to SNILS_BARE_RE.
const QRegularExpression& SNILS_RE() {
    static const QRegularExpression re = make(S(R"((?<!\d)\d{3}[- ]\d{3}[- ]\d{3}[- ]?\d{2}(?!\d))"));
    return re;
}

// Eleven bare digits can be many things, so key_identifiers() accepts a match only if
// snils_checksum_ok() agrees, and tries phones first.
const QRegularExpression& SNILS_BARE_RE() {
    static const QRegularExpression re = make(S(R"((?<!\d)\d{11}(?!\d))"));
    return re;
}

const QRegularExpression& POLICY_RE() {
    static const QRegularExpression re = make(S(R"((?<!\d)(?:\d{16}|\d{4} \d{4} \d{4} \d{4})(?!\d))"));
    return re;
}

const QRegularExpression& PASSPORT_RE() {
    static const QRegularExpression re = make(S(R"((?<!\d)\d{2}\s?\d{2}(?:\s?№)?\s?\d{6}(?!\d))"));
    return re;
}

// A cue word, at most 24 characters without digit or line break, then the date as group 1, which
// key_cued_birth_dates() relies on. Two-digit years and year-first dates are accepted here because
// the cue comes before them.
const QRegularExpression& DOB_RE() {
    static const QRegularExpression re = make(
        S(R"((?:рожд\w*|д\.\s*р\.|родил\w*|birth|dob)[^\d\n]{0,24}()") + detail::DATE + u'|' + detail::DATE_WORDS +
            S(R"(|(?:0?[1-9]|[12]\d|3[01])[./](?:0?[1-9]|1[012])[./]\d{2}|(?:19|20)\d{2}-(?:0[1-9]|1[012])-(?:0[1-9]|[12]\d|3[01]))(?!\d))"),
        CI);
    return re;
}

// The cue is only looked at, not consumed: in "05.03.1980 г.р." the match is the date, and the
// words after it stay in the text.
const QRegularExpression& DOB_AFTER_RE() {
    static const QRegularExpression re =
        make(S(R"((?<!\d)()") + detail::DATE + u'|' + detail::DATE_WORDS +
                 S(R"()(?=\s*(?:г\.?\s*р\.?|года?\s+рождения)))"),
             CI);
    return re;
}

// Three forms: a city with an optional street, a street word before its name, and a name before
// the street word, which then needs a house number. The (?![\d%]) keeps "пл. 45%" from being an
// address: 45 is refused for the "%", and falling back to 4 is refused for the 5.
const QRegularExpression& ADDRESS_RE() {
    using namespace detail;
    static const QRegularExpression re = make(
        S(R"((?<![А-Яа-яЁё\d])(?<!\d )(?:г\.|[гГ](?=\s+[А-ЯЁ])|город|Город)\s+[А-ЯЁ][а-яё\-]{2,}(?:[ ,]+)") + STREET +
        STREET_NAME + S(")?") + HOUSE + u'|' + S(R"((?<![А-Яа-яЁё]))") + STREET + STREET_NAME + S(R"((?![\d%]))") +
        HOUSE + u'|' +
        S(R"((?<![А-Яа-яЁё\-])[А-ЯЁ][а-яё\-]{2,}(?:\s+[А-ЯЁ][а-яё\-]+)?\s+(?:улица|ул\.|проспект|пр-т|переулок|пер\.|шоссе|ш\.|бульвар|б-р|набережная|наб\.)(?:,?\s*(?:д\.|дом)\s*|,?\s+|,)\d+[а-я]?(?:[-/]\d+)?(?![\d%]))") +
        HOUSE);
    return re;
}

// key_names() uses the group numbers: 1 is the surname, looked up in NOT_NAMES, and 4 the dot
// after the second initial. The last lookahead rejects "Иванов И. Иван", where the second initial
// would be the start of a word.
const QRegularExpression& NAME_INITIALS_RE() {
    static const QRegularExpression re =
        make(detail::WB + S(R"(([А-ЯЁ][а-яё]{2,}|[А-ЯЁ]{3,})\s+([А-ЯЁ])\s?\.\s?([А-ЯЁ])(\.)?(?![а-яёА-ЯЁ]))"));
    return re;
}

// The ending of the third word (вич, вна, чна) is what sets a full name apart from any three
// capitalised words. Each word may be in title case or all capitals.
const QRegularExpression& FULLNAME_RE() {
    static const QRegularExpression re = make(
        detail::WB +
        S(R"(([А-ЯЁ][а-яё]{2,}|[А-ЯЁ]{3,})\s+([А-ЯЁ][а-яё]{2,}|[А-ЯЁ]{3,})\s+(?:[А-ЯЁ][а-яё]{2,}(?:вич|вна|чна)|[А-ЯЁ]{3,}(?:ВИЧ|ВНА|ЧНА)))") +
        detail::WE);
    return re;
}

// Runs over text with its keys in place, since the name key is part of the match; its labels must
// be those KIND_LABELS gives "name" and "person". Group 1 is put back unchanged and group 2 is the
// date.
const QRegularExpression& NAME_DOB_RE() {
    static const QRegularExpression re =
        make(S(R"((\[(?:ФИО|ПАЦИЕНТ)_\d+(?: \([^)\]]*\))?\][^\n\d]{0,30}?)()") + detail::DATE + S(R"()(?!\d))"));
    return re;
}

const QList<QPair<QString, QRegularExpression>>& LEAK_RES() {
    static const QList<QPair<QString, QRegularExpression>> t = {
        {S("СНИЛС"), SNILS_RE()},
        {S("телефон"), PHONE_RE()},
        {S("полис"), POLICY_RE()},
        {S("паспорт"), PASSPORT_RE()},
    };
    return t;
}

const QList<QPair<QString, QString>>& CARD_IDENTIFIERS() {
    static const QList<QPair<QString, QString>> t = {
        {S("phone"), S("phone")},   {S("email"), S("email")},       {S("snils"), S("snils")},
        {S("policy_no"), S("policy")}, {S("passport"), S("passport")}, {S("address"), S("address")},
    };
    return t;
}

// Entries are in lower case, and key_names() lowers the word before looking it up. Without them
// "Гепатит В.С." would pass for a surname with initials.
const QSet<QString>& NOT_NAMES() {
    static const QSet<QString> s = [] {
        QSet<QString> out;
        for (const char* w :
             {"анализ", "антиген", "вес", "вирус", "витамин", "врач", "гбуз", "гепатит", "группа",
              "диагноз", "доктор", "заключение", "зао", "ип", "исследование", "кабинет", "категория",
              "класс", "клиника", "лаборатория", "норма", "оао", "ооо", "отделение", "пациент",
              "протокол", "результат", "резус", "референс", "рост", "стадия", "степень", "тип", "фгбу",
              "центр", "штамм"})
            out.insert(S(w));
        return out;
    }();
    return s;
}

QStringList detect_leaks(QStringView text) {
    QStringList out;
    if (text.isEmpty()) return out;
    // 8 is the smallest value min_digits() gives, so no pattern loses a cluster it could match in.
    if (detail::valid_utf16(text)) return detail::leaks_in(text, detail::number_clusters(text, 8));
    // The engine refuses such a text as a whole.
    for (const auto& [name, re] : LEAK_RES())
        if (re.match(text).hasMatch()) out << name;
    return out;
}

// The first nine digits are weighted 9 down to 1 and their sum is compared with the last two. For
// 11223344595: 9+8+14+12+15+12+12+8+5 = 95, equal to the final 95.
bool snils_checksum_ok(QStringView digits) {
    // Decimal digits of any script count by their value: recognised or pasted
    // text may carry full-width or Arabic-Indic digits, which \d matches.
    int value[11];
    int n = 0;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        const char32_t c = text::cp_at(digits, i);
        if (QChar::requiresSurrogates(c)) ++i;
        // Refusing a twelfth character here also keeps the write below inside the array.
        if (n == 11 || !text::is_digit_cp(c)) return false;
        value[n++] = QChar::digitValue(c);
    }
    if (n != 11) return false;
    int sum = 0;
    for (int i = 0; i < 9; ++i) sum += value[i] * (9 - i);
    if (sum > 101) sum %= 101;
    // 100 and 101 do not fit in two digits and count as 00. A sum of 201 is first reduced to 100
    // and so gives 00 as well.
    const int expected = (sum == 100 || sum == 101) ? 0 : sum;
    return expected == value[9] * 10 + value[10];
}

// Keys are copied untouched, and each stretch between them is matched as a text of its own, so no
// match can reach into or across a key and lookarounds see its edge as the end of the text.
// `needs_digit` may be set only for a pattern whose every match holds an ASCII digit, since
// stretches without one are skipped.
std::pair<QString, qsizetype> sub_outside_tokens(const QRegularExpression& pattern, const StretchReplacer& repl,
                                                 QStringView text, bool needs_digit) {
    QString out;
    out.reserve(text.size());
    qsizetype total = 0, last = 0;
    auto do_stretch = [&](QStringView stretch) {
        if (needs_digit && std::none_of(stretch.begin(), stretch.end(),
                                        [](QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; })) {
            out += stretch;
            return;
        }
        qsizetype pos = 0;
        auto it = pattern.globalMatch(stretch);
        while (it.hasNext()) {
            const auto m = it.next();
            out += stretch.mid(pos, m.capturedStart() - pos);
            // The replacement goes in as it is and is not scanned again in this call.
            out += repl(m, stretch);
            pos = m.capturedEnd();
            ++total;
        }
        out += stretch.mid(pos);
    };
    for (const auto& [s, e] : detail::token_spans(text)) {
        do_stretch(text.mid(last, s - last));
        out += text.mid(s, e - s);
        last = e;
    }
    // The rest after the last key, or the whole text when it has no keys.
    do_stretch(text.mid(last));
    return {out, total};
}

std::pair<QString, qsizetype> sub_outside_tokens(const QRegularExpression& pattern,
                                                 const std::function<QString(const QRegularExpressionMatch&)>& repl,
                                                 QStringView text) {
    return sub_outside_tokens(
        pattern, StretchReplacer([&](const QRegularExpressionMatch& m, QStringView) { return repl(m); }), text);
}

// `repl` is inserted literally; "\1" in it has no special meaning.
std::pair<QString, qsizetype> sub_outside_tokens(const QRegularExpression& pattern, const QString& repl,
                                                 QStringView text) {
    return sub_outside_tokens(pattern, StretchReplacer([&](const QRegularExpressionMatch&, QStringView) { return repl; }),
                              text);
}

}  // namespace kalivra::anon
