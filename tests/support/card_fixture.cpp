/*
 * Fills a database with one connected set of fictional records and lists the personal values among
 * them, so that tests can search outgoing text for leaks. Patients are stored first, because their
 * ids tie the diagnoses, visits, documents and conversation to them. The value lists are written
 * by hand and do not follow the stored records, so a change to one calls for a change to the
 * other. The two text helpers bring a searched text to the same form as the values it is compared
 * with.
 */
#include "support/card_fixture.h"

#include "kalivra/repo.h"

namespace kalivra::testing {

namespace {
// Decodes at run time from UTF-8, so the Cyrillic literals in this file depend on the source being
// compiled as UTF-8.
QString U(const char* s) { return QString::fromUtf8(s); }
}  // namespace

// Each save returns the new row's id, which is kept in the result. Nothing here looks for existing
// rows, so a second call on the same database would attempt to store the whole set again.
CardFile CardFile::make(storage::Database& db) {
    using namespace kalivra::repo;
    CardFile c;
    // The main patient has nearly every field filled. The notes repeat the wife's and son's full
    // names and the wife's phone, so personal data also sits in free text and not only in fields
    // of its own.
    c.patient_id = save_patient(db, {{"last_name", U("Соколов")},
                                     {"first_name", U("Андрей")},
                                     {"middle_name", U("Викторович")},
                                     {"birth_date", U("1978-04-09")},
                                     {"sex", U("m")},
                                     {"height_cm", 176.0},
                                     {"weight_kg", 82.5},
                                     {"blood_group", U("II(A) Rh+")},
                                     {"phone", U("+7 (916) 555-12-34")},
                                     {"email", U("a.sokolov@example.ru")},
                                     {"snils", U("112-233-445 95")},
                                     {"policy_no", U("7712345678901234")},
                                     {"passport", U("4510 123456")},
                                     {"address", U("г. Москва, ул. Садовая, д. 5, кв. 12")},
                                     {"allergies", U("пенициллин (сыпь)")},
                                     {"chronic", U("гипертоническая болезнь")},
                                     {"medications", U("витамин D")},
                                     {"anamnesis", U("аппендэктомия в 1995 г.; курит 10 лет")},
                                     {"notes", U("Жена — Соколова Елена Дмитриевна, тел. +7 (903) 111-22-33; "
                                                 "сын Соколов Максим Андреевич")}});
    // Her phone is the one written in her husband's notes, so the same number is reachable both as
    // a field and inside prose. The relation is plain text here; no id links her to him.
    c.wife_id = save_patient(db, {{"last_name", U("Соколова")},
                                  {"first_name", U("Елена")},
                                  {"middle_name", U("Дмитриевна")},
                                  {"birth_date", U("1980-11-23")},
                                  {"sex", U("f")},
                                  {"relation", U("жена")},
                                  {"phone", U("+7 (903) 111-22-33")}});
    c.son_id = save_patient(db, {{"last_name", U("Соколов")},
                                 {"first_name", U("Максим")},
                                 {"middle_name", U("Андреевич")},
                                 {"birth_date", U("2010-06-01")},
                                 {"sex", U("m")},
                                 {"relation", U("сын")}});
    // The only record stored with the archived flag, so a test can tell lists that leave archived
    // patients out from those that include them.
    c.archived_id = save_patient(db, {{"last_name", U("Белова")},
                                      {"first_name", U("Ирина")},
                                      {"middle_name", U("Олеговна")},
                                      {"birth_date", U("1962-01-30")},
                                      {"sex", U("f")},
                                      {"phone", U("+7 (926) 700-80-90")},
                                      {"email", U("belova.i@example.ru")},
                                      {"archived", 1}});

    // The four diagnoses take the statuses chronic, active, resolved and suspected in turn. Some
    // fields are left out on purpose of coverage: the second and fourth have no date, and the
    // fourth has no ICD-10 code either.
    save_diagnosis(db, c.patient_id, {{"title", U("Гипертоническая болезнь II стадии")}, {"icd10", U("I11.9")},
                                      {"status", U("chronic")}, {"diagnosed_at", U("2015-03-01")}});
    save_diagnosis(db, c.patient_id, {{"title", U("Сахарный диабет 2 типа")}, {"icd10", U("E11.9")},
                                      {"status", U("active")}});
    save_diagnosis(db, c.patient_id, {{"title", U("Острый бронхит")}, {"icd10", U("J20.9")},
                                      {"status", U("resolved")}, {"diagnosed_at", U("2023-11-20")}});
    save_diagnosis(db, c.patient_id, {{"title", U("Ишемическая болезнь сердца")}, {"status", U("suspected")}});

    // The first entry is complete, the second has no dose, and the third is stopped (active is 0)
    // and has no schedule, so text built from them meets each gap.
    save_medication(db, c.patient_id, {{"name", U("Лизиноприл")}, {"dose", U("10 мг")}, {"schedule", U("утром")}});
    save_medication(db, c.patient_id, {{"name", U("Метформин")}, {"schedule", U("2 раза в день")}});
    save_medication(db, c.patient_id, {{"name", U("Амоксициллин")}, {"dose", U("500 мг")}, {"active", 0}});

    // The first visit has its diagnosis in words and as a code. The second has only the code
    // J20.9, and the third is planned, with nothing but a time and a status.
    save_visit(db, c.patient_id, {{"visited_at", U("2024-03-12T10:00")},
                                  {"complaints", U("головная боль по утрам")},
                                  {"diagnosis", U("Гипертоническая болезнь")},
                                  {"icd10", U("I11.9")},
                                  {"prescriptions", U("лизиноприл 10 мг утром")},
                                  {"plan", U("контроль АД через 2 недели")}});
    save_visit(db, c.patient_id, {{"visited_at", U("2024-05-20T09:30")},
                                  {"complaints", U("кашель, слабость")},
                                  {"icd10", U("J20.9")}});
    save_visit(db, c.patient_id, {{"visited_at", U("2024-06-10T11:00")}, {"status", U("planned")}});

    // This document already has an analysis, while the blood test below has none. Its text names
    // the patient by surname and initials, another form in which the name can turn up.
    c.discharge_file_id = save_file(db, {{"patient_id", c.patient_id},
                                         {"title", U("Выписка из стационара")},
                                         {"kind", U("discharge")},
                                         {"text", U("Выписной эпикриз. Пациент Соколов А. В., 1978 г.р.\n"
                                                    "Лечение: амоксициллин.")},
                                         {"analysis", U("Выписан после лечения бронхита.\n"
                                                        "Наблюдение у терапевта.")}});
    // The creation time is set directly in the table so that it does not depend on when the test
    // runs. The discharge summary falls on 2023-12-01, before the blood test of 2024-05-18, which
    // gives the documents a fixed order.
    db.execute(QStringLiteral("UPDATE file SET created_at = '2023-12-01T08:00:00.000Z' WHERE id = ?"),
               {c.discharge_file_id});
    c.lab_file_id = save_file(db, {{"patient_id", c.patient_id},
                                   {"title", U("Общий анализ крови")},
                                   {"kind", U("lab")},
                                   {"taken_at", U("2024-05-18")},
                                   {"text", U("Гемоглобин 135 г/л\nЛейкоциты 6,1")}});
    db.execute(QStringLiteral("UPDATE file SET created_at = '2024-05-18T12:00:00.000Z' WHERE id = ?"),
               {c.lab_file_id});

    c.dataset_id = save_dataset(db, {{"title", U("Справочник препаратов")},
                                     {"url", U("https://example.ru/drugs.csv")},
                                     {"kind", U("reference")},
                                     {"use_in_ai", 1}});
    // Each row has three cells to match the three columns. The empty note for the second drug is
    // there as an empty cell, so the columns stay aligned.
    replace_dataset_rows(db, c.dataset_id, {U("Препарат"), U("Группа"), U("Примечание")},
                         {{U("Лизиноприл"), U("иАПФ"), U("сухой кашель у 10%")},
                          {U("Метформин"), U("бигуаниды"), U("")},
                          {U("Аспирин"), U("НПВС"), U("ЖКТ")}});

    save_profile(db, {{"last_name", U("Орлова")},
                      {"first_name", U("Наталья")},
                      {"middle_name", U("Сергеевна")},
                      {"specialty", U("терапевт")},
                      {"position", U("участковый врач")},
                      {"clinic_name", U("Поликлиника №5")},
                      {"clinic_phone", U("+7 (495) 222-33-44")},
                      {"license_no", U("ЛО-77-01-012345")}});

    // The conversation must exist before its messages, which refer to it by id. The question is
    // added before the answer and calls the patient by first name and patronymic, so personal data
    // is in the chat history too.
    c.conv_id = create_conversation(db, c.patient_id, U("Кашель"));
    add_message(db, c.conv_id, U("user"), U("Андрей Викторович жалуется на кашель две недели."), std::nullopt,
                std::nullopt, U("triage"));
    add_message(db, c.conv_id, U("assistant"), U("Уточните, принимает ли пациент иАПФ."), U("fake-engine"),
                std::nullopt, U("triage"));
    return c;
}

// The result is dereferenced unchecked, so the database must be the one that make() filled and the
// patient must still be there.
QVariantMap CardFile::patient(storage::Database& db) const { return *repo::get_patient(db, patient_id); }

QStringList CardFile::personal_values() {
    // Birth dates appear twice, as stored and as shown: 1978-04-09 and 09.04.1978. Names are
    // single words, so each is found even when the full name is split or reordered. In a substring
    // search, the patient's surname also matches the wife's.
    return {U("Соколов"),          U("Соколова"),         U("Андрей"),
            U("Викторович"),       U("Елена"),            U("Дмитриевна"),
            U("Максим"),           U("Андреевич"),        U("Белова"),
            U("Ирина"),            U("Олеговна"),         U("1978-04-09"),
            U("09.04.1978"),       U("1980-11-23"),       U("23.11.1980"),
            U("2010-06-01"),       U("01.06.2010"),       U("1962-01-30"),
            U("30.01.1962"),       U("a.sokolov@example.ru"), U("belova.i@example.ru"),
            U("Садовая"),          U("Орлова"),           U("Наталья")};
}

QStringList CardFile::personal_digits() {
    // Phones are kept without the leading country digit: +7 (916) 555-12-34 becomes 9165551234,
    // which is found after either +7 or 8. The other numbers are complete, as 112-233-445 95
    // becomes 11223344595. Compare them with the output of digits_of().
    return {U("9165551234"), U("9031112233"), U("9267008090"), U("11223344595"), U("7712345678901234"),
            U("4510123456"), U("4952223344")};
}

// Lowering comes first, because it turns the capital Ё into ё, the one form the replacement looks
// for. Both sides of a comparison need folding: "Пётр" and "Петр" then both give "петр".
QString fold(const QString& s) { return s.toLower().replace(QChar(0x0451), QChar(0x0435)); }

// Separate numbers run together, since everything between them is dropped: "д. 5, кв. 12" gives
// "512". A match can therefore span two neighbouring numbers. Text without digits gives an empty
// string.
QString digits_of(const QString& s) {
    QString out;
    for (QChar ch : s)
        if (ch.isDigit()) out += ch;
    return out;
}

}  // namespace kalivra::testing
