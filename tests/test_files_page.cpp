// The documents page on real widgets, the real database and the fake AI
// service: the list and its detail view, adding and deleting, the folder
// import, recognition after a logged consent, analysis of one or several
// documents, the question across documents and the Word export.
#include "kalivra/core.h"
#include "kalivra/files/intake.h"
#include "kalivra/repo.h"
#include "kalivra/tasks.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/dialogs/add_file_dialog.h"
#include "kalivra/ui/dialogs/consent.h"
#include "kalivra/ui/dialogs/folder_import_dialog.h"
#include "kalivra/ui/dialogs/multi_ask_dialog.h"
#include "kalivra/ui/dialogs/question_dialog.h"
#include "kalivra/ui/dialogs/result.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/pages/files_page.h"
#include "kalivra/ui/widgets.h"
#include "kalivra/text.h"

#include "support/files_fixtures.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>

#include <atomic>
#include <memory>

using namespace kalivra;
using kalivra::testing::cell;
using kalivra::testing::click;
using kalivra::testing::FakeReply;
using kalivra::testing::FakeRequest;
using kalivra::testing::wait_until;
using kalivra::ui::PromptKind;
using Json = nlohmann::ordered_json;

namespace {

// Drives the documents page with real clicks and key presses, then checks what was stored, shown,
// sent and logged. Answers to dialogs and file pickers are queued in env.prompts before the click
// that needs them and are used up in the order queued, so that order must match the order in which
// the page opens its dialogs. Requests run on after the click; the tests wait for the runner, and
// often for a prompt as well, before they read the rows. The fixture shares one database, one fake
// service and one list of broadcast topics among its helpers.
QString U(const char* s) { return QString::fromUtf8(s); }

// Serves both as the text put into generated PDF pages and as the text expected back from them, so
// a change here moves both sides of the comparison together.
const QString TEXT_LINE = QStringLiteral("Hemoglobin 135 g/l, ferritin 40 ng/ml, within the reference range.");

// A PDF of text pages ('t') and scanned pages ('s'), in the order given.
QByteArray pdf_of(const char* layout) {
    QList<kalivra::testing::PdfPage> pages;
    // One page per letter: "tss" gives a text page followed by two scans.
    for (const char* c = layout; *c; ++c) {
        kalivra::testing::PdfPage p;
        // Any letter other than 't' makes a scan. Its picture gets the position counted from 1 as
        // a number of its own, so the scans in "tss" are made with 2 and 3.
        if (*c == 't')
            p.lines = {TEXT_LINE, TEXT_LINE};
        else
            p.image = kalivra::testing::make_noise(300, 400, unsigned(c - layout + 1));
        pages << p;
    }
    return kalivra::testing::make_pdf(pages);
}

// Used for input files that lie outside the page's own storage. A failed ASSERT leaves only this
// helper, not the calling test, which then goes on and fails at its later checks.
void write(const QString& path, const QByteArray& data) {
    // The folder import writes into nested folders that do not exist yet, and opening a file for
    // writing does not create its parents.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Every queued delivery of the bridge first notes the stage text it finds, so
// the texts the doctor could have seen are kept in order.
class StageWatch : public QObject {
public:
    // The label is held by plain pointer. The tests declare the watch after the page, so it is
    // destroyed before the label it points to.
    StageWatch(QObject* bridge, QLabel* label) : label_(label) { bridge->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
        // Qt delivers queued calls as MetaCall events, and an event filter runs before the object
        // handles them. The text noted is therefore the one left by earlier work; what the last
        // delivery sets is caught only by a note() called by hand afterwards.
        if (e->type() == QEvent::MetaCall) note();
        // False passes the event on. Returning true would swallow the delivery and the page would
        // never get its progress.
        return false;
    }
    void note() {
        // Only a repeat of the last text is dropped. A text that comes back after another one is
        // listed again, so the list keeps the true sequence.
        if (seen.isEmpty() || seen.back() != label_->text()) seen << label_->text();
    }
    QStringList seen;

private:
    QLabel* label_;
};

// GoogleTest builds a new object of this class for each test, so rows, queued answers and topics
// do not carry over. The page is not a member: a test opens it when its starting data is ready and
// owns it, so the page is gone before the environment it refers to.
class FilesPageTest : public ::testing::Test {
protected:
    FilesPageTest() {
        // Dates are shown in local time. The list test has a row created at 22:30 UTC on 5 March,
        // which a zone two hours ahead would show as 6 March.
        env.env.set("TZ", QByteArray("UTC"));
        QObject::connect(&env.ctx(), &ui::AppContext::data_changed, &env.ctx(),
                         [this](const QString& t) { topics << t; });
    }

    // Stands before db because members are initialised in the order of declaration and db is bound
    // to a reference taken from it.
    kalivra::testing::UiEnv env;
    storage::Database& db = env.db();
    // Topics of data_changed in the order they were sent, including those a test emits itself.
    // Tests that compare the whole list clear it just before the action they check.
    QStringList topics;

    // Returns the id of the new row. It writes through the repository and sends no broadcast, so a
    // page that is already open has to be told.
    qint64 patient(const char* last, const char* first) {
        return repo::save_patient(db, {{"last_name", U(last)}, {"first_name", U(first)}});
    }
    // A stored document; with `copy` an encrypted copy of those bytes too.
    qint64 doc(repo::Record values, const std::optional<QByteArray>& copy = std::nullopt) {
        // Gives a title only when the test did not set one.
        if (!values.contains("title")) values["title"] = U("Документ");
        // Without `copy` and without a stored_name in `values`, the row has no file behind it,
        // which is enough for tests that work on text already stored.
        if (copy) {
            const QString name = values.value("original_name", U("scan.pdf")).toString();
            // The name is written back because it may be the default "scan.pdf". The row and the
            // stored copy then agree on it.
            values["original_name"] = name;
            values["stored_name"] = env.core().store_file(name, *copy);
        }
        return repo::save_file(db, values);
    }
    // A missing row reads as an empty record, whose values are all invalid. Where "no row" must be
    // told apart from "no value", as after a deletion, the tests ask db.get directly.
    repo::Record row(qint64 id) { return db.get(QStringLiteral("file"), id).value_or(repo::Record{}); }
    int count(const char* table) {
        // The table name is joined into the text because SQL cannot bind it as a parameter.
        // COUNT(*) without grouping returns exactly one row, also for an empty table, so the
        // result can be dereferenced.
        return db.one(QStringLiteral("SELECT COUNT(*) AS n FROM ") + QString::fromLatin1(table))->value("n").toInt();
    }

    std::unique_ptr<ui::FilesPage> open_page() {
        auto page = std::make_unique<ui::FilesPage>(env.ctx());
        page->resize(1200, 700);
        page->show();
        // Clicks are aimed at positions inside the table, so the window has to be shown and laid
        // out before a test goes on.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        return page;
    }
    // Finds a document by the id kept under Qt::UserRole in the first column, so callers need not
    // know the sort order. Returns -1 when the current filter does not list it.
    static int row_of(ui::FilesPage& page, qint64 id) {
        for (int r = 0; r < page.table->rowCount(); ++r)
            if (page.table->item(r, 0)->data(Qt::UserRole).toLongLong() == id) return r;
        return -1;
    }
    // Clicks the middle of the row's first cell. The event goes to the viewport because item views
    // take their mouse input there, and visualItemRect is given in the viewport's coordinates.
    // With Qt::ControlModifier the row is added to the selection instead of replacing it.
    static void click_row(ui::FilesPage& page, qint64 id, Qt::KeyboardModifiers mods = {}) {
        const int r = row_of(page, id);
        ASSERT_GE(r, 0);
        QTest::mouseClick(page.table->viewport(), Qt::LeftButton, mods,
                          page.table->visualItemRect(page.table->item(r, 0)).center());
    }
    // The consent dialog is ticked and agreed to; its text and the page
    // images the service had received by then are noted.
    void agree_to_consent(QString* text = nullptr, int* images_before = nullptr) {
        // The answer runs later, when the dialog opens, so the two output pointers must refer to
        // variables that are still alive then. Text and count are taken before the clicks, since
        // agreeing is what allows sending: a count of 0 shows that no page image left before
        // consent.
        env.prompts.answer_modal([this, text, images_before](QDialog& d) {
            // A cast to a reference throws std::bad_cast if another dialog opens here, so a wrong
            // order of dialogs cannot pass unnoticed.
            auto& c = dynamic_cast<ui::ConsentDialog&>(d);
            if (text) *text = c.text->text();
            if (images_before) *images_before = env.service.count("/ocr/page");
            c.cb->click();
            c.btn_ok->click();
        });
    }
    // Answers page recognition with "Скан 1", "Скан 2"… and fails request `fail_at` (from 1).
    void number_scans(int fail_at = 0) {
        // The counter lives on the heap because the handler outlives this call, and copies of the
        // handler must go on counting together. It is atomic so that the handler may run on
        // another thread.
        auto n = std::make_shared<std::atomic<int>>(0);
        env.service.set_handler([n, fail_at](const FakeRequest& req) -> std::optional<FakeReply> {
            // Other paths are left to the service's own replies, so a test can number its scans
            // and still get "Ответ сервиса." from /llm/messages.
            if (req.path != "/ocr/page") return std::nullopt;
            const int k = ++*n;
            // The refused request uses up a number too. With fail_at 2 the first page is "Скан 1",
            // the second gets the error, and a third would be "Скан 3". The default 0 matches no
            // request, as k starts at 1.
            if (k == fail_at) return FakeReply::error(400, QStringLiteral("bad_request"));
            // The page_id of the request is sent back so that the answer names the page it belongs
            // to.
            return FakeReply::json({{"page_id", req.json().value("page_id", "")},
                                    {"markdown", ("Скан " + std::to_string(k))},
                                    {"unclear", Json::array()}});
        });
    }
    // Gives false after 15 seconds instead of hanging. Idle means that the runner has finished,
    // not that the box or question after it has been shown, so tests that need those wait for the
    // prompt count as well.
    bool runner_idle(ui::FilesPage& page) {
        return wait_until([&] { return !page.runner->active(); }, 15000);
    }
};

// ---- list and detail ----------------------------------------------------------------

TEST_F(FilesPageTest, ListFilterAndDetailFollowTheCurrentRow) {
    auto page = open_page();
    // With no patients stored the filter holds just its entry for all of them. One patient later
    // makes it 2.
    EXPECT_EQ(page->filter->count(), 1);
    EXPECT_EQ(page->table->rowCount(), 0);
    EXPECT_FALSE(page->table->isColumnHidden(1));
    EXPECT_EQ(page->analysis->markdown(), QString());

    const qint64 ivanov = patient("Иванов", "Пётр");
    const qint64 a = doc({{"title", U("ОАК")}, {"patient_id", ivanov}, {"kind", "lab"}, {"text_source", "layer"},
                          {"text", U("Гемоглобин 135")}, {"taken_at", "2024-03-05"}, {"analysis", U("Норма.")}});
    const qint64 b = doc({{"title", U("Без пациента")}, {"kind", "imaging"}, {"text_source", "ocr"}});
    const qint64 c = doc({{"title", U("Выписка")}, {"patient_id", ivanov}, {"kind", "discharge"}});
    // This document has no taken_at, so its date column falls back to created_at. The time is set
    // late in the evening to make a shift of time zone visible.
    db.execute(QStringLiteral("UPDATE file SET created_at = '2024-03-05T22:30:00.000Z' WHERE id = ?"), {c});
    // The rows above were written behind the page's back. This one topic must refresh both the
    // patient filter and the table.
    Q_EMIT env.ctx().data_changed(QStringLiteral("patients"));

    ASSERT_EQ(page->filter->count(), 2);
    ASSERT_EQ(page->table->rowCount(), 3);
    const int rb = row_of(*page, b), rc = row_of(*page, c), ra = row_of(*page, a);
    EXPECT_EQ(cell(page->table, ra, 1), U("Иванов Пётр"));
    EXPECT_EQ(cell(page->table, ra, 2), U("Анализы"));
    EXPECT_EQ(cell(page->table, ra, 3), U("05.03.2024"));
    EXPECT_EQ(cell(page->table, ra, 4), U("есть"));
    EXPECT_EQ(cell(page->table, ra, 5), U("готов"));
    EXPECT_EQ(cell(page->table, rb, 1), QString());
    EXPECT_EQ(cell(page->table, rb, 2), U("Исследование"));
    EXPECT_EQ(ui::file_kind_label(QStringLiteral("weird")), U("weird"));  // a code the list lacks
    // The row has the source "ocr" but no text, so this column follows text_source: "layer" shows
    // "есть", "ocr" shows "распознан", and no source shows "нет".
    EXPECT_EQ(cell(page->table, rb, 4), U("распознан"));
    EXPECT_EQ(cell(page->table, rb, 5), U("—"));
    EXPECT_EQ(cell(page->table, rc, 3), U("05.03.2024"));  // created at 22:30 UTC, shown in UTC here
    EXPECT_EQ(cell(page->table, rc, 4), U("нет"));

    click_row(*page, a);
    EXPECT_EQ(page->analysis->markdown(), U("Норма."));
    EXPECT_EQ(page->text->markdown(), U("Гемоглобин 135"));
    // Two rows are now selected, but the detail view shows only the current one, the document
    // clicked last. It has neither text nor analysis, so both tabs show their placeholders.
    click_row(*page, c, Qt::ControlModifier);
    EXPECT_EQ(page->sel_info->text(), U("Выделено: 2"));
    EXPECT_EQ(page->analysis->markdown(), U("_Нажмите «Расшифровать ардексулем»._"));
    EXPECT_EQ(page->text->markdown(), U("_Текст не извлечён (скан без распознавания)._"));

    // Ctrl+arrow moves the current row without changing the selection: the
    // detail view follows it.
    click_row(*page, a);
    const int before = page->table->currentRow();
    // Down from the top row and Up from elsewhere, so the key has a row to move to wherever the
    // sorting put this document.
    QTest::keyClick(page->table, before == 0 ? Qt::Key_Down : Qt::Key_Up, Qt::ControlModifier);
    ASSERT_NE(page->table->currentRow(), before);
    EXPECT_EQ(page->selected_ids(), QList<qint64>{a});
    EXPECT_NE(page->analysis->markdown(), U("Норма."));

    // A reload keeps the current document by id, also when rows move.
    click_row(*page, a);
    // A new document changes the table around the current one. The checks below go by id and by
    // shown analysis, so keeping merely the row number would not be enough.
    doc({{"title", U("Новый")}});
    Q_EMIT env.ctx().data_changed(QStringLiteral("files"));
    EXPECT_EQ(ui::selected_id(page->table), a);
    EXPECT_EQ(page->analysis->markdown(), U("Норма."));

    // A patient filter hides the column and lists that patient only.
    page->set_patient(ivanov);
    // The filter also sets the patient that new documents are offered by default.
    EXPECT_EQ(page->default_patient, ivanov);
    EXPECT_TRUE(page->table->isColumnHidden(1));
    EXPECT_EQ(page->table->rowCount(), 2);
    EXPECT_TRUE(page->_select(c));
    // Another patient filter is on, so b is not listed: _select reports false and leaves the
    // selection on c.
    EXPECT_FALSE(page->_select(b));
    EXPECT_EQ(page->selected_ids(), QList<qint64>{c});

    // The current document deleted elsewhere: no row, empty tabs.
    db.delete_(QStringLiteral("file"), c);
    Q_EMIT env.ctx().data_changed(QStringLiteral("files"));
    // selected_id gives an empty optional when there is no current row.
    EXPECT_FALSE(ui::selected_id(page->table));
    EXPECT_EQ(page->text->markdown(), QString());

    // Another topic reloads nothing.
    doc({{"title", U("Ещё")}, {"patient_id", ivanov}});
    Q_EMIT env.ctx().data_changed(QStringLiteral("conversations"));
    // Only the first document is listed here. The new one belongs to the same patient, so a reload
    // would have shown 2 rows.
    EXPECT_EQ(page->table->rowCount(), 1);
}

// ---- adding and deleting --------------------------------------------------------------

TEST_F(FilesPageTest, AddingStoresTheCopyAndTheRowAsConfirmed) {
    const qint64 ivanov = patient("Иванов", "Пётр");
    const QString dir = env.env.root() + QStringLiteral("/in/Анализы крови");
    const QByteArray bytes = QByteArray("Hemoglobin 135 g/l\n");
    // The text is 18 characters and a line end, which is the "19 Б" expected in the dialog's hint.
    write(dir + QStringLiteral("/blood.txt"), bytes);
    write(dir + QStringLiteral("/second.txt"), QByteArray("Second file\n"));
    auto page = open_page();
    page->set_patient(ivanov);
    // Opening the page and setting the filter come before this point, so the list compared at the
    // end holds only what adding sent.
    topics.clear();

    // One picker returns two files, and the page opens an adding dialog for each in turn. Two
    // answers are queued to match.
    env.prompts.answer_paths({dir + QStringLiteral("/blood.txt"), dir + QStringLiteral("/second.txt")});
    QString hint;
    env.prompts.answer_modal([&](QDialog& d) {
        auto& a = dynamic_cast<ui::AddFileDialog&>(d);
        EXPECT_EQ(a.windowTitle(), U("Добавить документ"));
        EXPECT_EQ(a.title_e->text(), U("blood"));
        EXPECT_EQ(a.patient->currentData(), QVariant(ivanov));
        EXPECT_EQ(a.kind->currentData(), QVariant(QStringLiteral("lab")));  // from the folder name
        for (QLabel* l : a.findChildren<QLabel*>())
            if (l->objectName() == QStringLiteral("PageHint")) hint = l->text();
        // The title is replaced with blanks to reach the fallback: the stored title becomes
        // "Документ", not spaces and not the suggested file name.
        a.title_e->clear();
        kalivra::testing::type_text(a.title_e, QStringLiteral("   "));
        // The first entry stands for no patient, so the choice made here wins over the patient
        // taken from the filter and patient_id stays NULL.
        a.patient->setCurrentIndex(0);
        // A short date with a two-digit year is accepted and stored in ISO form, here as
        // 2026-01-05.
        kalivra::testing::type_text(a.taken, QStringLiteral("5.1.26"));
        click(a, U("Добавить"));
    });
    env.prompts.answer_modal(QDialog::Rejected);  // the second file is cancelled
    click(*page, U("Добавить файлы…"));

    EXPECT_EQ(hint, U("Файл: blood.txt, 19 Б, страниц: 1"));
    ASSERT_EQ(count("file"), 1);
    const repo::Record r = *db.one(QStringLiteral("SELECT * FROM file"));
    EXPECT_EQ(r.value("title"), U("Документ"));
    EXPECT_FALSE(r.value("patient_id").isValid());
    EXPECT_EQ(r.value("kind"), U("lab"));
    EXPECT_EQ(r.value("taken_at"), U("2026-01-05"));
    EXPECT_EQ(r.value("original_name"), U("blood.txt"));
    EXPECT_EQ(r.value("size").toLongLong(), bytes.size());
    EXPECT_EQ(r.value("sha256"), files::sha256_of(bytes));
    EXPECT_EQ(r.value("text_source"), U("layer"));
    EXPECT_EQ(r.value("pages").toInt(), 1);
    // Reading through the core gives back the original bytes, whatever form the copy has on disk.
    EXPECT_EQ(env.core().read_file(r.value("stored_name").toString()), bytes);
    // One stored file gives one broadcast, and the cancelled second file adds none.
    EXPECT_EQ(topics, QStringList{U("files")});
    EXPECT_EQ(env.prompts.count(PromptKind::Warn), 0);
}

TEST_F(FilesPageTest, AFileOverTheLimitIsRefusedWithoutReadingItWhole) {
    const QString big = env.env.root() + QStringLiteral("/big.pdf");
    {
        // The inner scope closes the file before the page opens it.
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 70 MiB is above the limit of 60 named in the message. Setting the size without writing
        // data keeps the test quick.
        ASSERT_TRUE(f.resize(qint64(70) * 1024 * 1024));  // sparse
    }
    auto page = open_page();
    env.prompts.answer_paths({big});
    click(*page, U("Добавить файлы…"));
    EXPECT_EQ(env.prompts.box_texts(), QStringList{U("big.pdf: Файл больше 60 МБ.")});
    // The refusal comes before the adding dialog, so no Modal prompt is counted and neither a row
    // nor a copy is left behind.
    EXPECT_EQ(env.prompts.count(PromptKind::Modal), 0);
    EXPECT_EQ(count("file"), 0);
    EXPECT_TRUE(QDir(env.core().paths.files_dir()).entryList(QDir::Files).isEmpty());
}

TEST_F(FilesPageTest, APdfWithNoPageIsRefusedWithItsReasonAndNothingStored) {
    // Two kinds of damage, a document without pages and one cut short, must end in the same
    // reason, each under its own file name.
    const std::pair<const char*, QByteArray> cases[] = {
        {"missing.pdf", kalivra::testing::make_pdf_without_pages()},
        {"cut.pdf", kalivra::testing::make_cut_pdf()},
    };
    auto page = open_page();
    for (const auto& [name, bytes] : cases) {
        const QString path = env.env.root() + u'/' + QString::fromLatin1(name);
        kalivra::testing::write_all(path, bytes);
        // Each round compares the whole list of boxes, so those of the round before are dropped
        // first.
        env.prompts.clear();
        env.prompts.answer_paths({path});
        click(*page, U("Добавить файлы…"));
        EXPECT_EQ(env.prompts.box_texts(),
                  QStringList{QString::fromLatin1(name) + U(": Не удалось прочитать PDF: в файле нет ни одной страницы.")});
        EXPECT_EQ(env.prompts.count(PromptKind::Modal), 0) << name << ": no adding dialog";
    }
    EXPECT_EQ(count("file"), 0);
    EXPECT_TRUE(QDir(env.core().paths.files_dir()).entryList(QDir::Files).isEmpty());
}

// Each document is removed copy first and row second. If the copy cannot be removed, its row stays
// and still points to it, and the documents after it are left alone.
TEST_F(FilesPageTest, DeletionGoesCopyThenRowInSelectionOrder) {
    const QByteArray bytes("x");
    const qint64 a = doc({{"title", U("Первый")}, {"original_name", "a.txt"}}, bytes);
    const qint64 b = doc({{"title", U("Второй")}, {"original_name", "b.txt"}}, bytes);
    const qint64 c = doc({{"title", U("Третий")}, {"original_name", "c.txt"}}, bytes);
    auto page = open_page();
    const QString files_dir = env.core().paths.files_dir();
    // The path is worked out from the row, so it can only be asked for while the row exists.
    auto copy_of = [&](qint64 id) { return files_dir + u'/' + row(id).value("stored_name").toString(); };

    // One document is named in the question; "Нет" deletes nothing.
    click_row(*page, b);
    // No answer is queued for this question, which counts as "Нет".
    click(*page, U("Удалить"));
    ASSERT_EQ(env.prompts.count(PromptKind::Ask), 1);
    const auto q = env.prompts.of(PromptKind::Ask)[0];
    EXPECT_EQ(q.text, U("Удалить документ «Второй»?"));
    EXPECT_EQ(q.yes, U("Удалить"));
    EXPECT_EQ(q.no, U("Нет"));
    EXPECT_TRUE(q.danger);
    EXPECT_EQ(count("file"), 3);

    // A folder in place of the second copy stops the batch there.
    const QString b_copy = copy_of(b), c_copy = copy_of(c), a_copy = copy_of(a);
    ASSERT_TRUE(QFile::remove(b_copy));
    // The folder has something inside, so it can be removed neither as a file nor as an empty
    // folder.
    ASSERT_TRUE(QDir().mkpath(b_copy + QStringLiteral("/inside")));
    page->table->selectAll();
    topics.clear();
    env.prompts.clear();
    env.prompts.answer_ask(true);
    click(*page, U("Удалить"));
    EXPECT_EQ(env.prompts.of(PromptKind::Ask)[0].text, U("Удалить выделенные документы: 3?"));
    // The table lists newest first: c, b, a.
    EXPECT_FALSE(QFile::exists(c_copy));
    EXPECT_FALSE(db.get(QStringLiteral("file"), c));
    // b failed while its copy was being removed, so its row is still there; a comes after it and
    // was never reached.
    EXPECT_TRUE(db.get(QStringLiteral("file"), b));
    EXPECT_TRUE(db.get(QStringLiteral("file"), a));
    EXPECT_TRUE(QFile::exists(a_copy));
    // The broadcast is sent after the last document, and the batch did not get that far. The open
    // page therefore still lists c.
    EXPECT_TRUE(topics.isEmpty());
    EXPECT_EQ(env.prompts.count(PromptKind::Error), 1);  // the hook's box

    // Without the obstacle: both go, one broadcast after the last.
    ASSERT_TRUE(QDir(b_copy).removeRecursively());
    // The reload drops c from the table, so selectAll below takes only b and a.
    Q_EMIT env.ctx().data_changed(QStringLiteral("files"));
    page->table->selectAll();
    topics.clear();
    env.prompts.answer_ask(true);
    click(*page, U("Удалить"));
    // b now has neither a copy nor the folder in its place, and its row is deleted all the same: a
    // missing copy does not stop a deletion.
    EXPECT_EQ(count("file"), 0);
    EXPECT_FALSE(QFile::exists(a_copy));
    EXPECT_EQ(topics, QStringList{U("files")});
}

// ---- folder import -----------------------------------------------------------------------

TEST_F(FilesPageTest, FolderImportOfATreeMadeNow) {
    // The tree has eight files. Six count as found: a.txt, b.TXT, same.txt, bad.pdf, scan.pdf and
    // zbig.pdf. The hidden folder and the "~$" file are passed over, and the ending is matched
    // without regard to case. Of the six, three are stored, one is a repeat and two cannot be
    // read.
    const QString root = env.env.root() + QStringLiteral("/Папка");
    const QByteArray letter("Discharge letter: admitted with pneumonia, treated, discharged home.\n");
    const QByteArray corrupt("%PDF-1.4\nthis is not really a pdf at all\n");
    const QByteArray scan = pdf_of("s");
    write(root + QStringLiteral("/a.txt"), letter);
    write(root + QStringLiteral("/sub/deeper/b.TXT"), QByteArray("Prescription: amoxicillin 500 mg three times a day.\n"));
    write(root + QStringLiteral("/sub/same.txt"), letter);  // the same content once more
    write(root + QStringLiteral("/.hidden/c.txt"), QByteArray("hidden"));
    write(root + QStringLiteral("/~$d.txt"), QByteArray("temporary"));
    write(root + QStringLiteral("/bad.pdf"), corrupt);
    write(root + QStringLiteral("/scan.pdf"), scan);
    {
        QFile f(root + QStringLiteral("/zbig.pdf"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(70) * 1024 * 1024));
    }
    // The expected reason is taken from the extractor itself with the same name and bytes, so the
    // test checks that the import passes it on and not how it is worded.
    QString corrupt_message;
    try {
        files::extract(QStringLiteral("bad.pdf"), corrupt);
    } catch (const Error& e) {
        corrupt_message = e.message();
    }
    ASSERT_FALSE(corrupt_message.isEmpty());

    const qint64 ivanov = patient("Иванов", "Пётр");
    auto page = open_page();
    number_scans();
    env.prompts.answer_paths({root});
    QString found;
    env.prompts.answer_modal([&](QDialog& d) {
        auto& f = dynamic_cast<ui::FolderImportDialog&>(d);
        for (QLabel* l : f.findChildren<QLabel*>())
            if (l->objectName() == QStringLiteral("PageHint")) found = l->text();
        EXPECT_EQ(f.kind->currentData(), QVariant(QStringLiteral("auto")));
        EXPECT_TRUE(f.ocr->isChecked());
        // The patient is found by id, so the test does not depend on where the name stands in the
        // list.
        f.patient->setCurrentIndex(f.patient->findData(ivanov));
        click(f, U("Загрузить и спросить"));
    });
    int images_before = -1;
    QString consent_text;
    // Queued between the import dialog and the question, since recognition has to be agreed to
    // before the new documents can be asked about.
    agree_to_consent(&consent_text, &images_before);
    QList<qint64> ticked;
    env.prompts.answer_modal([&](QDialog& d) {
        ticked = dynamic_cast<ui::MultiAskDialog&>(d).selected_ids();
        d.reject();
    });
    click(*page, U("Анализ папки…"));
    ASSERT_TRUE(runner_idle(*page));
    // Import dialog, consent and question make three. The question opens only after recognition
    // has ended, so waiting for the runner alone would be too early.
    ASSERT_TRUE(wait_until([&] { return env.prompts.count(PromptKind::Modal) == 3; }));

    EXPECT_EQ(found.section(u'\n', 0, 0), U("Найдено файлов: 6 (.pdf 3, .txt 3)"));
    EXPECT_EQ(images_before, 0);
    // Only scan.pdf needs recognition and it has one page, so the consent text names 1.
    EXPECT_TRUE(consent_text.contains(U("<b>1</b>"))) << consent_text.toStdString();

    // Four stored (a, b, scan) — the copy of a counts as already there.
    const repo::Records rows = repo::list_files(db);
    ASSERT_EQ(rows.size(), 3);
    QMap<QString, repo::Record> by_name;
    // Keyed by original name; QMap keeps its keys sorted, so they can be compared with a fixed
    // list. Each id is read again through row() to get the whole record.
    for (const repo::Record& r : rows) by_name[row(r.value("id").toLongLong()).value("original_name").toString()] =
        row(r.value("id").toLongLong());
    ASSERT_EQ(by_name.keys(), (QStringList{U("a.txt"), U("b.TXT"), U("scan.pdf")}));
    const QMap<QString, QString> originals{{U("a.txt"), root + U("/a.txt")},
                                           {U("b.TXT"), root + U("/sub/deeper/b.TXT")},
                                           {U("scan.pdf"), root + U("/scan.pdf")}};
    for (auto it = originals.begin(); it != originals.end(); ++it) {
        QFile f(it.value());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // Each stored copy must equal the file it came from, which also shows that the names were
        // not mixed up within the batch.
        EXPECT_EQ(env.core().read_file(by_name[it.key()].value("stored_name").toString()), f.readAll()) << it.key().toStdString();
    }
    for (const repo::Record& r : by_name) EXPECT_EQ(r.value("patient_id").toLongLong(), ivanov);
    EXPECT_EQ(by_name["scan.pdf"].value("text"), U("Скан 1"));
    EXPECT_EQ(by_name["scan.pdf"].value("text_source"), U("ocr"));

    EXPECT_EQ(count("consent_log"), 1);
    EXPECT_EQ(db.one(QStringLiteral("SELECT kind, pages FROM consent_log"))->value("pages").toInt(), 1);

    // The counts add up to the files found: 3 + 1 + 2 = 6. Each unreadable file has a line with
    // its own reason.
    const QString summary = U("Загружено документов: 3, уже были: 1, не прочитано: 2.\nbad.pdf: ") + corrupt_message +
                            U("\nzbig.pdf: Файл больше 60 МБ.");
    EXPECT_EQ(env.prompts.box_texts(), QStringList{summary});
    QSet<qint64> want;
    for (const repo::Record& r : by_name) want.insert(r.value("id").toLongLong());
    // Compared as sets, because the order of the documents in the dialog is not what is checked
    // here.
    EXPECT_EQ(QSet<qint64>(ticked.begin(), ticked.end()), want);
    EXPECT_EQ(page->default_patient, ivanov);
    // The page moves its filter to the patient chosen in the import dialog, so the new documents
    // are the ones in view.
    EXPECT_EQ(page->filter->currentData(), QVariant(ivanov));
    EXPECT_EQ(page->stage->text(), QString());
}

TEST_F(FilesPageTest, FolderImportWithConsentRefusedOrRecognitionOff) {
    const QString root = env.env.root() + QStringLiteral("/scans");
    write(root + QStringLiteral("/one.pdf"), pdf_of("s"));
    // A text page followed by a scan: the file has text of its own and still counts among the
    // scans that wait for recognition.
    write(root + QStringLiteral("/two.pdf"), pdf_of("ts"));
    auto page = open_page();
    env.prompts.answer_paths({root});
    env.prompts.answer_modal([&](QDialog& d) { click(d, U("Загрузить и спросить")); });
    env.prompts.answer_modal(QDialog::Rejected);  // consent refused
    env.prompts.answer_modal(QDialog::Rejected);  // the question
    click(*page, U("Анализ папки…"));
    // value(0) gives an empty string when no box was shown, so the comparison fails instead of
    // reading past the end of the list.
    EXPECT_EQ(env.prompts.box_texts().value(0),
              U("Загружено документов: 2.\nСканы без распознавания: 2 (распознать позже — «Расшифровать»)."));
    EXPECT_EQ(count("consent_log"), 0);
    EXPECT_EQ(env.service.count("/ocr/page"), 0);
    // The text-layer page of the mixed PDF is stored with "layer".
    EXPECT_EQ(db.one(QStringLiteral("SELECT text_source FROM file WHERE original_name = 'two.pdf'"))->value("text_source"),
              U("layer"));

    // Again with recognition switched off: everything already there.
    env.prompts.clear();
    env.prompts.answer_paths({root});
    env.prompts.answer_modal([&](QDialog& d) {
        // Recognition is ticked by default, so one click switches it off.
        dynamic_cast<ui::FolderImportDialog&>(d).ocr->click();
        click(d, U("Загрузить и спросить"));
    });
    click(*page, U("Анализ папки…"));
    // Both files are known by now. Nothing is stored twice, and the summary has no line about
    // scans because this run added none.
    EXPECT_EQ(env.prompts.box_texts().value(0), U("Загружено документов: 0, уже были: 2."));
    EXPECT_EQ(count("file"), 2);
}

// ---- recognition -----------------------------------------------------------------------------

TEST_F(FilesPageTest, RecognitionOfOneDocumentAfterConsentInPageOrder) {
    const QString path = env.env.root() + QStringLiteral("/mixed.pdf");
    // One page with a text layer and two scans, so the consent names 2 pages and not 3.
    write(path, pdf_of("tss"));
    auto page = open_page();
    StageWatch watch(&env.ctx().bridge(), page->stage);
    number_scans();

    env.prompts.answer_paths({path});
    env.prompts.answer_modal([&](QDialog& d) { click(d, U("Добавить")); });
    QString consent_text;
    int images_before = -1;
    agree_to_consent(&consent_text, &images_before);
    env.prompts.answer_ask(false);  // "Позже"
    // Clears what was noted before the click. The note() right after the click catches the text
    // set during it, before any delivery reaches the bridge.
    watch.seen.clear();
    click(*page, U("Добавить файлы…"));
    watch.note();
    ASSERT_TRUE(runner_idle(*page));
    // The question follows the end of recognition and is waited for separately. The note() after
    // it records the cleared stage text.
    ASSERT_TRUE(wait_until([&] { return env.prompts.count(PromptKind::Ask) == 1; }));
    watch.note();

    EXPECT_TRUE(consent_text.contains(U("<b>2</b>")));
    EXPECT_EQ(images_before, 0);
    EXPECT_EQ(watch.seen, (QStringList{U("Отправляем запрос…"), U("Распознано страниц: 1 из 2"),
                                       U("Распознано страниц: 2 из 2"), QString()}));
    const repo::Record r = *db.one(QStringLiteral("SELECT * FROM file"));
    // The text layer of page 1 comes first and the scans follow in page order, with a blank line
    // between pages. One recognised page is enough to make the source "ocr" for the whole
    // document.
    EXPECT_EQ(r.value("text"), TEXT_LINE + u'\n' + TEXT_LINE + U("\n\nСкан 1\n\nСкан 2"));
    EXPECT_EQ(r.value("text_source"), U("ocr"));
    const auto q = env.prompts.of(PromptKind::Ask)[0];
    EXPECT_EQ(q.text, U("Страницы распознаны. Расшифровать документ ардексулем сейчас?"));
    EXPECT_EQ(q.yes, U("Расшифровать"));
    EXPECT_EQ(q.no, U("Позже"));
    EXPECT_EQ(db.one(QStringLiteral("SELECT pages FROM consent_log"))->value("pages").toInt(), 2);
}

TEST_F(FilesPageTest, RefusedConsentSendsNothingAndLogsNothing) {
    const QString path = env.env.root() + QStringLiteral("/scan.png");
    write(path, kalivra::testing::encode(kalivra::testing::make_noise(200, 200), "PNG"));
    auto page = open_page();
    env.prompts.answer_paths({path});
    env.prompts.answer_modal([&](QDialog& d) { click(d, U("Добавить")); });
    env.prompts.answer_modal(QDialog::Rejected);
    click(*page, U("Добавить файлы…"));
    // Lets the event loop run for a moment, so a request sent late by mistake would show up in the
    // counts below.
    QTest::qWait(100);
    EXPECT_EQ(env.prompts.box_texts(),
              QStringList{U("Файл сохранён без распознавания. Распознать можно позже кнопкой «Расшифровать».")});
    EXPECT_EQ(env.service.count("/ocr/page"), 0);
    EXPECT_EQ(count("consent_log"), 0);
    // The document itself is kept: refusing consent stops the sending, not the storing.
    EXPECT_EQ(db.one(QStringLiteral("SELECT text_source FROM file"))->value("text_source"), U("none"));
}

TEST_F(FilesPageTest, ABatchFailingOnTheSecondDocumentKeepsTheFirst) {
    const qint64 a = doc({{"title", U("Первый")}, {"original_name", "a.pdf"}}, pdf_of("s"));
    const qint64 b = doc({{"title", U("Второй")}, {"original_name", "b.pdf"}}, pdf_of("s"));
    const qint64 c = doc({{"title", U("Третий")}, {"original_name", "c.pdf"}}, pdf_of("s"));
    auto page = open_page();
    // Each document has one page, so the second request belongs to the second document of the
    // batch.
    number_scans(2);
    page->table->selectAll();
    int images_before = -1;
    agree_to_consent(nullptr, &images_before);
    click(*page, U("Распознать выделенные"));
    ASSERT_TRUE(runner_idle(*page));
    // Gives a wrongly continued batch the time to send its third request before the requests are
    // counted.
    QTest::qWait(50);

    EXPECT_EQ(images_before, 0);
    EXPECT_EQ(env.service.count("/ocr/page"), 2);  // the third is never sent
    // The table lists newest first: c, b, a.
    EXPECT_EQ(row(c).value("text"), U("Скан 1"));
    EXPECT_EQ(row(c).value("text_source"), U("ocr"));
    EXPECT_FALSE(row(b).value("text").isValid());
    EXPECT_FALSE(row(a).value("text").isValid());
    EXPECT_EQ(env.prompts.count(PromptKind::Error), 1);
    EXPECT_EQ(env.prompts.count(PromptKind::Info), 0);
    // Consent is asked once for the whole batch before the first page goes out, so the log says 3
    // although only 2 pages were sent.
    EXPECT_EQ(db.one(QStringLiteral("SELECT pages FROM consent_log"))->value("pages").toInt(), 3);
}

TEST_F(FilesPageTest, ABatchCountsOnlyTheTextsItSaved) {
    const qint64 a = doc({{"title", U("Первый")}, {"original_name", "a.pdf"}}, pdf_of("s"));
    const qint64 b = doc({{"title", U("Второй")}, {"original_name", "b.pdf"}}, pdf_of("s"));
    const qint64 c = doc({{"title", U("Третий")}, {"original_name", "c.pdf"}}, pdf_of("s"));
    // The database refuses to store the second document's text.
    db.execute(QStringLiteral("CREATE TRIGGER refuse_text BEFORE UPDATE OF text ON file WHEN NEW.id = %1 "
                                    "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;")
                         .arg(b));
    auto page = open_page();
    number_scans();
    page->table->selectAll();
    agree_to_consent();
    click(*page, U("Распознать выделенные"));
    ASSERT_TRUE(runner_idle(*page));
    ASSERT_TRUE(wait_until([&] { return env.prompts.count(PromptKind::Info) == 1; }));

    EXPECT_EQ(env.service.count("/ocr/page"), 3) << "the batch goes on after the failed save";
    EXPECT_EQ(row(c).value("text"), U("Скан 1"));
    EXPECT_FALSE(row(b).value("text").isValid());
    // The number 3 shows that the second page was recognised and used up "Скан 2"; only saving it
    // failed.
    EXPECT_EQ(row(a).value("text"), U("Скан 3"));
    // The three documents are split into 2 saved and 1 not saved, so the box does not claim more
    // than the database holds.
    EXPECT_EQ(env.prompts.box_texts(), QStringList{U("Распознано документов: 2, не сохранено: 1 (подробности в "
                                                     "журнале). Теперь можно задать вопрос по ним.")});
    EXPECT_EQ(env.prompts.count(PromptKind::Error), 0) << "no box of its own for the failed save";
    EXPECT_TRUE(env.log_text().contains(U("recognised text not saved")));
    EXPECT_FALSE(env.log_text().contains(U("Скан"))) << "no recognised text in the log";
}

TEST_F(FilesPageTest, CopiesReadAgainReportByTheirOwnBoxes) {
    // The row names a copy that was never written, so reading it has to fail.
    const qint64 gone = doc({{"title", U("Пропавший")}, {"original_name", "gone.pdf"},
                             {"stored_name", "0123456789abcdef0123456789abcdef.pdf"}});
    auto page = open_page();
    click_row(*page, gone);
    click(*page, U("Расшифровать ардексулем"));
    ASSERT_EQ(env.prompts.count(PromptKind::Error), 1);
    EXPECT_TRUE(env.prompts.box_texts()[0].startsWith(U("Не удалось прочитать копию файла: ")));
    env.prompts.clear();
    // The same missing copy is reported in another way here: the batch warns with the document's
    // title in front, since several documents may be selected.
    click(*page, U("Распознать выделенные"));
    ASSERT_EQ(env.prompts.count(PromptKind::Warn), 1);
    EXPECT_TRUE(env.prompts.box_texts()[0].startsWith(U("Пропавший: ")));

    // A copy with a text layer: its text is stored before the preview and
    // stays when the preview is cancelled.
    const qint64 layered = doc({{"title", U("С текстом")}, {"original_name", "t.txt"}}, QByteArray("Ferritin 40\n"));
    Q_EMIT env.ctx().data_changed(QStringLiteral("files"));
    ASSERT_TRUE(page->_select(layered));
    env.prompts.clear();
    env.prompts.answer_modal(QDialog::Rejected);
    click(*page, U("Расшифровать ардексулем"));
    EXPECT_EQ(env.prompts.count(PromptKind::Modal), 1);
    EXPECT_EQ(row(layered).value("text"), U("Ferritin 40"));
    EXPECT_EQ(row(layered).value("text_source"), U("layer"));
    // The cancelled preview stopped the request, and the text stored on the way stays.
    EXPECT_EQ(env.service.count("/llm/messages"), 0);
}

// The filter stands on a patient and the new document is given none. To show it and its analysis,
// the page has to go back to the entry for all patients and select the document there.
TEST_F(FilesPageTest, RecognisedScanAnalysedAtOnceUnderAllPatients) {
    const qint64 ivanov = patient("Иванов", "Пётр");
    const QString path = env.env.root() + QStringLiteral("/photo.png");
    write(path, kalivra::testing::encode(kalivra::testing::make_noise(200, 200), "PNG"));
    auto page = open_page();
    page->set_patient(ivanov);
    number_scans();
    env.prompts.answer_paths({path});
    env.prompts.answer_modal([&](QDialog& d) {
        dynamic_cast<ui::AddFileDialog&>(d).patient->setCurrentIndex(0);  // no patient
        click(d, U("Добавить"));
    });
    agree_to_consent();
    // The order of the queue is the adding dialog, the consent, this question and then the
    // preview.
    env.prompts.answer_ask(true);                 // "Расшифровать"
    env.prompts.answer_modal(QDialog::Accepted);  // the preview
    click(*page, U("Добавить файлы…"));
    // Recognition and analysis are two runs with an idle moment between them. Waiting for the
    // analysis request first keeps the next line from taking the end of the first run for the end
    // of both.
    ASSERT_TRUE(wait_until([&] { return env.service.count("/llm/messages") == 1; }));
    ASSERT_TRUE(runner_idle(*page));
    const qint64 id = db.one(QStringLiteral("SELECT id FROM file"))->value("id").toLongLong();
    EXPECT_EQ(page->filter->currentIndex(), 0);
    EXPECT_EQ(ui::selected_id(page->table), id);
    EXPECT_EQ(row(id).value("text"), U("Скан 1"));
    EXPECT_EQ(row(id).value("analysis"), U("Ответ сервиса."));
    EXPECT_EQ(page->analysis->markdown(), U("Ответ сервиса."));
}

TEST_F(FilesPageTest, QuestionAcrossDocumentsRecognisesFirstAndReopens) {
    const qint64 t = doc({{"title", U("С текстом")}, {"text", U("Гемоглобин 135")}});
    const qint64 sc = doc({{"title", U("Скан")}, {"original_name", "s.pdf"}}, pdf_of("s"));
    auto page = open_page();
    number_scans();
    // The question about missing text comes before the consent, and the dialog with the documents
    // opens only when recognition is done.
    env.prompts.answer_ask(true);  // "Распознать"
    int images_before = -1;
    agree_to_consent(nullptr, &images_before);
    QList<qint64> ticked;
    env.prompts.answer_modal([&](QDialog& d) {
        ticked = dynamic_cast<ui::MultiAskDialog&>(d).selected_ids();
        d.reject();
    });
    click(*page, U("Вопрос по документам…"));
    ASSERT_TRUE(wait_until([&] { return env.prompts.count(PromptKind::Modal) == 2; }, 15000));
    ASSERT_EQ(env.prompts.count(PromptKind::Ask), 1);
    const auto q = env.prompts.of(PromptKind::Ask)[0];
    EXPECT_EQ(q.text, U("Документов без текста (сканы, фото): 1. Распознать их сейчас, чтобы включить в анализ?"));
    EXPECT_EQ(q.yes, U("Распознать"));
    EXPECT_EQ(q.no, U("Без них"));
    EXPECT_EQ(images_before, 0);
    EXPECT_EQ(row(sc).value("text"), U("Скан 1"));
    // The scan has text by now, so it is ticked along with the document that had text from the
    // start.
    EXPECT_EQ(QSet<qint64>(ticked.begin(), ticked.end()), (QSet<qint64>{t, sc}));
    // The dialog was closed without asking, so no conversation was written.
    EXPECT_EQ(count("conversation"), 0);
}

// ---- analysis --------------------------------------------------------------------------------

TEST_F(FilesPageTest, StreamedAnalysisNeverWritesIntoAnotherRow) {
    const qint64 a = doc({{"title", U("ОАК")}, {"kind", "lab"}, {"text", U("Гемоглобин 135")}});
    const qint64 b = doc({{"title", U("УЗИ")}, {"text", U("Щитовидная железа")}, {"analysis", U("Старый разбор УЗИ")}});
    auto page = open_page();
    // The answer comes in three parts so that the test can change rows between the first and the
    // last. The stored analysis must still be the three joined together.
    env.service.push("/llm/messages",
                     FakeReply::events({{U("start"), {{"engine", "fake-engine"}}},
                                        {U("delta"), {{"text", "Первая часть."}}},
                                        {U("delta"), {{"text", " Вторая часть."}}},
                                        {U("delta"), {{"text", " Третья часть."}}},
                                        {U("done"), {{"stop_reason", "end_turn"}}}},
                                       500));
    click_row(*page, a);
    env.prompts.answer_modal(QDialog::Accepted);  // the preview
    click(*page, U("Расшифровать ардексулем"));
    // Waits for the moment when only the first part is shown, which proves that the row change
    // below happens in mid-stream.
    ASSERT_TRUE(wait_until([&] { return page->analysis->markdown() == U("Первая часть."); }));

    click_row(*page, b);  // the window answers while the stream runs
    EXPECT_TRUE(page->runner->active());
    // The view belongs to the current row. Parts that arrive for a are kept out of it while b is
    // shown, and b's stored analysis is not touched either.
    EXPECT_EQ(page->analysis->markdown(), U("Старый разбор УЗИ"));
    ASSERT_TRUE(runner_idle(*page));
    EXPECT_EQ(page->analysis->markdown(), U("Старый разбор УЗИ"));
    EXPECT_EQ(row(a).value("analysis"), U("Первая часть. Вторая часть. Третья часть."));
    EXPECT_EQ(row(b).value("analysis"), U("Старый разбор УЗИ"));
    click_row(*page, a);
    EXPECT_EQ(page->analysis->markdown(), U("Первая часть. Вторая часть. Третья часть."));
    // The task type follows the kind of the document: "lab" is sent as lab_analysis.
    EXPECT_EQ(env.service.requests("/llm/messages")[0].json().value("task_type", ""), "lab_analysis");
}

TEST_F(FilesPageTest, TheAnalysisKeepsItsReadersPlaceAndAReloadRebuildsTheDetailOnce) {
    QString lines;
    // 150 lines are more than the view can show, so there is something to scroll. The assertion on
    // the bar's maximum guards this.
    for (int i = 1; i <= 150; ++i) lines += U("Показатель ") + QString::number(i) + U(" в норме\n");
    const qint64 a = doc({{"title", U("ОАК")}, {"kind", "lab"}, {"text", lines}, {"analysis", lines}});
    // b has the same analysis text as a, so going to the top on a change of row cannot be a side
    // effect of shorter content.
    const qint64 b = doc({{"title", U("УЗИ")}, {"text", U("Щитовидная железа")}, {"analysis", lines}});
    auto page = open_page();
    click_row(*page, a);
    QScrollBar* bar = page->analysis->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    const int place = bar->value();

    // A reload shows the same document again once, in the same place.
    QSignalSpy one_show(page->text->document(), &QTextDocument::contentsChanged);
    page->_show();
    const int per_show = int(one_show.count());
    ASSERT_GT(per_show, 0);
    // A second spy starts counting from zero for the reload.
    QSignalSpy reload(page->text->document(), &QTextDocument::contentsChanged);
    Q_EMIT env.ctx().data_changed(QStringLiteral("files"));
    EXPECT_EQ(reload.count(), per_show);
    EXPECT_EQ(bar->value(), place);
    // Another document starts at its top.
    click_row(*page, b);
    EXPECT_EQ(bar->value(), 0);

    // A streamed analysis keeps the place the doctor scrolled to, up to the stored answer.
    click_row(*page, a);
    FakeReply reply = FakeReply::events({{U("start"), {{"engine", "fake-engine"}}},
                                         {U("delta"), {{"text", lines.toStdString()}}},
                                         {U("delta"), {{"text", "Итог: без отклонений."}}},
                                         {U("done"), {{"stop_reason", "end_turn"}}}});
    // The chunks are numbered from 0: start, first part, second part, done. The reply stops at the
    // second part until step() lets it go on, which leaves time to scroll in a known state.
    reply.chunks[2].hold = true;
    env.service.push("/llm/messages", reply);
    env.prompts.answer_modal(QDialog::Accepted);  // the preview
    click(*page, U("Расшифровать ардексулем"));
    ASSERT_TRUE(wait_until([&] { return page->analysis->toPlainText().endsWith(U("Показатель 150 в норме")); }));
    bar->setValue(bar->maximum() / 2);
    const int reading = bar->value();
    // The place must not be the top, or a view that jumped back to the top would pass the last
    // check.
    ASSERT_GT(reading, 0);
    env.service.step();
    ASSERT_TRUE(runner_idle(*page));
    EXPECT_TRUE(page->analysis->toPlainText().endsWith(U("Итог: без отклонений.")));
    EXPECT_EQ(row(a).value("analysis"), lines + U("Итог: без отклонений."));
    // Checked after the run has ended, so the place has outlasted both the late part and the
    // display of the stored answer.
    EXPECT_EQ(bar->value(), reading);
}

TEST_F(FilesPageTest, ABatchOfThreeStopsAtTheFailingSecond) {
    const qint64 a = doc({{"title", U("Первый")}, {"text", U("текст один")}});
    const qint64 b = doc({{"title", U("Второй")}, {"text", U("текст два")}});
    const qint64 c = doc({{"title", U("Третий")}, {"text", U("текст три")}});
    doc({{"title", U("Скан")}});
    auto page = open_page();
    // Pushed replies are used in order: the first document gets an answer, the second the error
    // below.
    env.service.push("/llm/messages", FakeReply::events({{U("start"), {{"engine", "fake-engine"}}},
                                                         {U("delta"), {{"text", "Разбор."}}},
                                                         {U("done"), {{"stop_reason", "end_turn"}}}}));
    env.service.push("/llm/messages", FakeReply::error(400, QStringLiteral("bad_request")));
    // Four documents are selected, but the scan has no text. The preview therefore speaks of 3 to
    // analyse and 1 left out.
    page->table->selectAll();
    QString info;
    env.prompts.answer_modal([&](QDialog& d) {
        for (QLabel* l : d.findChildren<QLabel*>())
            if (l->text().startsWith(U("Будет"))) info = l->text();
        d.accept();
    });
    click(*page, U("Расшифровать ардексулем"));
    ASSERT_TRUE(runner_idle(*page));
    // Gives a third request the time to appear, should the batch wrongly go on after the error.
    QTest::qWait(50);

    EXPECT_TRUE(info.startsWith(U("Будет расшифровано документов: 3, по очереди. Без текста (пропущены): 1. Ниже — всё, "
                                  "что уйдёт riruzerud.")))
        << info.toStdString();
    EXPECT_EQ(env.service.count("/llm/messages"), 2);
    // Newest first: c is the first of the batch.
    EXPECT_EQ(row(c).value("analysis"), U("Разбор."));
    EXPECT_FALSE(row(b).value("analysis").isValid());
    // The failure ends the batch with one error box and no summary. The answer saved before it
    // stays.
    EXPECT_FALSE(row(a).value("analysis").isValid());
    EXPECT_EQ(env.prompts.count(PromptKind::Error), 1);
    EXPECT_EQ(env.prompts.count(PromptKind::Info), 0);
}

TEST_F(FilesPageTest, ABatchOfTwoCountsItsStagesAndEnds) {
    doc({{"title", U("Первый")}, {"text", U("текст один")}});
    doc({{"title", U("Второй")}, {"text", U("текст два")}});
    auto page = open_page();
    StageWatch watch(&env.ctx().bridge(), page->stage);
    page->table->selectAll();
    env.prompts.answer_modal(QDialog::Accepted);
    // The stage list is emptied before the click and noted by hand right after it, so it starts
    // with the text set while the click was handled.
    watch.seen.clear();
    click(*page, U("Расшифровать ардексулем"));
    watch.note();
    ASSERT_TRUE(runner_idle(*page));
    ASSERT_TRUE(wait_until([&] { return env.prompts.count(PromptKind::Info) == 1; }));
    watch.note();
    const QStringList first{U("Отправляем запрос…"), U("Расшифровка 1 из 2: Второй")};
    // mid() returns a shorter list when fewer texts were seen, so the check fails cleanly instead
    // of reading past the end.
    EXPECT_EQ(watch.seen.mid(0, 2), first);
    EXPECT_TRUE(watch.seen.contains(U("Расшифровка 2 из 2: Первый")));
    EXPECT_EQ(watch.seen.back(), QString());
    EXPECT_EQ(env.prompts.box_texts(), QStringList{U("Расшифровано документов: 2.")});
    // Each saved analysis sends its own broadcast, so two documents give two. The rows made by
    // doc() above sent none.
    EXPECT_EQ(topics.count(U("files")), 2);
    EXPECT_EQ(cell(page->table, 0, 5), U("готов"));
    EXPECT_EQ(cell(page->table, 1, 5), U("готов"));
}

TEST_F(FilesPageTest, WhileARequestRunsOtherRequestsAreRefused) {
    const qint64 a = doc({{"title", U("ОАК")}, {"text", U("Гемоглобин 135")}});
    FakeReply stalled = FakeReply::events({{U("start"), {{"engine", "e"}}}});
    // The reply begins and does not finish, so the runner stays busy for the rest of the test.
    stalled.stall = true;
    env.service.push("/llm/messages", stalled);
    const QString path = env.env.root() + QStringLiteral("/photo.png");
    write(path, kalivra::testing::encode(kalivra::testing::make_noise(120, 120), "PNG"));
    auto page = open_page();
    click_row(*page, a);
    env.prompts.answer_modal(QDialog::Accepted);
    click(*page, U("Расшифровать ардексулем"));
    ASSERT_TRUE(page->runner->active());
    // Drops the preview from the counts, so that what follows concerns only the refused actions.
    env.prompts.clear();

    // A new scan is stored and its recognition refused without a consent dialog.
    env.prompts.answer_paths({path});
    env.prompts.answer_modal([&](QDialog& d) { click(d, U("Добавить")); });
    click(*page, U("Добавить файлы…"));
    // The one dialog is the adding dialog. Consent is not even asked while another request runs,
    // and the scan is stored for later.
    EXPECT_EQ(env.prompts.count(PromptKind::Modal), 1);
    EXPECT_EQ(env.prompts.box_texts(), QStringList{U("Идёт другой запрос к riruzerud. Распознать скан можно после его "
                                                     "завершения — кнопкой «Расшифровать».")});
    EXPECT_EQ(count("file"), 2);

    env.prompts.clear();
    click(*page, U("Вопрос по документам…"));
    // Makes the document with text the current one again, so that the next button acts on it.
    click_row(*page, a);
    click(*page, U("Расшифровать ардексулем"));
    // The same message twice, once for each of the two buttons pressed; neither opened a dialog.
    EXPECT_EQ(env.prompts.box_texts(), (QStringList{U("Дождитесь завершения текущего запроса к riruzerud."),
                                                    U("Дождитесь завершения текущего запроса к riruzerud.")}));
    EXPECT_EQ(env.prompts.count(PromptKind::Modal), 0);
    EXPECT_EQ(count("consent_log"), 0);
    // The stalled request is ended by the context's shut-down.
}

// ---- questions -------------------------------------------------------------------------------

TEST_F(FilesPageTest, QuestionAcrossDocumentsChoosesOnePatient) {
    const qint64 ivanov = patient("Иванов", "Пётр");
    const qint64 petrova = patient("Петрова", "Анна");
    const qint64 i1 = doc({{"title", U("ОАК Иванова")}, {"patient_id", ivanov}, {"text", U("Гемоглобин 135")}});
    const qint64 p1 = doc({{"title", U("ОАК Петровой")}, {"patient_id", petrova}, {"text", U("Гемоглобин 120")}});
    const qint64 u1 = doc({{"title", U("Без пациента")}, {"text", U("Ферритин 40")}});
    const qint64 u2 = doc({{"title", U("Ещё без пациента")}, {"text", U("ТТГ 2,1")}});
    auto page = open_page();
    // Queues an answer that ticks exactly the given documents and asks. The ids and the question
    // are captured by value because the answer runs after this call has returned.
    auto tick_only = [this](QSet<qint64> ids, QString question = {}) {
        env.prompts.answer_modal([ids, question](QDialog& d) {
            auto& m = dynamic_cast<ui::MultiAskDialog&>(d);
            for (int i = 0; i < m.list->count(); ++i) {
                QListWidgetItem* it = m.list->item(i);
                // Every item is set one way or the other, so the ticks the dialog starts with do
                // not matter.
                it->setCheckState(ids.contains(it->data(Qt::UserRole).toLongLong()) ? Qt::Checked : Qt::Unchecked);
            }
            m.question->setPlainText(question);
            click(m, U("Спросить"));
        });
    };

    // Two patients: refused, nothing written.
    tick_only({i1, p1});
    click(*page, U("Вопрос по документам…"));
    EXPECT_EQ(env.prompts.box_texts(),
              QStringList{U("Отмеченные документы относятся к разным пациентам. Выберите пациента в фильтре или "
                            "отметьте документы одного пациента.")});
    EXPECT_EQ(count("conversation"), 0);
    EXPECT_EQ(env.service.count("/llm/messages"), 0);

    // A cancelled preview leaves no conversation.
    env.prompts.clear();
    // One patient's document together with an unassigned one is allowed: unlike the pair above, it
    // gets as far as the preview.
    tick_only({i1, u1});
    env.prompts.answer_modal(QDialog::Rejected);
    click(*page, U("Вопрос по документам…"));
    // The conversation is written only once the preview has been accepted.
    EXPECT_EQ(count("conversation"), 0);

    // One patient's with unassigned ones under "Все пациенты": no patient.
    const QString question = U("🩸 Как менялся гемоглобин и ферритин по всем анализам за последние два года наблюдения у пациента?");
    tick_only({i1, u1, u2}, question);
    QString preview_info;
    env.prompts.answer_modal([&](QDialog& d) {
        for (QLabel* l : d.findChildren<QLabel*>())
            if (l->text().startsWith(U("Videdovud получит"))) preview_info = l->text();
        d.accept();
    });
    click(*page, U("Вопрос по документам…"));
    ASSERT_TRUE(runner_idle(*page));
    EXPECT_TRUE(preview_info.startsWith(U("Videdovud получит обезличенный текст 3 документов и карточку пациента.")))
        << preview_info.toStdString();
    const repo::Record conv = *db.one(QStringLiteral("SELECT * FROM conversation"));
    // The filter is on all patients and two of the three documents belong to nobody, so the
    // question is not tied to the one patient among them.
    EXPECT_FALSE(conv.value("patient_id").isValid());
    EXPECT_EQ(conv.value("kind"), U("docs"));
    // The question is cut after 70 characters, and the emoji counts as one of them although it
    // takes two UTF-16 units. The 70th character is the space after "два", which is kept. A cut at
    // 70 units would have ended at "два".
    EXPECT_EQ(conv.value("title"), U("Вопрос по 3 документам: 🩸 Как менялся гемоглобин и ферритин по всем анализам за последние два "));
    EXPECT_TRUE(topics.contains(U("conversations")));
    // The result window is a child of the page and is still open after the run, so it can be
    // looked up here and closed by hand.
    const auto results = page->findChildren<ui::ResultDialog*>();
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results[0]->view->markdown(), U("Ответ сервиса."));
    EXPECT_EQ(results[0]->windowTitle(), U("Анализ 3 документов — Вельмора"));
    results[0]->close();

    // With the filter on a patient the question is that patient's.
    page->set_patient(ivanov);
    // No question is typed this time, and the request goes out all the same once the preview is
    // accepted.
    tick_only({i1});
    env.prompts.answer_modal(QDialog::Accepted);
    click(*page, U("Вопрос по документам…"));
    ASSERT_TRUE(runner_idle(*page));
    // The conversation from the earlier question is still there, so the newest one is picked by
    // its id.
    EXPECT_EQ(db.one(QStringLiteral("SELECT patient_id FROM conversation ORDER BY id DESC LIMIT 1"))
                  ->value("patient_id")
                  .toLongLong(),
              ivanov);
}

TEST_F(FilesPageTest, AQuestionAboutOneDocumentBecomesItsAnalysis) {
    const qint64 a = doc({{"title", U("УЗИ")}, {"text", U("TIRADS III")}});
    auto page = open_page();
    click_row(*page, a);
    env.prompts.answer_modal([&](QDialog& d) {
        auto& q = dynamic_cast<ui::QuestionDialog&>(d);
        EXPECT_EQ(q.windowTitle(), U("Вопрос по документу"));
        // The question has blanks at both ends; the check on the request below looks only for the
        // words between them.
        kalivra::testing::type_text(q.edit, U("  Нужно ли повторное УЗИ?  "));
        click(q, U("Спросить"));
    });
    env.prompts.answer_modal(QDialog::Accepted);
    click(*page, U("Спросить по документу"));
    ASSERT_TRUE(runner_idle(*page));
    EXPECT_EQ(row(a).value("analysis"), U("Ответ сервиса."));
    // dump() leaves non-ASCII characters as UTF-8 by default, so the Cyrillic question can be
    // searched for in the request as it is.
    EXPECT_TRUE(QString::fromStdString(env.service.requests("/llm/messages")[0].json().dump()).contains(U("Нужно ли повторное УЗИ?")));

    // A blank question asks nothing.
    env.prompts.answer_modal([&](QDialog& d) { click(d, U("Спросить")); });
    click(*page, U("Спросить по документу"));
    // The count is still 1 from the first question, so the blank one sent nothing.
    EXPECT_EQ(env.service.count("/llm/messages"), 1);
}

// ---- Word --------------------------------------------------------------------------------------

TEST_F(FilesPageTest, WordExportNamesAndErrors) {
    auto page = open_page();
    // There is no analysis to export yet, so the page says so before it opens a save dialog.
    click(*page, U("В Word"));
    EXPECT_EQ(env.prompts.box_texts(), QStringList{U("Сначала получите расшифровку.")});
    EXPECT_EQ(env.prompts.count(PromptKind::SaveFile), 0);

    // The longest proposed name is 80 characters before the ending: the prefix "Расшифровка — "
    // takes 14, so 66 of the 70 letters are kept.
    const QString seventy = QString(70, u'Ж');
    const struct {
        QString title;
        QString name;
    } names[] = {
        {seventy, U("Расшифровка — ") + QString(66, u'Ж') + U(".docx")},
        {U("ОАК:05/03\\2024*итог?\"копия\"<a>|b\r\nконец"), U("Расшифровка — ОАК 05 03 2024 итог копия a b конец.docx")},
    };
    for (const auto& n : names) {
        const qint64 id = doc({{"title", n.title}, {"analysis", U("Разбор")}});
        Q_EMIT env.ctx().data_changed(QStringLiteral("files"));
        ASSERT_TRUE(page->_select(id));
        env.prompts.clear();
        click(*page, U("В Word"));
        ASSERT_EQ(env.prompts.count(PromptKind::SaveFile), 1);
        const auto shown = env.prompts.of(PromptKind::SaveFile)[0];
        // The dialog is given a whole path, the exports folder with the proposed name, so folder
        // and name are checked apart.
        EXPECT_EQ(QFileInfo(shown.dir).fileName(), n.name);
        EXPECT_EQ(QFileInfo(shown.dir).absolutePath(), env.core().paths.exports_dir());
        EXPECT_EQ(shown.title, U("Сохранить в Word"));
        EXPECT_EQ(shown.filter, U("Документ Word (*.docx)"));
        EXPECT_TRUE(env.prompts.box_texts().isEmpty());  // cancelled: nothing
    }

    // A parent path that is a regular file fails even for root.
    const QString plain = env.env.root() + QStringLiteral("/plain.txt");
    write(plain, "x");
    env.prompts.clear();
    env.prompts.answer_paths({plain + QStringLiteral("/out.docx")});
    click(*page, U("В Word"));
    ASSERT_EQ(env.prompts.count(PromptKind::Error), 1);
    EXPECT_TRUE(env.prompts.box_texts()[0].startsWith(U("Не удалось сохранить: ")));
    // A reason has to follow the fixed words; the prefix alone would not do.
    EXPECT_GT(env.prompts.box_texts()[0].size(), U("Не удалось сохранить: ").size());
    EXPECT_EQ(env.prompts.count(PromptKind::Info), 0);

    // Neither folder of this path exists, so the export has to create both. The name has no ending
    // and is used as given, in the message as well as on disk.
    const QString target = env.env.root() + QStringLiteral("/new/folder/out");
    env.prompts.clear();
    env.prompts.answer_paths({target});
    click(*page, U("В Word"));
    EXPECT_EQ(env.prompts.box_texts(), QStringList{U("Сохранено: ") + target});
    EXPECT_TRUE(QFileInfo(target).isFile());
}

}  // namespace
