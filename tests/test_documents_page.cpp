// The documents page on the real database, the card fixture and the fake AI
// service: the per-kind form, drafting with its checks, the Markdown of a
// draft, Word save with its record, and reopening from the history.
#include "kalivra/ui/pages/documents_page.h"

#include "kalivra/catalog/catalog.h"
#include "kalivra/core.h"
#include "kalivra/docx/writer.h"
#include "kalivra/platform/shell.h"
#include "kalivra/repo.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/dialogs/preview.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/markdown.h"
#include "support/card_fixture.h"
#include "support/fake_service.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QUrl>

#include <memory>

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::CardFile;
using kalivra::testing::FakeReply;
using kalivra::testing::wait_until;
using Kind = kalivra::ui::PromptKind;
using json::Json;

namespace {

// Decodes the Cyrillic literals as UTF-8 explicitly. The result is a QString, so it compares
// directly with widget texts, item data and database values.
QString U(const char* s) { return QString::fromUtf8(s); }

const QString BUSY_TEXT = U("Дождитесь завершения текущего запроса к riruzerud.");

// An answer of the service whose text is the draft's JSON.
FakeReply draft_reply(const Json& draft, const char* engine = "ax-standard") {
    // The draft travels as a string inside the reply, so there are two layers of JSON: the reply
    // object, and the dumped draft in its "text" member, which the page has to parse again.
    return FakeReply::json({{"text", draft.dump()}, {"engine", engine}, {"stop_reason", "end_turn"}});
}

// Covers the usual members plus two quiet cases: "warnings" is empty, and "extra_member" is
// unknown to the Markdown. MarkdownOfADraft expects no trace of either in the rendered text.
const Json EXAMPLE = Json::parse(R"({"title": "Заключение терапевта",
    "sections": [{"heading": "Диагноз", "text": "Острый бронхит"}],
    "missing": ["Дата начала симптомов"], "warnings": [], "extra_member": {"a": 1}})");

// Member order matters here. The card is written into ui.db(), so ui must be built first, and the
// opener's lambda appends to opened, so that list must exist before the opener is installed.
class Documents : public ::testing::Test {
protected:
    kalivra::testing::UiEnv ui;
    CardFile card = CardFile::make(ui.db());
    QList<QUrl> opened;
    // Replaces the process-wide opener with one that only records the URL and reports success, so
    // no test starts a real program. The opener it displaces is kept for the destructor.
    platform::Opener previous_opener = platform::set_opener([this](const QUrl& u) {
        opened << u;
        return true;
    });
    // The lambda holds this fixture's address. The destructor body runs before the members are
    // destroyed, so the recording opener is gone before the list it writes to.
    ~Documents() override { platform::set_opener(previous_opener); }

    // Waits until the window is exposed, because the tests drive the page with synthetic mouse
    // events, and the history test also needs laid-out cells to aim at.
    std::unique_ptr<DocumentsPage> page() {
        auto p = std::make_unique<DocumentsPage>(ui.ctx());
        p->resize(1200, 800);
        p->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(p.get()));
        return p;
    }
    // Selects by item data, not by visible text or position. A missing value fails the test, but
    // the assertion leaves only this helper and the caller goes on. Choosing the entry that is
    // already current emits no change signal.
    void choose(QComboBox* box, const QVariant& data) {
        const int i = box->findData(data);
        ASSERT_GE(i, 0);
        box->setCurrentIndex(i);
    }
    // Only registers the answer to the preview dialog. Call it before the click on btn_gen, since
    // that click is what brings the dialog up. Anything but a PreviewDialog fails the test.
    void send_preview() {
        ui.prompts.answer_modal([](QDialog& d) {
            auto* pd = qobject_cast<PreviewDialog*>(&d);
            ASSERT_NE(pd, nullptr);
            QTest::mouseClick(pd->btn_send, Qt::LeftButton);
        });
    }
    // Searches by the field's catalog name, not its label. Choosing another kind replaces the
    // widgets, so look a field up again after choose() and don't keep the pointer.
    QWidget* field(DocumentsPage& p, const char* name) {
        for (const auto& [n, w] : p.field_widgets)
            if (n == U(name)) return w;
        ADD_FAILURE() << "no field " << name;
        return nullptr;
    }
    // Kind "conclusion" with its two required fields filled.
    void fill_conclusion(DocumentsPage& p) {
        choose(p.kind, U("conclusion"));
        kalivra::testing::type_text(field(p, "specialty"), U("терапевт"));
        kalivra::testing::type_text(field(p, "reason"), U("кашель"));
    }
    // Drafts with the given answer and waits for it.
    void draft(DocumentsPage& p, FakeReply reply) {
        // The order is fixed: the service needs its answer and the prompt hook its click before
        // the button starts the run. The wait ends when the runner is idle again, whatever the
        // reply was.
        ui.service.push("/llm/messages", std::move(reply));
        send_preview();
        QTest::mouseClick(p.btn_gen, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return !p.runner->active(); }));
    }
    repo::Records generated() { return repo::list_generated(ui.db()); }
};

// ---- the form ------------------------------------------------------------------------------

TEST_F(Documents, FormFollowsTheChosenKind) {
    auto p = page();
    EXPECT_EQ(p->kind->count(), int(catalog::kinds().size()));
    choose(p->kind, U("discharge"));
    EXPECT_FALSE(p->desc->text().isEmpty());
    EXPECT_FALSE(p->fields_box->isHidden());
    // One row per field of the kind. The same number, 7, comes back below as the size of
    // _field_values(), so fields left blank still have an entry.
    ASSERT_EQ(p->fields_form->rowCount(), 7);
    auto label = [&](int row) {
        return qobject_cast<QLabel*>(p->fields_form->itemAt(row, QFormLayout::LabelRole)->widget())->text();
    };
    EXPECT_EQ(label(0), U("Отделение"));
    // The star marks a required field. The optional department above it carries none.
    EXPECT_EQ(label(1), U("Дата поступления*"));
    EXPECT_NE(qobject_cast<QPlainTextEdit*>(field(*p, "diagnosis")), nullptr);
    auto* outcome = qobject_cast<QComboBox*>(field(*p, "outcome"));
    ASSERT_NE(outcome, nullptr);
    // A choice starts on its first option, so it yields a value without any action of the user.
    EXPECT_EQ(outcome->currentIndex(), 0);

    kalivra::testing::type_text(field(*p, "department"), U("  терапия  "));
    qobject_cast<QPlainTextEdit*>(field(*p, "diagnosis"))->setPlainText(U("\n ОРВИ \n"));
    // Values are trimmed at both ends for single-line and multi-line fields alike: "  терапия  "
    // becomes "терапия" and "\n ОРВИ \n" becomes "ОРВИ". A choice gives its current text, and the
    // untouched date gives an empty string.
    const QVariantMap v = p->_field_values();
    EXPECT_EQ(v.size(), 7);
    EXPECT_EQ(v.value(U("department")).toString(), U("терапия"));
    EXPECT_EQ(v.value(U("diagnosis")).toString(), U("ОРВИ"));
    EXPECT_EQ(v.value(U("outcome")).toString(), outcome->currentText());
    EXPECT_EQ(v.value(U("admitted")).toString(), U(""));

    // Another kind: new, empty widgets; the selectors and the draft area stay.
    choose(p->kind, U("conclusion"));
    EXPECT_EQ(p->fields_form->rowCount(), 4);
    EXPECT_FALSE(p->_field_values().contains(U("department")));
    EXPECT_FALSE(p->btn_save->isEnabled());
}

TEST_F(Documents, OddCatalogRecordsAreLeftOutOrNamed) {
    const QString path = ui.env.path(U("kinds.json"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Five entries, of which three reach the selector: the bare string and the record without a
    // code are dropped. Of the four fields of "odd" two remain: the nameless one goes, and so does
    // the second "plain", because the first of two equal names wins.
    f.write(R"({"version": 1, "notice": "Проверьте.", "kinds": [
        {"code": "nofields", "title": "Без полей"},
        {"code": "odd", "title": "Странный", "fields": [
            {"label": "Без имени", "type": "text"},
            {"name": "plain", "type": "text", "required": true},
            {"name": "plain", "label": "Повтор", "type": "multiline"},
            {"name": "pick", "label": "Выбор", "type": "choice"}]},
        "не вид", {"title": "Без кода"}, {"code": "late", "title": "Поздний"}]})");
    f.close();
    // The catalog file is global state. It has to be switched before the page is built, since the
    // page fills its kind selector from it.
    catalog::detail::use_file(path);
    // Restoring in a destructor also covers the early return of a failed ASSERT, which would
    // otherwise leave the odd catalog in place for later tests.
    struct Restore {
        ~Restore() { catalog::detail::use_file(catalog::BUILTIN_PATH()); }
    } restore;

    auto p = page();
    ASSERT_EQ(p->kind->count(), 3);
    EXPECT_EQ(p->kind->itemText(0), U("Без полей"));
    EXPECT_TRUE(p->fields_box->isHidden());
    EXPECT_TRUE(p->_field_values().isEmpty());
    choose(p->kind, U("odd"));
    EXPECT_FALSE(p->fields_box->isHidden());
    ASSERT_EQ(p->field_widgets.size(), 2u);
    EXPECT_NE(qobject_cast<QLineEdit*>(field(*p, "plain")), nullptr);
    auto* pick = qobject_cast<QComboBox*>(field(*p, "pick"));
    ASSERT_NE(pick, nullptr);
    // A choice without options still gets a combo box, only an empty one, and its value is an
    // empty string.
    EXPECT_EQ(pick->count(), 0);
    EXPECT_EQ(p->_field_values().value(U("pick")).toString(), U(""));
    // With no label in the catalog the field's name takes its place, both in the form and in the
    // message about the missing value below.
    EXPECT_EQ(qobject_cast<QLabel*>(p->fields_form->itemAt(0, QFormLayout::LabelRole)->widget())->text(), U("plain*"));
    QTest::mouseClick(p->btn_gen, Qt::LeftButton);
    EXPECT_EQ(ui.prompts.box_texts(), QStringList{U("Заполните поле «plain».")});

    // A kind found only past a record without a code: the lookup's error reaches the hook.
    ui.prompts.clear();
    choose(p->kind, U("late"));
    EXPECT_EQ(ui.prompts.box_texts(), QStringList{UNHANDLED_TEXT});
}

TEST_F(Documents, SelectorsListActivePatientsAndTheirVisits) {
    auto p = page();
    EXPECT_EQ(p->patient->itemText(0), U("— без пациента —"));
    EXPECT_EQ(p->patient->findData(card.archived_id), -1);
    // Without a patient the visit selector holds nothing but its placeholder.
    EXPECT_EQ(p->visit->count(), 1);
    EXPECT_EQ(p->visit->itemText(0), U("— без приёма —"));
    choose(p->patient, card.wife_id);
    // Saving through the repository bypasses the page, so the test sends the broadcast itself. The
    // reload must pick up the new visit and still keep the chosen patient. A visit with only a
    // date is listed under the general word: 2026-02-03T10:15 becomes "03.02.2026 10:15 · приём".
    const qint64 bare = repo::save_visit(ui.db(), card.wife_id, {{"visited_at", U("2026-02-03T10:15")}});
    Q_EMIT ui.ctx().data_changed(U("visits"));
    EXPECT_EQ(p->patient->currentData().toLongLong(), card.wife_id);
    const int row = p->visit->findData(bare);
    ASSERT_GE(row, 0);
    EXPECT_EQ(p->visit->itemText(row), U("03.02.2026 10:15 · приём"));
    choose(p->visit, bare);

    // The chosen card archived elsewhere: both selectors fall back.
    ui.db().update(U("patient"), card.wife_id, {{"archived", 1}});
    Q_EMIT ui.ctx().data_changed(U("patients"));
    EXPECT_EQ(p->patient->currentIndex(), 0);
    // The visit chosen a moment ago belonged to the archived patient, so it leaves the list
    // together with that patient.
    EXPECT_EQ(p->visit->count(), 1);
}

// ---- drafting ------------------------------------------------------------------------------

TEST_F(Documents, RequiredFieldIsNamedBeforeTheBusyCheck) {
    auto p = page();
    choose(p->kind, U("conclusion"));
    QTest::mouseClick(p->btn_gen, Qt::LeftButton);
    EXPECT_EQ(ui.prompts.box_texts(), QStringList{U("Заполните поле «Специальность врача».")})
        << ui.prompts.box_texts().join(u'|').toStdString();
    // The refusal comes before any traffic: no request was made, and no answer to a preview dialog
    // had been registered either.
    EXPECT_EQ(ui.service.count("/llm/messages"), 0);

    // A draft in flight: the form is checked first, then the busy runner warns.
    fill_conclusion(*p);
    FakeReply held = draft_reply(EXAMPLE);
    // Holds the reply back for 300 ms so that the checks below run while the runner is still busy.
    held.delay_ms = 300;
    ui.service.push("/llm/messages", held);
    send_preview();
    QTest::mouseClick(p->btn_gen, Qt::LeftButton);
    // While the request runs the preview shows a waiting line and saving is off, so an unfinished
    // draft can't be written to Word.
    EXPECT_EQ(p->preview->markdown(), U("_Videdovud готовит проект документа…_"));
    EXPECT_FALSE(p->btn_save->isEnabled());
    ui.prompts.clear();
    qobject_cast<QLineEdit*>(field(*p, "specialty"))->clear();
    QTest::mouseClick(p->btn_gen, Qt::LeftButton);
    EXPECT_EQ(ui.prompts.box_texts(), QStringList{U("Заполните поле «Специальность врача».")});
    kalivra::testing::type_text(field(*p, "specialty"), U("терапевт"));
    ui.prompts.clear();
    QTest::mouseClick(p->btn_gen, Qt::LeftButton);
    EXPECT_EQ(ui.prompts.box_texts(), QStringList{BUSY_TEXT});
    // The two refused clicks must not disturb the first draft. It still arrives and enables
    // saving, and the service has seen exactly one request.
    ASSERT_TRUE(wait_until([&] { return p->btn_save->isEnabled(); }));
    EXPECT_EQ(ui.service.count("/llm/messages"), 1);
}

TEST_F(Documents, MarkdownOfADraft) {
    const QString notice = U("\n_") + catalog::notice() + U("_");
    EXPECT_EQ(DocumentsPage::_to_md(EXAMPLE),
              U("# Заключение терапевта\n\n## Диагноз\nОстрый бронхит\n\n## Требует уточнения\n- Дата начала симптомов\n") + notice);
    // Traces the fallbacks: the empty title becomes "Документ", the bare string among the sections
    // is skipped, an empty heading leaves only its text, a heading without text stands alone, and
    // the number 5 is printed as text. A warning that is an object appears as JSON with its
    // Cyrillic unescaped.
    const Json odd = Json::parse(R"({"title": "", "sections": ["просто текст", {"heading": "", "text": "Без заголовка"},
        {"heading": "Пусто"}, {"text": 5}], "warnings": ["w", {"k": "в"}]})");
    EXPECT_EQ(DocumentsPage::_to_md(odd), U("# Документ\nБез заголовка\n\n## Пусто\n\n5\n\n## Примечания ардексуля\n- w\n- {\"k\": \"в\"}\n") + notice);
    EXPECT_EQ(DocumentsPage::_to_md(Json::object()), U("# Документ\n") + notice);
}

TEST_F(Documents, AnswerWithoutStructureIsShownWithItsWarning) {
    auto p = page();
    fill_conclusion(*p);
    // The text isn't JSON, so it is wrapped into a draft with one untitled section and a warning.
    // It stays savable, and the engine is still taken from the reply.
    draft(*p, FakeReply::json({{"text", "Просто текст заключения."}, {"engine", "ax-fast"}, {"stop_reason", "end_turn"}}));
    EXPECT_EQ(p->preview->markdown(),
              U("# Документ\nПросто текст заключения.\n\n## Примечания ардексуля\n- Videdovud вернул текст без структуры — "
                "проверьте документ вручную.\n\n_") + catalog::notice() + U("_"));
    EXPECT_TRUE(p->btn_save->isEnabled());
    EXPECT_EQ((*p->content)["engine"], "ax-fast");
}

// ---- Word and history ------------------------------------------------------------------------------

TEST_F(Documents, DraftIsSavedForItsOwnPatientAndRecordedAfterTheFile) {
    auto p = page();
    fill_conclusion(*p);
    choose(p->patient, card.patient_id);
    // Index 0 is the placeholder, so the row chosen next is a real visit only if the list holds
    // more than one entry.
    ASSERT_GT(p->visit->count(), 1);
    p->visit->setCurrentIndex(1);
    const qint64 vid = p->visit->currentData().toLongLong();
    FakeReply reply = draft_reply(EXAMPLE);
    // The delay leaves time to switch the patient while the draft is in flight. The draft must
    // keep the patient and visit it was requested for.
    reply.delay_ms = 200;
    ui.service.push("/llm/messages", reply);
    send_preview();
    QTest::mouseClick(p->btn_gen, Qt::LeftButton);
    choose(p->patient, card.wife_id);
    ASSERT_TRUE(wait_until([&] { return p->btn_save->isEnabled(); }));
    EXPECT_EQ((*p->content)["patient_id"], card.patient_id);
    EXPECT_EQ((*p->content)["visit_id"], vid);
    EXPECT_EQ((*p->content)["kind"], "conclusion");
    const QString body = QString::fromStdString(ui.service.requests("/llm/messages").back().json().dump());
    // The patient was chosen when the request was sent, yet none of the card's personal values may
    // occur in its body.
    for (const QString& v : CardFile::personal_values()) EXPECT_FALSE(body.contains(v)) << v.toStdString();

    // A write that fails: no row, no broadcast.
    int broadcasts = 0;
    QObject::connect(&ui.ctx(), &AppContext::data_changed, &ui.ctx(), [&](const QString& t) {
        if (t == U("documents")) ++broadcasts;
    });
    // An ordinary file takes the place of the folder, so "plain/doc.docx" cannot be created and
    // the save has to fail.
    QFile plain(ui.env.path(U("plain")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    ui.prompts.answer_paths({ui.env.path(U("plain/doc.docx"))});
    QTest::mouseClick(p->btn_save, Qt::LeftButton);
    ASSERT_EQ(ui.prompts.of(Kind::Error).size(), 1u);
    EXPECT_TRUE(ui.prompts.of(Kind::Error)[0].text.startsWith(U("Не удалось сохранить: ")));
    EXPECT_TRUE(generated().isEmpty());
    EXPECT_EQ(broadcasts, 0);

    // The proposed name is the kind's title and the draft's own patient.
    const auto chooser = ui.prompts.of(Kind::SaveFile).back();
    EXPECT_EQ(chooser.title, U("Сохранить документ"));
    EXPECT_EQ(chooser.filter, U("Документ Word (*.docx)"));
    EXPECT_EQ(chooser.dir, QDir(ui.core().paths.exports_dir())
                               .filePath(docx::safe_name(U("Заключение специалиста — Соколов Андрей Викторович")) + U(".docx")));

    ui.prompts.clear();
    const QString out = ui.env.path(U("word/Заключение.docx"));
    ui.prompts.answer_paths({out});
    QTest::mouseClick(p->btn_save, Qt::LeftButton);
    ASSERT_TRUE(QFile::exists(out));
    EXPECT_EQ(ui.prompts.box_texts(), QStringList{U("Сохранено: ") + out});
    EXPECT_EQ(broadcasts, 1);
    const repo::Records rows = generated();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].value("patient_id").toLongLong(), card.patient_id);
    EXPECT_EQ(rows[0].value("visit_id").toLongLong(), vid);
    EXPECT_EQ(rows[0].value("title").toString(), U("Заключение терапевта"));
    EXPECT_EQ(rows[0].value("path").toString(), out);
    EXPECT_EQ(rows[0].value("engine").toString(), U("ax-standard"));
    const QString stored = rows[0].value("content_json").toString();
    EXPECT_TRUE(stored.contains(U("Острый бронхит")));
    // The engine has its own column, so the stored JSON is the draft without that member.
    // Everything else must match the page's content.
    Json want = *p->content;
    want.erase("engine");
    EXPECT_EQ(json::parse(stored), want);
    EXPECT_EQ(json::parse(stored).dump(), want.dump());  // member order kept

    // History: newest first, nothing selected; a patient by surname and first name.
    ASSERT_EQ(p->history->rowCount(), 1);
    EXPECT_EQ(p->history->currentRow(), -1);
    EXPECT_EQ(kalivra::testing::cell(p->history, 0, 1), U("Заключение терапевта"));
    EXPECT_EQ(kalivra::testing::cell(p->history, 0, 2), U("Соколов Андрей"));
}

TEST_F(Documents, SavedRowReopensItsDraftAndOpensItsFile) {
    const QString file = ui.env.path(U("saved.docx"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    Json stored = EXAMPLE;
    // The JSON disagrees with its row on purpose: it says "referral" and patient 999, while the
    // row says "conclusion" and the card's patient. On reopening the row's columns win.
    stored["kind"] = "referral";
    stored["patient_id"] = 999;
    const qint64 good = repo::save_generated(ui.db(), {{"patient_id", card.patient_id}, {"kind", U("conclusion")},
                                                       {"title", U("Заключение")}, {"path", file},
                                                       {"content_json", json::dumps(stored, {.ensure_ascii = false})}});
    // Valid JSON, but an array instead of an object, so it yields no draft. The file of the row
    // exists and is opened all the same.
    const qint64 broken = repo::save_generated(ui.db(), {{"kind", U("conclusion")}, {"title", U("Сломанный")},
                                                         {"path", file}, {"content_json", U("[1, 2]")}});
    const qint64 gone = repo::save_generated(ui.db(), {{"kind", U("conclusion")}, {"title", U("Без файла")},
                                                       {"path", ui.env.path(U("нет.docx"))},
                                                       {"content_json", json::dumps(EXAMPLE)}});
    auto p = page();
    ASSERT_EQ(p->history->rowCount(), 3);
    EXPECT_EQ(p->history->currentRow(), -1);
    // Finds the row by the id kept in column 0, so the test doesn't rely on the order of the list.
    // visualItemRect gives viewport coordinates, which is why the events go to the viewport and
    // not to the table.
    auto dclick = [&](qint64 id) {
        for (int r = 0; r < p->history->rowCount(); ++r) {
            if (p->history->item(r, 0)->data(Qt::UserRole).toLongLong() != id) continue;
            const QRect rect = p->history->visualItemRect(p->history->item(r, 1));
            QTest::mouseClick(p->history->viewport(), Qt::LeftButton, {}, rect.center());
            QTest::mouseDClick(p->history->viewport(), Qt::LeftButton, {}, rect.center());
            return;
        }
        FAIL() << "row " << id << " not listed";
    };

    dclick(broken);
    EXPECT_FALSE(p->content.has_value());
    EXPECT_TRUE(p->preview->markdown().isEmpty());
    EXPECT_FALSE(p->btn_save->isEnabled());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(file));

    dclick(good);
    ASSERT_TRUE(p->content.has_value());
    EXPECT_EQ((*p->content)["kind"], "conclusion");
    EXPECT_EQ((*p->content)["patient_id"], card.patient_id);
    EXPECT_TRUE((*p->content)["visit_id"].is_null());
    EXPECT_EQ(p->preview->markdown(), DocumentsPage::_to_md(stored));
    EXPECT_TRUE(p->btn_save->isEnabled());
    EXPECT_EQ(opened.size(), 2);

    dclick(gone);
    // The file of this row is missing, so the count stays at 2, but its draft is loaded. The row
    // has no patient, which makes the draft's patient null.
    EXPECT_EQ(opened.size(), 2);
    EXPECT_TRUE((*p->content)["patient_id"].is_null());

    // Saved again: a new row without engine, the row's kind and patient.
    ui.prompts.answer_paths({ui.env.path(U("again.docx"))});
    QTest::mouseClick(p->btn_save, Qt::LeftButton);
    ASSERT_EQ(generated().size(), 4);
    // Records come newest first, so index 0 is the row just saved. The reopened draft carried no
    // engine, and none is made up for it.
    EXPECT_TRUE(generated()[0].value("engine").isNull());
    EXPECT_EQ(p->history->currentRow(), -1);
}

TEST_F(Documents, FolderButtonMakesAndOpensTheWordFolder) {
    auto p = page();
    const QString d = ui.core().paths.exports_dir();
    // Removes the folder first, so the button has to create it before opening it.
    QDir(d).removeRecursively();
    kalivra::testing::click(*p, U("Открыть папку документов"));
    EXPECT_TRUE(QDir(d).exists());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(d));
}

}  // namespace
