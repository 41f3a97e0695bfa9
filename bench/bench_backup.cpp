// Backup of a data folder holding 200 MB of document copies: creation (plain
// database export, decryption of every copy, tar, block encryption) and
// verification (every block decrypted and authenticated). The scrypt key
// derivation (N 32768, r 8) is part of each call, as in the program.
//
// With KALIVRA_BENCH_PLAIN_DIR set, the decrypted documents are also written
// there once, so that bench/bench_backup_tar_openssl.sh can time tar piped
// through openssl on exactly the same bytes.
#include "kalivra/backup.h"
#include "kalivra/repo.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/rand.h>

using namespace kalivra;

namespace {

constexpr int DOCS = 100;
constexpr qint64 DOC_SIZE = 2000000;  // 100 x 2 MB = 200 MB
const QString PASSWORD = QStringLiteral("пароль для замера");

QByteArray random_bytes(qint64 n) {
    QByteArray b(n, Qt::Uninitialized);
    RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(n));
    return b;
}

struct Folder {
    QTemporaryDir dir;
    config::AppPaths paths{dir.path() + QStringLiteral("/data")};
    storage::DatabasePtr db;
    storage::FieldCipher cipher{random_bytes(32)};
    QString archive = dir.path() + QStringLiteral("/bench.kvbak");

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
        for (int i = 0; i < DOCS; ++i) {
            const QString name = QString::fromLatin1(random_bytes(16).toHex()) + QStringLiteral(".pdf");
            const QByteArray content = random_bytes(DOC_SIZE);
            write(paths.files_dir() + u'/' + name, cipher.encrypt(content, name.toUtf8()));
            if (!plain_dir.isEmpty()) write(plain_dir + u'/' + name, content);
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

void BM_backup_create(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) backup::create(*f.db, f.paths, PASSWORD, f.archive, {.cipher = &f.cipher});
    state.SetBytesProcessed(state.iterations() * DOCS * DOC_SIZE);
}
BENCHMARK(BM_backup_create)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_backup_verify(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) benchmark::DoNotOptimize(backup::verify(f.archive, PASSWORD));
    state.SetBytesProcessed(state.iterations() * DOCS * DOC_SIZE);
}
BENCHMARK(BM_backup_verify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The share of each call that is key derivation alone.
void BM_backup_kdf(benchmark::State& state) {
    const QByteArray salt = random_bytes(16);
    for (auto _ : state) benchmark::DoNotOptimize(backup::_kdf(PASSWORD, salt));
}
BENCHMARK(BM_backup_kdf)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
