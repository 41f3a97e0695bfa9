#pragma once
// Consent to send page images without de-identification for one batch: the
// doctor may agree only after ticking the confirmation box. The answer is the
// dialog code; nothing is stored or sent here.

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QPushButton;

namespace kalivra::ui {

class ConsentDialog : public QDialog {
    Q_OBJECT
public:
    ConsentDialog(int pages, const QString& policy_url, QWidget* parent = nullptr);

    QCheckBox* cb = nullptr;
    QPushButton* btn_ok = nullptr;  // enabled exactly while `cb` is ticked
    QLabel* text = nullptr;         // the explanation with the policy link

private:
    // Opens only web addresses; the dialog stays as it is.
    void _open_link(const QString& link);
};

}  // namespace kalivra::ui
