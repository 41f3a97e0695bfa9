#pragma once
// The choices of one folder import: one patient (or none) and one kind (or a
// guess per file) for every file found, and whether scans are recognised.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <optional>

class QCheckBox;
class QComboBox;

namespace kalivra::ui {

class AppContext;

struct FolderChoice {
    std::optional<qint64> patient_id;
    QString kind;  // "auto" or a kind code
    bool ocr = true;
};

// "Найдено файлов: 4 (.jpg 1, .pdf 3)", the part about files beyond the limit
// and the explanation on a second line.
QString folder_found_text(const QStringList& paths, int skipped);

class FolderImportDialog : public QDialog {
    Q_OBJECT
public:
    FolderImportDialog(AppContext& ctx, const QString& folder, const QStringList& paths, int skipped,
                       std::optional<qint64> default_patient, QWidget* parent = nullptr);

    FolderChoice values() const;

    QComboBox* patient = nullptr;
    QComboBox* kind = nullptr;
    QCheckBox* ocr = nullptr;
};

}  // namespace kalivra::ui
