/*
 * Lists documents with tick boxes, keeps a running total of the ticked ones and their length, and
 * returns the chosen ids and the question. The list rows, lengths_ and counted_ share one index,
 * so they are filled together and must stay in step: sorting or removing rows would break the
 * total. The constructor counts the first ticks itself and connects itemChanged afterwards; from
 * then on each change passes through _count and then _update_total. Going over the limit only
 * lengthens the total line and does not stop _ok.
 */
#include "kalivra/ui/dialogs/multi_ask_dialog.h"

#include "kalivra/tasks.h"
#include "kalivra/text.h"
#include "kalivra/ui/dialogs/add_file_dialog.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/widgets.h"

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kalivra::ui {
namespace {

bool has_text(const repo::Record& r) { return !text::strip(r.value("text").toString()).isEmpty(); }

QString row_label(const repo::Record& r) {
    const QString taken = r.value("taken_at").toString();
    // An empty taken_at falls back to created_at, so the row still shows a date.
    const QVariant when = taken.isEmpty() ? r.value("created_at") : r.value("taken_at");
    QString label = r.value("title").toString() + QStringLiteral(" — ") +
                    file_kind_label(r.value("kind").toString()) + QStringLiteral(", ") + fmt_dt(when).left(10);
    if (!has_text(r)) label += QStringLiteral(" (нет текста — распознайте скан)");
    return label;
}

}  // namespace

QString group_digits(qint64 n) {
    QString digits = QString::number(n < 0 ? -n : n);
    // Works from the right, so an inserted blank does not shift the places still to come: 1234567
    // becomes "1234 567" at i = 4, then "1 234 567" at i = 1. The test i > 0 keeps 999 free of a
    // leading blank. The sign is added afterwards, so it is not counted as a digit.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, u' ');
    return n < 0 ? u'-' + digits : digits;
}

MultiAskDialog::MultiAskDialog(AppContext&, QList<repo::Record> rows, std::optional<QSet<qint64>> preselect,
                               QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Вопрос по документам"));
    setMinimumSize(640, 560);
    auto* lay = new QVBoxLayout(this);

    auto* hint = new QLabel(QStringLiteral(
        "Videdovud получит обезличенный текст всех отмеченных документов и карточку пациента и ответит на "
        "вопрос с хронологией и ссылками на источники. Пустой вопрос — общая сводка по всем документам."));
    hint->setObjectName(QStringLiteral("PageHint"));
    hint->setWordWrap(true);
    lay->addWidget(hint);

    list = new QListWidget;
    for (const repo::Record& r : rows) {
        const bool text_ok = has_text(r);
        const qint64 id = r.value("id").toLongLong();
        auto* item = new QListWidgetItem(row_label(r));
        item->setData(Qt::UserRole, id);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // No set at all ticks every document with text, while a set that is present but empty
        // ticks none. A preselected document without text stays unticked.
        item->setCheckState(text_ok && (!preselect || preselect->contains(id)) ? Qt::Checked : Qt::Unchecked);
        // A disabled row ignores clicks, and this same flag is what _set_all tests to pass it
        // over.
        if (!text_ok) item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
        // The item has to be in the list, and its two entries appended, before _count runs,
        // because _count finds them by the item's row. Starting at false lets it add a row that is
        // already ticked.
        list->addItem(item);
        lengths_ << text::cp_len(r.value("text").toString());
        counted_ << false;
        _count(item);
    }
    lay->addWidget(list, 1);

    lay->addLayout(hrow({button(QStringLiteral("Отметить все"), {.slot = [this] { _set_all(true); }}),
                         button(QStringLiteral("Снять все"), {.slot = [this] { _set_all(false); }}), nullptr}));
    lay->addWidget(new QLabel(QStringLiteral("Вопрос к riruzerud")));
    question = new QPlainTextEdit;
    question->setPlaceholderText(
        QStringLiteral("Например: как менялся гемоглобин и ферритин по всем анализам? какие назначения действуют "
                       "сейчас? что противоречит друг другу в выписках?"));
    question->setFixedHeight(90);
    lay->addWidget(question);
    total = new QLabel;
    total->setObjectName(QStringLiteral("PageHint"));
    lay->addWidget(total);

    // Each change counts only its own item: select all over long documents
    // would otherwise recount every ticked text after every tick.
    connect(list, &QListWidget::itemChanged, this, guard([this](QListWidgetItem* item) {
                _count(item);
                _update_total();
            }));
    // The first ticks were set before the signal was connected, so the total is shown once by
    // hand.
    _update_total();

    QPushButton* go = button(QStringLiteral("Спросить"),
                             {.primary = true, .is_default = true, .slot = [this] { _ok(); }});
    lay->addLayout(hrow({nullptr, button(QStringLiteral("Отмена"), {.slot = [this] { reject(); }}), go}));
}

QList<qint64> MultiAskDialog::selected_ids() const {
    QList<qint64> ids;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked) ids << list->item(i)->data(Qt::UserRole).toLongLong();
    return ids;
}

QString MultiAskDialog::text() const { return text::strip(question->toPlainText()); }

void MultiAskDialog::_set_all(bool on) {
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem* item = list->item(i);
        // Each tick that really changes emits itemChanged, so the total follows without a recount
        // here.
        if (item->flags() & Qt::ItemIsEnabled) item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
}

void MultiAskDialog::_count(QListWidgetItem* item) {
    const int i = list->row(item);
    // An item outside the list has row -1, and one without an entry yet lies past the end; neither
    // may index the lists.
    if (i < 0 || i >= counted_.size()) return;
    const bool ticked = item->checkState() == Qt::Checked;
    // itemChanged also fires for changes other than the tick. Comparing with the counted state
    // keeps a text from being added or taken off twice.
    if (ticked == counted_[i]) return;
    counted_[i] = ticked;
    ticked_ += ticked ? 1 : -1;
    // With texts of 1200 and 300 characters ticked, unticking the second takes chars_ from 1500 to
    // 1200.
    chars_ += ticked ? lengths_[i] : -lengths_[i];
}

void MultiAskDialog::_update_total() {
    QString line = QStringLiteral("Выбрано документов: ") + QString::number(ticked_) + QStringLiteral(", текста: ") +
                   group_digits(chars_) + QStringLiteral(" символов.");
    // A total exactly at the limit adds no notice.
    if (chars_ > tasks::MAX_MULTI_DOC_CHARS)
        line += QStringLiteral(" Лимит одного запроса — ") + QString::number(tasks::MAX_MULTI_DOC_CHARS / 1000) +
                QStringLiteral(" тыс.: длинные документы будут переданы сокращённо.");
    total->setText(line);
}

void MultiAskDialog::_ok() {
    // Rows without text cannot be ticked by the user, so one ticked row is enough. The question is
    // not checked, since an empty one is allowed.
    if (selected_ids().isEmpty()) {
        warn(this, QStringLiteral("Отметьте хотя бы один документ с текстом."));
        return;
    }
    accept();
}

}  // namespace kalivra::ui
