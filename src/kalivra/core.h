#pragma once
// The application core: opens, in a fixed order, everything the program needs
// below its windows and owns it for the whole run; writes the settings record
// back; keeps the encrypted copies of uploaded documents.

#include "kalivra/api/client.h"
#include "kalivra/config.h"
#include "kalivra/storage/crypto.h"
#include "kalivra/storage/db.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kalivra::platform {
class FileLock;
}

namespace kalivra::core {

struct OpenOptions {
    // Replaces the client's transport settings (tests: a local CA); absent: the defaults.
    std::optional<api::HttpOptions> transport;
    // Whether a worker thread makes the card file's patterns ready once the
    // core is open (tests and benchmarks of a cold start turn it off).
    bool warm_up = true;
};

class Core {
public:
    // Stores the seven parts as given; opens or checks nothing.
    Core(config::AppPaths paths, storage::DatabasePtr db, storage::FieldCipher cipher, config::Settings settings,
         std::shared_ptr<api::TokenStore> tokens, std::shared_ptr<api::ServerClient> client,
         storage::KeyManager keys);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    // Stops the warm-up and waits for it.
    ~Core();

    // Data folders, logging, keys, database (migrated), document cipher,
    // settings, token store, client — in this order. A failing step's error
    // passes unchanged and what was opened before is released. Before the
    // keys it takes the data folder's lock shared, waiting only for a
    // restore under way in another copy, recovers an interrupted restore and,
    // when no other copy holds the folder, sweeps the leftovers of earlier runs.
    static std::shared_ptr<Core> open(std::optional<config::AppPaths> paths = std::nullopt,
                                      const OpenOptions& options = {});

    // Writes the whole settings record into the row "settings" as its JSON text.
    void save_settings();
    // A copy of the record for other threads; the UI thread changes `settings`
    // under `settings_lock`.
    config::Settings settings_snapshot() const;

    // Encrypts `data` into files/<32 hex digits><extension of name> and returns
    // that stored name; the name is bound into the copy. The copy is written
    // and flushed as tmp/store-<32 hex>.tmp first, then renamed into files/,
    // which is flushed before the call returns.
    QString store_file(const QString& name, const QByteArray& data);
    // The document's bytes; OSError when missing, InvalidTag when it does not
    // authenticate. Only the last component of `stored` counts.
    QByteArray read_file(const QString& stored) const;
    // Deletes a copy; an empty or absent name, or a missing file, does nothing.
    void delete_file(const std::optional<QString>& stored);

    // Closes the client's connections (event-loop thread), then the database,
    // once the warm-up has stopped.
    void aclose();
    void close();

    // Reads the card file and makes ready on a worker thread what its
    // registration needs whatever the request (tasks::warm_up), so that the
    // first request costs like the later ones; logs one line when done.
    void start_warm_up();
    // Waits until the warm-up has ended (tests and benchmarks).
    void wait_warm_up();

    const config::AppPaths paths;
    const storage::DatabasePtr db;
    const storage::FieldCipher cipher;
    config::Settings settings;
    const std::shared_ptr<api::TokenStore> tokens;
    const std::shared_ptr<api::ServerClient> client;
    const storage::KeyManager keys;

    mutable std::recursive_mutex settings_lock;

private:
    void stop_warm_up();
    std::jthread warm_;
    // The run's shared hold on the data folder, from before the recovery
    // until close(); none where the folder takes no locks.
    std::unique_ptr<platform::FileLock> hold_;
};

// Moves the files folder whole to files-unreadable-<yyyyMMdd-HHmmss> beside it
// (never into an existing folder), makes a new empty files folder and returns
// the destination.
QString set_aside_unreadable_documents(const config::AppPaths& paths);

// At start-up, after backup::recover_restore and only while no other copy of
// the program holds the data folder: deletes what an interrupted
// backup, restore or store_file left — plain database copies
// ("plain-<12 hex>.db", "restore-<stamp>.db" with their side files),
// "store-<32 hex>.tmp", and for a stamp without a marker the new database
// "restore-<stamp>-new.db" with its side files, the staging folder
// "restore-<stamp>-files", the restore's temporary copies in tmp/ and beside
// the database. A "-replaced" folder and anything else stay; failures are
// logged only.
void sweep_temp(const config::AppPaths& paths);

namespace detail {
// The extension a stored name keeps: lower case, at most 8 characters with
// the dot; empty when the last component has no dot inside it.
QString stored_extension(const QString& name);
// The last path component, with "/" and "\" as separators and a drive dropped.
QString last_component(const QString& stored);
}  // namespace detail

}  // namespace kalivra::core
