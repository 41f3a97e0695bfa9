#pragma once
// The Word files of the program: a drafted medical document, a consultation,
// the analysis of an uploaded document and a visit protocol; and the text of a
// Word file read back. Failures of the catalog, the writer and the file system
// reach the caller unchanged.

#include "kalivra/json.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace kalivra::docx {

using Record = QVariantMap;

// Content is the drafting answer: `title`, `sections` [{heading, text}],
// `missing`, `warnings`; other keys are ignored and none is required.
QString medical_document(const QString& kind_code, const json::Json& content,
                         const std::optional<Record>& patient, const Record& profile,
                         const QString& out_path);
QString medical_document(const QString& kind_code, const QVariantMap& content,
                         const std::optional<Record>& patient, const Record& profile,
                         const QString& out_path);

// Messages {role, text, created_at} in display order.
QString conversation_export(const QString& title, const QList<Record>& messages,
                            const std::optional<Record>& patient, const Record& profile,
                            const QString& out_path);

QString analysis_export(const QString& title, const QString& analysis,
                        const std::optional<QString>& source_text, const std::optional<Record>& patient,
                        const Record& profile, const QString& out_path, bool include_source = false);

// Visit {visited_at, complaints, anamnesis, examination, diagnosis, icd10,
// prescriptions, plan, next_visit}.
QString visit_export(const Record& visit, const std::optional<Record>& patient, const Record& profile,
                     const QString& out_path);

// Body paragraphs, one line each, then every table row with its cells joined
// by " | "; lines joined by "\n". ValueError for what is no Word document,
// OSError when the file cannot be read.
QString docx_text(const QString& path);
QString docx_text(const QByteArray& package);

}  // namespace kalivra::docx
