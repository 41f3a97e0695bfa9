#pragma once
// The key map: key text to (real value, kind) in the order of first entry,
// with what restoring a text needs to find its keys.

#include <QChar>
#include <QHash>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace kalivra::anon {

struct KeyValue {
    QString real;
    QString kind;
    bool operator==(const KeyValue&) const = default;
};

// Key text to (real value, kind) in the order of first entry. A key entered
// again keeps its place and takes the new value.
class KeyMap {
public:
    struct Entry {
        QString key;
        KeyValue value;
        bool operator==(const Entry&) const = default;
    };

    KeyMap() = default;
    KeyMap(std::initializer_list<std::pair<QString, KeyValue>> entries);

    void put(const QString& key, const KeyValue& value);
    // Room for `more` new keys.
    void reserve(qsizetype more);
    const KeyValue* find(QStringView key) const {
        if (slots_.empty()) return nullptr;
        const Slot& slot = slots_[slot_of(key, hash_of(key))];
        return slot.at ? &entries_[slot.at - 1].value : nullptr;
    }
    bool contains(QStringView key) const { return find(key) != nullptr; }
    qsizetype size() const { return qsizetype(entries_.size()); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    bool operator==(const KeyMap& other) const { return entries_ == other.entries_; }

    // For restoring: the distinct lengths of the keys that begin with `first`,
    // longest first, and whether every key begins with "[".
    const std::vector<qsizetype>* lengths_for(QChar first) const {
        auto it = lengths_.constFind(first);
        return it == lengths_.constEnd() ? nullptr : &it.value();
    }
    bool all_bracketed() const { return other_firsts_ == 0; }

private:
    // The entries by key, in an open table of (hash, 1 + position; 0 when
    // free) at most half full: a key costs no allocation of its own, and its
    // hash is a cheap one (the keys are the program's own, not an attacker's).
    struct Slot {
        uint32_t hash = 0;
        uint32_t at = 0;
    };
    static uint32_t hash_of(QStringView key) {
        quint64 h = 0xCBF29CE484222325ull;
        for (const QChar c : key) h = (h ^ c.unicode()) * 0x100000001B3ull;
        return uint32_t((h ^ (h >> 32)) * 0x9E3779B1u);
    }
    size_t slot_of(QStringView key, uint32_t hash) const {
        const size_t mask = slots_.size() - 1;
        size_t i = hash & mask;
        while (slots_[i].at && (slots_[i].hash != hash || entries_[slots_[i].at - 1].key != key)) i = (i + 1) & mask;
        return i;
    }
    void make_room(size_t keys);
    std::vector<Entry> entries_;
    std::vector<Slot> slots_;
    QHash<QChar, std::vector<qsizetype>> lengths_;
    qsizetype other_firsts_ = 0;
};

using Mapping = KeyMap;

// The key number of a key text: digits after the last "_" and before the first
// blank, trailing "]" removed; 0 when that is no number.
qint64 key_number(QStringView key);

}  // namespace kalivra::anon
