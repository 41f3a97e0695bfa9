#pragma once
// A fresh encrypted database for one test: its own temporary data folder
// (TempEnv) and a random 32-byte key, opened through open_database.

#include "support/temp_env.h"

#include "kalivra/storage/db.h"

#include <QByteArray>
#include <QString>

namespace kalivra::testing {

class TestDb {
public:
    TestDb();
    ~TestDb();
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;

    storage::Database& db() { return *db_; }
    const storage::DatabasePtr& ptr() const { return db_; }
    TempEnv& env() { return env_; }
    const QByteArray& key() const { return key_; }
    QString path() const { return path_; }

    // A second connection to the same file with the same key.
    storage::DatabasePtr open_again() const;

private:
    TempEnv env_;
    QByteArray key_;
    QString path_;
    storage::DatabasePtr db_;
};

// 32 random bytes.
QByteArray random_key();

}  // namespace kalivra::testing
