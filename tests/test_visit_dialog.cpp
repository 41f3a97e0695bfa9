// The visit dialog on real widgets over the card file: the form's record,
// saving, AI structuring and the second opinion against the fake service, and
// the Word protocol read back; and, on the visits page, the patient choice and
// the release of a closed dialog only once its AI work has ended.
#include "kalivra/docx/exports.h"
#include "kalivra/repo.h"
#include "kalivra/ui/ai_runner.h"
#include "kalivra/ui/dialogs/result.h"
#include "kalivra/ui/dialogs/visit_dialog.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/markdown.h"
#include "kalivra/ui/pages/visits_page.h"
#include "kalivra/ui/widgets.h"
#include "support/answers.h"
#include "support/card_ui_fixture.h"
#include "support/topics.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QInputDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

using namespace kalivra;
using namespace kalivra::ui;
using json::Json;
using kalivra::testing::CardUiTest;
using kalivra::testing::click;
using kalivra::testing::FakeReply;
using kalivra::testing::Topics;
using kalivra::testing::type_text;
using kalivra::testing::write_all;

namespace {

// Decodes the literal as UTF-8, so that the Cyrillic texts compare equal to what the widgets and
// the database return.
QString U(const char* s) { return QString::fromUtf8(s); }

// Searches the form's list of keyed text boxes in order. An unknown key gives null, which the
// tests use without a check, so the key must be one the form really has; the ICD code, the next
// visit and the free text are separate members and are not found here.
QPlainTextEdit* field(VisitDialog& d, const char* key) {
    for (const auto& [k, box] : d.fields)
        if (k == QLatin1String(key)) return box;
    return nullptr;
}

// Wraps the proposed fields as JSON text inside an ordinary whole answer, the form in which
// structuring expects them. A delay keeps the request running long enough for a test to look at
// the dialog in between.
FakeReply structured(const Json& fields, int delay_ms = 0) {
    return kalivra::testing::whole_answer(fields.dump(), delay_ms);
}

class VisitDialogTest : public CardUiTest {
protected:
    // Reads the card from the database at each call, so a test that deletes the patient must take
    // its copy first.
    repo::Record patient() { return card.patient(db()); }
    // The dialog is shown because a child such as the banner reports itself visible only while its
    // window is. Tests that build a VisitDialog directly and never show it cannot check
    // visibility.
    std::unique_ptr<VisitDialog> open_new() {
        auto d = std::make_unique<VisitDialog>(u.ctx(), patient());
        d->show();
        return d;
    }
    // This name hides the inherited one, so the call has to be qualified to reach the version that
    // takes a runner.
    bool wait_idle(VisitDialog& d) { return CardUiTest::wait_idle(*d.runner); }
    // Reads the stored conversations anew each time, which lets a test tell whether one existed
    // before, during and after a preview.
    repo::Records opinions() { return repo::list_conversations(db(), card.patient_id, QStringLiteral("second_opinion")); }
};

TEST_F(VisitDialogTest, ANewVisitStartsAsDocumented) {
    // Taken before the dialog opens. The tolerance of 60 seconds covers the time spent opening and
    // a field value cut to whole minutes: 12:00:59 against 12:00:00 is 59 seconds apart.
    const QDateTime before = QDateTime::currentDateTime();
    auto d = open_new();
    EXPECT_EQ(d->windowTitle(), U("Новый приём: Соколов Андрей Викторович"));
    EXPECT_EQ(d->kind->currentText(), U("приём"));
    EXPECT_EQ(d->status->currentText(), U("проведён"));
    EXPECT_EQ(d->tabs->currentIndex(), 0);
    EXPECT_FALSE(d->banner->isVisible());
    EXPECT_LE(qAbs(d->when->dateTime().secsTo(before)), 60);

    const repo::Record v = d->values();
    // Three filled entries and the nine blank ones checked below make twelve, so a key added to
    // the form's record or dropped from it is noticed here.
    EXPECT_EQ(v.size(), 12);
    EXPECT_EQ(v.value("visited_at"), d->when->dateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm")));
    EXPECT_EQ(v.value("kind"), U("visit"));
    EXPECT_EQ(v.value("status"), U("done"));
    // A blank text is an invalid variant in the record, not an empty string; the key is streamed
    // so that a failure names the field.
    for (const char* key : {"complaints", "anamnesis", "examination", "diagnosis", "prescriptions", "plan",
                            "raw_text", "icd10", "next_visit"})
        EXPECT_FALSE(v.value(QString::fromLatin1(key)).isValid()) << key;
}

TEST_F(VisitDialogTest, ValuesAreTrimmedAndBlankTextsAreNone) {
    auto d = open_new();
    type_text(field(*d, "complaints"), U("  кашель  \n"));
    type_text(field(*d, "plan"), U(" \n "));
    type_text(d->icd, U(" J20.9 "));
    type_text(d->next_visit, U("   "));
    // The choices are made by position: entry 3 of the kinds is the note and entry 0 of the
    // statuses is planned. Reordering either combo box changes what these two lines select.
    d->kind->setCurrentIndex(3);
    d->status->setCurrentIndex(0);
    const repo::Record v = d->values();
    EXPECT_EQ(v.value("complaints"), U("кашель"));
    EXPECT_FALSE(v.value("plan").isValid());
    EXPECT_EQ(v.value("icd10"), U("J20.9"));
    EXPECT_FALSE(v.value("next_visit").isValid());
    EXPECT_EQ(v.value("kind"), U("note"));
    EXPECT_EQ(v.value("status"), U("planned"));
}

TEST_F(VisitDialogTest, AStoredVisitLoads) {
    // One stored record with the time, kind and status the form has to show for it.
    struct Case {
        repo::Record stored;
        QString when;  // empty: the moment of opening
        const char* kind;
        const char* status;
    };
    // The second row shows that seconds and the trailing Z are dropped without a zone conversion:
    // 09:40:17Z stays 09:40. The last two rows cover the fallbacks: an unreadable or absent time
    // gives the moment of opening, and an empty or unknown kind gives the first wording. A missing
    // status counts as done, while an unknown one such as "later" shows as planned.
    const std::vector<Case> cases = {
        {{{"visited_at", U("2026-03-05T09:40")}, {"kind", U("call")}, {"status", U("canceled")}},
         U("05.03.2026 09:40"), "консультация по телефону/видео", "отменён"},
        {{{"visited_at", U("2026-03-05T09:40:17.000Z")}}, U("05.03.2026 09:40"), "приём", "проведён"},
        {{{"visited_at", U("вчера")}, {"kind", U("")}}, {}, "приём", "проведён"},
        {{{"visited_at", QVariant()}, {"status", U("later")}, {"kind", U("x")}}, {}, "приём", "запланирован"},
    };
    for (const Case& c : cases) {
        // The cases are const, so the common keys go into a copy. The form is filled from the
        // record handed in, which is why this one need not exist in the table.
        repo::Record stored = c.stored;
        stored.insert(QStringLiteral("id"), 1);
        stored.insert(QStringLiteral("complaints"), U("головная боль"));
        const QDateTime before = QDateTime::currentDateTime();
        VisitDialog d(u.ctx(), patient(), stored);
        EXPECT_EQ(d.windowTitle(), U("Приём: Соколов Андрей Викторович"));
        // A stored visit opens on the fields, tab 1; a new one opens on the free text, tab 0.
        EXPECT_EQ(d.tabs->currentIndex(), 1);
        if (c.when.isEmpty())
            EXPECT_LE(qAbs(d.when->dateTime().secsTo(before)), 60);
        else
            EXPECT_EQ(d.when->text(), c.when);
        EXPECT_EQ(d.kind->currentText(), U(c.kind));
        EXPECT_EQ(d.status->currentText(), U(c.status));
        EXPECT_EQ(field(d, "complaints")->toPlainText(), U("головная боль"));
    }
    // A record without keys counts as none.
    VisitDialog empty(u.ctx(), patient(), repo::Record{});
    EXPECT_EQ(empty.windowTitle(), U("Новый приём: Соколов Андрей Викторович"));
    EXPECT_EQ(empty.tabs->currentIndex(), 0);
}

TEST_F(VisitDialogTest, SavingBroadcastsVisitsOnceBeforeClosing) {
    auto d = open_new();
    bool visible_at_broadcast = false;
    Topics topics(u.ctx());
    // The slot runs during the broadcast itself and notes whether the dialog is still open then.
    // The flag starts as false, so a broadcast that never comes fails the test too. The dialog is
    // the context object, which ends the connection with it.
    QObject::connect(&u.ctx(), &AppContext::data_changed, d.get(),
                     [&](const QString&) { visible_at_broadcast = d->isVisible(); });
    // The card already holds visits, so the checks count relative to this number.
    const qsizetype before = repo::list_visits(db(), card.patient_id).size();
    type_text(field(*d, "diagnosis"), U("ОРВИ"));
    click(*d, U("Сохранить"));
    EXPECT_EQ(topics.seen, QStringList{U("visits")});
    EXPECT_TRUE(visible_at_broadcast);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    // Visits are listed newest first, so the one just saved with the present time is at position
    // 0, ahead of the card's older ones.
    const repo::Rows visits = repo::list_visits(db(), card.patient_id);
    ASSERT_EQ(visits.size(), before + 1);

    // The stored one again: the same row is updated.
    const qint64 id = visits[0].value("id").toLongLong();
    VisitDialog again(u.ctx(), patient(), db().get(QStringLiteral("visit"), id));
    again.show();
    field(again, "diagnosis")->setPlainText(U("ОРВИ, выздоровление"));
    click(again, U("Сохранить"));
    // The count is still one above the start: a record that carries its id is updated, where one
    // without it would be inserted.
    EXPECT_EQ(repo::list_visits(db(), card.patient_id).size(), before + 1);
    EXPECT_EQ(db().get(QStringLiteral("visit"), id)->value("diagnosis"), U("ОРВИ, выздоровление"));
}

TEST_F(VisitDialogTest, AFailingSaveKeepsTheDialogOpenWithEverythingTyped) {
    // The copy must be taken before the deletion, since patient() reads the database. The dialog
    // then holds a patient that no longer exists, and saving a visit for it fails.
    repo::Record gone = patient();
    repo::delete_patient(db(), card.patient_id);
    VisitDialog d(u.ctx(), gone);
    d.show();
    Topics topics(u.ctx());
    type_text(field(d, "complaints"), U("слабость"));
    type_text(d.raw, U("свободный текст"));
    click(d, U("Сохранить"));
    EXPECT_TRUE(d.isVisible());
    // The dialog stays open and is not accepted, so the caller never takes the failed save for a
    // finished one and the doctor can still copy out the text.
    EXPECT_NE(d.result(), QDialog::Accepted);
    EXPECT_EQ(field(d, "complaints")->toPlainText(), U("слабость"));
    EXPECT_EQ(d.raw->toPlainText(), U("свободный текст"));
    // Nothing was stored, so no page may be told to reload.
    EXPECT_TRUE(topics.seen.isEmpty());
    EXPECT_EQ(u.prompts.box_texts(), QStringList{UNHANDLED_TEXT});
}

TEST_F(VisitDialogTest, StructuringNeedsTenCharacters) {
    auto d = open_new();
    // The length is measured after trimming: this text has 15 characters, but only the nine digits
    // count, one short of the limit.
    type_text(d->raw, U("  \n123456789 \n "));
    click(*d, U("Разложить по полям (videdovud)"));
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Введите текст приёма.")});
    EXPECT_EQ(u.prompts.count(PromptKind::Modal), 0);

    d->raw->setPlainText(U(" 1234567890 "));
    // Answers to prompts are queued before the click, because the modal dialog opens and closes
    // inside it. The same order holds in the tests below.
    u.prompts.answer_modal(QDialog::Rejected);
    click(*d, U("Разложить по полям (videdovud)"));
    EXPECT_EQ(u.prompts.count(PromptKind::Modal), 1) << "ten characters are previewed";
    // Rejecting the preview must leave the service without a request.
    EXPECT_EQ(u.service.count("/llm/messages"), 0);
}

TEST_F(VisitDialogTest, AStoredTimeTheFieldCannotShowIsWrittenBackUnchanged) {
    // 02:30 on 29 March 2026 does not exist in Berlin: the clocks go from 02:00 to 03:00.
    u.env.set("TZ", QByteArray("Europe/Berlin"));
    struct Case {
        const char* stored;
        QString shown;  // empty: the moment of opening
    };
    // Two stored times the field cannot hold: the first falls into the skipped hour and is
    // displayed as 03:00, the second is no date at all and is displayed as the moment of opening.
    const Case cases[] = {
        {"2026-03-29T02:30", U("29.03.2026 03:00")},
        {"вчера", {}},
    };
    for (const Case& c : cases) {
        const qint64 id = repo::save_visit(db(), card.patient_id, {{"visited_at", U(c.stored)}, {"complaints", U("кашель")}});
        const QDateTime before = QDateTime::currentDateTime();
        {
            // The time field is left alone here and only the plan is edited. Writing back what the
            // field shows would move the first visit from 02:30 to 03:00 and replace the second
            // text by the current time, so the stored text has to survive the save.
            VisitDialog d(u.ctx(), patient(), *db().get(QStringLiteral("visit"), id));
            if (c.shown.isEmpty())
                EXPECT_LE(qAbs(d.when->dateTime().secsTo(before)), 60) << c.stored;
            else
                EXPECT_EQ(d.when->text(), c.shown) << c.stored;
            type_text(field(d, "plan"), U("покой"));
            d._save();
        }
        repo::Record row = *db().get(QStringLiteral("visit"), id);
        EXPECT_EQ(row.value("visited_at"), U(c.stored)) << "a plain save keeps the stored text";
        EXPECT_EQ(row.value("plan"), U("покой"));

        // Changed by the doctor, the field's time is stored.
        {
            // Opened again on the row just written, so the same unshowable time is loaded once
            // more; this time the field is changed, and that alone makes its value replace the
            // stored text.
            VisitDialog d(u.ctx(), patient(), row);
            d.when->setDateTime(QDateTime(QDate(2026, 3, 30), QTime(9, 15)));
            d._save();
        }
        EXPECT_EQ(db().get(QStringLiteral("visit"), id)->value("visited_at"), U("2026-03-30T09:15")) << c.stored;
    }

    // An empty stored time still takes the moment of opening, and saving stores it.
    const qint64 id = repo::save_visit(db(), card.patient_id, {{"visited_at", U("")}});
    VisitDialog d(u.ctx(), patient(), *db().get(QStringLiteral("visit"), id));
    // Read before saving and in the same minute format that values() writes, so the two texts can
    // be compared directly.
    const QString shown = d.when->dateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm"));
    d._save();
    EXPECT_EQ(db().get(QStringLiteral("visit"), id)->value("visited_at"), shown);
}

TEST_F(VisitDialogTest, StructuringFillsOnlyEmptyFields) {
    auto d = open_new();
    type_text(d->raw, U("Кашель неделю, температура 37.5, хрипы справа."));
    type_text(field(*d, "complaints"), U("кашель"));
    // White space is put into a text box and into both single lines on purpose, as the two kinds
    // are judged differently: boxes are trimmed before the test for emptiness, the single lines
    // are not.
    field(*d, "anamnesis")->setPlainText(U("  \n "));
    d->icd->setText(U(" "));
    d->next_visit->setText(U(" "));
    // The answer has all eight keys, including those of filled fields, so one run shows both a
    // proposal taken over and a proposal ignored. The two empty values must leave their fields
    // empty.
    u.service.push("/llm/messages", structured({{"complaints", "кашель, температура"},
                                                {"anamnesis", "неделю"},
                                                {"examination", "хрипы справа"},
                                                {"diagnosis", ""},
                                                {"icd10", "J18.9"},
                                                {"prescriptions", "амоксициллин"},
                                                {"plan", ""},
                                                {"next_visit", "через 3 дня"}}));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*d, U("Разложить по полям (videdovud)"));
    EXPECT_TRUE(d->banner->isVisible());
    // Checked before wait_idle lets the event loop run, so this is still the first stage of the
    // request.
    EXPECT_EQ(d->banner->text(), U("Отправляем запрос…"));
    ASSERT_TRUE(wait_idle(*d));
    EXPECT_EQ(field(*d, "complaints")->toPlainText(), U("кашель")) << "typed text is never replaced";
    EXPECT_EQ(field(*d, "anamnesis")->toPlainText(), U("неделю")) << "white space only counts as empty";
    EXPECT_EQ(field(*d, "examination")->toPlainText(), U("хрипы справа"));
    EXPECT_EQ(field(*d, "diagnosis")->toPlainText(), U(""));
    EXPECT_EQ(field(*d, "prescriptions")->toPlainText(), U("амоксициллин"));
    EXPECT_EQ(d->icd->text(), U(" ")) << "a blank code line counts as filled";
    EXPECT_EQ(d->next_visit->text(), U(" "));
    // The raw text was typed on tab 0; a finished run switches to the fields so that the proposals
    // are seen before saving.
    EXPECT_EQ(d->tabs->currentIndex(), 1);
    EXPECT_TRUE(d->banner->isVisible());
    EXPECT_EQ(d->banner->text(),
              U("Поля заполнены предложениями ардексуля — проверьте и поправьте. Код МКБ-10 — предположение."));
    // The banner's look hangs on this property: ok after proposals, warn when there were none,
    // info while a request runs.
    EXPECT_EQ(d->banner->property("kind").toString(), U("ok"));
    EXPECT_TRUE(u.prompts.box_texts().isEmpty());
}

TEST_F(VisitDialogTest, SecondOpinionNeedsAFilledField) {
    auto d = open_new();
    // Prescriptions and plan alone are not enough to ask for a second opinion. The anamnesis added
    // below is, and the action then gets as far as the preview.
    type_text(field(*d, "prescriptions"), U("покой"));
    type_text(field(*d, "plan"), U("контроль"));
    click(*d, U("Второе мнение"));
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Заполните поля приёма или разложите свободный текст.")});
    EXPECT_EQ(u.prompts.count(PromptKind::Modal), 0);

    type_text(field(*d, "anamnesis"), U("болеет неделю"));
    u.prompts.answer_modal(QDialog::Rejected);
    click(*d, U("Второе мнение"));
    EXPECT_EQ(u.prompts.count(PromptKind::Modal), 1);
    EXPECT_TRUE(opinions().isEmpty()) << "a cancelled preview leaves no conversation";
    EXPECT_TRUE(d->findChildren<ResultDialog*>().isEmpty());
}

TEST_F(VisitDialogTest, SecondOpinionStreamsIntoItsWindowAndIsKept) {
    auto d = open_new();
    d->when->setDateTime(QDateTime(QDate(2026, 2, 3), QTime(10, 15)));
    type_text(field(*d, "complaints"), U("одышка"));
    Topics topics(u.ctx());
    // Two pieces with a pause, so the wait below can catch the window while it holds the first
    // piece alone.
    u.service.push("/llm/messages", kalivra::testing::streamed_answer({"Исключить ", "ТЭЛА."}, 600));
    // Runs inside the click, while the preview is open, which is the one moment when the absence
    // of a conversation before confirmation can be observed.
    u.prompts.answer_modal([&](QDialog& preview) {
        EXPECT_TRUE(opinions().isEmpty()) << "the conversation comes only after confirmation";
        preview.done(QDialog::Accepted);
    });
    click(*d, U("Второе мнение"));
    // The conversation exists as soon as the click returns, before any answer. Its title takes the
    // date set in the form, 2026-02-03, not today's.
    const repo::Records convs = opinions();
    ASSERT_EQ(convs.size(), 1);
    EXPECT_EQ(convs[0].value("title"), U("Второе мнение · 2026-02-03"));
    // The window can be destroyed while the test waits, so it is held by a QPointer that turns
    // null by itself. value(0) gives null for an empty list, where an index would be out of range.
    QPointer<ResultDialog> win = d->findChildren<ResultDialog*>().value(0);
    ASSERT_TRUE(win);
    EXPECT_EQ(win->windowTitle(), U("Второе мнение ардексуля — Вельмора"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return win && win->view->markdown() == U("Исключить "); }, 10000));
    // The dialog keeps answering while the answer is on its way.
    type_text(field(*d, "plan"), U("КТ"));
    EXPECT_EQ(field(*d, "plan")->toPlainText(), U("КТ"));
    ASSERT_TRUE(wait_idle(*d));
    ASSERT_TRUE(win);
    EXPECT_EQ(win->view->markdown(), U("Исключить ТЭЛА."));
    // One broadcast for the whole exchange, although the conversation and the answer are stored at
    // different times.
    EXPECT_EQ(topics.seen, QStringList{U("conversations")});
    const repo::Records turns = repo::list_messages(db(), convs[0].value("id").toLongLong());
    // The question comes first and the answer second; after a failed request the question stands
    // alone.
    ASSERT_EQ(turns.size(), 2);
    EXPECT_EQ(turns[1].value("text"), U("Исключить ТЭЛА."));
    EXPECT_FALSE(d->banner->isVisible());
}

TEST_F(VisitDialogTest, AFailedSecondOpinionClosesItsWindowAndKeepsTheQuestion) {
    auto d = open_new();
    type_text(field(*d, "diagnosis"), U("пневмония"));
    Topics topics(u.ctx());
    u.service.push("/llm/messages", FakeReply::error(500, U("upstream_error"), U("Сервис временно недоступен.")));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*d, U("Второе мнение"));
    QPointer<ResultDialog> win = d->findChildren<ResultDialog*>().value(0);
    ASSERT_TRUE(win);
    // Waits for both conditions, since the runner going idle and the window being destroyed need
    // not fall into the same turn of the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->runner->active() && !win; }, 10000));
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Сервис временно недоступен.")});
    // The conversation stays stored with its question, but without an answer there is no
    // broadcast.
    EXPECT_TRUE(topics.seen.isEmpty());
    ASSERT_EQ(opinions().size(), 1);
    EXPECT_EQ(repo::list_messages(db(), opinions()[0].value("id").toLongLong()).size(), 1);
}

TEST_F(VisitDialogTest, TheProtocolIsWrittenFromTheFormAsItStands) {
    auto d = open_new();
    d->when->setDateTime(QDateTime(QDate(2026, 2, 3), QTime(10, 15)));
    type_text(field(*d, "complaints"), U("одышка при нагрузке"));
    type_text(d->icd, U("I50.0"));
    // The path chosen differs from the one proposed, so the text read back below proves that the
    // chooser's answer decides where the file goes.
    const QString path = u.env.path(QStringLiteral("exports/new/протокол.docx"));
    u.prompts.answer_paths({path});
    click(*d, U("В Word"));
    const auto asked = u.prompts.of(PromptKind::SaveFile);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, U("Сохранить протокол приёма"));
    EXPECT_EQ(asked[0].filter, U("Документ Word (*.docx)"));
    // The proposed name is built from the patient's name and the visit's date as set in the form,
    // without the time.
    EXPECT_EQ(asked[0].dir, u.core().paths.exports_dir() + U("/Приём Соколов Андрей Викторович 2026-02-03.docx"));
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Сохранено: ") + path});
    const QString text = docx::docx_text(path);
    EXPECT_TRUE(text.contains(U("ПРОТОКОЛ ПРИЁМА")));
    EXPECT_TRUE(text.contains(U("Дата приёма: 2026-02-03 10:15")));
    EXPECT_TRUE(text.contains(U("одышка при нагрузке")));
    EXPECT_TRUE(text.contains(U("I50.0")));
    // The card starts with three visits, and the form's content went into the document without
    // becoming a fourth.
    EXPECT_EQ(repo::list_visits(db(), card.patient_id).size(), 3) << "exporting saves no visit";
}

TEST_F(VisitDialogTest, AProtocolBelowARegularFileShowsItsError) {
    auto d = open_new();
    // A regular file stands where the path needs a folder, so the protocol cannot be written below
    // it, whatever rights the test runs with.
    const QString blocker = u.env.path(QStringLiteral("plain-file"));
    write_all(blocker, "x");
    u.prompts.answer_paths({blocker + QStringLiteral("/протокол.docx")});
    click(*d, U("В Word"));
    const QStringList boxes = u.prompts.box_texts();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0].startsWith(U("Не удалось сохранить: "))) << boxes[0].toStdString();
    // The message must go on after the fixed opening words and give a reason.
    EXPECT_GT(boxes[0].size(), U("Не удалось сохранить: ").size());
    EXPECT_EQ(u.prompts.of(PromptKind::Error).size(), 1u);
    EXPECT_TRUE(d->isVisible());

    // Forgets the first attempt's error box, so the emptiness checked below speaks for the second
    // click only.
    u.prompts.clear();
    click(*d, U("В Word"));  // cancelled chooser
    EXPECT_TRUE(u.prompts.box_texts().isEmpty());
}

TEST_F(VisitDialogTest, AFailedOrEmptyStructuringChangesNoField) {
    auto d = open_new();
    type_text(d->raw, U("кашель неделю, температура"));
    u.service.push("/llm/messages", FakeReply::error(500, U("upstream_error"), U("Сервис временно недоступен.")));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*d, U("Разложить по полям (videdovud)"));
    ASSERT_TRUE(wait_idle(*d));
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Сервис временно недоступен.")});
    for (const auto& [key, box] : d->fields) EXPECT_TRUE(box->toPlainText().isEmpty()) << key.toStdString();
    EXPECT_FALSE(d->banner->isVisible());
    // A failed request leaves the doctor on the free text, while an answer that could not be used,
    // in the next part, does switch to the fields.
    EXPECT_EQ(d->tabs->currentIndex(), 0);

    // An answer that is no JSON: the fields tab, nothing filled, and a note that
    // nothing was proposed rather than one of success.
    u.prompts.clear();
    // The request itself succeeds here; the text inside is plain prose, so no field can be read
    // from it.
    u.service.push("/llm/messages", FakeReply::json({{"text", "Не удалось разобрать запись."}, {"engine", "fake"},
                                                     {"stop_reason", "end_turn"}, {"usage", Json::object()}}));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*d, U("Разложить по полям (videdovud)"));
    ASSERT_TRUE(wait_idle(*d));
    EXPECT_EQ(d->tabs->currentIndex(), 1);
    EXPECT_TRUE(d->banner->isVisible());
    EXPECT_EQ(d->banner->property("kind").toString(), U("warn"));
    EXPECT_EQ(d->banner->text(), U("Ардексуль не предложил значений для полей — заполните их вручную."));
    for (const auto& [key, box] : d->fields) EXPECT_TRUE(box->toPlainText().isEmpty()) << key.toStdString();
    EXPECT_TRUE(d->icd->text().isEmpty());

    // The next run's first stage replaces the note and its look.
    u.service.push("/llm/messages", structured({{"plan", "покой"}}, 300));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*d, U("Разложить по полям (videdovud)"));
    EXPECT_EQ(d->banner->text(), U("Отправляем запрос…"));
    // The kind went from warn to info with the new text, so the earlier warning's look does not
    // stay on a running request.
    EXPECT_EQ(d->banner->property("kind").toString(), U("info"));
    ASSERT_TRUE(wait_idle(*d));
    EXPECT_EQ(field(*d, "plan")->toPlainText(), U("покой"));
}

TEST_F(VisitDialogTest, ClosingTheResultWindowMidStreamKeepsTheAnswer) {
    auto d = open_new();
    type_text(field(*d, "diagnosis"), U("бронхит"));
    Topics topics(u.ctx());
    // The pieces are joined exactly as they arrive, without a blank between them, as the stored
    // text at the end shows.
    u.service.push("/llm/messages", kalivra::testing::streamed_answer({"Первая часть.", "Вторая часть."}, 400));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*d, U("Второе мнение"));
    QPointer<ResultDialog> win = d->findChildren<ResultDialog*>().value(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return win && win->view->markdown() == U("Первая часть."); }, 10000));
    // Closing the window destroys the view but does not cancel the request: the second piece
    // arrives afterwards, and the stored answer still holds both.
    win->close();
    ASSERT_TRUE(wait_idle(*d));
    EXPECT_FALSE(win);
    EXPECT_EQ(topics.seen, QStringList{U("conversations")});
    EXPECT_TRUE(u.prompts.box_texts().isEmpty());
    const repo::Records turns = repo::list_messages(db(), opinions()[0].value("id").toLongLong());
    ASSERT_EQ(turns.size(), 2);
    EXPECT_EQ(turns[1].value("text"), U("Первая часть.Вторая часть."));
}

TEST_F(VisitDialogTest, TheDialogAnswersClicksWhileASecondOpinionStalls) {
    // The stream starts and gives one piece, then stays open without an end, so the runner remains
    // busy for the rest of the test however slow the machine is.
    FakeReply stalled = FakeReply::events({{U("start"), {{"engine", "fake"}}}, {U("delta"), {{"text", "Думаю"}}}});
    stalled.stall = true;
    u.service.push("/llm/messages", stalled);
    auto d = open_new();
    type_text(field(*d, "complaints"), U("кашель"));
    u.prompts.answer_modal(QDialog::Accepted);
    click(*d, U("Второе мнение"));
    QPointer<ResultDialog> win = d->findChildren<ResultDialog*>().value(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return win && win->view->markdown() == U("Думаю"); }, 10000));
    EXPECT_EQ(d->banner->text(), U("Videdovud отвечает…"));

    // Tabs, typing and the Word protocol work meanwhile; both AI actions stop at the busy warning.
    QTest::mouseClick(d->tabs->tabBar(), Qt::LeftButton, {}, d->tabs->tabBar()->tabRect(0).center());
    EXPECT_EQ(d->tabs->currentIndex(), 0);
    type_text(d->raw, U("пока идёт ответ, пишу дальше"));
    EXPECT_EQ(d->raw->toPlainText(), U("пока идёт ответ, пишу дальше"));
    // Drops the preview already answered, so the counts below cover just the three clicks that
    // follow.
    u.prompts.clear();
    click(*d, U("Разложить по полям (videdovud)"));
    click(*d, U("Второе мнение"));
    click(*d, U("В Word"));
    // Two warnings for the two AI actions. The Word protocol adds none: it reaches its file
    // chooser, which has no answer queued and counts as cancelled.
    EXPECT_EQ(u.prompts.box_texts(), (QStringList{U("Дождитесь завершения текущего запроса к riruzerud."),
                                                  U("Дождитесь завершения текущего запроса к riruzerud.")}));
    EXPECT_EQ(u.prompts.count(PromptKind::SaveFile), 1);
    EXPECT_EQ(u.prompts.count(PromptKind::Modal), 0);
    // The refused second click must not leave an empty conversation behind.
    EXPECT_EQ(opinions().size(), 1);
    EXPECT_TRUE(d->runner->active());
    // The stalled request ends with the context.
}

TEST_F(VisitDialogTest, ProposedProtocolNamesOfAwkwardNames) {
    struct Case {
        repo::Record patient;
        const char* name;
    };
    // Characters that do not belong in a file name become blanks: the quote and the slash in the
    // last name and the colon in the first name, giving "О Нил Смит Анна Мария".
    const Case cases[] = {
        {{{"id", 0}, {"last_name", U("О\"Нил/Смит")}, {"first_name", U("Анна:Мария")}},
         "Приём О Нил Смит Анна Мария 2026-02-03.docx"},
        {{{"id", 0}}, "Приём  2026-02-03.docx"},  // no name: two blanks
    };
    for (const Case& c : cases) {
        VisitDialog d(u.ctx(), c.patient);
        d.when->setDateTime(QDateTime(QDate(2026, 2, 3), QTime(10, 15)));
        // Prompts add up over the loop, and each round expects exactly one file chooser.
        u.prompts.clear();
        click(d, U("В Word"));
        const auto asked = u.prompts.of(PromptKind::SaveFile);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].dir, u.core().paths.exports_dir() + u'/' + U(c.name));
    }
}

// ---- the visits page ----------------------------------------------------------------

class VisitsPageFlows : public VisitDialogTest {
protected:
    void SetUp() override {
        page = std::make_unique<VisitsPage>(u.ctx());
        page->resize(1100, 700);
        page->show();
    }
    // As a member of the derived fixture it is destroyed before the context in the base, which it
    // refers to.
    std::unique_ptr<VisitsPage> page;
    // Reads one column as displayed, from top to bottom; each cell must have an item.
    QStringList column(int c) const {
        QStringList out;
        for (int r = 0; r < page->table->rowCount(); ++r) out << page->table->item(r, c)->text();
        return out;
    }
};

TEST_F(VisitsPageFlows, ArchivedPatientsVisitsAreListedAndLongTextsCut) {
    // The date lies before all others in the card, so this visit is the last row and can be
    // checked with last().
    const qint64 old = repo::save_visit(db(), card.archived_id, {{"visited_at", U("2020-01-01T08:00")},
                                                                 {"complaints", QString(100, u'ж')},
                                                                 {"kind", U("procedure")}});
    // Writing through repo announces nothing, so the test sends the signal that makes the page
    // reload.
    Q_EMIT u.ctx().data_changed(U("visits"));
    EXPECT_EQ(page->filter->currentText(), U("Все пациенты"));
    // Four entries: one for all patients and three for the active cards.
    EXPECT_EQ(page->filter->count(), 4) << "archived cards have no entry";
    EXPECT_EQ(column(0), (QStringList{U("10.06.2024 11:00"), U("20.05.2024 09:30"), U("12.03.2024 10:00"),
                                      U("01.01.2020 08:00")}));
    EXPECT_EQ(column(1).last(), U("Белова Ирина Олеговна"));
    EXPECT_EQ(column(2).last(), U("процедура"));
    // The 100 letters are cut to 80, with no mark added at the end.
    EXPECT_EQ(column(3), (QStringList{U(""), U("кашель, слабость"), U("Гипертоническая болезнь"), QString(80, u'ж')}));
    EXPECT_EQ(column(4).first(), U("запланирован"));
    EXPECT_EQ(selected_id(page->table), repo::list_visits(db())[0].value("id").toLongLong());
    (void)old;
}

TEST_F(VisitsPageFlows, NewForKeepsTheFilterWhenThePatientIsNotListed) {
    page->set_patient(card.wife_id);
    u.prompts.answer_modal(QDialog::Rejected);
    // The dialog opens for the archived patient all the same, but the filter has no entry to move
    // to and stays on the one set before. For a listed patient, below, it follows.
    page->new_for(card.archived_id);
    const auto shown = u.prompts.of(PromptKind::Modal);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, U("Новый приём: Белова Ирина Олеговна"));
    EXPECT_EQ(page->filter->currentText(), U("Соколова Елена Дмитриевна"));

    u.prompts.answer_modal(QDialog::Rejected);
    page->new_for(card.son_id);
    EXPECT_EQ(page->filter->currentText(), U("Соколов Максим Андреевич"));
    EXPECT_EQ(u.prompts.of(PromptKind::Modal).at(1).title, U("Новый приём: Соколов Максим Андреевич"));
}

TEST_F(VisitsPageFlows, NewVisitForAllPatientsAsksForWhomByPosition) {
    // A second card with exactly the same full name, which the chosen text alone cannot tell from
    // the first.
    const qint64 twin = repo::save_patient(db(), {{"last_name", U("Соколов")}, {"first_name", U("Андрей")},
                                                  {"middle_name", U("Викторович")}});
    Q_EMIT u.ctx().data_changed(U("patients"));
    // Handlers are used in the order queued: this one meets the choice of patient, the next one
    // the visit dialog that follows it.
    u.prompts.answer_modal([](QDialog& d) {
        // A cast to a reference throws if another dialog turns up, so a changed order of dialogs
        // cannot pass unnoticed.
        auto& choice = dynamic_cast<QInputDialog&>(d);
        EXPECT_EQ(choice.windowTitle(), U("Пациент"));
        EXPECT_EQ(choice.labelText(), U("Для кого приём:"));
        EXPECT_EQ(choice.comboBoxItems().count(U("Соколов Андрей Викторович")), 2);
        // The input dialog hands out only the chosen text, equal for both namesakes, so the
        // position has to be set on its inner combo box.
        auto* combo = choice.findChild<QComboBox*>();
        ASSERT_TRUE(combo);
        combo->setCurrentIndex(1);  // the second of the two namesakes
        choice.accept();
    });
    u.prompts.answer_modal([&](QDialog& d) {
        auto& dlg = dynamic_cast<VisitDialog&>(d);
        EXPECT_EQ(dlg.patient.value("id").toLongLong(),
                  repo::list_patients(db())[1].value("id").toLongLong());
        type_text(field(dlg, "complaints"), U("осмотр"));
        click(dlg, U("Сохранить"));
    });
    click(*page, U("Новый приём"));
    const repo::Rows first = repo::list_visits(db(), repo::list_patients(db())[0].value("id").toLongLong());
    const repo::Rows second = repo::list_visits(db(), repo::list_patients(db())[1].value("id").toLongLong());
    // Looks for the saved text under the first namesake, where a lookup by name would have put it.
    EXPECT_TRUE(std::none_of(first.begin(), first.end(), [](const repo::Row& v) {
        return v.value("complaints") == U("осмотр");
    }));
    ASSERT_FALSE(second.isEmpty());
    EXPECT_EQ(second[0].value("complaints"), U("осмотр"));
    EXPECT_EQ(column(3).first(), U("осмотр")) << "the table already shows the saved visit";
    (void)twin;
}

TEST_F(VisitsPageFlows, WithoutActivePatientsANewVisitWarns) {
    // These three are all the active cards; archiving them leaves nobody to choose, and the page
    // must warn before it opens any dialog.
    for (qint64 id : {card.patient_id, card.wife_id, card.son_id})
        repo::save_patient(db(), {{"archived", 1}}, id);
    Q_EMIT u.ctx().data_changed(U("patients"));
    click(*page, U("Новый приём"));
    EXPECT_EQ(u.prompts.box_texts(), QStringList{U("Сначала создайте карточку пациента.")});
    EXPECT_EQ(u.prompts.count(PromptKind::Modal), 0);
}

TEST_F(VisitsPageFlows, DeleteAsksAndTheFilterFollowsArchiving) {
    page->set_patient(card.patient_id);
    EXPECT_EQ(page->table->rowCount(), 3);
    u.prompts.answer_ask(false);
    // No row is selected by the test: the page itself keeps one current, and after the deletion
    // below it is row 0 again.
    click(*page, U("Удалить"));
    EXPECT_EQ(page->table->rowCount(), 3);
    const auto asked = u.prompts.of(PromptKind::Ask);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, U("Удалить запись приёма?"));
    EXPECT_TRUE(asked[0].danger);
    u.prompts.answer_ask(true);
    click(*page, U("Удалить"));
    EXPECT_EQ(page->table->rowCount(), 2);
    EXPECT_EQ(page->table->currentRow(), 0);

    repo::save_patient(db(), {{"archived", 1}}, card.patient_id);
    // The filtered patient loses the entry in the list, so the filter falls back to all patients
    // instead of pointing at nothing.
    Q_EMIT u.ctx().data_changed(U("patients"));
    EXPECT_EQ(page->filter->currentText(), U("Все пациенты"));
}

TEST_F(VisitsPageFlows, ADialogClosedMidRequestLivesUntilItsCallbackRan) {
    page->set_patient(card.patient_id);
    // The delay makes the answer arrive well after the dialog has been closed.
    u.service.push("/llm/messages", structured({{"complaints", "жалобы из ответа"}}, 500));
    QPointer<VisitDialog> dlg;
    QPointer<QPlainTextEdit> complaints;
    // This handler runs for the visit dialog and clicks inside it, which opens the preview while
    // the handler is still running. The preview therefore takes the next queued answer, although
    // that one is queued further down.
    u.prompts.answer_modal([&](QDialog& d) {
        dlg = &dynamic_cast<VisitDialog&>(d);
        complaints = field(*dlg, "complaints");
        type_text(dlg->raw, U("Жалобы на головную боль три дня."));
        click(*dlg, U("Разложить по полям (videdovud)"));
        d.reject();  // closed while the request runs
    });
    u.prompts.answer_modal(QDialog::Accepted);  // the preview
    QString filled;
    click(*page, U("Новый приём"));
    ASSERT_TRUE(dlg);
    EXPECT_TRUE(dlg->runner->active());
    // Nothing can be read from the dialog once it is gone, so the text is copied at the moment the
    // callback fills the box. Connecting this late is in time because the answer is still delayed.
    QObject::connect(complaints, &QPlainTextEdit::textChanged, complaints,
                     [&] { filled = complaints->toPlainText(); });
    QCoreApplication::processEvents();
    EXPECT_TRUE(dlg) << "kept while its request runs";
    // The pointer turning null is the release itself; a dialog kept for good would run into the
    // time limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg; }, 10000));
    EXPECT_EQ(filled, U("жалобы из ответа")) << "the callback ran before the dialog went";
    EXPECT_EQ(repo::list_visits(db(), card.patient_id).size(), 3) << "nothing saved from it";
}

// The second reason to keep a closed dialog: the result window is its child and would be destroyed
// with it while the doctor is still reading.
TEST_F(VisitsPageFlows, AVisibleResultWindowKeepsItsDialog) {
    page->set_patient(card.patient_id);
    u.service.push("/llm/messages", kalivra::testing::streamed_answer({"Мнение."}));
    QPointer<VisitDialog> dlg;
    u.prompts.answer_modal([&](QDialog& d) {
        dlg = &dynamic_cast<VisitDialog&>(d);
        type_text(field(*dlg, "complaints"), U("боль в груди"));
        click(*dlg, U("Второе мнение"));
        d.reject();
    });
    u.prompts.answer_modal(QDialog::Accepted);
    click(*page, U("Новый приём"));
    ASSERT_TRUE(dlg);
    // The pointer is tested first, so a dialog released too early makes the wait fail instead of
    // being dereferenced.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg && !dlg->runner->active(); }, 10000));
    // The runner is idle by now; the short pause gives a wrong release time to happen before the
    // pointer is checked.
    QTest::qWait(50);
    ASSERT_TRUE(dlg) << "its result window is still shown";
    QPointer<ResultDialog> win = dlg->findChildren<ResultDialog*>().value(0);
    ASSERT_TRUE(win);
    EXPECT_TRUE(win->isVisible());
    EXPECT_EQ(win->view->markdown(), U("Мнение."));
    // With no request running, this window was the last thing that held the dialog, and closing it
    // lets the dialog go.
    win->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg; }, 5000));
}

TEST_F(VisitsPageFlows, ADialogClosedWithNothingRunningGoesAtOnce) {
    QPointer<VisitDialog> dlg;
    // Rejected at once, with neither a request nor a result window, so nothing delays the release.
    u.prompts.answer_modal([&](QDialog& d) {
        dlg = &dynamic_cast<VisitDialog&>(d);
        d.reject();
    });
    page->set_patient(card.patient_id);
    // Opens a stored visit, the other way into the dialog besides the button for a new one; the
    // title checked at the end tells the two apart.
    page->table->selectRow(0);
    click(*page, U("Открыть"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg; }, 2000));
    EXPECT_EQ(u.prompts.of(PromptKind::Modal).at(0).title, U("Приём: Соколов Андрей Викторович"));
}

}  // namespace
