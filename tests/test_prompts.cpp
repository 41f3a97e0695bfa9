// Prompt blocks and request messages: field lines, limits, escaping, the
// cache mark, the merging of turns, and the blocks of a whole card file
// through the real anonymizer.
#include "kalivra/prompts.h"

#include "kalivra/repo.h"
#include "kalivra/tasks.h"
#include "support/card_fixture.h"
#include "support/db_fixture.h"
#include "support/print.h"

#include <gtest/gtest.h>

#include <QTimeZone>

using namespace kalivra;
using namespace kalivra::prompts;
using json::Json;
using kalivra::testing::CardFile;
using kalivra::testing::TestDb;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

repo::ScopedClock fixed_now() {
    return repo::ScopedClock(QDateTime(QDate(2025, 1, 15), QTime(12, 0), QTimeZone::utc()));
}

class Blocks : public ::testing::Test {
protected:
    TestDb t;
    anon::Anonymizer a;
    storage::Database& db() { return t.db(); }
};

TEST(FieldLine, ValuesAndBlanks) {
    struct Case {
        QVariant value;
        const char* want;
    } cases[] = {
        {QVariant(), ""},
        {QVariant(QString()), ""},
        {QVariant(U("   ")), ""},
        {QVariant(U("  текст \n")), "- Метка: текст\n"},
        {QVariant(qint64(7)), "- Метка: 7\n"},
        {QVariant(qint64(0)), "- Метка: 0\n"},
        {QVariant(175.0), "- Метка: 175.0\n"},
        {QVariant(72.5), "- Метка: 72.5\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(_line(U("Метка"), c.value), U(c.want)) << c.value.toString().toStdString();
}

TEST_F(Blocks, PatientCardWithoutNamesOrData) {
    const QString got = patient_block(db(), {{"id", qint64(999)}}, a);
    EXPECT_EQ(got, U("<patient>\n- Пациент: [ПАЦИЕНТ]\n- Возраст: не указан\n- Пол: не указан\n"
                     "- Аллергии и непереносимость: не указаны\n</patient>"));
}

TEST_F(Blocks, PatientCardMeasures) {
    struct Case {
        QVariant height, weight;
        const char* lines;
    } cases[] = {
        {175.0, 70.0, "- Рост, см: 175.0\n- Вес, кг: 70.0\n- ИМТ: 22.9\n"},
        {0.0, 70.0, "- Вес, кг: 70.0\n"},
        {U("сто"), 70.0, "- Рост, см: сто\n- Вес, кг: 70.0\n"},
        {U("180"), U("81"), "- Рост, см: 180\n- Вес, кг: 81\n- ИМТ: 25.0\n"},
    };
    for (const Case& c : cases) {
        const QString got = patient_block(db(), {{"sex", U("x")}, {"height_cm", c.height}, {"weight_kg", c.weight},
                                                 {"allergies", U("   ")}},
                                          a);
        // An unknown sex code reads "не указан"; blank allergies give no line at all.
        EXPECT_EQ(got, U("<patient>\n- Пациент: [ПАЦИЕНТ]\n- Возраст: не указан\n- Пол: не указан\n") + U(c.lines) +
                           U("</patient>"));
    }
}

TEST_F(Blocks, MedicationsFromRecordsOrFreeText) {
    const qint64 pid = repo::save_patient(db(), {{"last_name", U("Лапин")}, {"first_name", U("Ефим")}});
    repo::save_medication(db(), pid, {{"name", U("Варфарин")}, {"active", 0}});
    const Record p = {{"id", pid}, {"medications", U("аспирин по требованию")}};
    EXPECT_TRUE(patient_block(db(), p, a).contains(U("- Постоянно принимает (со слов): аспирин по требованию\n")));
    repo::save_medication(db(), pid, {{"name", U("Бисопролол")}, {"schedule", U("утром")}});
    const QString got = patient_block(db(), p, a);
    EXPECT_TRUE(got.contains(U("- Постоянно принимает:\n  - Бисопролол (утром)\n"))) << got.toStdString();
    EXPECT_FALSE(got.contains(U("со слов")));
    EXPECT_FALSE(got.contains(U("Варфарин")));
}

TEST_F(Blocks, HistoryItemsAndLimits) {
    const qint64 pid = repo::save_patient(db(), {{"last_name", U("Лапин")}, {"first_name", U("Ефим")}});
    EXPECT_EQ(history_block(db(), pid, a), QString());
    repo::save_visit(db(), pid, {{"visited_at", U("2024-01-01T09:00")}, {"icd10", U("J06")}});
    repo::save_visit(db(), pid, {{"visited_at", U("2024-02-01T09:00")}, {"complaints", QString(400, u'ж')}});
    repo::save_visit(db(), pid, {{"visited_at", U("2024-03-01T09:00")}, {"plan", U("осмотр")}});
    for (int i = 0; i < 3; ++i)
        repo::save_file(db(), {{"patient_id", pid},
                               {"title", U("Док %1").arg(i)},
                               {"kind", U("other")},
                               {"taken_at", U("2024-04-0%1").arg(i + 1)},
                               {"text", U("строка один\nстрока два")}});
    const QString got = history_block(db(), pid, a, 2);
    EXPECT_EQ(got, U("<history>\n- [2024-03-01] приём; план: осмотр\n- [2024-02-01] приём; жалобы: ") +
                       QString(300, u'ж') +
                       U("\n- [2024-04-03] документ «Док 2» (other): строка один строка два\n"
                         "- [2024-04-02] документ «Док 1» (other): строка один строка два\n</history>"));
    // A code without a diagnosis is not written.
    EXPECT_FALSE(history_block(db(), pid, a).contains(U("J06")));
}

TEST_F(Blocks, DocumentCutAndEscaping) {
    const QString exact(MAX_DOC_CHARS, u'а');
    EXPECT_EQ(document_block(exact, a), U("<document>\n") + exact + U("\n</document>"));
    EXPECT_EQ(document_block(exact + u'б', a), U("<document>\n") + exact + U("\n[документ сокращён]\n</document>"));
    EXPECT_EQ(document_block(U("Текст"), a, {.limit = 3}), U("<document>\nТек\n[документ сокращён]\n</document>"));
    EXPECT_EQ(document_block(QString(), a), U("<document>\n\n</document>"));
    EXPECT_EQ(document_block(U("A & \"B\" <c>"), a,
                             {.title = U("Анализ \"R&D\" <1>'"), .kind = U("lab"), .date = U("2024-05-18T10:00")}),
              U("<document title=\"Анализ &quot;R&amp;D&quot; &lt;1&gt;&#x27;\" kind=\"lab\" date=\"2024-05-18\">\n"
                "A & \"B\" <c>\n</document>"));
}

TEST_F(Blocks, ReferenceRows) {
    EXPECT_EQ(reference_block(db(), U("да нет"), a), QString());
    const qint64 ds = repo::save_dataset(db(), {{"title", U("Нормы")}, {"url", U("https://x.ru/a.csv")}});
    repo::replace_dataset_rows(db(), ds, {U("Показатель"), U("Норма"), U("Ед.")},
                               {{U("Глюкоза"), U(""), U("ммоль/л")}, {U("Калий"), U("3.5-5.1")}});
    const qint64 off = repo::save_dataset(db(), {{"title", U("Выкл")}, {"url", U("https://x.ru/b.csv")},
                                                 {"use_in_ai", 0}});
    repo::replace_dataset_rows(db(), off, {U("Показатель")}, {{U("Глюкоза")}});
    EXPECT_EQ(reference_block(db(), U("Глюкоза и калий в крови"), a),
              U("<reference>\nСправочные данные пользователя (подключённые таблицы). Используй как ориентир, если "
                "относятся к вопросу:\n- [Нормы] Показатель: Глюкоза; Ед.: ммоль/л\n"
                "- [Нормы] Показатель: Калий; Норма: 3.5-5.1\n</reference>"));
}

TEST_F(Blocks, ProfileNeedsTwoLines) {
    repo::save_profile(db(), {{"specialty", U("терапевт")}, {"last_name", U("Орлова")}});
    EXPECT_EQ(profile_block(db()), QString());
    repo::save_profile(db(), {{"specialty", U("терапевт")}, {"position", U("врач")}, {"last_name", U("Орлова")}});
    EXPECT_EQ(profile_block(db()), U("<profile>\n- Специальность: терапевт\n- Должность: врач\n</profile>"));
}

TEST_F(Blocks, TaskAttributes) {
    EXPECT_EQ(task_block(U("a\"b"), U("Вопрос"), a,
                         {{U("zero"), 0}, {U("documents"), 3}, {U("empty"), U("")}, {U("doc_kind"), U("<x>")}}),
              U("<task type=\"a&quot;b\" documents=\"3\" doc_kind=\"&lt;x&gt;\">\nВопрос\n</task>"));
    EXPECT_EQ(task_block(U("chat"), QString(), a), U("<task type=\"chat\">\n\n</task>"));
}

// ---- messages -----------------------------------------------------------------

TEST(Messages, ContentItemsAndCacheMark) {
    EXPECT_EQ(json::dumps(text_block(U("x"))), U("{\"type\": \"text\", \"text\": \"x\"}"));
    EXPECT_EQ(json::dumps(build_user_content({U(""), U("card"), std::nullopt, U("task")})),
              U("[{\"type\": \"text\", \"text\": \"card\", \"cache\": true}, {\"type\": \"text\", \"text\": \"task\"}]"));
    EXPECT_EQ(build_user_content({std::nullopt, U("")}), Json::array());
}

TEST(Messages, MergingOfTurns) {
    const Json fresh = build_user_content({U("new")});
    auto turn = [](const char* role, const char* text) { return Record{{"role", U(role)}, {"text", U(text)}}; };
    auto roles = [](const Json& msgs) {
        QString s;
        for (const Json& m : msgs)
            s += QString::fromStdString(m["role"].get<std::string>()).left(1) + u':' +
                 (m["content"].is_string() ? json::str(m["content"]) : U("*")) + u'|';
        return s;
    };
    struct Case {
        QList<Record> history;
        const char* want;
    } cases[] = {
        {{}, "u:*|"},
        {{turn("assistant", "A")}, "u:*|"},
        {{turn("user", "A"), turn("user", "B"), turn("assistant", "C")}, "u:A\n\nB|a:C|u:*|"},
        {{turn("user", "A"), turn("assistant", "B"), turn("user", "C")}, "u:A|a:B|u:*|"},
        {{turn("user", "A"), turn("assistant", ""), turn("user", "B")}, "u:*|"},
        {{turn("system", "S"), turn("user", "A"), turn("assistant", "B"), turn("assistant", "C")}, "u:A|a:B\n\nC|u:*|"},
    };
    for (const Case& c : cases) EXPECT_EQ(roles(chat_messages(c.history, fresh)), U(c.want));
    EXPECT_EQ(chat_messages({}, fresh).back()["content"], fresh);
}

// ---- a whole card file through the real anonymizer --------------------------------

class CardBlocks : public ::testing::Test {
protected:
    TestDb t;
    CardFile card = CardFile::make(t.db());
    tasks::Env env{t.ptr(), nullptr, {}};
};

TEST_F(CardBlocks, Golden) {
    auto clock = fixed_now();
    const Record p = card.patient(t.db());
    auto [a, scope] = tasks::_anon(env, p);
    EXPECT_EQ(patient_block(t.db(), p, a),
              U("<patient>\n"
                "- Пациент: [ПАЦИЕНТ_1]\n"
                "- Возраст: 46 лет\n"
                "- Пол: мужской\n"
                "- Рост, см: 176.0\n"
                "- Вес, кг: 82.5\n"
                "- ИМТ: 26.6\n"
                "- Группа крови: II(A) Rh+\n"
                "- Аллергии и непереносимость: пенициллин (сыпь)\n"
                "- Хронические заболевания (со слов): гипертоническая болезнь\n"
                "- Диагнозы в карточке:\n"
                "  - Сахарный диабет 2 типа (E11.9) — текущий\n"
                "  - Гипертоническая болезнь II стадии (I11.9) — хронический, с 2015-03-01\n"
                "  - Острый бронхит (J20.9) — в анамнезе (разрешён), с 2023-11-20\n"
                "  - Ишемическая болезнь сердца — под вопросом\n"
                "- Постоянно принимает:\n"
                "  - Лизиноприл (10 мг, утром)\n"
                "  - Метформин (2 раза в день)\n"
                "- Анамнез жизни, операции, наследственность, привычки: аппендэктомия в 1995 г.; курит 10 лет\n"
                // Registered persons are sought in registration order, the patient first,
                // so the declined surname of a relative is keyed as his.
                "- Заметки: Жена — [ПАЦИЕНТ_4], тел. [ТЕЛ_1]; сын [ПАЦИЕНТ_3]\n"
                "</patient>"));
    EXPECT_EQ(history_block(t.db(), card.patient_id, a),
              U("<history>\n"
                "- [2024-06-10] приём\n"
                "- [2024-05-20] приём; жалобы: кашель, слабость\n"
                "- [2024-03-12] приём; жалобы: головная боль по утрам; диагноз: Гипертоническая болезнь (I11.9); "
                "назначения: лизиноприл 10 мг утром; план: контроль АД через 2 недели\n"
                "- [2024-05-18] документ «Общий анализ крови» (lab): Гемоглобин 135 г/л Лейкоциты 6,1\n"
                "- [2023-12-01] документ «Выписка из стационара» (discharge): Выписан после лечения бронхита. "
                "Наблюдение у терапевта.\n"
                "</history>"));
    EXPECT_EQ(document_block(U("Выписной эпикриз. Пациент Соколов А. В., 1978 г.р."), a,
                             {.title = U("Выписка: Соколов"), .kind = U("discharge")}),
              U("<document title=\"Выписка: [ПАЦИЕНТ_1]\" kind=\"discharge\">\n"
                "Выписной эпикриз. Пациент [ПАЦИЕНТ_1], 1978 г.р.\n</document>"));
    EXPECT_EQ(reference_block(t.db(), U("Может ли лизиноприл вызывать кашель у Андрея Викторовича?"), a),
              U("<reference>\nСправочные данные пользователя (подключённые таблицы). Используй как ориентир, если "
                "относятся к вопросу:\n- [Справочник препаратов] Препарат: Лизиноприл; Группа: иАПФ; Примечание: "
                "сухой кашель у 10%\n</reference>"));
    EXPECT_EQ(profile_block(t.db()),
              U("<profile>\n- Специальность: терапевт\n- Должность: участковый врач\n- Организация: Поликлиника №5\n"
                "</profile>"));
    EXPECT_EQ(task_block(U("triage"), U("Может ли лизиноприл вызывать кашель у Андрея Викторовича?"), a),
              U("<task type=\"triage\">\nМожет ли лизиноприл вызывать кашель у [ПАЦИЕНТ_1]?\n</task>"));
}

}  // namespace
