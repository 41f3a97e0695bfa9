#pragma once
// The reference tables page: published spreadsheets or CSV links kept as
// references for AI requests or imported as patient cards.

#include <QVariantMap>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QTableWidget;

namespace kalivra::ui {

class AppContext;

// The page's help text under its title.
extern const QString DATASETS_HELP;

class DatasetsPage : public QWidget {
    Q_OBJECT
public:
    explicit DatasetsPage(AppContext& ctx, QWidget* parent = nullptr);

    void refresh();
    // The current table as stored now.
    std::optional<QVariantMap> _current();
    void _preview();
    void add();
    // Downloads the current table in the background.
    void sync();
    void edit();
    void import_patients();
    void delete_();
    void _select(qint64 id);

    AppContext& ctx;
    QPushButton* btn_add = nullptr;
    QTableWidget* table = nullptr;
    QTableWidget* preview = nullptr;
    QLabel* status = nullptr;
};

}  // namespace kalivra::ui
