/*
 * Builds the main window: a navigation list beside a stack of pages, with one banner above the
 * stack. The list's current row drives the stack, so shortcuts, go() and requests from the patient
 * card change pages by setting that row. The constructor also creates the tray icon, the reminder
 * notifier and the update notifier and connects their signals. Closing either hides the window in
 * the tray or stops the notifier and quits, depending on quit_on_close, the settings and whether a
 * tray is available.
 */
#include "kalivra/ui/main_window.h"

#include "kalivra/api/errors.h"
#include "kalivra/repo.h"
#include "kalivra/repo_time.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/pages/chat_page.h"
#include "kalivra/ui/pages/datasets_page.h"
#include "kalivra/ui/pages/documents_page.h"
#include "kalivra/ui/pages/files_page.h"
#include "kalivra/ui/pages/meds.h"
#include "kalivra/ui/pages/patient_card.h"
#include "kalivra/ui/pages/patients.h"
#include "kalivra/ui/pages/profile_page.h"
#include "kalivra/ui/pages/reminders_page.h"
#include "kalivra/ui/pages/visits_page.h"
#include "kalivra/ui/reminders.h"
#include "kalivra/ui/tray.h"
#include "kalivra/ui/update_notice.h"
#include "kalivra/ui/widgets.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace kalivra::ui {

const QString MainWindow::BACKUP_BANNER_TEXT = QStringLiteral(
    "Давно не было резервной копии. Создайте её в «Профиль → Резервная копия», чтобы не потерять карточки и записи.");
const QString MainWindow::TRAY_HINT_TEXT =
    QStringLiteral("Программа свёрнута: напоминания продолжают работать. Выход — в меню значка.");
const QString MainWindow::BUSY_TEXT = QStringLiteral("Videdovud работает…");

// The position of an entry is its list row, its stack index and its shortcut digit at once, so
// reordering moves all three. Ten entries use up the digits: the tenth gets Ctrl+0, and an
// eleventh would collide with the first on Ctrl+1.
const std::vector<NavEntry>& NAV() {
    static const std::vector<NavEntry> nav = {
        {QStringLiteral("patients"), QStringLiteral("Пациенты")},
        {QStringLiteral("chat"), QStringLiteral("Чат с ИИ")},
        {QStringLiteral("consult"), QStringLiteral("Консультация по пациенту")},
        {QStringLiteral("files"), QStringLiteral("Анализы и документы")},
        {QStringLiteral("visits"), QStringLiteral("Записи приёмов")},
        {QStringLiteral("documents"), QStringLiteral("Медицинские документы")},
        {QStringLiteral("meds"), QStringLiteral("Лекарства")},
        {QStringLiteral("reminders"), QStringLiteral("Напоминания")},
        {QStringLiteral("datasets"), QStringLiteral("Данные из Google Таблиц")},
        {QStringLiteral("profile"), QStringLiteral("Профиль и настройки")},
    };
    return nav;
}

namespace {

QWidget* make_page(AppContext& ctx, const QString& key) {
    if (key == QStringLiteral("patients")) return new PatientsPage(&ctx);
    if (key == QStringLiteral("chat")) return new ChatPage(ctx, true);
    if (key == QStringLiteral("consult")) return new ChatPage(ctx, false);
    if (key == QStringLiteral("files")) return new FilesPage(ctx);
    if (key == QStringLiteral("visits")) return new VisitsPage(ctx);
    if (key == QStringLiteral("documents")) return new DocumentsPage(ctx);
    if (key == QStringLiteral("meds")) return new MedsPage(&ctx);
    if (key == QStringLiteral("reminders")) return new RemindersPage(ctx);
    if (key == QStringLiteral("datasets")) return new DatasetsPage(ctx);
    // Every key without a branch above ends here, so a new NAV entry needs its own branch or it
    // opens a second profile page.
    return new ProfilePage(ctx);
}

QLabel* side_label(const QString& text, const char* name, const QMargins& margins) {
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setContentsMargins(margins);
    return label;
}

// Whole days since the stored "last_backup"; none when missing or unreadable.
std::optional<qint64> backup_age_days(const json::Json& stored) {
    // A value that is not a string, is empty or does not parse gives no age, which
    // _backup_reminder treats as overdue.
    if (!stored.is_string()) return std::nullopt;
    const QString text = QString::fromStdString(stored.get<std::string>());
    if (text.isEmpty()) return std::nullopt;
    const std::optional<repo::Naive> when = repo::strptime(text, u"%d.%m.%Y %H:%M");
    if (!when) return std::nullopt;
    const QDateTime then(when->date, when->time);
    const qint64 secs = then.secsTo(repo::current_time().toLocalTime());
    // Floor division: a backup in the future counts as made today.
    return secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
}

}  // namespace

MainWindow::MainWindow(AppContext& ctx_) : QMainWindow(nullptr), ctx(ctx_) {
    setWindowTitle(APP_TITLE);
    setWindowIcon(app_icon());
    resize(1320, 840);
    setMinimumSize(980, 620);

    auto* central = new QWidget;
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* side = new QFrame;
    side->setObjectName(QStringLiteral("Sidebar"));
    side->setFixedWidth(268);
    auto* side_lay = new QVBoxLayout(side);
    side_lay->setContentsMargins(0, 18, 0, 14);
    side_lay->setSpacing(6);
    side_lay->addWidget(side_label(APP_TITLE, "AppTitle", {22, 0, 12, 0}));
    side_lay->addWidget(side_label(QStringLiteral("Данные хранятся только на этом ПК"), "AppSubtitle", {22, 0, 12, 10}));

    nav = new QListWidget;
    nav->setObjectName(QStringLiteral("NavList"));
    for (std::size_t i = 0; i < NAV().size(); ++i) {
        auto* item = new QListWidgetItem(NAV()[i].title);
        // The digit must be computed as for the shortcuts below, or the tooltip names the wrong
        // key.
        item->setToolTip(NAV()[i].title + QStringLiteral(" (Ctrl+") + QString::number((i + 1) % 10) + u')');
        nav->addItem(item);
    }
    side_lay->addWidget(nav, 1);

    busy_label = side_label(QString(), "AppSubtitle", {22, 0, 12, 4});
    busy_label->setWordWrap(true);
    side_lay->addWidget(busy_label);
    row->addWidget(side);

    auto* workspace = new QWidget;
    workspace->setObjectName(QStringLiteral("Workspace"));
    auto* work_lay = new QVBoxLayout(workspace);
    work_lay->setContentsMargins(0, 0, 0, 0);
    work_lay->setSpacing(0);

    // The backup reminder and the revoked-session warning share this banner, so the later text
    // replaces the earlier one.
    notice = new Banner(QString(), QStringLiteral("warn"));
    notice->hide();
    notice->setContentsMargins(28, 10, 28, 0);
    work_lay->addWidget(notice);

    stack = new CurrentPageStack;
    stack->setObjectName(QStringLiteral("Workspace"));
    page_scroll = new QScrollArea;
    page_scroll->setObjectName(QStringLiteral("Workspace"));
    // Lets the holder follow the size of the viewport; scroll bars appear only when the page needs
    // more room than there is.
    page_scroll->setWidgetResizable(true);
    page_scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("Workspace"));
    auto* holder_lay = new QVBoxLayout(holder);
    holder_lay->setContentsMargins(0, 0, 0, 0);
    holder_lay->addWidget(stack);
    page_scroll->setWidget(holder);
    work_lay->addWidget(page_scroll, 1);

    for (const NavEntry& entry : NAV()) pages[entry.key] = make_page(ctx, entry.key);
    // Added in NAV order, because the row number of the list is passed to the stack as its index.
    for (const NavEntry& entry : NAV()) stack->addWidget(pages[entry.key]);

    row->addWidget(workspace, 1);
    setCentralWidget(central);

    // Must be connected before the first setCurrentRow below, or the stack would miss that change.
    connect(nav, &QListWidget::currentRowChanged, stack, &QStackedWidget::setCurrentIndex);
    for (int i = 0; i < int(NAV().size()); ++i) {
        auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+") + QString::number((i + 1) % 10)), this);
        // i is captured by value; each shortcut keeps its own row after the loop has ended.
        connect(shortcut, &QShortcut::activated, this, guard([this, i] { go_index(i); }));
    }

    PatientCard* card = page<PatientsPage>(QStringLiteral("patients"))->card;
    connect(card, &PatientCard::consult_requested, this, guard([this](qint64 id) {
                // The page changes only if set_patient returns true; otherwise the user stays on
                // the card.
                if (page<ChatPage>(QStringLiteral("consult"))->set_patient(id)) go(QStringLiteral("consult"));
            }));
    connect(card, &PatientCard::visit_requested, this, guard([this](qint64 id) {
                // The visits page is made current first, so new_for runs with it already in view.
                go(QStringLiteral("visits"));
                page<VisitsPage>(QStringLiteral("visits"))->new_for(id);
            }));
    connect(card, &PatientCard::files_requested, this, guard([this](qint64 id) {
                page<FilesPage>(QStringLiteral("files"))->set_patient(id);
                go(QStringLiteral("files"));
            }));
    connect(card, &PatientCard::meds_requested, this, guard([this](qint64 id) {
                if (page<MedsPage>(QStringLiteral("meds"))->set_patient(id)) go(QStringLiteral("meds"));
            }));
    auto* profile = page<ProfilePage>(QStringLiteral("profile"));
    connect(profile, &ProfilePage::restart_requested, this, guard([this] { restart(); }));
    connect(&ctx, &AppContext::busy_changed, this,
            guard([this](bool on) { busy_label->setText(on ? BUSY_TEXT : QString()); }));
    connect(&ctx, &AppContext::session_revoked, this, guard([this] { _session_revoked(); }));
    _revoked_warning_open = false;
    nav->setCurrentRow(0);

    tray = new Tray(this);
    connect(tray, &Tray::show_requested, this, guard([this] { restore_from_tray(); }));
    connect(tray, &Tray::quit_requested, this, guard([this] { quit(); }));
    if (tray->available) tray->show();

    // Takes the tray by reference, so the tray has to be created before it.
    notifier = new ReminderNotifier(ctx, *tray, this, this);
    // Passes a fired reminder on as a "reminders" change, for whoever listens to data_changed.
    connect(notifier, &ReminderNotifier::fired, this,
            guard([this] { Q_EMIT ctx.data_changed(QStringLiteral("reminders")); }));
    updates = std::make_unique<UpdateNotifier>(ctx, *this);
    connect(profile, &ProfilePage::update_found, this,
            guard([this](const update::UpdateInfo& info) { updates->offer(info); }));
    _tray_hint_shown = false;
}

// Defaulted here, where UpdateNotifier is a complete type, as the unique_ptr needs in order to
// delete it.
MainWindow::~MainWindow() = default;

// An unknown key changes nothing, and neither does the key of the current page, since the list
// signals only a real change of row.
void MainWindow::go(const QString& key) {
    for (int i = 0; i < int(NAV().size()); ++i) {
        if (NAV()[i].key == key) {
            nav->setCurrentRow(i);
            return;
        }
    }
}

void MainWindow::go_index(int index) {
    if (index >= 0 && index < int(NAV().size())) nav->setCurrentRow(index);
}

void MainWindow::start() {
    // The notifier is the context object of the timer, so the delayed check is dropped if the
    // notifier is destroyed within the two seconds.
    QTimer::singleShot(2000, notifier, guard([this] { notifier->check(); }));
    _backup_reminder();
}

void MainWindow::_backup_reminder() {
    const json::Json stored = ctx.db().get_setting(QStringLiteral("last_backup"));
    int days = 0;
    {
        // The lock covers just the copy of the number and is released before the patients are
        // counted in the database.
        std::lock_guard lock(ctx.core()->settings_lock);
        days = ctx.core()->settings.backup_remind_days;
    }
    // Zero turns the reminder off.
    if (days == 0) return;
    const std::optional<qint64> age = backup_age_days(stored);
    // Without patients there is no reminder. With a limit of 7, an age of 6 days stays quiet,
    // while 7 days or no known backup shows the banner.
    if (repo::count_patients(ctx.db()) > 0 && (!age || *age >= days))
        notice->show_text(BACKUP_BANNER_TEXT, QStringLiteral("warn"));
}

void MainWindow::_session_revoked() {
    // The box below runs its own event loop, in which the signal can arrive again; the flag keeps
    // a second box from opening on top.
    if (_revoked_warning_open || ctx.closed()) return;
    _revoked_warning_open = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{_revoked_warning_open};
    // Built only for its message, so the wording matches that of the thrown error; nothing is
    // thrown here.
    const QString head = api::SessionRevoked().message();
    // Set before the box, which blocks until it is answered, so that the banner is already there
    // behind it.
    notice->show_text(head + QStringLiteral(" Карточки и записи доступны, функции ардексуля отключены."),
                      QStringLiteral("danger"));
    warn(this, head + QStringLiteral(" Карточки и записи сохранены на этом компьютере."));
}

void MainWindow::restore_from_tray() {
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::quit() {
    // Set before close(), which calls closeEvent at once; otherwise the window could go to the
    // tray instead of quitting.
    quit_on_close = true;
    close();
}

void MainWindow::restart() {
    // Both flags precede close() for the same reason as in quit(); this one marks that the exit is
    // meant as a restart.
    restart_pending = true;
    quit_on_close = true;
    close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    bool to_tray = false;
    {
        std::lock_guard lock(ctx.core()->settings_lock);
        // All three must hold for hiding: no explicit quit, the setting switched on and a tray
        // available. Without a tray a hidden window could not be brought back from its icon.
        to_tray = !quit_on_close && ctx.core()->settings.minimize_to_tray && tray->available;
    }
    if (to_tray) {
        // Refusing the event keeps the window alive, and the notifier goes on running while it is
        // hidden.
        event->ignore();
        hide();
        // The hint appears once in the life of the window, not at every close.
        if (!_tray_hint_shown) {
            _tray_hint_shown = true;
            tray->notify(APP_TITLE, TRAY_HINT_TEXT);
        }
        return;
    }
    // Stopped before the tray is hidden, since the notifier works with that tray.
    notifier->stop();
    tray->hide();
    QMainWindow::closeEvent(event);
    // Ends the event loop explicitly, so the exit does not depend on this being the last visible
    // window; it may already be hidden in the tray when quit() closes it.
    QApplication::quit();
}

}  // namespace kalivra::ui
