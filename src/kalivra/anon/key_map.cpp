// The key map's table and the numbers of keys.

#include "kalivra/anon/key_map.h"

#include "kalivra/text.h"

#include <algorithm>
#include <functional>
#include <limits>

namespace kalivra::anon {

KeyMap::KeyMap(std::initializer_list<std::pair<QString, KeyValue>> entries) {
    for (const auto& [k, v] : entries) put(k, v);
}

// The slot count is a power of two, so `hash & mask` picks the first slot to try, and at most half
// the slots are used, so the probe in slot_of reaches a free one and ends. Eight keys fit in 16
// slots; a ninth needs 18 and brings 32.
void KeyMap::make_room(size_t keys) {
    if (keys * 2 <= slots_.size()) return;
    size_t n = 16;
    while (n < keys * 2) n *= 2;
    std::vector<Slot> old(n);
    old.swap(slots_);
    const size_t mask = n - 1;
    // The stored hashes place the old slots again without reading a key; the keys are already
    // distinct, so nothing is compared.
    for (const Slot& s : old) {
        if (!s.at) continue;
        size_t i = s.hash & mask;
        while (slots_[i].at) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void KeyMap::put(const QString& key, const KeyValue& value) {
    // Room comes first: slot_of needs a table that is not empty, and a later resize would leave
    // `slot` dangling.
    make_room(entries_.size() + 1);
    const uint32_t h = hash_of(key);
    Slot& slot = slots_[slot_of(key, h)];
    if (slot.at) {
        entries_[slot.at - 1].value = value;
        return;
    }
    slot = {h, uint32_t(entries_.size() + 1)};
    entries_.push_back({key, value});
    if (key.isEmpty()) return;  // an empty key never matches in a text
    if (key.front() != u'[') ++other_firsts_;
    auto& lengths = lengths_[key.front()];
    if (std::find(lengths.begin(), lengths.end(), key.size()) == lengths.end()) {
        lengths.push_back(key.size());
        std::sort(lengths.begin(), lengths.end(), std::greater<>());
    }
}

void KeyMap::reserve(qsizetype more) {
    entries_.reserve(entries_.size() + size_t(more));
    make_room(entries_.size() + size_t(more));
}

qint64 key_number(QStringView key) {
    while (key.endsWith(u']')) key.chop(1);
    // For "[A_12 b]" the cuts leave "[A_12 b", then "12 b", then "12". A key without "_" is taken
    // whole.
    const qsizetype us = key.lastIndexOf(u'_');
    QStringView tail = us >= 0 ? key.mid(us + 1) : key;
    const qsizetype sp = tail.indexOf(u' ');
    if (sp >= 0) tail = tail.left(sp);
    if (!text::is_decimal(tail)) return 0;
    qint64 n = 0;
    for (qsizetype i = 0; i < tail.size(); ++i) {
        int d;
        if (tail[i].isHighSurrogate() && i + 1 < tail.size()) {
            d = QChar::digitValue(QChar::surrogateToUcs4(tail[i], tail[i + 1]));
            ++i;
        } else {
            d = tail[i].digitValue();
        }
        // Numbers beyond 64 bits do not occur in keys we issue; keep the largest.
        if (n > (std::numeric_limits<qint64>::max() - 9) / 10) return std::numeric_limits<qint64>::max() - 1;
        // The check above keeps n at or below (max - 9) / 10, so one more digit cannot overflow.
        n = n * 10 + d;
    }
    return n;
}

}  // namespace kalivra::anon
