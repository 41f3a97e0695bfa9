#pragma once
// The program's entry: the self-test or the windowed program, with the
// restore a restart hands over, the context's open, the main window, the
// event loop, the shut-down and the restart.

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

class QApplication;
class QTranslator;

namespace kalivra::ui {

// The environment variable that carries the backup password across a restart.
inline constexpr const char* RESTORE_PASSWORD_VAR = "KALIVRA_RESTORE_PASSWORD";

// Runs the whole program; returns the exit code (0, 1 or 2).
int app_main(int argc, char** argv);

// How long a restore waits for the other running copies of the program to end.
inline constexpr std::chrono::milliseconds RESTORE_LOCK_WAIT{30000};

// The restore step, before any database connection of the run exists: takes
// and removes the password from the environment (empty counts as absent),
// reads and clears "pending_restore" holding the data folder's lock shared,
// and restores once holding it alone (waiting at most `lock_wait` for it);
// where the folder takes no locks, unguarded. Returns the text to show, or
// nothing when there is nothing to show.
std::optional<QString> _pending_restore(std::chrono::milliseconds lock_wait = RESTORE_LOCK_WAIT);

// Loads the toolkit's own Russian texts (standard buttons, dialogs) from its
// translations folder; the installed translator, or null when none loaded.
QTranslator* install_translation(QApplication& app);

// Starts `program` (the running executable when empty) detached, without
// arguments, with a copy of the environment and only descriptors 0–2.
void _restart(const QString& program = {});

}  // namespace kalivra::ui
