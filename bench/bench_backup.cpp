// Backup of a data folder holding 1 GiB of encrypted document copies, beside
// its floor measured in the same run: two AES-256-GCM passes over the same
// number of bytes (one to decrypt the copies, one to encrypt the archive) plus
// the scrypt key step with the backup's costs. The rounds alternate backup and
// floor, so an uneven machine hits both alike; each reports min, median and
// max over the rounds, and the ratio of the paired rounds.
//
// The folder lives under $KALIVRA_BENCH_DIR (default: the temporary folder);
// point it at a tmpfs to leave the disk out. Rounds: $KALIVRA_BENCH_ROUNDS (5).
//
// With KALIVRA_BENCH_PLAIN_DIR set, the decrypted documents are also written
// there once, so that bench/bench_backup_tar_openssl.sh can time tar piped
// through openssl on exactly the same bytes.
#include "kalivra/backup.h"
#include "kalivra/repo.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kalivra;

namespace {

constexpr qint64 TOTAL = qint64(1) << 30;  // 1 GiB of documents
const QString PASSWORD = QStringLiteral("пароль для замера");

QByteArray random_bytes(qint64 n) {
    QByteArray b(n, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(n));
    return b;
}

// Scans and letters as a practice keeps them: 150 KB to 6 MB, none a
// multiple of the block size.
QList<qint64> document_sizes() {
    static const qint64 sizes[] = {150'017, 420'331, 1'048'583, 2'000'000, 2'621'447, 3'900'001, 6'000'011};
    QList<qint64> out;
    qint64 sum = 0;
    for (int i = 0; sum < TOTAL; ++i) {
        const qint64 s = std::min(sizes[(i * 5) % 7], TOTAL - sum);
        out.append(s);
        sum += s;
    }
    return out;
}

int rounds() {
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("KALIVRA_BENCH_ROUNDS", &ok);
    return ok && n > 0 ? n : 5;
}

struct Folder {
    QTemporaryDir dir{(qEnvironmentVariableIsEmpty("KALIVRA_BENCH_DIR") ? QDir::tempPath()
                                                                        : qEnvironmentVariable("KALIVRA_BENCH_DIR")) +
                      QStringLiteral("/bench-backup-XXXXXX")};
    config::AppPaths paths{dir.path() + QStringLiteral("/data")};
    storage::DatabasePtr db;
    storage::FieldCipher cipher{random_bytes(32)};
    QString archive = dir.path() + QStringLiteral("/bench.kvbak");
    qint64 bytes = 0;
    int documents = 0;

    Folder() {
        paths.ensure();
        db = storage::open_database(paths.db_file(), random_bytes(32));
        db->tx([&](storage::Connection& c) {
            for (int i = 0; i < 2000; ++i) {
                c.execute(QStringLiteral("INSERT INTO patient (last_name, first_name, anamnesis) VALUES (?, ?, ?)"),
                          {QStringLiteral("Иванов"), QStringLiteral("Пётр"), QString(500, u'а')});
            }
        });
        const QString plain_dir = qEnvironmentVariable("KALIVRA_BENCH_PLAIN_DIR");
        if (!plain_dir.isEmpty()) QDir().mkpath(plain_dir);
        for (const qint64 size : document_sizes()) {
            const QString name = QString::fromLatin1(random_bytes(16).toHex()) + QStringLiteral(".pdf");
            const QByteArray content = random_bytes(size);
            write(paths.files_dir() + u'/' + name, cipher.encrypt(content, name.toUtf8()));
            if (!plain_dir.isEmpty()) write(plain_dir + u'/' + name, content);
            bytes += size;
            ++documents;
        }
        backup::create(*db, paths, PASSWORD, archive, {.cipher = &cipher});
    }

    static void write(const QString& path, const QByteArray& data) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) std::abort();
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

// The floor: the key step, then `bytes` through AES-256-GCM twice in blocks
// of CHUNK, with one context and buffers made before the clock starts.
class Reference {
public:
    Reference() : ctx_(EVP_CIPHER_CTX_new()), in_(random_bytes(backup::CHUNK)), out_(backup::CHUNK + 16, '\0') {}
    ~Reference() { EVP_CIPHER_CTX_free(ctx_); }

    void run(qint64 bytes) {
        const QByteArray key = backup::_kdf(PASSWORD, random_bytes(backup::SALT_SIZE));
        const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
        unsigned char nonce[12] = {};
        unsigned char aad[12] = {};
        auto* in = reinterpret_cast<unsigned char*>(in_.data());
        auto* out = reinterpret_cast<unsigned char*>(out_.data());
        for (int pass = 0; pass < 2; ++pass) {
            for (qint64 done = 0; done < bytes; done += backup::CHUNK) {
                const int n = int(std::min(backup::CHUNK, bytes - done));
                int len = 0;
                ++nonce[11];
                EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, k, nonce);
                EVP_EncryptUpdate(ctx_, nullptr, &len, aad, sizeof aad);
                EVP_EncryptUpdate(ctx_, out, &len, in, n);
                EVP_EncryptFinal_ex(ctx_, out + n, &len);
                EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, out + n);
            }
        }
        benchmark::DoNotOptimize(out_.constData());
    }

private:
    EVP_CIPHER_CTX* ctx_;
    QByteArray in_, out_;
};

struct Stats {
    double min, median, max;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, v.back()};
}

void report(benchmark::State& state, const char* name, const Stats& s) {
    state.counters[std::string(name) + "_min"] = s.min;
    state.counters[std::string(name) + "_med"] = s.median;
    state.counters[std::string(name) + "_max"] = s.max;
}

double seconds(const std::function<void()>& fn) {
    QElapsedTimer t;
    t.start();
    fn();
    return double(t.nsecsElapsed()) / 1e9;
}

void BM_backup_create_vs_floor(benchmark::State& state) {
    Folder& f = folder();
    Reference ref;
    ref.run(backup::CHUNK);  // warm the cipher tables
    std::vector<double> backup_s, ref_s, ratio;
    for (auto _ : state) {
        for (int r = 0; r < rounds(); ++r) {
            // Freeing the previous archive's pages is no work of the backup.
            QFile::remove(f.archive);
            const double b = seconds([&] { backup::create(*f.db, f.paths, PASSWORD, f.archive, {.cipher = &f.cipher}); });
            const double a = seconds([&] { ref.run(f.bytes); });
            backup_s.push_back(b);
            ref_s.push_back(a);
            ratio.push_back(b / a);
        }
    }
    const Stats b = stats(backup_s), a = stats(ref_s), q = stats(ratio);
    report(state, "backup_s", b);
    report(state, "floor_s", a);
    report(state, "ratio", q);
    std::fprintf(stderr,
                 "%d documents, %.0f MiB; %zu rounds\n"
                 "  backup  median %.3f s  (min %.3f, max %.3f)\n"
                 "  floor   median %.3f s  (min %.3f, max %.3f)\n"
                 "  ratio   median %.2f    (min %.2f, max %.2f)\n",
                 f.documents, double(f.bytes) / (1 << 20), backup_s.size(), b.median, b.min, b.max, a.median, a.min,
                 a.max, q.median, q.min, q.max);
    state.SetBytesProcessed(int64_t(backup_s.size()) * f.bytes);
}
BENCHMARK(BM_backup_create_vs_floor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_backup_verify(benchmark::State& state) {
    Folder& f = folder();
    std::vector<double> t;
    for (auto _ : state) {
        for (int r = 0; r < rounds(); ++r)
            t.push_back(seconds([&] { benchmark::DoNotOptimize(backup::verify(f.archive, PASSWORD)); }));
    }
    report(state, "verify_s", stats(t));
    state.SetBytesProcessed(int64_t(t.size()) * f.bytes);
}
BENCHMARK(BM_backup_verify)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The share of each call that is key derivation alone.
void BM_backup_kdf(benchmark::State& state) {
    const QByteArray salt = random_bytes(16);
    for (auto _ : state) benchmark::DoNotOptimize(backup::_kdf(PASSWORD, salt));
}
BENCHMARK(BM_backup_kdf)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
