/*
 * Opens a test database with a fresh random key, and closes it before its temporary folder goes.
 */
#include "support/db_fixture.h"

#include <QRandomGenerator>

namespace kalivra::testing {

QByteArray random_key() {
    QByteArray key(32, '\0');
    auto* gen = QRandomGenerator::system();
    for (char& c : key) c = char(gen->bounded(256));
    return key;
}

// Initialisers follow member order, since open_database needs key_ and path_ ready.
TestDb::TestDb()
    : key_(random_key()), path_(env_.data_dir() + QStringLiteral("/test.db")),
      db_(storage::open_database(path_, key_)) {}

TestDb::~TestDb() {
    if (db_) db_->close();
}

storage::DatabasePtr TestDb::open_again() const { return storage::open_database(path_, key_); }

}  // namespace kalivra::testing
