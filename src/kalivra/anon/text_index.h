#pragma once
// Text search primitives of de-identification: exact substring tests of many
// needles in one text (gram buckets, ASCII pairs, prefix hashes, hash filters
// and lists), and small tests and images of texts.

#include <QChar>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <utility>
#include <vector>

namespace kalivra::anon::detail {

// A stretch [s, e) of a text, in UTF-16 units.
struct Span {
    qsizetype s;
    qsizetype e;
};

// Exact substring tests of many needles in one text: the positions of the
// text bucketed by a hash of the q UTF-16 units that start there.
class GramIndex {
public:
    GramIndex(QStringView hay, qsizetype q) : hay_(hay), q_(q) {
        const qsizetype n = hay.size() - q + 1;
        if (n <= 0) return;
        unsigned bits = 4;
        while ((qsizetype(1) << bits) < n && bits < 30) ++bits;
        shift_ = 64 - bits;
        start_.assign((size_t(1) << bits) + 1, 0);
        pos_.resize(size_t(n));
        // A counting sort in start_ itself: the bucket of a position is worked
        // out twice rather than kept, and each bucket's beginning serves as its
        // cursor, so that afterwards start_ stands one place to the left.
        for (qsizetype i = 0; i < n; ++i) ++start_[bucket(hay.data() + i) + 1];
        for (size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
        for (qsizetype i = 0; i < n; ++i) pos_[start_[bucket(hay.data() + i)]++] = uint32_t(i);
        std::move_backward(start_.begin(), start_.end() - 1, start_.end());
        start_[0] = 0;
    }

    // Calls f(start) for every occurrence of the needle (q units or longer), in no order.
    template <class F>
    void each(QStringView needle, F&& f) const {
        if (pos_.empty() || needle.size() < q_ || needle.size() > hay_.size()) return;
        const auto [bk, off] = rarest(needle);
        for (uint32_t k = start_[bk]; k < start_[bk + 1]; ++k) {
            const qsizetype st = qsizetype(pos_[k]) - off;
            if (st >= 0 && st + needle.size() <= hay_.size() && hay_.mid(st, needle.size()) == needle) f(st);
        }
    }

    bool contains(QStringView needle) const {
        if (needle.size() < q_ || pos_.empty()) return hay_.contains(needle);
        if (needle.size() > hay_.size()) return false;
        const auto [best_b, best_off] = rarest(needle);
        for (uint32_t k = start_[best_b]; k < start_[best_b + 1]; ++k) {
            const qsizetype st = qsizetype(pos_[k]) - best_off;
            if (st < 0 || st + needle.size() > hay_.size()) continue;
            if (hay_.mid(st, needle.size()) == needle) return true;
        }
        return false;
    }

private:
    // The bucket of the needle's rarest gram and that gram's offset in it.
    std::pair<size_t, qsizetype> rarest(QStringView needle) const {
        qsizetype best_off = 0;
        size_t best_b = bucket(needle.data()), best_n = start_[best_b + 1] - start_[best_b];
        // A small bucket is good enough; looking for a smaller one costs more.
        for (qsizetype j = 1; j + q_ <= needle.size() && best_n > 4; ++j) {
            const size_t bk = bucket(needle.data() + j);
            const size_t cnt = start_[bk + 1] - start_[bk];
            if (cnt < best_n) {
                best_n = cnt;
                best_b = bk;
                best_off = j;
            }
        }
        return {best_b, best_off};
    }

    size_t bucket(const QChar* p) const {
        quint64 h = 0;
        for (qsizetype i = 0; i < q_; ++i) h = h * 0x100000001B3ull + p[i].unicode() + 1;
        return size_t((h * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    QStringView hay_;
    qsizetype q_;
    unsigned shift_ = 60;
    std::vector<uint32_t> start_, pos_;
};

// "needle occurs in hay", through the index when fast paths are on.
inline bool occurs(const QString& hay, const GramIndex* idx, const QString& needle) {
    return idx ? idx->contains(needle) : hay.contains(needle);
}

// Which pairs of ASCII characters occur next to each other in a text: most
// Latin keys are such pairs, and most texts hold few of them.
class AsciiPairs {
public:
    explicit AsciiPairs(QStringView s) {
        for (qsizetype i = 0; i + 1 < s.size(); ++i) {
            const char16_t a = s[i].unicode(), b = s[i + 1].unicode();
            if (a < 128 && b < 128) bits_[a * 128 + b] = true;
        }
    }
    // Some pair at the needle's start occurs (or the needle is not such a pair);
    // `exact` says the answer is the whole answer.
    bool maybe(QStringView needle, bool* exact) const {
        *exact = false;
        if (needle.size() < 2 || needle[0].unicode() >= 128 || needle[1].unicode() >= 128) return true;
        const bool hit = bits_[needle[0].unicode() * 128 + needle[1].unicode()];
        *exact = !hit || needle.size() == 2;
        return hit;
    }

private:
    std::bitset<128 * 128> bits_;
};

// Whether the text is valid UTF-16: then a match on any stretch of it needs no
// check of its own (the check costs a pass over the whole subject).
bool valid_utf16(QStringView s);

// Whether the text is not empty and lies in the basic plane.
inline bool plain_bmp(const QString& s) {
    for (QChar c : s)
        if (c.isSurrogate()) return false;
    return !s.isEmpty();
}

// ASCII white space as Python sees it.
inline bool ascii_space(char16_t u) { return (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x20); }

// The image (canon) of a text without white space and commas.
QString squeeze(QStringView t);

// Up to four UTF-16 units as one number, and three units back as a text.
inline quint64 pack_units(QStringView s) {
    quint64 v = 0;
    for (qsizetype i = 0; i < s.size(); ++i) v |= quint64(s[i].unicode()) << (16 * i);
    return v;
}

inline QString unpack3(quint64 g) {
    const QChar c[3] = {QChar(char16_t(g & 0xffff)), QChar(char16_t(g >> 16 & 0xffff)), QChar(char16_t(g >> 32))};
    return QString(c, 3);
}

// A polynomial hash of UTF-16 units, and the same with the length mixed in.
inline constexpr quint64 HASH_BASE = 0x100000001B3ull;

inline quint64 units_hash(QStringView s) {
    quint64 h = 0;
    for (QChar c : s) h = h * HASH_BASE + c.unicode() + 1;
    return h;
}

inline quint64 with_length(quint64 h, qsizetype n) { return (h + quint64(n)) * 0x9E3779B97F4A7C15ull; }

// The hashes of every beginning of a text, so that the hash of any stretch of
// it (as units_hash gives it) costs two multiplications.
class PrefixHashes {
public:
    explicit PrefixHashes(QStringView s) : h_(size_t(s.size()) + 1), pw_(size_t(s.size()) + 1) {
        h_[0] = 0;
        pw_[0] = 1;
        for (qsizetype i = 0; i < s.size(); ++i) {
            h_[size_t(i) + 1] = h_[size_t(i)] * HASH_BASE + s[i].unicode() + 1;
            pw_[size_t(i) + 1] = pw_[size_t(i)] * HASH_BASE;
        }
    }
    quint64 of(qsizetype at, qsizetype n) const { return h_[size_t(at + n)] - h_[size_t(at)] * pw_[size_t(n)]; }

private:
    std::vector<quint64> h_, pw_;
};

// A set of hashes as bits, one for each of 16 or more buckets per member:
// most hashes that are not members cost one bit test and no lookup.
class HashFilter {
public:
    void clear() { *this = HashFilter{}; }
    // Adds a hash; `all` calls its argument on every member when the bits are remade.
    template <class All>
    void add(quint64 h, size_t members, All&& all) {
        if (members * 16 > (bits_.size() << 6)) {
            unsigned n = 16;
            while ((size_t(1) << n) < members * 16) ++n;
            bits_.assign(size_t(1) << (n - 6), 0);
            shift_ = 64 - n;
            all([&](quint64 m) { mark(m); });
        }
        mark(h);
    }
    bool may_hold(quint64 h) const {
        if (bits_.empty()) return false;
        const quint64 b = h >> shift_;
        return bits_[size_t(b >> 6)] >> (b & 63) & 1;
    }

private:
    void mark(quint64 h) {
        const quint64 b = h >> shift_;
        bits_[size_t(b >> 6)] |= quint64(1) << (b & 63);
    }
    std::vector<quint64> bits_;
    unsigned shift_ = 64;
};

// Positions under a hash, in an open table with the filter of its hashes in
// front (a registration index holds one entry for each identifier of a card
// file, so an entry costs no allocation of its own).
class HashLists {
public:
    bool empty() const { return used_ == 0; }
    void clear() { *this = HashLists{}; }
    void add(quint64 h, uint32_t pos) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        Slot& slot = slots_[find_slot(h)];
        if (!slot.head) {
            slot.h = h;
            ++used_;
            filter_.add(mix(h), used_, [&](auto mark) {
                for (const Slot& x : slots_)
                    if (x.head) mark(mix(x.h));
            });
        } else if (nodes_[slot.head - 1].pos == pos) {
            return;
        }
        nodes_.push_back({pos, slot.head});
        slot.head = uint32_t(nodes_.size());
    }
    // Appends the positions under h, in no order.
    void take(quint64 h, std::vector<uint32_t>& out) const {
        if (!filter_.may_hold(mix(h))) return;
        for (uint32_t n = slots_[find_slot(h)].head; n; n = nodes_[n - 1].next) out.push_back(nodes_[n - 1].pos);
    }

private:
    struct Slot {
        quint64 h = 0;
        uint32_t head = 0;  // 1 + the node of the last position added, 0 when free
    };
    struct Node {
        uint32_t pos;
        uint32_t next;  // 1 + the node before it, 0 at the end
    };
    static quint64 mix(quint64 h) { return (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull; }
    size_t find_slot(quint64 h) const {
        const size_t mask = slots_.size() - 1;
        size_t i = size_t(mix(h) >> 20) & mask;
        while (slots_[i].head && slots_[i].h != h) i = (i + 1) & mask;
        return i;
    }
    void grow() {
        std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        for (const Slot& x : old)
            if (x.head) slots_[find_slot(x.h)] = x;
    }
    std::vector<Slot> slots_;
    std::vector<Node> nodes_;
    size_t used_ = 0;
    HashFilter filter_;
};

}  // namespace kalivra::anon::detail
