/*
 * Runs named checks against the program's real components in a temporary folder and turns the
 * results into console lines, an optional JSON report and an exit code. main() hands CHECKS() to
 * run(), which calls each check through run_one() with its own subfolder. A check passes by
 * returning its detail text and fails by throwing, so one failure does not stop the later checks.
 * The Qt check may create the application object, which own_app() keeps until main() releases it
 * after run() has returned. The folder is removed before the report is written.
 */
#include "kalivra/ui/selftest.h"

#include "kalivra/anon/anon.h"
#include "kalivra/backup.h"
#include "kalivra/backup_format.h"
#include "kalivra/catalog/catalog.h"
#include "kalivra/config.h"
#include "kalivra/docx/exports.h"
#include "kalivra/files/intake.h"
#include "kalivra/json.h"
#include "kalivra/platform/files_io.h"
#include "kalivra/product.h"
#include "kalivra/storage/db.h"
#include "kalivra/text.h"
#include "kalivra/logs.h"
#include "kalivra/ui/application.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/main_window.h"
#include "kalivra/ui/theme.h"
#include "kalivra/update.h"
#include "kalivra/version.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <libheif/heif.h>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <openssl/rand.h>

namespace kalivra::ui::selftest {

namespace {

// Holds the surname in two grammatical forms, a dotted date, a phone number and a 16-digit number,
// so one pass of the anonymizer meets several kinds of identifier.
const QString PHRASE = QStringLiteral(
    "Пациентка Иванова Мария Петровна, 12.03.1985, тел. +7 916 123-45-67, полис 1234567890123456. "
    "У Ивановой гипертония.");

// Throws instead of using assert(), so the test also works in builds with NDEBUG, and run_one()
// can report it like other errors.
void check_that(bool condition, const QString& message = {}) {
    if (!condition) throw AssertionError(message);
}

QByteArray random_key() {
    QByteArray key(32, Qt::Uninitialized);
    // The buffer starts uninitialised, so a result other than 1 must throw: its contents would not
    // be random.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size())) != 1)
        throw RuntimeError(QStringLiteral("не удалось получить случайные байты"));
    return key;
}

// Closes a database when the check leaves, also by an error, so that the
// runner can remove the folder.
struct Closing {
    storage::DatabasePtr db;
    ~Closing() {
        // Destructors are noexcept by default, so an exception from close() leaving this one would
        // end the process, even while another error is being handled.
        try {
            if (db) db->close();
        } catch (...) {
        }
    }
    storage::Database* operator->() const { return db.get(); }
};

// Opens one path three times: to write a setting, to read it back with the same key, and with a
// different random key, which must be refused. The inner scopes close each connection before the
// next open, so the second one reads what was really stored in the file.
QString check_sqlcipher(const QString& folder) {
    if (!storage::has_sqlcipher()) throw RuntimeError(QStringLiteral("SQLCipher не загружен"));
    const QByteArray key = random_key();
    const QString path = folder + QStringLiteral("/selftest.db");
    const json::Json expected = {{"ok", 1}};
    {
        Closing db{storage::open_database(path, key)};
        db->set_setting(QStringLiteral("selftest"), expected);
    }
    {
        Closing db{storage::open_database(path, key)};
        check_that(db->get_setting(QStringLiteral("selftest")) == expected);
    }
    bool refused = false;
    try {
        // Only DatabaseLockedError counts as a refusal. Another exception leaves the function and
        // fails the check under its own type; a successful open leaves refused false.
        Closing db{storage::open_database(path, random_key())};
    } catch (const storage::DatabaseLockedError&) {
        refused = true;
    }
    if (!refused) throw RuntimeError(QStringLiteral("БД открылась с неверным ключом"));
    // An unencrypted SQLite file begins with this 15-character text and a zero byte, so 16 bytes
    // are enough to recognise one.
    const QByteArray head = platform::read_file(path, 16).left(16);
    check_that(!head.contains("SQLite format 3"), QStringLiteral("файл БД не зашифрован"));
    return QStringLiteral("зашифрованная БД создана, неверный ключ отклонён");
}

// The anonymizer is told the name in its base form and an ISO date, while PHRASE has "Ивановой"
// and 12.03.1985. The check therefore passes only if inflected names and other date layouts are
// matched too.
QString check_anon(const QString&) {
    anon::Anonymizer anonymizer;
    anonymizer.add_person(QStringLiteral("Иванова"), QStringLiteral("Мария"), QStringLiteral("Петровна"),
                          {.birth_date = QStringLiteral("1985-03-12")});
    const anon::AnonResult result = anonymizer.anonymize(PHRASE);
    for (const QString& real : {QStringLiteral("Иванова"), QStringLiteral("Ивановой"),
                                QStringLiteral("1234567890123456"), QStringLiteral("916"),
                                QStringLiteral("12.03.1985")}) {
        if (result.text.contains(real)) throw RuntimeError(QStringLiteral("не скрыто: ") + real);
    }
    // The placeholder must be present as well: text with the name simply cut out would pass the
    // loop above but could not be restored.
    if (!result.text.contains(QStringLiteral("[ПАЦИЕНТ_1]")) || result.has_leaks())
        throw RuntimeError(QStringLiteral("нет заглушки ФИО или остались утечки"));
    check_that(anonymizer.restore(result.text).contains(QStringLiteral("Иванова")));
    return QString::number(result.replacements.size()) + QStringLiteral(" замен: ") + text::cp_left(result.text, 70) +
           QStringLiteral("…");
}

// One A4 page with a line of Helvetica 12 pt whose baseline starts 72 pt from
// the top-left corner. Returns MuPDF's message on failure, empty on success.
// No C++ object with a destructor lives inside fz_try (longjmp).
QByteArray write_sample_pdf(const char* path, const char* line) {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx) return "fz_new_context";
    // PDF measures y from the bottom edge, so on a page 842 pt high a baseline at 770 lies 842 -
    // 770 = 72 pt below the top. The line is inserted as it is, so it must not contain a backslash
    // or an unbalanced parenthesis.
    QByteArray content = "BT /F1 12 Tf 72 770 Td (";
    content += line;
    content += ") Tj ET\n";
    pdf_document* doc = nullptr;
    fz_font* font = nullptr;
    fz_buffer* buf = nullptr;
    pdf_obj* resources = nullptr;
    pdf_obj* page = nullptr;
    const char* failure = nullptr;
    char message[256] = {0};
    // These locals are assigned inside fz_try and read after a possible longjmp. Without fz_var
    // the compiler may keep them in registers, and the cleanup could then see stale values.
    fz_var(doc);
    fz_var(font);
    fz_var(buf);
    fz_var(resources);
    fz_var(page);
    fz_var(failure);
    fz_try(ctx) {
        doc = pdf_create_document(ctx);
        font = fz_new_base14_font(ctx, "Helvetica");
        resources = pdf_new_dict(ctx, doc, 1);
        pdf_obj* fonts = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 1);
        // The name "F1" must match the one in the content stream. The call takes over the
        // reference to the new font object, so that object needs no drop below.
        pdf_dict_puts_drop(ctx, fonts, "F1", pdf_add_simple_font(ctx, doc, font, PDF_SIMPLE_ENCODING_LATIN));
        buf = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(content.constData()),
                                             size_t(content.size()));
        page = pdf_add_page(ctx, doc, fz_make_rect(0, 0, 595, 842), 0, resources, buf);
        // pdf_add_page only creates the page object; this call links it into the page tree, where
        // -1 means after the last page.
        pdf_insert_page(ctx, doc, -1, page);
        pdf_save_document(ctx, doc, path, nullptr);
    }
    // Runs on success and on failure. MuPDF's drop functions accept null, so objects not yet
    // created when an error struck need no tests.
    fz_always(ctx) {
        pdf_drop_obj(ctx, page);
        pdf_drop_obj(ctx, resources);
        fz_drop_buffer(ctx, buf);
        fz_drop_font(ctx, font);
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) {
        // The caught message belongs to the context, which is dropped before the return, so it is
        // copied into the local buffer. Text longer than 255 bytes is cut and still terminated.
        qstrncpy(message, fz_caught_message(ctx), sizeof message);
        failure = message;
    }
    fz_drop_context(ctx);
    return failure ? QByteArray(failure) : QByteArray();
}

[[noreturn]] void heif_failed(const heif_error& e) {
    throw RuntimeError(QString::fromUtf8(e.message ? e.message : "libheif"));
}

// libheif reports errors by return value; turning them into exceptions lets the caller's Owned
// object release what was already created.
void check_heif(const heif_error& e) {
    if (e.code != heif_error_Ok) heif_failed(e);
}

// A 320×200 red image encoded as HEIF by libheif.
void write_sample_heic(const QString& path) {
    struct Owned {
        heif_context* ctx = heif_context_alloc();
        heif_encoder* encoder = nullptr;
        heif_image* image = nullptr;
        // Also runs when a step below throws, so encoder and image may still be null. They are
        // released before the context.
        ~Owned() {
            if (image) heif_image_release(image);
            if (encoder) heif_encoder_release(encoder);
            heif_context_free(ctx);
        }
    } h;
    check_heif(heif_context_get_encoder_for_format(h.ctx, heif_compression_HEVC, &h.encoder));
    check_heif(heif_image_create(320, 200, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &h.image));
    check_heif(heif_image_add_plane(h.image, heif_channel_interleaved, 320, 200, 8));
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(h.image, heif_channel_interleaved, &stride);
    if (!plane) throw RuntimeError(QStringLiteral("libheif: нет плоскости изображения"));
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 320; ++x) {
            // Rows may be padded, so the row step is the stride libheif reported, not 320 * 3 =
            // 960. With a stride of 1024, pixel x = 2, y = 1 starts at byte 1024 + 6 = 1030.
            uint8_t* px = plane + y * stride + x * 3;
            px[0] = 200;
            px[1] = 30;
            px[2] = 30;
        }
    }
    check_heif(heif_context_encode_image(h.ctx, h.image, h.encoder, nullptr, nullptr));
    check_heif(heif_context_write_to_file(h.ctx, QFile::encodeName(path).constData()));
}

// Makes its own samples and feeds them to files::extract. A PDF or PNG problem fails the check,
// whereas a HEIC problem only changes the note at the end of the detail.
QString check_files(const QString& folder) {
    const QString pdf = folder + QStringLiteral("/t.pdf");
    const QByteArray failure = write_sample_pdf(
        QFile::encodeName(pdf).constData(),
        "Hemoglobin 140 g/l (reference 120-160), erythrocytes 4.5, leukocytes 6.1 - self-test page");
    if (!failure.isEmpty()) throw RuntimeError(QStringLiteral("PDF: ") + QString::fromUtf8(failure));
    check_that(files::extract(pdf).text().contains(QStringLiteral("Hemoglobin")),
               QStringLiteral("текстовый слой PDF не прочитан"));

    const QString png = folder + QStringLiteral("/t.png");
    QImage white(640, 480, QImage::Format_RGB888);
    white.fill(QColor(255, 255, 255));
    if (!white.save(png, "PNG")) throw RuntimeError(QStringLiteral("PNG не записан"));
    const QList<files::Page> pages = files::extract(png).ocr_pages();
    // Also guards the return statement, which dereferences image_png of the first page without
    // testing it again.
    check_that(!pages.isEmpty() && pages.first().image_png && !pages.first().image_png->isEmpty(),
               QStringLiteral("изображение не подготовлено для распознавания"));

    QString heic_note;
    // Encoding the sample needs an HEVC encoder, which a libheif build may lack. Errors from
    // writing or reading the sample therefore end here as a note with the exception's type, and
    // the check still passes.
    try {
        const QString heic = folder + QStringLiteral("/t.heic");
        write_sample_heic(heic);
        check_that(!files::extract(heic).ocr_pages().isEmpty());
        heic_note = QStringLiteral(", HEIC ") + QString::fromUtf8(heif_get_version());
    } catch (const std::exception& e) {
        heic_note = QStringLiteral(", HEIC недоступен (") + logs::type_name_of(e) + u')';
    } catch (...) {
        heic_note = QStringLiteral(", HEIC недоступен (unknown)");
    }
    return QStringLiteral("PDF ") + QStringLiteral(FZ_VERSION) + QStringLiteral(", PNG → ") +
           QString::number(pages.first().image_png->size()) + QStringLiteral(" байт") + heic_note;
}

// Writes a document and reads its text back. The section text carries bold and table markup to
// exercise the formatting, but only the plain word before it is looked for. The title is given as
// "Заключение" and expected in capitals, and the patient as surname followed by first name.
QString check_docx(const QString& folder) {
    const json::Json content = {
        {"title", "Заключение"},
        {"sections", json::Json::array({{{"heading", "Диагноз"},
                                         {"text", "Проверка **жирный**\n| a | b |\n|---|---|\n| 1 | 2 |"}}})},
        {"missing", json::Json::array({"дата"})},
        {"warnings", json::Json::array()},
    };
    const QVariantMap patient = {{QStringLiteral("last_name"), QStringLiteral("Тест")},
                                 {QStringLiteral("first_name"), QStringLiteral("Пациент")},
                                 {QStringLiteral("birth_date"), QStringLiteral("1990-01-01")}};
    const QVariantMap profile = {{QStringLiteral("specialty"), QStringLiteral("терапевт")}};
    const QString out =
        docx::medical_document(QStringLiteral("conclusion"), content, patient, profile, folder + QStringLiteral("/doc.docx"));
    const QString text = docx::docx_text(out);
    check_that(text.contains(QStringLiteral("ЗАКЛЮЧЕНИЕ")) && text.contains(QStringLiteral("Проверка")) &&
               text.contains(QStringLiteral("Тест Пациент")));
    return QStringLiteral("DOCX создан и прочитан");
}

// The password of the throwaway archive this check makes and restores itself.
const QString SAMPLE_PASSWORD = QStringLiteral("vokter2");

// Uses two data folders, so the row read at the end can only have come through the archive. Both
// databases use the same key; the archive has its own password.
QString check_backup(const QString& folder) {
    const config::AppPaths paths{folder + QStringLiteral("/data")};
    paths.ensure();
    const QByteArray key = random_key();
    QString archive;
    qint64 row_id = 0;
    {
        Closing db{storage::open_database(paths.db_file(), key)};
        row_id = db->insert(QStringLiteral("patient"), {{QStringLiteral("last_name"), QStringLiteral("Копия")},
                                                       {QStringLiteral("first_name"), QStringLiteral("Тест")}});
        // The archive is made from the open connection, inside the scope, and without attached
        // files, since this check only compares a database row.
        archive = backup::create(*db.db, paths, SAMPLE_PASSWORD, folder + QStringLiteral("/b.kvbak"),
                                 {.include_files = false});
    }
    const config::AppPaths target{folder + QStringLiteral("/data2")};
    target.ensure();
    backup::restore(target, key, SAMPLE_PASSWORD, archive);
    std::optional<QVariantMap> row;
    {
        Closing db{storage::open_database(target.db_file(), key)};
        row = db->get(QStringLiteral("patient"), row_id);
    }
    // The optional is tested first, so a missing row fails the check instead of being
    // dereferenced.
    check_that(row && row->value(QStringLiteral("last_name")).toString() == QStringLiteral("Копия"));
    bool refused = false;
    try {
        // Reading must end in BackupError; an exception of another kind leaves the function and is
        // reported as a failure under its own type.
        backup::read(archive, SAMPLE_PASSWORD + QStringLiteral("-wrong"));
    } catch (const backup::BackupError&) {
        refused = true;
    }
    if (!refused) throw RuntimeError(QStringLiteral("копия открылась с неверным паролем"));
    return QStringLiteral("копия ") + QString::number(QFileInfo(archive).size()) +
           QStringLiteral(" байт, восстановление и неверный пароль проверены");
}

QString check_resources(const QString&) {
    const json::Json raw = json::parse(platform::read_file(catalog::BUILTIN_PATH()));
    const QStringList problems = catalog::validate(raw);
    if (!problems.isEmpty()) {
        QStringList quoted;
        // Quotes at most the first three problems, so a catalogue with ten still gives a short
        // console line.
        for (const QString& p : problems.mid(0, 3)) quoted << u'\'' + p + u'\'';
        throw RuntimeError(QStringLiteral("каталог: [") + quoted.join(QStringLiteral(", ")) + u']');
    }
    const json::Json& prod = product::product();
    const json::Json* api = nullptr;
    // Each level is tested for type and key before it is indexed. Product data of the wrong shape
    // leaves api null and fails the assertion below rather than causing an invalid access.
    if (prod.is_object() && prod.contains("urls") && prod["urls"].is_object() && prod["urls"].contains("api_base"))
        api = &prod["urls"]["api_base"];
    check_that(api && api->is_string() &&
               QString::fromStdString(api->get<std::string>()).startsWith(QStringLiteral("https://")));
    const qsizetype kinds = raw.is_object() && raw.contains("kinds") && raw["kinds"].is_array()
                                ? qsizetype(raw["kinds"].size())
                                : 0;
    return QStringLiteral("каталог: ") + QString::number(kinds) + QStringLiteral(" видов документов");
}

// The application object the "qt" check makes when none exists; it lives
// until the self-test ends.
std::unique_ptr<Application>& own_app() {
    static std::unique_ptr<Application> app;
    return app;
}

QString check_qt(const QString& folder) {
    // A platform already chosen in the environment is kept; otherwise "offscreen" lets the windows
    // run without a display. It has to be set before the application object exists, because Qt
    // picks its platform plugin at construction.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("KALIVRA_DATA_DIR", QFile::encodeName(folder + QStringLiteral("/qtdata")));
    // The per-user protection key of this machine's stand-in lives there too.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder + QStringLiteral("/qtconfig")));
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) {
        // QApplication keeps a reference to argc and uses the argv data for its whole life, so
        // both are static; plain locals would dangle once this check returns.
        static int argc = 1;
        static char name[] = "kalivra";
        static char* argv[] = {name, nullptr};
        own_app() = std::make_unique<Application>(argc, argv);
        app = own_app().get();
    }
    apply_theme(*app);
    std::unique_ptr<AppContext> ctx = AppContext::open();
    std::unique_ptr<MainWindow> window;
    // The exception is held back so that the teardown below runs on both paths, then rethrown for
    // run_one() to report.
    std::exception_ptr failure;
    try {
        window = std::make_unique<MainWindow>(*ctx);
        window->show();
        for (int i = 0; i < int(NAV().size()); ++i) {
            window->go_index(i);
            // Lets events queued by the page switch run before the next page is opened, so errors
            // in delayed painting or layout have a chance to surface.
            QCoreApplication::processEvents();
        }
        window->quit_on_close = true;
        window->close();
        QCoreApplication::processEvents();
    } catch (...) {
        failure = std::current_exception();
    }
    // Teardown order matters: the context is shut down first, then the window, which was given the
    // context by reference, is destroyed before the context itself. Logging is closed last, so
    // that messages from these steps can still be written.
    ctx->shutdown();
    window.reset();
    ctx.reset();
    logs::close_logging();
    if (failure) std::rethrow_exception(failure);
    return QString::number(NAV().size()) + QStringLiteral(" страниц, платформа ") + QGuiApplication::platformName();
}

struct Outcome {
    QString status;
    QString detail;
};

// Turns a check's exception into a "fail" outcome, so run() can go on with the next check.
// Creating the folder is inside the try block as well, so a folder that cannot be made counts
// against that check. When errno is 0, EIO stands in for it.
Outcome run_one(const Check& check, const QString& sub) {
    QString type, message;
    try {
        if (!QDir().mkpath(sub)) throw OSError::from_errno(errno ? errno : EIO, sub);
        return {QStringLiteral("ok"), check.run(sub)};
    } catch (const Error& e) {
        type = QString::fromLatin1(e.type_name());
        message = e.message();
    } catch (const std::exception& e) {
        type = QStringLiteral("std::exception");
        message = QString::fromUtf8(e.what());
    } catch (...) {
        type = QStringLiteral("unknown");
    }
    const QString trace = QStringLiteral("check ") + check.name + u'\n' + type + QStringLiteral(": ") + message;
    return {QStringLiteral("fail"), detail::failure_detail(type, message, trace)};
}

// Replaces the file in one step; OSError with the system's text otherwise.
void write_report(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) throw OSError::from_errno(errno ? errno : EIO, info.absolutePath());
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and renames it in commit(). If an earlier step fails,
    // commit() is not reached and an existing report stays as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw OSError(EIO, file.errorString(), path);
}

}  // namespace

namespace detail {

// Pads the status to four characters, so "ok" and "fail" give "[OK  ]" and "[FAIL]" and the names
// line up. Later lines of a failure detail appear only in the JSON report.
QString console_line(const QString& status, const QString& name, const QString& detail) {
    const QString first = detail.section(u'\n', 0, 0);
    return u'[' + status.toUpper().leftJustified(4, u' ') + QStringLiteral("] ") + name + QStringLiteral(": ") + first;
}

QString failure_detail(const QString& type, const QString& message, const QString& trace) {
    // Keeps the end of the trace: one of 1000 characters loses its first 200. The type and message
    // in front are not shortened.
    return type + QStringLiteral(": ") + message + u'\n' + text::cp_right(trace, 800);
}

}  // namespace detail

const std::vector<Check>& CHECKS() {
    // "qt" comes last: it changes environment variables of the process and closes logging when it
    // ends.
    static const std::vector<Check> checks = {
        {QStringLiteral("sqlcipher"), check_sqlcipher},
        {QStringLiteral("anon"), check_anon},
        {QStringLiteral("files"), check_files},
        {QStringLiteral("docx"), check_docx},
        {QStringLiteral("backup"), check_backup},
        {QStringLiteral("resources"), check_resources},
        {QStringLiteral("qt"), check_qt},
    };
    return checks;
}

// Returns 0 only if each check passed and a requested report was written. A missing report path,
// an unusable temporary folder or a failed report write gives 1, the same code as a failed check.
int run(const QStringList& args, const std::vector<Check>& checks, QTextStream& out, QTextStream& err) {
    std::optional<QString> report_path;
    if (const qsizetype at = args.indexOf(QStringLiteral("--self-test-out")); at >= 0) {
        // The path is the argument right after the option; when the option is last, the run ends
        // before a check has started.
        if (at + 1 >= args.size()) {
            err << "--self-test-out: не указан путь к отчёту" << Qt::endl;
            return 1;
        }
        report_path = args.at(at + 1);
    }

    json::Json report = json::Json::object();
    report["version"] = VERSION;
    report["qt_version"] = QT_VERSION_STR;
    report["frozen"] = update::is_frozen();
    report["checks"] = json::Json::array();
    bool ok = true;

    QTemporaryDir temp(QDir::tempPath() + QStringLiteral("/kalivra-selftest-XXXXXX"));
    // Removal is left to the explicit removeRecursively() after the loop, once the checks have
    // closed their files. Its result does not affect the exit code.
    temp.setAutoRemove(false);
    if (!temp.isValid()) {
        err << QStringLiteral("временная папка самопроверки не создана: ") << temp.errorString() << Qt::endl;
        return 1;
    }
    const QString root = temp.path();
    for (const Check& check : checks) {
        QElapsedTimer clock;
        clock.start();
        const Outcome outcome = run_one(check, root + u'/' + check.name);
        const qint64 ms = clock.elapsed();
        if (outcome.status != QStringLiteral("ok")) ok = false;
        report["checks"].push_back({{"name", check.name.toStdString()},
                                    {"status", outcome.status.toStdString()},
                                    {"ms", ms},
                                    {"detail", outcome.detail.toStdString()}});
        out << detail::console_line(outcome.status, check.name, outcome.detail) << Qt::endl;
    }
    QDir(root).removeRecursively();
    report["ok"] = ok;

    if (report_path) {
        QString text = json::dumps(report, {.ensure_ascii = false, .indent = 1});
        // Changes only the line breaks of the layout. Breaks inside a detail are already escaped
        // as a backslash and "n" in JSON, so the values stay as they were.
        text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
        try {
            write_report(*report_path, text.toUtf8());
        } catch (const Error& e) {
            err << QStringLiteral("отчёт самопроверки не записан: ") << e.message() << Qt::endl;
            return 1;
        }
    }
    return ok ? 0 : 1;
}

int main(const QStringList& args) {
    QTextStream out(stdout);
    QTextStream err(stderr);
    const int code = run(args, CHECKS(), out, err);
    // Destroys the application while main() is still running; left in its static holder, it would
    // be destroyed only during program exit, among other static objects.
    own_app().reset();
    return code;
}

}  // namespace kalivra::ui::selftest
