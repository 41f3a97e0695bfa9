#pragma once
// Offers a newer, signed version: once 15 s after start in the installed
// build, and whenever the about tab's manual check found one; downloads the
// installer in the background, starts it and ends the program.

#include "kalivra/update.h"

#include <QObject>

#include <optional>

class QWidget;

namespace kalivra::ui {

class AppContext;
class MainWindow;

class UpdateNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr int CHECK_DELAY_MS = 15000;

    // Removes leftover installers and schedules the automatic check.
    UpdateNotifier(AppContext& ctx, MainWindow& window, QObject* parent = nullptr);

    void check();
    void _got(const json::Json& answer);
    void _ask();
    // The about tab's offer of a version newer than ours.
    void offer(const update::UpdateInfo& info);
    void install();

    bool downloading() const { return downloading_; }

    // The verified newer version last taken up for an offer.
    std::optional<update::UpdateInfo> info;

private:
    AppContext& ctx;
    MainWindow& window;
    bool downloading_ = false;
};

}  // namespace kalivra::ui
