// The dialogs of the documents page on real widgets: the study date, the
// add dialog's defaults, the folder import's count line, the question
// dialogs' total line, ticks and refusals.
#include "kalivra/repo.h"
#include "kalivra/ui/dialogs/add_file_dialog.h"
#include "kalivra/ui/dialogs/folder_import_dialog.h"
#include "kalivra/ui/dialogs/multi_ask_dialog.h"
#include "kalivra/ui/dialogs/question_dialog.h"

#include "support/ui_fixture.h"
#include "support/ui_helpers.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <functional>

using namespace kalivra;
using kalivra::testing::click;
using kalivra::ui::PromptKind;

namespace {

// Takes a plain pointer rather than a literal, so it also works on the const char* columns of the
// case tables below, which QStringLiteral cannot do.
QString U(const char* s) { return QString::fromUtf8(s); }

// Documents 1, 2, … with texts of these lengths.
QList<repo::Record> rows_of(QList<qint64> lengths) {
    QList<repo::Record> rows;
    qint64 id = 1;
    // Ids follow the list order from 1, so the document in list row i has id i + 1. A length of 0
    // gives an empty text, which the ask dialog treats as a document that cannot be ticked.
    for (qint64 len : lengths)
        rows << repo::Record{{"id", id++}, {"title", "T"}, {"kind", "lab"}, {"created_at", "2024-01-01T00:00:00Z"},
                             {"text", QString(qsizetype(len), u'a')}};
    return rows;
}

// Googletest builds a new fixture object for each test, so patients saved in one test are not seen
// by the next. The reference db points into env, so env has to stay declared first.
class FileDialogs : public ::testing::Test {
protected:
    kalivra::testing::UiEnv env;
    storage::Database& db = env.db();
};

TEST(IsoDate, AcceptedAndRefusedForms) {
    // The pairs sit on both sides of each border. Two-digit years turn over between 68 and 69:
    // 31.12.68 becomes 2068, 1.1.69 becomes 1969. A three-digit year and year 0000 are refused,
    // and 29.02 passes in 2024 but not in 2023. Blanks around a date are dropped, while a time
    // after it makes the whole text invalid.
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {"10.10.2026", QStringLiteral("2026-10-10")}, {"2026-10-10", QStringLiteral("2026-10-10")},
        {"2026-1-5", QStringLiteral("2026-01-05")},   {"5.1.2026", QStringLiteral("2026-01-05")},
        {"5.1.26", QStringLiteral("2026-01-05")},     {"31.12.68", QStringLiteral("2068-12-31")},
        {"1.1.69", QStringLiteral("1969-01-01")},     {"  2026-10-10 \t", QStringLiteral("2026-10-10")},
        {"30.02.2026", std::nullopt},                 {"10/10/2026", std::nullopt},
        {"2026-10-10 12:00", std::nullopt},           {"", std::nullopt},
        {"29.02.2024", QStringLiteral("2024-02-29")}, {"29.02.2023", std::nullopt},
        {"1.1.026", std::nullopt},                    {"0000-01-01", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ui::_iso_date(U(in)), want) << in;
    // A missing value gives the same answer as the empty string in the table: no date, not an
    // error.
    EXPECT_EQ(ui::_iso_date(std::nullopt), std::nullopt);
}

TEST_F(FileDialogs, TheTotalLineCountsCodePointsAndGroupsDigits) {
    const std::pair<qint64, const char*> groups[] = {{0, "0"}, {999, "999"}, {1000, "1 000"}, {1234567, "1 234 567"}};
    for (const auto& [n, want] : groups) EXPECT_EQ(ui::group_digits(n), U(want));

    // The warning depends on the sum and starts above the limit: 120000 stays quiet, while 60000 +
    // 60001 = 120001 brings it up although neither document is over the limit alone.
    const struct {
        QList<qint64> lengths;
        const char* line;
    } cases[] = {
        {{999}, "Выбрано документов: 1, текста: 999 символов."},
        {{600, 400}, "Выбрано документов: 2, текста: 1 000 символов."},
        {{1234567}, "Выбрано документов: 1, текста: 1 234 567 символов. Лимит одного запроса — 120 тыс.: длинные "
                    "документы будут переданы сокращённо."},
        {{120000}, "Выбрано документов: 1, текста: 120 000 символов."},
        {{60000, 60001}, "Выбрано документов: 2, текста: 120 001 символов. Лимит одного запроса — 120 тыс.: длинные "
                         "документы будут переданы сокращённо."},
    };
    for (const auto& c : cases) {
        // With std::nullopt as the preselection the dialog starts with the documents that have
        // text ticked, so the total is right before any click.
        ui::MultiAskDialog dlg(env.ctx(), rows_of(c.lengths), std::nullopt);
        EXPECT_EQ(dlg.total->text(), U(c.line));
    }

    // A character outside the BMP counts once; blanks count; a text of
    // blanks only cannot be ticked.
    QList<repo::Record> rows = rows_of({0, 0});
    // The drop takes two UTF-16 units, so QString::size() gives 4 for this text; the total must
    // say 3, two blanks and one character.
    rows[0]["text"] = U(" 🩸 ");
    rows[1]["text"] = U("   ");
    // An empty set is not the same as std::nullopt: here nothing is ticked at the start.
    ui::MultiAskDialog dlg(env.ctx(), rows, QSet<qint64>{});
    EXPECT_EQ(dlg.total->text(), U("Выбрано документов: 0, текста: 0 символов."));
    dlg.show();
    click(dlg, U("Отметить все"));
    EXPECT_EQ(dlg.total->text(), U("Выбрано документов: 1, текста: 3 символов."));
    // The blank row is disabled, not merely left unticked, so the button that ticks everything has
    // to pass it by as well.
    EXPECT_FALSE(dlg.list->item(1)->flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(dlg.list->item(1)->text().endsWith(U(" (нет текста — распознайте скан)")));
    click(dlg, U("Снять все"));
    // Asking with nothing ticked must give one message and leave the dialog open. The message box
    // text is read back from env.prompts, and the isVisible() check needs the show() above.
    click(dlg, U("Спросить"));
    EXPECT_EQ(env.prompts.box_texts(), QStringList{U("Отметьте хотя бы один документ с текстом.")});
    EXPECT_TRUE(dlg.isVisible());
}

TEST_F(FileDialogs, TheTotalFollowsEveryTickByHandAndEachButton) {
    // The lengths belong to ids 1 to 4. Ids 2 and 3 are preselected, but 3 has no text, so the
    // starting total is 200 and not a count of two documents.
    ui::MultiAskDialog dlg(env.ctx(), rows_of({10, 200, 0, 3000}), QSet<qint64>{2, 3});
    dlg.show();
    // Builds the line without the limit warning, which is enough here because the largest sum is
    // 10 + 200 + 3000 = 3210.
    auto line = [](int n, const char* chars) {
        return U("Выбрано документов: ") + QString::number(n) + U(", текста: ") + U(chars) + U(" символов.");
    };
    EXPECT_EQ(dlg.total->text(), line(1, "200"));  // the document without text stays out
    // The steps run in order on one dialog, so each expected total builds on the one before: 200 +
    // 3000 = 3200, then 3200 - 200 = 3000, then 3000 + 10 = 3010. Moving or removing a step
    // changes the totals that follow. The repeated button clicks would expose a running sum that
    // adds or subtracts a document twice.
    const struct {
        const char* step;
        std::function<void()> act;
        QString want;
    } steps[] = {
        {"tick the long one", [&] { dlg.list->item(3)->setCheckState(Qt::Checked); }, line(2, "3 200")},
        {"untick the short one again", [&] { dlg.list->item(1)->setCheckState(Qt::Unchecked); }, line(1, "3 000")},
        {"tick the first", [&] { dlg.list->item(0)->setCheckState(Qt::Checked); }, line(2, "3 010")},
        {"select all", [&] { click(dlg, U("Отметить все")); }, line(3, "3 210")},
        {"select all twice counts nothing twice", [&] { click(dlg, U("Отметить все")); }, line(3, "3 210")},
        {"select none", [&] { click(dlg, U("Снять все")); }, line(0, "0")},
        {"select none twice", [&] { click(dlg, U("Снять все")); }, line(0, "0")},
        {"select all once more", [&] { click(dlg, U("Отметить все")); }, line(3, "3 210")},
    };
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(dlg.total->text(), s.want) << s.step;
    }
    // Ids come back in list order, and id 3 stays out even after everything was ticked.
    EXPECT_EQ(dlg.selected_ids(), (QList<qint64>{1, 2, 4}));
}

TEST_F(FileDialogs, AddDialogDefaultsAndValues) {
    const qint64 ivanov = repo::save_patient(db, {{"last_name", U("Иванов")}, {"first_name", U("Пётр")}});
    const qint64 archived =
        repo::save_patient(db, {{"last_name", U("Архивный")}, {"first_name", U("Ян")}, {"archived", 1}});
    files::Extracted ex;
    ex.title = U("скан");
    ex.size = 2048;
    // Page 1 has text and page 2 has just an image, which is why the hint below counts two pages
    // and one that needs recognition.
    ex.pages = {{1, U("text"), std::nullopt}, {2, QString(), QByteArray("png")}};

    // A keyword in a folder name counts for the kind; an archived default
    // patient is not in the list.
    ui::AddFileDialog a(env.ctx(), U("/data/Анализы крови/скан.pdf"), ex, archived);
    EXPECT_EQ(a.kind->currentData(), QVariant(QStringLiteral("lab")));
    EXPECT_EQ(a.patient->currentIndex(), 0);
    // Two entries: the one without a patient at index 0 and the active patient. The archived
    // default finds no match, so the choice falls back to index 0.
    EXPECT_EQ(a.patient->count(), 2);
    // The label is found by its object name. If none matches, hint stays empty and the comparison
    // fails.
    QString hint;
    for (QLabel* l : a.findChildren<QLabel*>())
        if (l->objectName() == QStringLiteral("PageHint")) hint = l->text();
    EXPECT_EQ(hint, U("Файл: скан.pdf, 2.0 КБ, страниц: 2, требуют распознавания: 1"));
    a.title_e->setText(U("  ОАК  "));
    // February has no 31st day, so values() leaves taken_at unset instead of passing the typed
    // text on. The title is trimmed on the same path.
    a.taken->setText(U("31.02.2024"));
    const repo::Record v = a.values();
    EXPECT_EQ(v.value("title"), U("ОАК"));
    EXPECT_FALSE(v.value("patient_id").isValid());
    EXPECT_FALSE(v.value("taken_at").isValid());

    // Neither the folder nor the file name holds a keyword here, so the kind falls back to
    // "other"; the active patient is preselected by id.
    ui::AddFileDialog b(env.ctx(), U("/data/x.txt"), ex, ivanov);
    EXPECT_EQ(b.patient->currentData(), QVariant(ivanov));
    EXPECT_EQ(b.kind->currentData(), QVariant(QStringLiteral("other")));
}

TEST_F(FileDialogs, FolderDialogCountsExtensionsInLowerCase) {
    const QStringList paths{U("/f/a.PDF"), U("/f/b.pdf"), U("/f/sub/c.pdf"), U("/f/photo.jpg")};
    const QString tail = U("\nВложенные папки включены. Уже загруженные файлы (тот же пациент, то же содержимое) "
                           "пропускаются. После загрузки откроется окно вопроса ко всем документам папки.");
    // The extensions are listed by name and not by count: .jpg 1 comes before .pdf 3, and a.PDF is
    // counted with the lower-case ones.
    EXPECT_EQ(ui::folder_found_text(paths, 0), U("Найдено файлов: 4 (.jpg 1, .pdf 3)") + tail);
    EXPECT_EQ(ui::folder_found_text(paths, 12),
              U("Найдено файлов: 4 (.jpg 1, .pdf 3). Пропущено сверх лимита 300: 12.") + tail);

    // No patient was saved in this test, so the default id 999 matches nothing. The dialog must
    // then choose the entry without a patient, and values() must report no patient id.
    ui::FolderImportDialog d(env.ctx(), U("/f"), paths, 0, 999);
    EXPECT_EQ(d.patient->currentIndex(), 0);
    EXPECT_EQ(d.kind->itemData(0), QVariant(QStringLiteral("auto")));
    EXPECT_EQ(d.kind->count(), 6);
    const ui::FolderChoice c = d.values();
    EXPECT_FALSE(c.patient_id);
    EXPECT_EQ(c.kind, U("auto"));
    EXPECT_TRUE(c.ocr);
}

TEST_F(FileDialogs, QuestionDialogKeepsInnerLineBreaks) {
    ui::QuestionDialog q(U("Вопрос по документу"), U("Что уточнить?"), nullptr, U("Например"));
    EXPECT_EQ(q.edit->placeholderText(), U("Например"));
    // Blanks and line breaks go from both ends of the whole text, not from each line, so the break
    // between the two lines survives.
    q.edit->setPlainText(U("  первая строка\nвторая  \n "));
    EXPECT_EQ(q.text(), U("первая строка\nвторая"));
    q.edit->setPlainText(U(" \t "));
    // Qt compares a null and an empty QString as equal, so this accepts either one for a text of
    // blanks.
    EXPECT_EQ(q.text(), QString());
}

}  // namespace
