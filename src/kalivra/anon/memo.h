#pragma once
// A process-wide memo of a pure function's results, shared by every thread:
// look-ups under a lock, `make` outside it, the first result stored kept (so
// that equal results are shared), and a fresh start once it holds `most`.

#include <QHash>

#include <mutex>

namespace kalivra::anon::detail {

template <class K, class V>
class Memo {
public:
    explicit Memo(qsizetype most) : most_(most) {}

    template <class Make>
    V get(const K& key, Make make) {
        {
            std::lock_guard lk(mu_);
            if (auto it = map_.constFind(key); it != map_.constEnd()) return it.value();
        }
        V made = make();
        std::lock_guard lk(mu_);
        if (auto it = map_.constFind(key); it != map_.constEnd()) return it.value();
        if (map_.size() >= most_) map_.clear();
        map_.insert(key, made);
        return made;
    }

private:
    std::mutex mu_;
    QHash<K, V> map_;
    const qsizetype most_;
};

}  // namespace kalivra::anon::detail
