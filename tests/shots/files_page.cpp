// The documents page with documents of several patients, its refusal of a
// PDF that opens with no page, and its four dialogs: adding a file, folder
// import, the question across documents and the question about one document.
#include "shots.h"
#include "support/files_fixtures.h"
#include "support/temp_env.h"

#include "kalivra/repo.h"
#include "kalivra/ui/context.h"
#include "kalivra/ui/dialogs/add_file_dialog.h"
#include "kalivra/ui/dialogs/folder_import_dialog.h"
#include "kalivra/ui/dialogs/multi_ask_dialog.h"
#include "kalivra/ui/dialogs/question_dialog.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/pages/files_page.h"

#include <QLabel>
#include <QTableWidget>
#include <QTemporaryDir>

#include <memory>

using namespace kalivra;

namespace {

// Turns a UTF-8 char literal into a QString, which keeps the Russian texts below short to write.
QString U(const char* s) { return QString::fromUtf8(s); }

void seed_files(shots::Env& env) {
    storage::Database& db = *env.core()->db;
    const testing::CardFile& card = env.card();
    // One title stands for the whole set: if this file is stored, the other two are taken to be
    // there as well.
    if (db.one(QStringLiteral("SELECT id FROM file WHERE title = ?"), {U("УЗИ щитовидной железы")})) return;
    // The three files differ in what the page has to show: a recognised text with an analysis, a
    // photo with no text, and a scan with no patient.
    repo::save_file(db, {{"patient_id", card.wife_id},
                         {"title", U("УЗИ щитовидной железы")},
                         {"kind", "imaging"},
                         {"taken_at", "2024-04-02"},
                         {"text_source", "ocr"},
                         {"text", U("Узел правой доли 8 мм, TIRADS 3.")},
                         {"analysis", U("## Заключение\n\nУзел правой доли **8 мм** (TIRADS 3): контроль УЗИ через "
                                        "12 месяцев.\n\n- ТТГ в норме\n- Пункция не показана")}});
    repo::save_file(db, {{"patient_id", card.son_id},
                         {"title", U("Рецепт педиатра (фото)")},
                         {"kind", "prescription"},
                         {"text_source", "none"},
                         {"original_name", "recept.jpg"}});
    repo::save_file(db, {{"title", U("Скан без пациента")}, {"kind", "other"}, {"text_source", "none"}});
}

// Built by hand so that the add dialog opens without reading a PDF. Page 1 has text and no image;
// page 2 has no text and a few placeholder bytes as its image. The size is 180 * 1024 = 184320
// bytes, which is 180 KB.
files::Extracted sample_extracted() {
    files::Extracted ex;
    ex.title = U("Биохимия крови 2024-05");
    ex.mime = QStringLiteral("application/pdf");
    ex.size = 184320;
    ex.pages = {{1, U("Глюкоза 5,2 ммоль/л"), std::nullopt}, {2, QString(), QByteArray("png")}};
    return ex;
}

// The page over the seeded documents, shown at a fixed size; the context
// outlives the page.
struct ShownPage {
    // Declared before the page because members are destroyed in reverse order: the page goes
    // first, then the context it refers to.
    std::unique_ptr<ui::AppContext> ctx;
    std::unique_ptr<ui::FilesPage> page;
};

ShownPage show_page(shots::Env& env) {
    seed_files(env);
    // Done in two steps, since the page needs a reference to a context that already exists. The
    // context is held by pointer, so its address stays the same when the struct is returned.
    ShownPage shown{ui::AppContext::open(), nullptr};
    shown.page = std::make_unique<ui::FilesPage>(*shown.ctx);
    shown.page->resize(1280, 720);
    shown.page->show();
    shots::Env::settle();
    return shown;
}

}  // namespace

KALIVRA_SHOT("files-page") {
    const ShownPage shown = show_page(env);
    ui::FilesPage& page = *shown.page;
    page._select(env.card().discharge_file_id);
    // The progress text is set by hand; no recognition is running.
    page.stage->setText(U("Распознано страниц: 2 из 5"));
    env.save(page);
    // One patient chosen: the patient column goes.
    page.set_patient(env.card().patient_id);
    // Selecting the rows shows how the page looks with several files chosen at once.
    page.table->selectAll();
    env.save(page, QStringLiteral("patient"));
}

KALIVRA_SHOT("files-page-no-page-pdf") {
    const ShownPage shown = show_page(env);
    // The folder and the PDF in it are deleted when this goes out of scope, after the box has been
    // closed.
    QTemporaryDir dir;
    const QString path = dir.filePath(U("Выписка из стационара.pdf"));
    // _add_one() takes a path, so the broken PDF has to be a real file on disk.
    testing::write_all(path, testing::make_cut_pdf());
    // The call stays inside the refusal box until save_modal() has written and dismissed it.
    env.save_modal([&] { shown.page->_add_one(path); });
}

KALIVRA_SHOT("files-add-dialog") {
    seed_files(env);
    auto ctx = ui::AppContext::open();
    env.save_modal([&] {
        // The path is made up; the content of the document comes from sample_extracted().
        ui::AddFileDialog dlg(*ctx, U("/home/doctor/Анализы/Биохимия крови 2024-05.pdf"), sample_extracted(),
                              env.card().patient_id);
        ui::run_modal(&dlg);
    });
}

KALIVRA_SHOT("files-folder-dialog") {
    seed_files(env);
    auto ctx = ui::AppContext::open();
    QStringList paths;
    // Nine scans, scan0 to scan8, and the two files added below make 11 paths. One of them has its
    // extension in capitals.
    for (int i = 0; i < 9; ++i) paths << QStringLiteral("/home/doctor/Соколов/2024/scan%1.pdf").arg(i);
    paths << U("/home/doctor/Соколов/фото.JPG") << U("/home/doctor/Соколов/выписка.docx");
    env.save_modal([&] {
        ui::FolderImportDialog dlg(*ctx, U("/home/doctor/Документы/Соколов Андрей — обследование 2024"), paths, 12,
                                   env.card().patient_id);
        ui::run_modal(&dlg);
    });
}

KALIVRA_SHOT("files-multi-ask-dialog") {
    seed_files(env);
    auto ctx = ui::AppContext::open();
    // The list gives the ids, and the stored record is then fetched for each. The result is
    // dereferenced directly because the id has just come from the same database.
    QList<repo::Record> rows;
    for (const repo::Record& r : repo::list_files(ctx->db()))
        rows << *ctx->db().get(QStringLiteral("file"), r.value("id").toLongLong());
    // Indexing the first row relies on seed_files() having stored some. The long text goes into
    // this copy of the record; the database keeps the short one.
    rows[0]["text"] = QString(130512, u'а');  // past the budget of one request
    env.save_modal([&] {
        ui::MultiAskDialog dlg(*ctx, rows, std::nullopt);
        ui::run_modal(&dlg);
    });
}

// The dialog takes nothing but texts, so this shot seeds no files and opens no context.
KALIVRA_SHOT("files-question-dialog") {
    env.save_modal([&] {
        ui::QuestionDialog dlg(U("Вопрос по документу"),
                               U("Что уточнить у ардексуля по этому документу? Ответ учтёт карточку пациента и уже "
                                 "готовую расшифровку."),
                               nullptr, U("Например: что означает TIRADS III и нужно ли повторное УЗИ?"));
        ui::run_modal(&dlg);
    });
}
