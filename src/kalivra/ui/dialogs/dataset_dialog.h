#pragma once
// The name, link, kind and AI flag of one connected reference table.

#include <QDialog>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <utility>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace kalivra::ui {

// Code, label in the dialog, word in the list; the first is the default.
struct DatasetKind {
    QString code;
    QString label;
    QString word;
};
extern const QList<DatasetKind> DATASET_KINDS;

class DatasetDialog : public QDialog {
    Q_OBJECT
public:
    explicit DatasetDialog(std::optional<QVariantMap> row = std::nullopt, QWidget* parent = nullptr);

    // Exactly title, url (both trimmed), kind and use_in_ai.
    QVariantMap values() const;

    QLineEdit* title_e = nullptr;
    QLineEdit* url = nullptr;
    QComboBox* kind = nullptr;
    QCheckBox* use = nullptr;

private:
    void _ok();
};

}  // namespace kalivra::ui
