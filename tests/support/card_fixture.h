#pragma once
// A small card file for the AI tasks: a patient with his wife and son, an
// archived patient, diagnoses of every status, active and stopped
// medications, visits, two documents (one with an earlier analysis), a
// reference table switched on for AI, the doctor's profile and a
// conversation with one answered question.

#include "kalivra/storage/db.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace kalivra::testing {

struct CardFile {
    qint64 patient_id = 0;   // Соколов Андрей Викторович
    qint64 wife_id = 0;      // Соколова Елена Дмитриевна
    qint64 son_id = 0;       // Соколов Максим Андреевич
    qint64 archived_id = 0;  // Белова Ирина Олеговна (archived)
    qint64 lab_file_id = 0;
    qint64 discharge_file_id = 0;
    qint64 dataset_id = 0;
    qint64 conv_id = 0;  // consultation about the patient: one question, one answer

    // Fills an empty database.
    static CardFile make(storage::Database& db);

    QVariantMap patient(storage::Database& db) const;

    // Every personal value stored in the card file (names, birth dates in the
    // forms they are written, phones, e-mail addresses, SNILS, policy and
    // passport numbers, addresses) that must never reach the service.
    static QStringList personal_values();
    // Digits of the numbers among them (phones, SNILS, policy, passport).
    static QStringList personal_digits();
};

// Lower case with ё as е, for searching texts regardless of case.
QString fold(const QString& s);
// Only the decimal digits of a text.
QString digits_of(const QString& s);

}  // namespace kalivra::testing
