// The reference tables page on real widgets against a local TLS server: the
// dialog's checks, a download with its busy counter, a failed download, and
// the patient import with its question and broadcast.
#include "kalivra/datasets.h"
#include "kalivra/logs.h"
#include "kalivra/repo.h"
#include "kalivra/ui/dialogs/dataset_dialog.h"
#include "kalivra/ui/pages/datasets_page.h"

#include "support/fake_service.h"
#include "support/temp_env.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

using namespace kalivra;
using kalivra::testing::cell;
using kalivra::testing::click;
using kalivra::testing::FakeReply;
using kalivra::testing::FakeService;
using kalivra::testing::type_text;
using kalivra::testing::wait_until;
using kalivra::ui::PromptKind;

namespace {

FakeReply csv_reply(const QByteArray& body) {
    FakeReply r;
    r.headers = {{"Content-Type", "text/csv; charset=utf-8"}};
    r.body = body;
    return r;
}

// A context whose transport trusts the certificate of a local TLS server.
class DatasetsPageTest : public ::testing::Test {
protected:
    // The certificate file has to be in the options before open() receives them. The signals are
    // connected after that, so topics and busy start empty and record what the test itself causes.
    // Using the context as the receiver ends both connections together with it.
    DatasetsPageTest() {
        core::OpenOptions options;
        options.transport = api::HttpOptions{};
        options.transport->ca_file = tls.ca_file();
        ctx = ui::AppContext::open(std::nullopt, options);
        QObject::connect(ctx.get(), &ui::AppContext::data_changed, ctx.get(), [this](const QString& t) { topics << t; });
        QObject::connect(ctx.get(), &ui::AppContext::busy_changed, ctx.get(), [this](bool b) { busy << b; });
    }
    // Members are destroyed in reverse order, so topics and busy go before ctx. Shutting down here
    // means that a signal sent on the way out still finds them alive. The log is closed while env
    // still exists.
    ~DatasetsPageTest() override {
        ctx->shutdown();
        logs::close_logging();
    }

    storage::Database& db() { return ctx->db(); }

    // Connects a table through the dialog, as the doctor types it.
    void connect_table(ui::DatasetsPage& page, const QString& name, const QString& link) {
        // The answer is registered before the click, because the click opens the dialog. The cast
        // is unchecked, so this helper fits only where the next dialog is a DatasetDialog.
        prompts.answer_modal([name, link](QDialog& d) {
            auto& dlg = static_cast<ui::DatasetDialog&>(d);
            type_text(dlg.title_e, name);
            type_text(dlg.url, link);
            click(dlg, QStringLiteral("Сохранить"));
        });
        click(page, QStringLiteral("Подключить таблицу"));
    }
    // True also before a job has started, so wait for it only after the click that starts one.
    bool settled() { return ctx->bridge().pending() == 0; }

    // Declared first, so the temporary environment is set up before the other members and outlives
    // them.
    kalivra::testing::TempEnv env;
    FakeService tls{FakeService::Options{.tls = true}};
    kalivra::testing::PromptRecorder prompts;
    std::unique_ptr<ui::AppContext> ctx;
    QStringList topics;
    QList<bool> busy;
};

}  // namespace

TEST_F(DatasetsPageTest, DialogRefusals) {
    struct Case {
        const char* name;
        QString title, link, warning;
    };
    const QString need = QStringLiteral("Укажите название и ссылку https://.");
    // An address with its scheme in capitals is refused, in line with the link conversion, and a
    // name made of blanks counts as missing. All four cases share one message.
    const Case cases[] = {
        {"plain http", "Нормы", "http://example.org/t.csv", need},
        {"scheme in capitals", "Нормы", "HTTPS://example.org/t.csv", need},
        {"blank name", "   ", "https://example.org/t.csv", need},
        {"no link", "Нормы", "", need},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.clear();
        // A new dialog for each case, so no text is carried over from the one before.
        ui::DatasetDialog dlg;
        dlg.show();
        type_text(dlg.title_e, c.title);
        type_text(dlg.url, c.link);
        click(dlg, QStringLiteral("Сохранить"));
        EXPECT_EQ(prompts.box_texts(), QStringList{c.warning});
        EXPECT_EQ(prompts.count(PromptKind::Warn), 1);
        // A refusal leaves the dialog open with the link as it was typed, so that the user can
        // correct it.
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_NE(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.url->text(), c.link);
    }
    // Accepted: trimmed values, the default kind and flag.
    prompts.clear();
    ui::DatasetDialog dlg;
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), "Набор данных");
    EXPECT_EQ(dlg.kind->currentText(), "Справочник для ардексуля");
    EXPECT_EQ(dlg.use->text(), "Использовать в запросах к riruzerud");
    type_text(dlg.title_e, QStringLiteral(" Нормы "));
    type_text(dlg.url, QStringLiteral("  https://example.org/t.csv "));
    // One key press moves the list from its first entry to the next, which is why the values below
    // say "patients". The check box is not touched and gives 1.
    QTest::keyClick(dlg.kind, Qt::Key_Down);
    click(dlg, QStringLiteral("Сохранить"));
    EXPECT_TRUE(prompts.shown().empty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.values(), (QVariantMap{{"title", "Нормы"}, {"url", "https://example.org/t.csv"},
                                         {"kind", "patients"}, {"use_in_ai", 1}}));
}

TEST_F(DatasetsPageTest, DownloadShowsStateAndFailureKeepsEarlierRows) {
    ui::DatasetsPage page(*ctx);
    page.show();
    // Before anything is loaded the preview shows one placeholder column instead of an empty grid.
    EXPECT_EQ(page.preview->columnCount(), 1);
    EXPECT_EQ(page.preview->horizontalHeaderItem(0)->text(), "Предпросмотр");

    tls.push("/t.csv", csv_reply("Показатель;Норма\nГемоглобин;120-160\nГлюкоза;3.3-5.5\nТТГ;0.4-4.0\n"));
    connect_table(page, QStringLiteral("Нормы"), tls.url() + QStringLiteral("/t.csv"));
    // Saving the dialog starts the download by itself. The text is read before the wait, while the
    // job is still pending.
    EXPECT_EQ(page.status->text(), "Загружаем таблицу…");
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    // The reply has four lines; the first is the header, which leaves three rows.
    EXPECT_EQ(page.status->text(), "Загружено строк: 3, столбцов: 2.");
    ASSERT_EQ(page.table->rowCount(), 1);
    EXPECT_EQ(cell(page.table, 0, 0), "Нормы");
    EXPECT_EQ(cell(page.table, 0, 1), "справочник");
    EXPECT_EQ(cell(page.table, 0, 2), "3");
    // The time of the download varies, so the test only checks that it has replaced the dash.
    EXPECT_NE(cell(page.table, 0, 3), "—");
    EXPECT_EQ(cell(page.table, 0, 4), "да");
    EXPECT_EQ(cell(page.table, 0, 5), "готово");
    EXPECT_EQ(page.preview->horizontalHeaderItem(1)->text(), "Норма");
    EXPECT_EQ(page.preview->rowCount(), 3);
    EXPECT_EQ(cell(page.preview, 2, 0), "ТТГ");
    EXPECT_TRUE(prompts.box_texts().isEmpty());
    EXPECT_TRUE(topics.isEmpty());  // connecting and downloading broadcast nothing

    FakeReply denied = csv_reply("");
    denied.status = 403;
    tls.push("/t.csv", denied);
    click(page, QStringLiteral("Обновить данные"));
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    const QString closed = QStringLiteral(
        "Доступ закрыт: откройте таблицу «всем, у кого есть ссылка» или опубликуйте лист в интернете.");
    // Compared as a whole list, so a second box for the same failure would fail the test.
    EXPECT_EQ(prompts.box_texts(), QStringList{closed});
    EXPECT_EQ(prompts.count(PromptKind::Error), 1);
    EXPECT_EQ(page.status->text(), "");
    EXPECT_EQ(cell(page.table, 0, 5), QStringLiteral("ошибка: ") + closed);
    // The row count and the preview still come from the first download, while the state column
    // next to them shows the error.
    EXPECT_EQ(cell(page.table, 0, 2), "3");
    EXPECT_EQ(page.preview->rowCount(), 3);
    // One true and one false for each download, the failed one included. A failure that did not
    // release the counter would leave the window busy.
    EXPECT_EQ(busy, (QList<bool>{true, false, true, false}));
    EXPECT_FALSE(ctx->is_busy());
}

TEST_F(DatasetsPageTest, StalledDownloadKeepsTheWindowResponsive) {
    // Two data sets, so that there is a second row to select while the first is loading.
    const qint64 id = repo::save_dataset(db(), {{"title", "Нормы"}, {"url", tls.url() + "/slow.csv"}});
    repo::save_dataset(db(), {{"title", "Второй"}, {"url", tls.url() + "/other.csv"}});
    ui::DatasetsPage page(*ctx);
    page.show();
    // The answer head comes only after a long pause.
    FakeReply slow = csv_reply("a;b\n1;2\n");
    slow.delay_ms = 1500;
    tls.push("/slow.csv", slow);
    click(page, QStringLiteral("Обновить данные"));
    // Waits until the request has reached the server, so the checks below run while the download
    // is in progress. The 200 ms pause then processes window events and stays well within the 1500
    // ms delay.
    ASSERT_TRUE(tls.wait_for("/slow.csv", 1));
    QTest::qWait(200);
    EXPECT_TRUE(ctx->is_busy());
    EXPECT_EQ(busy, QList<bool>{true});
    // The window still answers: a click on the second row selects it.
    const QRect second = page.table->visualItemRect(page.table->item(1, 0));
    // Item views take mouse events on their viewport, and visualItemRect gives coordinates
    // relative to it.
    QTest::mouseClick(page.table->viewport(), Qt::LeftButton, {}, second.center());
    EXPECT_EQ(page.table->currentRow(), 1);
    EXPECT_EQ(page.status->text(), "Загружаем таблицу…");

    // The answer arrives; the first row is the current one again.
    ASSERT_TRUE(wait_until([&] { return settled(); }));
    EXPECT_EQ(page.status->text(), "Загружено строк: 1, столбцов: 2.");
    EXPECT_TRUE(prompts.shown().empty());
    EXPECT_FALSE(ctx->is_busy());
    EXPECT_EQ(busy, (QList<bool>{true, false}));
    EXPECT_EQ(page.table->currentRow(), 0);
    // The rows belong to the data set whose download was started, although the other row was
    // selected when the answer came.
    EXPECT_EQ(repo::dataset_rows(db(), id).size(), 1);
}

TEST_F(DatasetsPageTest, ImportAsksWithFieldsInColumnOrder) {
    const qint64 id = repo::save_dataset(db(), {{"title", "Пациенты"}, {"url", "https://example.org/p.csv"},
                                                {"kind", "patients"}});
    ui::DatasetsPage page(*ctx);
    page.show();
    click(page, QStringLiteral("Импортировать пациентов"));
    // Without loaded rows the click ends in this message, before any question is put.
    EXPECT_EQ(prompts.box_texts(), QStringList{"Сначала загрузите данные («Обновить данные»)."});

    repo::replace_dataset_rows(db(), id, {"Телефон", "Фамилия", "Имя"},
                               {{"+7 900 000-00-01", "Орлова", "Вера"}, {"+7 900 000-00-02", "Белов", "Пётр"},
                                {"", "", ""}});
    // The rows went straight into the database, past the page, so it has to read them again before
    // the click.
    page.refresh();
    prompts.clear();
    prompts.answer_ask(true);
    click(page, QStringLiteral("Импортировать пациентов"));
    ASSERT_EQ(prompts.count(PromptKind::Ask), 1);
    const auto asked = prompts.of(PromptKind::Ask)[0];
    // The fields follow the order of the columns in the table, so phone comes first. The count
    // takes in the blank row, which is skipped later: 3 rows give 2 cards and 1 skipped.
    EXPECT_EQ(asked.text, "Создать карточки из 3 строк? Найдены столбцы: phone, last_name, first_name. "
                          "Дубликаты по ФИО и дате рождения будут пропущены.");
    EXPECT_EQ(asked.yes, "Импортировать");
    EXPECT_EQ(asked.no, "Нет");
    EXPECT_FALSE(asked.danger);
    EXPECT_EQ(prompts.box_texts(), QStringList{"Создано карточек: 2, пропущено: 1."});
    EXPECT_EQ(topics, QStringList{"patients"});
    EXPECT_EQ(repo::count_patients(db()), 2);

    // Refused: nothing created, nothing broadcast.
    prompts.clear();
    // prompts.clear() leaves no answer in place, and an unanswered question counts as no. The
    // topics list was not emptied, so its single entry is still the one from the import above.
    click(page, QStringLiteral("Импортировать пациентов"));
    EXPECT_EQ(prompts.count(PromptKind::Ask), 1);
    EXPECT_EQ(topics, QStringList{"patients"});

    // A second import skips every row.
    prompts.clear();
    prompts.answer_ask(true);
    click(page, QStringLiteral("Импортировать пациентов"));
    // Two rows match the cards just created and the third is blank. The cards have no birth date,
    // so here the names alone make a duplicate.
    EXPECT_EQ(prompts.box_texts(), QStringList{"Создано карточек: 0, пропущено: 3."});
    EXPECT_EQ(repo::count_patients(db()), 2);
}

TEST_F(DatasetsPageTest, ImportWithoutNameColumnsFails) {
    const qint64 id = repo::save_dataset(db(), {{"title", "Телефоны"}, {"url", "https://example.org/p.csv"}});
    repo::replace_dataset_rows(db(), id, {"Телефон"}, {{"+7 900 000-00-01"}});
    const qint64 other = repo::save_dataset(db(), {{"title", "Нормы"}, {"url", "https://example.org/n.csv"}});
    // Neither column belongs to a patient, unlike the phone column of the first table. The two
    // tables therefore stop at different points.
    repo::replace_dataset_rows(db(), other, {"Показатель", "Норма"}, {{"Глюкоза", "3.3-5.5"}});
    ui::DatasetsPage page(*ctx);
    page.show();
    prompts.answer_ask(true);
    click(page, QStringLiteral("Импортировать пациентов"));
    // One known column is enough for the question to appear. The missing names are noticed only in
    // the import itself, after the answer, and arrive as an error box.
    EXPECT_EQ(prompts.of(PromptKind::Ask).at(0).text,
              "Создать карточки из 1 строк? Найдены столбцы: phone. Дубликаты по ФИО и дате рождения будут пропущены.");
    EXPECT_EQ(prompts.box_texts(), QStringList{"В таблице нет столбцов «Фамилия» / «Имя»."});
    EXPECT_EQ(prompts.count(PromptKind::Error), 1);
    EXPECT_TRUE(topics.isEmpty());

    // No patient column at all: a warning and no question.
    prompts.clear();
    // Switches to the table without patient columns.
    page.table->selectRow(1);
    click(page, QStringLiteral("Импортировать пациентов"));
    EXPECT_EQ(prompts.box_texts(),
              QStringList{"В таблице не найдены столбцы пациентов (Фамилия, Имя, Дата рождения…)."});
    EXPECT_EQ(prompts.count(PromptKind::Ask), 0);
}

TEST_F(DatasetsPageTest, DisconnectDeletesRowsAndKeepsCards) {
    const qint64 id = repo::save_dataset(db(), {{"title", "Пациенты"}, {"url", "https://example.org/p.csv"}});
    repo::replace_dataset_rows(db(), id, {"Фамилия", "Имя"}, {{"Орлова", "Вера"}});
    // Makes a card from the same row that the table holds, to show below that deleting the table
    // does not reach it.
    datasets::import_patients(db(), {{"Фамилия", "Имя"}, {{"Орлова", "Вера"}}});
    ui::DatasetsPage page(*ctx);
    page.show();
    click(page, QStringLiteral("Отключить"));  // unanswered: no
    const auto asked = prompts.of(PromptKind::Ask).at(0);
    EXPECT_EQ(asked.text, "Отключить таблицу «Пациенты»? Загруженные строки будут удалены из программы.");
    EXPECT_EQ(asked.yes, "Отключить");
    // Marked as dangerous because the loaded rows are deleted. The import question, which deletes
    // nothing, is not.
    EXPECT_TRUE(asked.danger);
    EXPECT_EQ(page.table->rowCount(), 1);
    prompts.answer_ask(true);
    click(page, QStringLiteral("Отключить"));
    EXPECT_EQ(page.table->rowCount(), 0);
    // Counts the rows of all data sets directly, since the page no longer lists the table and
    // could not show any that were left.
    EXPECT_EQ(db().one("SELECT COUNT(*) AS n FROM dataset_row")->value("n").toLongLong(), 0);
    EXPECT_EQ(repo::count_patients(db()), 1);
    // An empty list: every action does nothing.
    prompts.clear();
    for (const char* b : {"Обновить данные", "Изменить", "Импортировать пациентов", "Отключить"})
        click(page, QString::fromUtf8(b));
    EXPECT_TRUE(prompts.shown().empty());
    // busy is still empty, so the update button started no job without a table.
    EXPECT_TRUE(busy.isEmpty());
}

TEST_F(DatasetsPageTest, EditingNeverDownloads) {
    const qint64 id = repo::save_dataset(db(), {{"title", "Нормы"}, {"url", "https://example.org/old.csv"}});
    // Loaded rows are needed here, to show that changing the link leaves them in place.
    repo::replace_dataset_rows(db(), id, {"a", "b"}, {{"1", "2"}});
    ui::DatasetsPage page(*ctx);
    page.show();
    prompts.answer_modal([this](QDialog& d) {
        auto& dlg = static_cast<ui::DatasetDialog&>(d);
        EXPECT_EQ(dlg.url->text(), "https://example.org/old.csv");
        // Emptied first, so that the old link cannot mix with the typed one.
        dlg.url->clear();
        type_text(dlg.url, tls.url() + QStringLiteral("/new.csv"));
        QTest::keyClick(dlg.kind, Qt::Key_Down);
        QTest::mouseClick(dlg.use, Qt::LeftButton);
        click(dlg, QStringLiteral("Сохранить"));
    });
    click(page, QStringLiteral("Изменить"));
    // Read from the database, so the checks cover what was saved and not just what the page shows.
    const repo::Record d = *db().get(QStringLiteral("dataset"), id);
    EXPECT_EQ(d.value("url").toString(), tls.url() + QStringLiteral("/new.csv"));
    EXPECT_EQ(d.value("kind"), "patients");
    EXPECT_EQ(d.value("use_in_ai"), 0);
    // The row count survives the new link: the old rows stay until the next download replaces
    // them.
    EXPECT_EQ(d.value("rows_count"), 1);
    EXPECT_EQ(cell(page.table, 0, 1), "пациенты");
    EXPECT_EQ(cell(page.table, 0, 4), "нет");
    EXPECT_EQ(page.preview->rowCount(), 1);
    // Leaves the event loop time to send a request, so a download started by saving would show up
    // in the count.
    QTest::qWait(100);
    EXPECT_EQ(tls.count("/new.csv"), 0);
    EXPECT_TRUE(busy.isEmpty());
}
