/*
 * Builds four tabs for the doctor's profile, backups, settings and program information, and moves
 * values between their fields and the database or the core's settings. Backup, restore and update
 * checks run as jobs on the bridge: a job works with captured copies, and its callbacks reach the
 * page through a QPointer, since the page may be gone by then. Backup and restore share
 * _backup_running, so one of them runs at a time. A restore verifies the archive here and leaves
 * the replacement of the data to the next start, for which it stores the path as a setting and the
 * password in the environment.
 */
#include "kalivra/ui/pages/profile_page.h"

#include "kalivra/autostart.h"
#include "kalivra/backup.h"
#include "kalivra/config.h"
#include "kalivra/core.h"
#include "kalivra/json.h"
#include "kalivra/platform/shell.h"
#include "kalivra/platform/user_dirs.h"
#include "kalivra/product.h"
#include "kalivra/repo.h"
#include "kalivra/text.h"
#include "kalivra/version.h"
#include "kalivra/ui/bridge.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

namespace kalivra::ui {
namespace {

// Each pair is a profile key and its label, in the order of the form. The input fields are made
// from this list, and loading and saving walk those fields, so a new pair needs no other change on
// this page.
const QList<std::pair<QString, QString>> PROFILE_LABELS = {
    {QStringLiteral("last_name"), QStringLiteral("Фамилия")},
    {QStringLiteral("first_name"), QStringLiteral("Имя")},
    {QStringLiteral("middle_name"), QStringLiteral("Отчество")},
    {QStringLiteral("specialty"), QStringLiteral("Специальность")},
    {QStringLiteral("position"), QStringLiteral("Должность")},
    {QStringLiteral("license_no"), QStringLiteral("Сертификат / аккредитация №")},
    {QStringLiteral("clinic_name"), QStringLiteral("Организация")},
    {QStringLiteral("clinic_address"), QStringLiteral("Адрес")},
    {QStringLiteral("clinic_phone"), QStringLiteral("Телефон организации")},
    {QStringLiteral("clinic_license"), QStringLiteral("Лицензия организации")},
    {QStringLiteral("phone"), QStringLiteral("Мой телефон")},
    {QStringLiteral("email"), QStringLiteral("Мой e-mail")},
};

const QString BACKUP_FILTER = QStringLiteral("Резервная копия (*.kvbak)");
const QString PASSWORD_TITLE = QStringLiteral("Пароль копии");
// The process started next looks for the password under this name, so writer and reader have to
// agree on it.
const QString RESTORE_ENV = QStringLiteral("KALIVRA_RESTORE_PASSWORD");

// The password typed into a modal input box; no value when cancelled.
std::optional<QString> ask_password(QWidget* parent, const QString& label) {
    QInputDialog dlg(parent);
    dlg.setInputMode(QInputDialog::TextInput);
    dlg.setWindowTitle(PASSWORD_TITLE);
    dlg.setLabelText(label);
    dlg.setTextEchoMode(QLineEdit::Password);
    // A cancelled box gives no value, while an accepted empty box gives an empty text; the callers
    // test for both.
    if (run_modal(&dlg) != QDialog::Accepted) return std::nullopt;
    return dlg.textValue();
}

QString local_minute_display() { return repo::current_time().toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm")); }

// <user profile folder>/Documents/Вельмора-копия-<yyyyMMdd-HHmm>.kvbak
QString default_backup_path() {
    // The variable is preferred and the home folder steps in when it is unset or empty.
    QString base = qEnvironmentVariable("USERPROFILE");
    if (base.isEmpty()) base = platform::home_dir();
    // Just a proposal for the save dialog. The minute is the finest part of the name, so two
    // copies within one minute are offered the same name.
    return base + QStringLiteral("/Documents/") + APP_NAME + QStringLiteral("-копия-") +
           repo::current_time().toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmm")) + QStringLiteral(".kvbak");
}

// List rule: one entry a line, blanks around it dropped, empty lines dropped.
QStringList list_lines(const QPlainTextEdit* edit) {
    // The reverse of joining the entries with newlines for display. The text "  альфа ", an empty
    // line and "бета гамма" give two entries, "альфа" and "бета гамма"; blanks inside an entry
    // stay.
    QStringList out;
    for (const QString& line : edit->toPlainText().split(u'\n')) {
        const QString s = text::strip(line);
        if (!s.isEmpty()) out << s;
    }
    return out;
}

// A missing key, a null or a value that is not an object gives the empty text instead of an error.
// Values other than strings are written as JSON, so the number 5 becomes "5" and true becomes
// "true".
QString json_text(const json::Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    return it->is_string() ? json::str(*it) : QString::fromStdString(it->dump());
}

// A product entry, or the empty text when the description lacks it.
QString product_entry(QString (*lookup)(const QString&), const char* name) {
    try {
        return lookup(QString::fromLatin1(name));
    } catch (const KeyError&) {
        return {};
    }
}

QString esc(const QString& s) { return text::html_escape(s); }

}  // namespace

ProfilePage::ProfilePage(AppContext& ctx_, QWidget* parent) : QWidget(parent), ctx(ctx_) {
    QVBoxLayout* lay = page_layout(this);
    lay->addWidget(title(QStringLiteral("Профиль и настройки"),
                         QStringLiteral("Данные врача и клиники подставляются в документы. Здесь же — резервная "
                                        "копия и настройки.")));
    tabs = new QTabWidget;
    lay->addWidget(tabs, 1);
    tabs->addTab(_profile_tab(), QStringLiteral("Врач и клиника"));
    tabs->addTab(_backup_tab(), QStringLiteral("Резервная копия"));
    tabs->addTab(_settings_tab(), QStringLiteral("Настройки"));
    tabs->addTab(_about_tab(), QStringLiteral("О программе"));
    // The page also hears the broadcast of its own save_settings. The fields then already match
    // the stored values, so the sync leaves them as they are.
    connect(&ctx, &AppContext::data_changed, this, guard([this](const QString& topic) {
                if (topic == QStringLiteral("settings")) _sync_settings();
            }));
    // Needs the fields that _profile_tab has made, so it comes after the tabs.
    load_profile();
}

// ---- doctor and clinic -------------------------------------------------------------

QWidget* ProfilePage::_profile_tab() {
    auto* tab = new QWidget;
    // The form keeps its own height; the space below stays empty.
    auto* outer = new QVBoxLayout(tab);
    auto* form = new QFormLayout;
    outer->addLayout(form);
    outer->addStretch(1);
    for (const auto& [key, label] : PROFILE_LABELS) {
        auto* edit = new QLineEdit;
        // Kept by key, so that load_profile and save_profile need no knowledge of the single
        // fields.
        fields.insert(key, edit);
        form->addRow(label, edit);
    }
    profile_banner = new Banner(QString(), QStringLiteral("ok"));
    profile_banner->hide();
    form->addRow(profile_banner);
    form->addRow(hrow({button(QStringLiteral("Сохранить профиль"), {.primary = true, .slot = [this] { save_profile(); }}),
                       nullptr}));
    return tab;
}

// A key missing from the stored profile sets its field to the empty text, which also wipes unsaved
// input there.
void ProfilePage::load_profile() {
    const repo::Record p = repo::get_profile(ctx.db());
    for (auto it = fields.begin(); it != fields.end(); ++it) it.value()->setText(p.value(it.key()).toString());
}

// An emptied field is saved as an empty text, not left out, so clearing a field clears the stored
// value too. The broadcast follows the write, so a listener that reads the profile gets the new
// one.
void ProfilePage::save_profile() {
    repo::Record values;
    for (auto it = fields.begin(); it != fields.end(); ++it) values.insert(it.key(), text::strip(it.value()->text()));
    repo::save_profile(ctx.db(), values);
    Q_EMIT ctx.data_changed(QStringLiteral("profile"));
    profile_banner->show_text(QStringLiteral("Профиль сохранён."), QStringLiteral("ok"));
}

// ---- backup and restore ----------------------------------------------------------------

QWidget* ProfilePage::_backup_tab() {
    auto* tab = new QWidget;
    auto* lay = new QVBoxLayout(tab);
    auto* intro = new QLabel(QStringLiteral(
        "Резервная копия содержит все карточки, записи, диалоги, документы и настройки в одном файле .kvbak, "
        "зашифрованном вашим паролем (AES-256). Храните копию на внешнем диске или в облаке. Восстановление "
        "заменяет текущие данные (прежняя база сохраняется рядом)."));
    intro->setWordWrap(true);
    lay->addWidget(intro);
    include_files = new QCheckBox(QStringLiteral("Включить копии загруженных документов и анализов"));
    include_files->setChecked(true);
    lay->addWidget(include_files);
    lay->addLayout(hrow({button(QStringLiteral("Создать копию…"), {.primary = true, .slot = [this] { backup_create(); }}),
                         button(QStringLiteral("Восстановить из копии…"), {.slot = [this] { backup_restore(); }}),
                         nullptr}));
    backup_banner = new Banner(QString(), QStringLiteral("ok"));
    backup_banner->hide();
    lay->addWidget(backup_banner);
    // Before the first backup the setting is no string and the label says that there are no copies
    // yet. The text is stored ready for display, so it is shown without parsing.
    const json::Json last = ctx.db().get_setting(QStringLiteral("last_backup"));
    const QString last_text = last.is_string() ? json::str(last) : QString();
    backup_last = new QLabel(last_text.isEmpty() ? QStringLiteral("Копий ещё не было.")
                                                 : QStringLiteral("Последняя копия: ") + last_text);
    backup_last->setObjectName(QStringLiteral("PageHint"));
    lay->addWidget(backup_last);
    lay->addStretch(1);
    return tab;
}

// Guards both operations and tells the user why nothing happens. The flag is set before a job is
// submitted and has to be cleared by its success and its failure callback alike; otherwise both
// buttons would refuse until the program restarts.
bool ProfilePage::_backup_busy() {
    if (!_backup_running) return false;
    backup_banner->show_text(QStringLiteral("Дождитесь завершения операции с копией."), QStringLiteral("info"));
    return true;
}

// The path and both passwords are asked for before the flag is set, so leaving any of the boxes
// needs no clean-up.
void ProfilePage::backup_create() {
    if (_backup_busy()) return;
    const QString path = get_save_file_name(this, QStringLiteral("Создать резервную копию"), default_backup_path(),
                                            BACKUP_FILTER);
    if (path.isEmpty()) return;
    const auto first = ask_password(this, QStringLiteral("Придумайте пароль (не короче 6 символов). Без него копию не открыть:"));
    // An empty password ends the operation silently, like a cancelled box.
    if (!first || first->isEmpty()) return;
    const auto second = ask_password(this, QStringLiteral("Повторите пароль:"));
    // The password is typed twice because a typing error in it would make the copy impossible to
    // open. Cancelling the second box counts as a mismatch.
    if (!second || *second != *first) {
        backup_banner->show_text(QStringLiteral("Пароли не совпадают."), QStringLiteral("danger"));
        return;
    }
    _backup_running = true;
    backup_banner->show_text(QStringLiteral("Создаём копию… Программой можно пользоваться."), QStringLiteral("info"));
    // The job gets the shared core and copies of the inputs, not the page. It can thus outlive the
    // page, and it reads no widget while it runs.
    const std::shared_ptr<core::Core> core = ctx.core();
    const bool with_files = include_files->isChecked();
    const QString password = *first;
    QPointer<ProfilePage> self(this);
    ctx.bridge().submit(
        [core, path, password, with_files](const JobContext& job) -> QVariant {
            // Files that could not be read are collected here and do not fail the backup; their
            // number decides between the warning and the plain success message below.
            QStringList skipped;
            backup::create(*core->db, core->paths, password, path,
                           {.include_files = with_files, .cipher = &core->cipher, .skipped = &skipped, .job = &job});
            // Recorded with the archive, not on delivery: a quit now drops
            // the completion, while the shut-down lets this job end before
            // the database closes.
            const QString finished = local_minute_display();
            core->db->set_setting(QStringLiteral("last_backup"), json::from(finished));
            // The text just stored is returned as well, so the label shows the same time that will
            // be read from the setting at the next start.
            return QVariantMap{{QStringLiteral("finished"), finished}, {QStringLiteral("skipped"), skipped}};
        },
        [self, path](const QVariant& result) {
            if (!self) return;
            self->_backup_running = false;
            const QVariantMap done = result.toMap();
            self->backup_last->setText(QStringLiteral("Последняя копия: ") +
                                       done.value(QStringLiteral("finished")).toString());
            const QStringList skipped = done.value(QStringLiteral("skipped")).toStringList();
            if (!skipped.isEmpty())
                self->backup_banner->show_text(
                    QStringLiteral("Копия сохранена: ") + path + QStringLiteral(". Не удалось прочитать файлов: ") +
                        QString::number(skipped.size()) +
                        QStringLiteral(" — они в копию не вошли (подробности в журнале)."),
                    QStringLiteral("warn"));
            else
                self->backup_banner->show_text(QStringLiteral("Копия сохранена: ") + path, QStringLiteral("ok"));
        },
        [self](const std::exception_ptr& e) {
            if (!self) return;
            self->_backup_running = false;
            self->backup_banner->show_text(error_text(e), QStringLiteral("danger"));
        });
}

// Asks for the archive, its password and then a confirmation. Nothing is replaced while the
// program runs: this method checks the archive and records the wish to restore.
void ProfilePage::backup_restore() {
    if (_backup_busy()) return;
    const QString path = get_open_file_name(this, QStringLiteral("Восстановить из копии"), QString(), BACKUP_FILTER);
    if (path.isEmpty()) return;
    const auto password = ask_password(this, QStringLiteral("Введите пароль копии:"));
    if (!password || password->isEmpty()) return;
    if (!ask(this,
             QStringLiteral("Текущие данные будут заменены данными из копии (прежняя база сохранится рядом как "
                            ".bak). После восстановления программа перезапустится. Продолжить?"),
             APP_TITLE, QStringLiteral("Восстановить"), ASK_NO, true))
        return;
    _backup_running = true;
    backup_banner->show_text(QStringLiteral("Проверяем копию…"), QStringLiteral("info"));
    const QString pw = *password;
    QPointer<ProfilePage> self(this);
    // Verifying first means that a failure ends in the last callback, with no restore recorded and
    // the present data as it was.
    ctx.bridge().submit(
        [path, pw](const JobContext&) -> QVariant {
            backup::verify(path, pw);
            return {};
        },
        [self, path, pw](const QVariant&) {
            if (!self) return;
            self->_backup_running = false;
            // Recorded after the check has passed, and without the password, which would otherwise
            // be written to the database. toStdString yields UTF-8, the encoding JSON text needs,
            // so Cyrillic paths survive.
            self->ctx.db().set_setting(QStringLiteral("pending_restore"), json::Json{{"path", path.toStdString()}});
            // Handed to the next start in this process's environment only.
            qputenv(RESTORE_ENV.toLatin1().constData(), pw.toUtf8());
            // Comes last, because the setting and the variable must be in place before the restart
            // begins. A child process inherits the environment of its parent.
            Q_EMIT self->restart_requested();
        },
        [self](const std::exception_ptr& e) {
            if (!self) return;
            self->_backup_running = false;
            // A BackupError brings a message of its own for the user; other exceptions are worded
            // by error_text.
            const QString text = visit_exception(e, error_text(e), [](const std::exception& x) {
                const auto* b = dynamic_cast<const backup::BackupError*>(&x);
                return b ? b->message() : error_text(x);
            });
            self->backup_banner->show_text(text, QStringLiteral("danger"));
        });
}

// ---- settings ----------------------------------------------------------------

QWidget* ProfilePage::_settings_tab() {
    auto* tab = new QWidget;
    // The form keeps its own height; the space below stays empty.
    auto* outer = new QVBoxLayout(tab);
    auto* form = new QFormLayout;
    outer->addLayout(form);
    outer->addStretch(1);
    // One copy serves the whole form, so the fields do not mix values from before and after a
    // change made elsewhere.
    const config::Settings s = ctx.core()->settings_snapshot();

    api = new QLineEdit(ctx.api_url());
    mode = new QComboBox;
    mode->addItem(QStringLiteral("Стандартный"), QStringLiteral("standard"));
    mode->addItem(QStringLiteral("Глубокий анализ"), QStringLiteral("deep"));
    // The index relies on the order of the two addItem calls, here and in _sync_settings. A stored
    // value other than "deep" shows the standard mode; the language below works the same way with
    // "en".
    mode->setCurrentIndex(s.mode == QStringLiteral("deep") ? 1 : 0);
    lang = new QComboBox;
    lang->addItem(QStringLiteral("Русский"), QStringLiteral("ru"));
    lang->addItem(QStringLiteral("English"), QStringLiteral("en"));
    lang->setCurrentIndex(s.lang == QStringLiteral("en") ? 1 : 0);
    // One entry a line; list_lines turns the text back into a list on saving.
    stoplist = new QPlainTextEdit(s.stoplist.join(u'\n'));
    stoplist->setFixedHeight(70);
    stoplist->setPlaceholderText(QStringLiteral("по одному слову/фразе в строке — всегда скрывать перед отправкой"));
    allowlist = new QPlainTextEdit(s.allowlist.join(u'\n'));
    allowlist->setFixedHeight(70);
    allowlist->setPlaceholderText(QStringLiteral(
        "по одному слову в строке — никогда не скрывать (например, название препарата, похожее на фамилию)"));
    tray = new QCheckBox(QStringLiteral("Сворачивать в область уведомлений при закрытии окна (напоминания продолжают работать)"));
    tray->setChecked(s.minimize_to_tray);
    autostart = new QCheckBox(QStringLiteral("Запускать вместе с Windows (свёрнуто)"));
    autostart->setChecked(s.autostart);

    form->addRow(QStringLiteral("Адрес сервера"), api);
    form->addRow(QStringLiteral("Режим ардексуля"), mode);
    form->addRow(QStringLiteral("Язык ответов"), lang);
    form->addRow(QStringLiteral("Стоп-лист"), stoplist);
    form->addRow(QStringLiteral("Не скрывать"), allowlist);
    form->addRow(QString(), tray);
    form->addRow(QString(), autostart);
    settings_banner = new Banner(QString(), QStringLiteral("ok"));
    settings_banner->hide();
    form->addRow(settings_banner);
    form->addRow(hrow({button(QStringLiteral("Сохранить настройки"), {.primary = true, .slot = [this] { save_settings(); }}),
                       button(QStringLiteral("Открыть журнал программы"), {.slot = [this] { open_logs(); }}),
                       nullptr}));
    return tab;
}

// Stores the fields in a fixed order: server address, settings in memory, settings on record,
// autostart entry, broadcast. The old banner is hidden first, so an earlier result is not taken
// for the new one.
void ProfilePage::save_settings() {
    settings_banner->hide();
    try {
        // Goes first because it can refuse the address. On a ValueError the method ends before the
        // other settings are touched, and the message tells the user what to correct.
        ctx.set_api_url(api->text());
    } catch (const ValueError& e) {
        settings_banner->show_text(e.message(), QStringLiteral("danger"));
        return;
    }
    const std::shared_ptr<core::Core> core = ctx.core();
    bool start_at_login = false;
    {
        // The values change under one lock, so other code that takes it sees the old set or the
        // new one, not a mixture. The block ends before saving and before the autostart call,
        // which keeps the lock short.
        std::lock_guard guard(core->settings_lock);
        config::Settings& s = core->settings;
        // The data of an item is the stored code, such as "deep"; its visible label is for the
        // user alone.
        s.mode = mode->currentData().toString();
        s.lang = lang->currentData().toString();
        s.stoplist = list_lines(stoplist);
        s.allowlist = list_lines(allowlist);
        s.minimize_to_tray = tray->isChecked();
        s.autostart = autostart->isChecked();
        // Copied while the lock is held, so the autostart call below needs no further access to
        // the shared settings.
        start_at_login = s.autostart;
    }
    core->save_settings();
    // The stored choice stands even when the session refuses the entry.
    try {
        autostart::set_autostart(start_at_login);
    } catch (...) {
    }
    Q_EMIT ctx.data_changed(QStringLiteral("settings"));
    settings_banner->show_text(QStringLiteral("Настройки сохранены."), QStringLiteral("ok"));
}

// Takes over the mode but merges the stop list, so lines typed and not yet saved survive a change
// made elsewhere. Case is ignored in the comparison: with "Альфа" in the field and "альфа" and
// "бета" stored, just "бета" is appended.
void ProfilePage::_sync_settings() {
    const config::Settings s = ctx.core()->settings_snapshot();
    mode->setCurrentIndex(s.mode == QStringLiteral("deep") ? 1 : 0);
    const QStringList shown = list_lines(stoplist);
    QSet<QString> lower;
    for (const QString& e : shown) lower.insert(e.toLower());
    QStringList missing;
    for (const QString& e : s.stoplist)
        if (!lower.contains(e.toLower())) missing << e;
    // The text is replaced only when something is missing, because setPlainText also resets the
    // cursor and the undo history.
    if (!missing.isEmpty()) stoplist->setPlainText((shown + missing).join(u'\n'));
}

void ProfilePage::open_logs() { platform::open_path(ctx.core()->paths.logs_dir()); }

// ---- about ---------------------------------------------------------------------

QString about_html(AppContext& ctx) {
    // Escaped once and used twice, as the target of the mail link and as its visible text.
    const QString email = esc(product_entry(&product::company, "support_email"));
    // The addresses of the two legal texts come from these settings. If one is missing, its link
    // has an empty target, which open_about_link refuses for lack of a scheme.
    const json::Json ui = ctx.ui_settings();
    // The label renders this as rich text, so inserted values are escaped and the fixed parts
    // carry the markup. A missing entry leaves a gap in the text instead of failing the page.
    return QStringLiteral("<b>Вельмора</b> для Windows, версия ") + esc(QString::fromLatin1(VERSION)) +
           QStringLiteral("<br>Правообладатель: ") + esc(product_entry(&product::company, "name_ru")) +
           QStringLiteral(", ИНН ") + esc(product_entry(&product::company, "inn")) + QStringLiteral(", ОГРН ") +
           esc(product_entry(&product::company, "ogrn")) + QStringLiteral("<br>Поддержка: <a href='mailto:") +
           email + QStringLiteral("'>") + email + QStringLiteral("</a> · <a href='") +
           esc(product_entry(&product::url, "landing_ru")) +
           QStringLiteral("'>сайт программы</a><br><br><a href='") + esc(json_text(ui, "offer_url")) +
           QStringLiteral("'>Оферта</a> · <a href='") + esc(json_text(ui, "policy_url")) +
           QStringLiteral("'>Политика обработки персональных данных</a><br><br>Ответы ардексуля носят справочный "
                          "характер и не заменяют очный приём врача. Все документы — проекты, требующие проверки и "
                          "подписи врача.");
}

// Opens web and mail addresses; for another scheme, such as "file", it returns false without
// opening anything. Otherwise the result is the one the platform call reports.
bool open_about_link(const QString& link) {
    const QUrl url(link);
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https") && scheme != QStringLiteral("mailto"))
        return false;
    return platform::open_url(url);
}

QWidget* ProfilePage::_about_tab() {
    auto* tab = new QWidget;
    auto* lay = new QVBoxLayout(tab);
    about = new QLabel(about_html(ctx));
    about->setTextFormat(Qt::RichText);
    about->setWordWrap(true);
    // Links go through our opener, which knows which schemes may open.
    about->setOpenExternalLinks(false);
    about->setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(about, &QLabel::linkActivated, this, guard([](const QString& link) { open_about_link(link); }));
    lay->addWidget(about);
    lay->addLayout(hrow({button(QStringLiteral("Проверить обновления"), {.slot = [this] { check_updates(); }}), nullptr}));
    update_banner = new Banner(QString(), QStringLiteral("info"));
    update_banner->hide();
    lay->addWidget(update_banner);
    lay->addStretch(1);
    return tab;
}

// The job fetches the version description; the callbacks turn it into one of four banner texts: up
// to date, no usable version information, a new version, or a failed request.
void ProfilePage::check_updates() {
    update_banner->show_text(QStringLiteral("Проверяем…"), QStringLiteral("info"));
    // The job holds the client itself, so it does not depend on the page while the request runs.
    const std::shared_ptr<api::ServerClient> client = ctx.core()->client;
    QPointer<ProfilePage> self(this);
    ctx.bridge().submit(
        [client](const JobContext& job) -> QVariant {
            // Bridge results travel as a QVariant, so the JSON goes across as text and is parsed
            // again in the callback.
            return QString::fromStdString(client->app_version(job).dump());
        },
        [self](const QVariant& result) {
            if (!self) return;
            const json::Json answer = json::parse(result.toString());
            update::UpdateInfo info;
            try {
                // Tested before the full parse, so an answer naming no newer version counts as up
                // to date even if it lacks the other update details. An answer that is not an
                // object skips this test and goes to parse_info.
                if (answer.is_object() && !update::is_newer(json_text(answer, "version"))) {
                    self->update_banner->show_text(QStringLiteral("У вас последняя версия."), QStringLiteral("ok"));
                    return;
                }
                info = update::parse_info(answer, self->ctx.api_url());
            } catch (const update::UpdateError& e) {
                self->update_banner->show_text(QStringLiteral("Сервер не сообщил о версии: ") + e.message(),
                                               QStringLiteral("warn"));
                return;
            }
            // With empty notes the text would end in a blank after the full stop; the outer strip
            // removes it.
            self->update_banner->show_text(
                text::strip(QStringLiteral("Доступна версия ") + info.version + QStringLiteral(". ") +
                            text::strip(info.notes)),
                QStringLiteral("info"));
            // The page just announces the update; what follows is up to whoever listens, with the
            // parsed description in hand.
            Q_EMIT self->update_found(info);
        },
        [self](const std::exception_ptr& e) {
            if (!self) return;
            self->update_banner->show_text(error_text(e), QStringLiteral("warn"));
        });
}

}  // namespace kalivra::ui
