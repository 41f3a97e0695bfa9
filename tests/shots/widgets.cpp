// The shared widgets on one sample page: banner kinds, buttons and chips in
// each state, cards, a record table and a Markdown answer with a table.
#include "shots.h"

#include "kalivra/repo.h"
#include "kalivra/ui/widgets.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

using namespace kalivra;
using namespace kalivra::ui;

namespace {

// Has one sample of each construct the picture is to show: heading, bold, italic, code, both kinds
// of list, a table, and lines opening with a warning or an alarm sign. The last line holds angle
// brackets, an ampersand and quotes, which are meant to be read as plain text.
const QString ANSWER = QStringLiteral(
    "## Итоги визита\n"
    "Состояние **стабильное**, жалобы на *умеренную* слабость.\n"
    "- Продолжить `метформин` 500 мг\n"
    "- Контроль глюкозы натощак\n"
    "1. ОАК через 2 недели\n"
    "2. Повторный приём\n"
    "| Препарат | Доза | Кратность |\n"
    "|---|---|---|\n"
    "| Метформин | 500 мг | 2 раза в день |\n"
    "| Лизиноприл | 10 мг | утром |\n"
    "⚠️ Проверьте дозу при снижении функции почек.\n"
    "🚨 При болях в груди — срочно вызвать скорую помощь.\n"
    "Текст с <тегами> & кавычками \"как есть\".");

// Marked here, shown under the mouse once the page is on screen.
QPushButton* hovered(QPushButton* b) {
    // Only a dynamic property is set here, because the button has no final geometry yet; the loop
    // at the end of the shot finds it by this name. Returning the same pointer lets the call sit
    // inside a row's list.
    b->setProperty("shot_hover", true);
    return b;
}

QPushButton* disabled(QPushButton* b) {
    b->setEnabled(false);
    return b;
}

}  // namespace

KALIVRA_SHOT("widgets-sample") {
    // The page is on the stack and becomes the parent of the widgets placed in its layouts, so the
    // ones made with new below are deleted along with it.
    QWidget page;
    // The object name is what an id selector in a style sheet matches, and the attribute lets the
    // style sheet's background be painted on this widget.
    page.setObjectName(QStringLiteral("Workspace"));
    page.setAttribute(Qt::WA_StyledBackground);
    QVBoxLayout* lay = page_layout(&page);
    lay->addWidget(title(QStringLiteral("Общие элементы"),
                         QStringLiteral("Образец страницы: сообщения, кнопки, фильтры, карточки, таблица и ответ "
                                        "ассистента. Подсказка переносится на следующую строку, если не помещается.")));

    auto* columns = new QHBoxLayout;
    columns->setSpacing(16);
    lay->addLayout(columns, 1);
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    // The stretches 5 and 6 share the width in that ratio: 1100 free pixels would give 500 to the
    // left and 600 to the right, as far as minimum sizes allow.
    columns->addLayout(left, 5);
    columns->addLayout(right, 6);

    left->addWidget(section(QStringLiteral("Сообщения")));
    left->addWidget(new Banner(QStringLiteral("Резервная копия создана."), QStringLiteral("ok")));
    left->addWidget(new Banner(QStringLiteral("Ответы ассистента носят справочный характер."), QStringLiteral("info")));
    left->addWidget(new Banner(QStringLiteral("Нет связи с сервисом: запросы к ассистенту недоступны."),
                               QStringLiteral("warn")));
    // The text carries a bold tag on purpose, so the image shows how a banner treats markup in its
    // message.
    left->addWidget(new Banner(QStringLiteral("Сессия завершена на другом устройстве. Войдите снова <b>сейчас</b>."),
                               QStringLiteral("danger")));

    left->addWidget(section(QStringLiteral("Кнопки")));
    left->addLayout(hrow({button(QStringLiteral("Обычная")), hovered(button(QStringLiteral("Под мышью"))),
                          disabled(button(QStringLiteral("Недоступна")))},
                         {.stretch_end = true}));
    // Kept in a variable because focus can be given only after the page is on screen, near the end
    // of the shot.
    auto* focused = button(QStringLiteral("В фокусе"), {.primary = true});
    left->addLayout(hrow({button(QStringLiteral("Сохранить"), {.primary = true}),
                          hovered(button(QStringLiteral("Под мышью"), {.primary = true})), focused,
                          disabled(button(QStringLiteral("Недоступна"), {.primary = true}))},
                         {.stretch_end = true}));
    left->addLayout(hrow({button(QStringLiteral("Удалить"), {.danger = true}),
                          hovered(button(QStringLiteral("Удалить"), {.danger = true})),
                          disabled(button(QStringLiteral("Удалить"), {.danger = true}))},
                         {.stretch_end = true}));

    left->addWidget(section(QStringLiteral("Фильтры")));
    // One chip is made active and the other is switched on later; side by side, they show whether
    // both ways give the same look.
    auto* all = chip(QStringLiteral("Все"), {.active = true});
    auto* later = chip(QStringLiteral("Активные"));
    set_active(later, true);  // switched on after it was made
    left->addLayout(hrow({all, later, chip(QStringLiteral("Архив")), hovered(chip(QStringLiteral("Под мышью"))),
                          disabled(chip(QStringLiteral("Недоступен")))},
                         {.stretch_end = true}));

    auto* stats = new QHBoxLayout;
    stats->setSpacing(12);
    // The three cards cover three states: a value set after construction, a value passed to the
    // constructor, and no value at all.
    auto* patients = new StatCard(QStringLiteral("Пациентов в картотеке"));
    patients->set(QString::number(repo::count_patients(*env.core()->db)));
    stats->addWidget(patients);
    stats->addWidget(new StatCard(QStringLiteral("Визитов сегодня"), QStringLiteral("3")));
    stats->addWidget(new StatCard(QStringLiteral("Напоминаний")));
    left->addLayout(stats);
    auto* combo = fit_combo(new QComboBox, 18);
    combo->addItems({QStringLiteral("Все пациенты"), QStringLiteral("Соколов Андрей Викторович")});
    // 1536 * 1024 is 1572864 bytes, or 1.5 MiB, so the label shows a size that is not a whole
    // number of units.
    left->addLayout(hrow({new QLabel(QStringLiteral("Пациент:")), combo, nullptr,
                          new QLabel(QStringLiteral("Файл: ") + fmt_size(1536 * 1024))}));
    left->addStretch(1);

    auto* table_card = new Card;
    table_card->lay->addWidget(section(QStringLiteral("Пациенты")));
    QTableWidget* table = make_table({QStringLiteral("ФИО"), QStringLiteral("Дата рождения"),
                                      QStringLiteral("Телефон")},
                                     0);
    // The two lists run in parallel: the id at an index belongs to the row at the same index. Both
    // are appended in the same pass, so neither may skip a patient alone.
    QList<QVariantList> rows;
    QList<qint64> ids;
    for (const auto& p : repo::list_patients(*env.core()->db)) {
        rows << QVariantList{repo::full_name(p), repo::fmt_date(p.value(QStringLiteral("birth_date"))),
                             p.value(QStringLiteral("phone"))};
        ids << p.value(QStringLiteral("id")).toLongLong();
    }
    fill_table(table, rows, ids);
    // The minimum heights of 170 here and 340 for the answer keep both readable in a window 760
    // high; spare height goes to the answer card, which has the stretch.
    table->setMinimumHeight(170);
    table_card->lay->addWidget(table);
    right->addWidget(table_card);

    auto* answer_card = new Card;
    answer_card->lay->addWidget(section(QStringLiteral("Ответ ассистента")));
    auto* md = new MarkdownView;
    md->set_markdown(ANSWER);
    md->setMinimumHeight(340);
    answer_card->lay->addWidget(md);
    right->addWidget(answer_card, 1);

    page.resize(1280, 760);
    // The order matters from here on. The page is shown and settled first, so that the buttons
    // have their final rectangles; then the window is made active, since a widget gets keyboard
    // focus only in an active window.
    page.show();
    shots::Env::settle();
    QApplication::setActiveWindow(&page);
    focused->setFocus();
    // Chips are found here too, being push buttons. The attribute gives the style its hover state
    // without a real pointer, and the move event reaches code that follows the mouse.
    for (QPushButton* b : page.findChildren<QPushButton*>()) {
        if (b->property("shot_hover").toBool()) {
            // The button tracks hovering itself, from mouse moves over it.
            b->setAttribute(Qt::WA_UnderMouse, true);
            // Taken in floating point, so a button of 101 by 30 gives (50.5, 15) with no rounding;
            // the same point is mapped to the screen for the event's global position.
            const QPointF centre = QRectF(b->rect()).center();
            QMouseEvent move(QEvent::MouseMove, centre, b->mapToGlobal(centre), Qt::NoButton, Qt::NoButton,
                             Qt::NoModifier);
            // Delivered at once, before the call returns, which a stack event requires; a posted
            // event would have to be on the heap.
            QCoreApplication::sendEvent(b, &move);

        }
    }
    env.save(page);
}
