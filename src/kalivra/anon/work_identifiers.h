#pragma once
// The finders of the text under work for the known-identifiers pass: a
// known address, e-mail address or number tried only where its words, its
// "@" or its digits stand.

#include "kalivra/anon/work_text.h"

#include <QString>

#include <algorithm>
#include <vector>

namespace kalivra::anon::detail {

inline std::vector<Span> Work::find_address(const detail::Known& k) {
    std::vector<qsizetype> cand;
    const QString& w = k.first_word;
    const QString& sq = k.squeezed;
    std::vector<qsizetype> at;
    if (w.size() >= 3) {
        image_index().each(w, [&](qsizetype i) { at.push_back(i); });
    } else {
        for (qsizetype i = ct_.indexOf(w); i >= 0; i = ct_.indexOf(w, i + 1)) at.push_back(i);
    }
    for (qsizetype i : at) {
        // The words follow with only blanks and commas between them.
        qsizetype j = i, m = 0;
        while (m < sq.size() && j < ct_.size()) {
            if (ct_[j] == sq[m]) {
                ++m;
                ++j;
            } else if (base_[j] == u',' || text::is_space(base_[j].unicode())) {
                ++j;
            } else {
                break;
            }
        }
        if (m < sq.size()) continue;
        if (!k.lead.isEmpty()) {
            qsizetype r = i;
            while (r > 0 && (base_[r - 1] == u',' || text::is_space(text::cp_before(base_, r))))
                r -= QChar::requiresSurrogates(text::cp_before(base_, r)) ? 2 : 1;
            const qsizetype q = r - k.lead.size();
            if (q >= 0 && QStringView(ct_).mid(q, k.lead.size()) == k.lead) cand.push_back(q);
        }
        cand.push_back(i);
    }
    return try_at(k.pattern, cand);
}

inline std::vector<Span> Work::find_email(const detail::Known& k, qsizetype at) {
    if (!at_signs_) {
        at_signs_.emplace();
        for (qsizetype i = base_.indexOf(u'@'); i >= 0; i = base_.indexOf(u'@', i + 1)) at_signs_->push_back(i);
    }
    std::vector<qsizetype> cand;
    for (qsizetype p : *at_signs_)
        if (p >= at && may_spell_at(p - at, k.real)) cand.push_back(p - at);
    return try_at(k.pattern, cand);
}

inline bool Work::may_spell_at(qsizetype q, const QString& literal) const {
    if (q + literal.size() > base_.size()) return false;
    auto lower = [](char16_t u) { return u >= u'A' && u <= u'Z' ? char16_t(u + 32) : u; };
    for (qsizetype j = 0; j < literal.size(); ++j) {
        const char16_t t = base_[q + j].unicode(), r = literal[j].unicode();
        if (t < 0x80 && r < 0x80 && lower(t) != lower(r)) return false;
    }
    return true;
}

inline std::vector<Span> Work::find_digits(const detail::Known& k) {
    static const QString seps = QString::fromUtf8("().№-");
    static const QString prefix_seps = QStringLiteral("(.-");
    auto space = [](QChar c) { return text::is_space(c.unicode()); };
    std::vector<qsizetype> cand;
    const QString& key = k.search_key;
    if (!digits_) {
        // The digits of the base in order, and where each stands.
        digits_.emplace();
        for (qsizetype i = 0; i < base_.size(); ++i)
            if (base_[i].isDigit()) {
                digits_->text += base_[i];
                digits_->pos.push_back(i);
            }
        digits_->index.emplace(digits_->text, 6);
    }
    // The key's digits next to each other among the digits of the base,
    // with only separators between them in the base.
    std::vector<qsizetype> starts;
    auto check = [&](qsizetype t) {
        for (qsizetype m = 1; m < key.size(); ++m)
            for (qsizetype j = digits_->pos[size_t(t + m - 1)] + 1; j < digits_->pos[size_t(t + m)]; ++j)
                if (!space(base_[j]) && !seps.contains(base_[j])) return;
        starts.push_back(digits_->pos[size_t(t)]);
    };
    if (key.size() >= 6) {
        digits_->index->each(key, check);
    } else {
        for (qsizetype t = digits_->text.indexOf(key); t >= 0; t = digits_->text.indexOf(key, t + 1)) check(t);
    }
    for (qsizetype i : starts) {
        if (k.prefix) {
            qsizetype r = i;
            while (r > 0 && (space(base_[r - 1]) || prefix_seps.contains(base_[r - 1]))) --r;
            // A match begins with the country code ("+", "7" or "8") or with the first digit.
            for (qsizetype q = std::max<qsizetype>(r - 3, 0); q < r; ++q)
                if (base_[q] == u'+' || base_[q] == u'7' || base_[q] == u'8' || base_[q] == key[0]) cand.push_back(q);
        }
        cand.push_back(i);
    }
    return try_at(k.pattern, cand);
}
}  // namespace kalivra::anon::detail
