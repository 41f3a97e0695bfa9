// Keys in the dialogs on real widgets: in every one-line field of every
// dialog Enter presses that dialog's accepting button, which keeps its checks,
// and multi-line editors keep it as a line break; Enter on a focused button
// presses that button, and the accepting button is the default again once
// the focus leaves it; every record dialog opens in its first field; Tab
// leaves a note field of a record dialog, where Enter is a line break; Tab
// from the preview's text to its hide button keeps the selection. What the
// record dialogs then store through their pages, and dates typed into a field
// that shows its "not set" text.
#include "kalivra/files/intake.h"
#include "kalivra/repo.h"
#include "kalivra/ui/dialogs/add_file_dialog.h"
#include "kalivra/ui/dialogs/consent.h"
#include "kalivra/ui/dialogs/dataset_dialog.h"
#include "kalivra/ui/dialogs/diagnosis_dialog.h"
#include "kalivra/ui/dialogs/folder_import_dialog.h"
#include "kalivra/ui/dialogs/medication_dialog.h"
#include "kalivra/ui/dialogs/multi_ask_dialog.h"
#include "kalivra/ui/dialogs/patient_dialog.h"
#include "kalivra/ui/dialogs/preview.h"
#include "kalivra/ui/dialogs/question_dialog.h"
#include "kalivra/ui/dialogs/reminder_dialog.h"
#include "kalivra/ui/dialogs/result.h"
#include "kalivra/ui/dialogs/visit_dialog.h"
#include "kalivra/ui/pages/patient_card.h"
#include "kalivra/ui/pages/patients.h"
#include "kalivra/ui/widgets.h"
#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

#include <functional>
#include <memory>

using namespace kalivra;
using namespace kalivra::ui;
using kalivra::testing::select_text;
using kalivra::testing::type_text;
using kalivra::testing::UiEnv;

namespace {

// Sends real key presses to the dialogs and checks which button acted, where the focus went and
// what reached the database. A table of factories, one row per dialog state, feeds the general
// tests; a fresh dialog is built wherever Enter may have closed the last one. press_enter is the
// shared step: it records the clicks and the dialog's state after one Return. The fixture gives a
// test its own database with one patient and a prompt recorder, whose answers to modal dialogs
// have to be queued before the call that opens them.
QString U(const char* s) { return QString::fromUtf8(s); }

// The widgets a person can put the cursor in and press Enter: one-line
// editors, number and date boxes, lists to choose from, tick boxes, lists of
// items and read-only views. An editable combo box counts once, not also as
// its line editor.
QList<QWidget*> enter_targets(QDialog& d) {
    // Keeps the order of findChildren, so position i means the same widget in every dialog built
    // by the same factory. The first Enter test depends on that when it walks the fields one
    // dialog at a time.
    QList<QWidget*> out;
    for (QWidget* w : d.findChildren<QWidget*>()) {
        // Asks whether the widget would show once the dialog does, so fields on a tab page that is
        // not in front are left out.
        if (!w->isVisibleTo(&d)) continue;
        // A date box owns a QLineEdit child that would pass the cast below. Looking at the parent
        // drops that child, so the box gives one target instead of two.
        const bool inner = qobject_cast<QAbstractSpinBox*>(w->parentWidget()) ||
                           qobject_cast<QComboBox*>(w->parentWidget());
        if ((qobject_cast<QLineEdit*>(w) && !inner) || qobject_cast<QAbstractSpinBox*>(w) ||
            qobject_cast<QComboBox*>(w) || qobject_cast<QCheckBox*>(w) || qobject_cast<QListWidget*>(w) ||
            qobject_cast<QTextBrowser*>(w))
            out << w;
    }
    // A dialog of multi-line editors only: Enter with the dialog itself focused.
    if (out.isEmpty()) out << &d;
    // Not empty at this point, thanks to the fallback above, so a caller stepping through the list
    // presses Enter at least once per dialog.
    return out;
}

// What one Enter did: the buttons that acted and how the dialog stands.
struct EnterOutcome {
    // Button texts in the order of their clicked signals. A button that fired twice appears twice,
    // so comparing with a one-element list checks both which button acted and that it acted once.
    QStringList clicked;
    bool visible = true;
    // Rejected is also the value press_enter sets beforehand, so by itself it does not tell a
    // cancelled dialog from an untouched one; read it together with visible.
    int result = QDialog::Rejected;
};

// Expects a dialog that is already shown. It listens to the buttons, sends one Return to the
// target and reads the dialog straight after, before the event loop can delete one that disposes
// of itself on close.
EnterOutcome press_enter(QDialog& d, QWidget* target) {
    EnterOutcome out;
    // The connections end with this call, not with the dialog.
    QObject scope;
    // The lambdas hold a reference to the local result, so they must not outlive this call: a
    // later click on the same dialog would write into a dead stack frame. Using scope as the
    // context object disconnects them on return.
    for (QPushButton* b : d.findChildren<QPushButton*>())
        QObject::connect(b, &QPushButton::clicked, &scope, [&out, b] { out.clicked << b->text(); });
    // Clears what an earlier press may have left, so an Accepted read below comes from this key.
    d.setResult(QDialog::Rejected);
    // QTest delivers the key to the target whoever has the focus, but Qt moves the default to a
    // focused auto-default button. Without this call Enter could be judged against the default of
    // some other focus position.
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Return);
    out.visible = d.isVisible();
    out.result = d.result();
    return out;
}

// The buttons a person can reach in a shown dialog, by their texts.
QStringList button_texts(QDialog& d) {
    QStringList out;
    // Hidden, disabled and unfocusable buttons are skipped. Texts are returned instead of pointers
    // because callers look the same button up again in another instance of the dialog.
    for (QPushButton* b : d.findChildren<QPushButton*>())
        if (b->isVisibleTo(&d) && b->isEnabled() && b->focusPolicy() != Qt::NoFocus) out << b->text();
    return out;
}

// Returns a list, so that no default button, or two at once, shows up as a mismatch against the
// single expected text.
QStringList default_buttons(QDialog& d) {
    QStringList out;
    for (QPushButton* b : d.findChildren<QPushButton*>())
        if (b->isDefault()) out << b->text();
    return out;
}

// Presses Tab where the focus is until `target` has it; whether it got there.
bool tab_to(QWidget* target) {
    // The limit of 60 ends the walk when the focus chain never reaches the target, for example
    // when it is hidden. If the target already has the focus, no key is sent.
    for (int i = 0; i < 60 && QApplication::focusWidget() != target; ++i) {
        QWidget* f = QApplication::focusWidget();
        // With no active window there is no focus widget to send Tab to, so the walk fails at
        // once.
        if (!f) return false;
        QTest::keyClick(f, Qt::Key_Tab);
    }
    // The loop ends on success as well as on the limit, so the focus is checked once more.
    return QApplication::focusWidget() == target;
}

// Shown and active, so that the focus moves as it does for a person.
bool open(QDialog& d) {
    d.show();
    // Being exposed is not enough: QApplication::focusWidget() is null until one of the program's
    // windows is active. Both waits return false on timeout, hence the ASSERT_TRUE around the
    // calls.
    return QTest::qWaitForWindowExposed(&d) && QTest::qWaitForWindowActive(&d);
}

// One row of the table: how to build a dialog in a given state and what Enter should do in it. The
// same dialog may have two rows, such as the patient dialog with names filled in and with none.
struct DialogCase {
    const char* name;
    // Builds a new dialog without a parent on each call; the caller has to delete it. It is called
    // many times per row.
    std::function<QDialog*()> make;
    QString accepting;  // the one button Enter presses from a field
    bool accepts;       // whether that button then closes the dialog accepted
};

// GoogleTest builds a new fixture for each test, so a test starts with one patient and no visits,
// and the row counts compared below rest on that.
class DialogKeys : public ::testing::Test {
protected:
    UiEnv u;
    storage::Database& db() { return u.db(); }
    // Saved while the fixture is being constructed, which works because u is declared above it:
    // members are initialised in declaration order, and this initialiser already writes to u's
    // database.
    qint64 patient_id = repo::save_patient(db(), {{"last_name", U("Орлов")}, {"first_name", U("Пётр")}});
    repo::Record patient() { return *repo::get_patient(db(), patient_id); }
    // A table name cannot be bound as an SQL parameter, so it is joined into the text; callers
    // pass literals. COUNT gives a row even for an empty table, which is why the result is
    // dereferenced directly.
    int count(const char* table) {
        return db().one(QStringLiteral("SELECT COUNT(*) AS n FROM ") + QString::fromLatin1(table))->value("n").toInt();
    }

    // Every dialog built with the button helper, shown and filled as the
    // doctor would have it, with the button that accepts it.
    std::vector<DialogCase> dialog_cases() {
        // The factories run after this function has returned, so they capture ex, and doc below,
        // by value. A reference would dangle by the first call.
        files::Extracted ex;
        ex.title = U("Анализ крови");
        ex.pages = {files::Page{1, U("Гемоглобин 135"), std::nullopt}};
        const repo::Record doc{{"id", 7}, {"title", U("ОАК")}, {"kind", U("lab")}, {"text", U("Гемоглобин 135")},
                               {"created_at", U("2026-01-10T10:00")}};
        return {
            {"patient", [this] {
                 // Both names are filled in so that the checks pass. The next row builds the same
                 // dialog empty and expects the button to be pressed but the dialog to stay open.
                 auto* d = new PatientDialog(&u.ctx());
                 d->last->setText(U("Петров"));
                 d->first->setText(U("Олег"));
                 return d;
             }, U("Сохранить"), true},
            {"patient without a surname", [this] { return new PatientDialog(&u.ctx()); }, U("Сохранить"),
             false},
            {"diagnosis", [] {
                 auto* d = new DiagnosisDialog();
                 d->title_e->setText(U("Гипертония"));
                 return d;
             }, U("Сохранить"), true},
            {"diagnosis without a title", [] { return new DiagnosisDialog(); }, U("Сохранить"), false},
            {"medication", [] {
                 auto* d = new MedicationDialog();
                 d->name->setText(U("Эналаприл"));
                 return d;
             }, U("Сохранить"), true},
            {"visit", [this] { return new VisitDialog(u.ctx(), patient()); }, U("Сохранить"), true},
            {"reminder", [this] {
                 auto* d = new ReminderDialog(u.ctx(), std::nullopt, std::nullopt, nullptr);
                 d->title_e->setText(U("Анализы"));
                 return d;
             }, U("Сохранить"), true},
            {"dataset", [] {
                 auto* d = new DatasetDialog();
                 d->title_e->setText(U("Нормы"));
                 d->url->setText(U("https://docs.google.com/spreadsheets/d/abc123/edit"));
                 return d;
             }, U("Сохранить"), true},
            {"adding a file", [this, ex] { return new AddFileDialog(u.ctx(), U("/tmp/оак.txt"), ex, std::nullopt); },
             U("Добавить"), true},
            {"folder import", [this] {
                 return new FolderImportDialog(u.ctx(), U("/tmp/папка"), {U("/tmp/папка/a.pdf")}, 0, std::nullopt);
             }, U("Загрузить и спросить"), true},
            {"question", [] { return new QuestionDialog(U("Вопрос"), U("Что спросить?")); }, U("Спросить"), true},
            {"question across documents",
             [this, doc] { return new MultiAskDialog(u.ctx(), {doc}, std::nullopt); }, U("Спросить"), true},
            {"consent, ticked", [] {
                 auto* d = new ConsentDialog(2, U("https://velmora.example/privacy"));
                 // Until the box is ticked the accepting button is disabled and Enter presses
                 // nothing; EnterWhereNoButtonMayActDoesNothing covers that state.
                 d->cb->setChecked(true);
                 return d;
             }, U("Распознать"), true},
            {"preview", [] {
                 // The empty list means no leaks, which leaves sending possible. The callback
                 // hands the text back unchanged, so pressing the hide button does not alter this
                 // preview.
                 return new PreviewDialog(U("Жалобы [ПАЦИЕНТ_1]"), {}, DEFAULT_PREVIEW_TITLE, nullptr, {},
                                          [](const QString& t, bool) { return std::pair{t, QStringList{}}; });
             }, U("Отправить"), true},
            {"result window", [this] { return new ResultDialog(&u.ctx(), U("Сводка"), U("Текст")); },
             U("Закрыть"), true},
        };
    }
};

// ---- Enter in every dialog -------------------------------------------------------------

TEST_F(DialogKeys, EnterInAnyOneLineFieldPressesTheAcceptingButton) {
    for (const DialogCase& c : dialog_cases()) {
        int fields = 0;
        // The number of fields is known only once a dialog exists, so the loop has no condition of
        // its own. Pass i presses Enter in field i of a new dialog, and the pass that finds no
        // field i ends the row: three fields take four dialogs.
        for (int i = 0;; ++i) {
            // A dialog may delete itself on close. The QPointer then turns null, and the delete at
            // the end of the pass does nothing instead of freeing it twice.
            QPointer<QDialog> d = c.make();
            d->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(d.data())) << c.name;
            const QList<QWidget*> targets = enter_targets(*d);
            if (i >= targets.size()) {
                delete d.data();
                break;
            }
            ++fields;
            QWidget* target = targets[i];
            // Names the row, the widget class and the position, as in "patient, QLineEdit 0",
            // because one dialog can hold several fields of the same class.
            const QString where = QString::fromLatin1(c.name) + U(", ") +
                                  QString::fromLatin1(target->metaObject()->className()) + U(" ") +
                                  QString::number(i);
            u.prompts.clear();
            const EnterOutcome out = press_enter(*d, target);
            // The button must be pressed in the refused rows too: it is the button's own check
            // that keeps the dialog open, not a missing click.
            EXPECT_EQ(out.clicked, QStringList{c.accepting}) << where.toStdString();
            if (c.accepts) {
                EXPECT_EQ(out.result, QDialog::Accepted) << where.toStdString();
            } else {
                // Both checks are needed. A dialog closed as rejected would also differ from
                // Accepted, and only its being visible shows that it stayed open for correction.
                EXPECT_TRUE(out.visible) << where.toStdString();
                EXPECT_NE(out.result, QDialog::Accepted) << where.toStdString();
            }
            // Lets work queued by the key press run, the dialog's own deletion included, before
            // the pointer is looked at again.
            QCoreApplication::processEvents();
            delete d.data();  // null already when it deleted itself on close
        }
        EXPECT_GT(fields, 0) << c.name;
    }
}

// Focus alone moves the default, and nothing is pressed here, so one dialog serves for the whole
// row. The list of buttons is taken once, before the focus starts to move.
TEST_F(DialogKeys, TheAcceptingButtonIsTheDefaultAtOpenAndAgainAfterTheFocusLeavesAButton) {
    for (const DialogCase& c : dialog_cases()) {
        QPointer<QDialog> d = c.make();
        ASSERT_TRUE(open(*d)) << c.name;
        EXPECT_EQ(default_buttons(*d), QStringList{c.accepting}) << c.name;
        // Where the dialog put the focus when it opened. Each round returns here from a button,
        // which should hand the default back to the accepting one.
        QWidget* field = QApplication::focusWidget();
        for (const QString& text : button_texts(*d)) {
            QPushButton* b = kalivra::testing::find_button(*d, text);
            b->setFocus(Qt::TabFocusReason);
            EXPECT_EQ(default_buttons(*d), QStringList{text}) << c.name << ", focused " << text.toStdString();
            if (field) field->setFocus(Qt::TabFocusReason);
            EXPECT_EQ(default_buttons(*d), QStringList{c.accepting}) << c.name << ", back from " << text.toStdString();
        }
        delete d.data();
    }
}

TEST_F(DialogKeys, EnterOnAFocusedButtonPressesThatButtonOnly) {
    for (const DialogCase& c : dialog_cases()) {
        QStringList texts;
        {
            // This instance serves only to list the buttons. The inner scope destroys it before
            // the next dialog opens, so it cannot compete for the active window.
            std::unique_ptr<QDialog> probe(c.make());
            ASSERT_TRUE(open(*probe)) << c.name;
            texts = button_texts(*probe);
        }
        for (const QString& text : texts) {
            // A press may close the dialog or change its contents, so each button is tried in a
            // dialog of its own.
            QPointer<QDialog> d = c.make();
            ASSERT_TRUE(open(*d)) << c.name;
            QPushButton* b = kalivra::testing::find_button(*d, text);
            b->setFocus(Qt::TabFocusReason);
            const EnterOutcome out = press_enter(*d, b);
            // Had the press also reached the accepting button, the list would hold two texts.
            EXPECT_EQ(out.clicked, QStringList{text}) << c.name;
            QCoreApplication::processEvents();
            delete d.data();
        }
    }
}

TEST_F(DialogKeys, TabToAButtonOfThePreviewAndEnterPressesIt) {
    QStringList hidden;
    // Called twice, once for hiding and once for cancelling. The callback writes to hidden by
    // reference, so that list is declared before any dialog that can call it.
    const auto make = [&hidden] {
        return std::make_unique<PreviewDialog>(U("Жалобы Орлова [ПАЦИЕНТ_1]"), QStringList{}, DEFAULT_PREVIEW_TITLE,
                                               nullptr, QString(), [&hidden](const QString& t, bool) {
                                                   hidden << t;
                                                   // The answer is fixed whatever text comes in, so
                                                   // finding its marker in the view later proves that
                                                   // the callback's result replaced the preview's text.
                                                   return std::pair{U("Жалобы [СКРЫТО_1] [ПАЦИЕНТ_1]"), QStringList{}};
                                               });
    };
    auto d = make();
    ASSERT_TRUE(open(*d));
    // Selected with the mouse, then Tab from the text to the button.
    ASSERT_TRUE(select_text(d->view, U("Орлова")));
    // The walk has to start in the text, otherwise Tab would not show whether leaving the view
    // drops the selection.
    ASSERT_EQ(QApplication::focusWidget(), d->view);
    ASSERT_TRUE(tab_to(d->btn_hide));
    EXPECT_EQ(d->view->textCursor().selectedText(), U("Орлова")) << "the selection stays";
    EnterOutcome out = press_enter(*d, d->btn_hide);
    EXPECT_EQ(out.clicked, QStringList{U("Скрыть выделенное")});
    // The callback received exactly the marked word, which it could not have done had the
    // selection been lost on the way to the button.
    EXPECT_EQ(hidden, QStringList{U("Орлова")});
    EXPECT_TRUE(out.visible) << "nothing is sent";
    EXPECT_NE(out.result, QDialog::Accepted);
    EXPECT_TRUE(d->view->toPlainText().contains(U("[СКРЫТО_1]")));

    // The first dialog is still open after hiding; the assignment destroys it once the new one has
    // been built.
    d = make();
    ASSERT_TRUE(open(*d));
    ASSERT_TRUE(tab_to(d->btn_cancel));
    out = press_enter(*d, d->btn_cancel);
    EXPECT_EQ(out.clicked, QStringList{U("Отмена")});
    EXPECT_EQ(out.result, QDialog::Rejected);
    // The result was already Rejected before the key, so this line is the one that shows that the
    // cancel button closed the dialog.
    EXPECT_FALSE(out.visible);
}

TEST_F(DialogKeys, TabToCancelInThePatientAndConsentDialogsAndEnterCancels) {
    PatientDialog p(&u.ctx());
    ASSERT_TRUE(open(p));
    // With both names typed a save would succeed, so Enter reaching the wrong button would show up
    // as a second patient row.
    type_text(p.last, U("Петров"));
    type_text(p.first, U("Олег"));
    QPushButton* cancel = kalivra::testing::find_button(p, U("Отмена"));
    ASSERT_TRUE(tab_to(cancel));
    EnterOutcome out = press_enter(p, cancel);
    EXPECT_EQ(out.clicked, QStringList{U("Отмена")});
    EXPECT_EQ(out.result, QDialog::Rejected);
    // The one row is the fixture's own patient.
    EXPECT_EQ(count("patient"), 1) << "the card is not saved";

    ConsentDialog consent(2, U("https://velmora.example/privacy"));
    ASSERT_TRUE(open(consent));
    // Ticking enables the accepting button, so Enter now has two working buttons to choose from
    // and must take the focused one.
    consent.cb->setChecked(true);
    cancel = kalivra::testing::find_button(consent, U("Отмена"));
    ASSERT_TRUE(tab_to(cancel));
    out = press_enter(consent, cancel);
    EXPECT_EQ(out.clicked, QStringList{U("Отмена")});
    EXPECT_EQ(out.result, QDialog::Rejected);
}

TEST_F(DialogKeys, EveryRecordDialogOpensInItsFirstField) {
    files::Extracted ex;
    ex.title = U("Анализ крови");
    const qint64 visit_id = repo::save_visit(db(), patient_id, {{"visited_at", U("2026-01-10T10:00")}});
    struct Case {
        const char* name;
        // Both come from one call because the first field is a member of the concrete dialog
        // class, which can no longer be reached through a QDialog pointer.
        std::function<std::pair<QDialog*, QWidget*>()> make;  // the dialog and its first field
        // Must read exactly as the field shows it afterwards, so the visit dates are typed in
        // full, separators and time included.
        QString typed;
    };
    const std::vector<Case> cases = {
        {"new card", [this] { auto* d = new PatientDialog(&u.ctx()); return std::pair<QDialog*, QWidget*>{d, d->last}; },
         U("Иванов")},
        {"opened card", [this] {
             auto* d = new PatientDialog(&u.ctx(), patient());
             return std::pair<QDialog*, QWidget*>{d, d->last};
         }, U("Иванов")},
        {"diagnosis", [] { auto* d = new DiagnosisDialog(); return std::pair<QDialog*, QWidget*>{d, d->title_e}; },
         U("Гипертония")},
        {"medication", [] { auto* d = new MedicationDialog(); return std::pair<QDialog*, QWidget*>{d, d->name}; },
         U("Эналаприл")},
        {"new visit", [this] {
             auto* d = new VisitDialog(u.ctx(), patient());
             return std::pair<QDialog*, QWidget*>{d, d->when};
         }, U("22.07.1981 10:30")},
        {"opened visit", [this, visit_id] {
             auto* d = new VisitDialog(u.ctx(), patient(), *db().get(QStringLiteral("visit"), visit_id));
             return std::pair<QDialog*, QWidget*>{d, d->when};
         }, U("22.07.1981 10:30")},
        {"reminder", [this] {
             auto* d = new ReminderDialog(u.ctx(), std::nullopt, std::nullopt, nullptr);
             return std::pair<QDialog*, QWidget*>{d, d->title_e};
         }, U("Анализы")},
        {"dataset", [] { auto* d = new DatasetDialog(); return std::pair<QDialog*, QWidget*>{d, d->title_e}; },
         U("Нормы")},
        {"adding a file", [this, ex] {
             auto* d = new AddFileDialog(u.ctx(), U("/tmp/оак.txt"), ex, std::nullopt);
             return std::pair<QDialog*, QWidget*>{d, d->title_e};
         }, U("ОАК")},
    };
    for (const Case& c : cases) {
        auto [dialog, first] = c.make();
        // Takes ownership at once, so a failing assertion below still frees the dialog. The field
        // in first belongs to the dialog and is not deleted separately.
        std::unique_ptr<QDialog> d(dialog);
        ASSERT_TRUE(open(*d)) << c.name;
        EXPECT_EQ(QApplication::focusWidget(), first) << c.name;
        // Typed at once, to whatever has the focus: a text there is replaced.
        QWidget* f = QApplication::focusWidget();
        ASSERT_NE(f, nullptr) << c.name;
        type_text(f, c.typed);
        if (auto* line = qobject_cast<QLineEdit*>(first)) {
            // Equality also proves the replacement: the opened card holds "Орлов", and typing
            // "Иванов" must leave "Иванов", not the two joined.
            EXPECT_EQ(line->text(), c.typed) << c.name;
        }
        if (auto* date = qobject_cast<QDateTimeEdit*>(first)) {
            EXPECT_EQ(date->text(), c.typed) << c.name;
        }
        if (auto* p = dynamic_cast<PatientDialog*>(dialog)) {
            // After typing, the cursor stands at the end of the text and Right has nowhere to go.
            // The key must not travel on to the tab widget and switch the page.
            QTest::keyClick(f, Qt::Key_Right);
            EXPECT_EQ(p->tabs->currentIndex(), 0) << c.name << ": the arrow stays in the field";
        }
    }
}

// ---- Tab in the note fields -------------------------------------------------------------

TEST_F(DialogKeys, TabLeavesEveryNoteFieldOfTheRecordDialogsAndEnterStaysALineBreak) {
    const qint64 reminder_id = repo::save_reminder(db(), {{"title", U("Анализы")}, {"due_at", U("2026-05-01T09:00")}});
    const std::vector<std::pair<const char*, std::function<QDialog*()>>> dialogs = {
        {"patient", [this] { return new PatientDialog(&u.ctx(), patient()); }},
        {"diagnosis", [] { return new DiagnosisDialog(); }},
        {"medication", [] { return new MedicationDialog(); }},
        {"visit", [this] { return new VisitDialog(u.ctx(), patient()); }},
        {"reminder", [this, reminder_id] {
             return new ReminderDialog(u.ctx(), db().get(QStringLiteral("reminder"), reminder_id), std::nullopt,
                                       nullptr);
         }},
    };
    for (const auto& [name, make] : dialogs) {
        std::unique_ptr<QDialog> d(make());
        ASSERT_TRUE(open(*d)) << name;
        // Finds boxes on hidden tab pages too, unlike enter_targets, so each page is brought to
        // the front below before its box is used.
        const QList<QPlainTextEdit*> notes = d->findChildren<QPlainTextEdit*>();
        EXPECT_FALSE(notes.isEmpty()) << name;
        for (QPlainTextEdit* box : notes) {
            // The start of the placeholder tells apart several note boxes of one dialog in a
            // failure message.
            const std::string where = std::string(name) + ", " + box->placeholderText().left(20).toStdString();
            // A box on a page behind another cannot take the focus, so its page is selected first.
            // Dialogs without tabs skip this.
            if (auto* tabs = d->findChild<QTabWidget*>()) {
                for (int i = 0; i < tabs->count(); ++i)
                    if (tabs->widget(i)->isAncestorOf(box)) tabs->setCurrentIndex(i);
            }
            box->setFocus();
            type_text(box, U("кашель"));
            QTest::keyClick(box, Qt::Key_Return);
            type_text(box, U("сухой"));
            // By default a QPlainTextEdit inserts a tab character on this key, so leaving the box
            // is something the dialogs have to arrange.
            QTest::keyClick(box, Qt::Key_Tab);
            EXPECT_NE(QApplication::focusWidget(), box) << where << ": Tab leaves the field";
            // Sent to wherever Tab landed. Coming straight back shows that the two widgets are
            // neighbours in the focus chain.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
            EXPECT_EQ(QApplication::focusWidget(), box) << where << ": Shift+Tab comes back";
            // The exact text also shows that neither Tab nor Shift+Tab left a character behind,
            // while Enter did add its line break.
            EXPECT_EQ(box->toPlainText(), U("кашель\nсухой")) << where;
        }
    }
}

TEST_F(DialogKeys, TabThroughTheHealthTabPutsEachTextInItsOwnField) {
    PatientDialog d(&u.ctx());
    ASSERT_TRUE(open(d));
    type_text(d.last, U("Петров"));
    type_text(d.first, U("Олег"));
    d.tabs->setCurrentIndex(1);
    // A text editor receives its mouse events through the viewport, so the click goes there, while
    // the focus goes to the editor itself.
    QTest::mouseClick(d.allergies->viewport(), Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), d.allergies);
    // The order is the expected Tab order. Each text is paired with the column it should end up
    // in, so a swapped pair of fields shows as a text stored under the wrong name.
    const QList<std::pair<QString, const char*>> typed = {
        {U("пенициллин"), "allergies"},       {U("гипертония"), "chronic"},    {U("эналаприл 5 мг"), "medications"},
        {U("аппендэктомия в 2001"), "anamnesis"}, {U("звонить вечером"), "notes"},
    };
    for (const auto& [text, column] : typed) {
        // Typed into whatever has the focus, not into a named field: "пенициллин" goes into the
        // clicked box, Tab moves on, and "гипертония" goes into the next one.
        type_text(QApplication::focusWidget(), text);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    kalivra::testing::click(d, U("Сохранить"));
    ASSERT_EQ(d.result(), QDialog::Accepted);
    // saved_id is dereferenced here, hence the assertion on the result before it: without an
    // accepted save there may be no id to read.
    const repo::Record stored = *repo::get_patient(db(), *d.saved_id);
    for (const auto& [text, column] : typed) EXPECT_EQ(stored.value(column), text) << column;
}

TEST_F(DialogKeys, EnterWhereNoButtonMayActDoesNothing) {
    // The consent's default stays disabled until the box is ticked.
    ConsentDialog consent(1, U("https://velmora.example/privacy"));
    consent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&consent));
    // The tick box does not use Return, so the key goes on to the dialog, whose default button is
    // disabled at this point.
    EnterOutcome out = press_enter(consent, consent.cb);
    EXPECT_TRUE(out.clicked.isEmpty());
    EXPECT_TRUE(out.visible);

    // A preview with leaks cannot be sent with Enter either.
    PreviewDialog preview(U("СНИЛС 112-233-445 95"), {U("СНИЛС")});
    preview.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&preview));
    out = press_enter(preview, preview.view);
    EXPECT_TRUE(out.clicked.isEmpty());
    EXPECT_TRUE(out.visible);

    // Multi-line editors keep Enter as a line break.
    VisitDialog visit(u.ctx(), patient());
    visit.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&visit));
    type_text(visit.raw, U("кашель"));
    out = press_enter(visit, visit.raw);
    EXPECT_TRUE(out.clicked.isEmpty());
    EXPECT_TRUE(out.visible);
    // The line break at the end is the Enter itself: the editor consumed the key and the dialog
    // did not see it.
    EXPECT_EQ(visit.raw->toPlainText(), U("кашель\n"));
    QuestionDialog question(U("Вопрос"), U("Что спросить?"));
    question.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&question));
    type_text(question.edit, U("ферритин"));
    out = press_enter(question, question.edit);
    EXPECT_TRUE(out.clicked.isEmpty());
    EXPECT_EQ(question.edit->toPlainText(), U("ферритин\n"));
    // Enter in the visit's text editor must not have saved anything on the way; the fixture starts
    // without visits.
    EXPECT_EQ(count("visit"), 0);
}

// ---- what Enter stores through the pages ----------------------------------------------------

TEST_F(DialogKeys, EnterStoresWhatWasTypedInTheCardDialogs) {
    PatientsPage page(&u.ctx());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

    // A new card typed in full, Enter in the phone field.
    u.prompts.answer_modal([](QDialog& d) {
        // Runs while the page waits in its modal dialog, so it is queued before the click that
        // opens it. The cast to a reference throws if a different dialog turns up.
        auto& p = dynamic_cast<PatientDialog&>(d);
        type_text(p.last, U("Петров"));
        type_text(p.first, U("Олег"));
        type_text(p.phone, U("+7 900 111-22-33"));
        p.phone->setFocus();
        QTest::keyClick(p.phone, Qt::Key_Return);
    });
    kalivra::testing::click(page, U("Новая карточка"));
    const auto found = repo::list_patients(db(), U("Петров"));
    // Stops the test before found[0] is read from an empty list.
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].value("phone"), U("+7 900 111-22-33"));

    // An edited phone, Enter: the new phone is kept.
    PatientCard& card = *page.card;
    card.set_patient(*repo::get_patient(db(), found[0].value("id").toLongLong()));
    u.prompts.answer_modal([](QDialog& d) {
        auto& p = dynamic_cast<PatientDialog&>(d);
        // Emptied first, so that the new number does not depend on how typing treats the old one.
        p.phone->clear();
        type_text(p.phone, U("+7 900 444-55-66"));
        QTest::keyClick(p.phone, Qt::Key_Return);
    });
    card.edit();
    // Read again from the database by id, because found still holds the row as it was before the
    // edit.
    EXPECT_EQ(repo::get_patient(db(), found[0].value("id").toLongLong())->value("phone"), U("+7 900 444-55-66"));

    // A diagnosis and a medication, Enter in their code and dose fields.
    u.prompts.answer_modal([](QDialog& d) {
        auto& g = dynamic_cast<DiagnosisDialog&>(d);
        type_text(g.title_e, U("Гипертония"));
        type_text(g.icd, U("I10"));
        QTest::keyClick(g.icd, Qt::Key_Return);
    });
    card.add_diag();
    u.prompts.answer_modal([](QDialog& d) {
        auto& m = dynamic_cast<MedicationDialog&>(d);
        type_text(m.name, U("Эналаприл"));
        type_text(m.dose, U("5 мг"));
        QTest::keyClick(m.dose, Qt::Key_Return);
    });
    card.add_med();
    const qint64 id = found[0].value("id").toLongLong();
    const repo::Records diags = repo::list_diagnoses(db(), id);
    // Exactly one row: Enter in the code field saved the diagnosis, and did not save it twice.
    ASSERT_EQ(diags.size(), 1);
    EXPECT_EQ(diags[0].value("icd10"), U("I10"));
    const repo::Records meds = repo::list_medications(db(), id);
    ASSERT_EQ(meds.size(), 1);
    EXPECT_EQ(meds[0].value("dose"), U("5 мг"));
}

TEST_F(DialogKeys, EnterInANewVisitsDateSavesTheVisitAndSendsNothing) {
    VisitDialog d(u.ctx(), patient());
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    d.tabs->setCurrentIndex(1);
    // Fills the first editor of the second page; its text comes back below as the visit's
    // complaints.
    type_text(d.fields.first().second, U("кашель"));
    const EnterOutcome out = press_enter(d, d.when);
    EXPECT_EQ(out.clicked, QStringList{U("Сохранить")});
    const repo::Rows visits = repo::list_visits(db(), patient_id);
    ASSERT_EQ(visits.size(), 1);
    EXPECT_EQ(visits[0].value("complaints"), U("кашель"));
    // Saving by Enter must not open another dialog on top, which is how a request to send
    // something would show.
    EXPECT_EQ(u.prompts.count(PromptKind::Modal), 0) << "no preview of a structuring request";
}

// ---- typing a date ------------------------------------------------------------------------------

TEST_F(DialogKeys, ADateTypedIntoAnUnsetFieldIsTaken) {
    struct Case {
        const char* typed;
        QDate expected;
    };
    // Digits are typed without dots. The second case omits the leading zero: "4031968" is read as
    // day 4, month 03, year 1968, the same date as "04031968".
    const Case cases[] = {
        {"04031968", QDate(1968, 3, 4)},
        {"4031968", QDate(1968, 3, 4)},
        {"31121999", QDate(1999, 12, 31)},
    };
    for (const Case& c : cases) {
        PatientDialog p(&u.ctx());
        p.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
        // The special text stands in for a date here, so the digits have to replace it instead of
        // being added to it or refused.
        ASSERT_EQ(p.birth->text(), U("не указана"));
        p.birth->setFocus();
        type_text(p.birth, QString::fromLatin1(c.typed));
        // Checked while the cursor is still in the field, so the date must be taken during typing,
        // not only when the focus leaves.
        EXPECT_EQ(p.birth->date(), c.expected) << c.typed << " shown as " << p.birth->text().toStdString();
        type_text(p.last, U("Петров"));
        type_text(p.first, U("Олег"));
        // Read again after the name fields were filled in: "04031968" must come out as
        // "1968-03-04", the form the record stores.
        EXPECT_EQ(p.values().value("birth_date"), c.expected.toString(Qt::ISODate)) << c.typed;
    }

    // The diagnosis date alike; an untouched field stays "не указана" and none.
    DiagnosisDialog g;
    g.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&g));
    EXPECT_EQ(g.date->text(), U("не указана"));
    // An untouched date gives an invalid QVariant, so neither the placeholder text nor the field's
    // internal date reaches the record.
    EXPECT_FALSE(g.values().value("diagnosed_at").isValid());
    g.date->setFocus();
    type_text(g.date, U("15062023"));
    EXPECT_EQ(g.values().value("diagnosed_at"), U("2023-06-15"));
}

}  // namespace
