/*
 * Asks for agreement before page images are sent for recognition and gives the answer only through
 * accept() or reject(). The constructor lays out a rich-text explanation with the page count and
 * policy link, a check box, and a confirming button tied to that box. A click on the link comes
 * back to _open_link, which filters the address before handing it to the platform.
 */
#include "kalivra/ui/dialogs/consent.h"

#include "kalivra/platform/shell.h"
#include "kalivra/text.h"
#include "kalivra/ui/errors.h"
#include "kalivra/ui/widgets.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace kalivra::ui {

namespace {
QString S(const char* s) { return QString::fromUtf8(s); }
}  // namespace

ConsentDialog::ConsentDialog(int pages, const QString& policy_url, QWidget* parent) : QDialog(parent) {
    setWindowTitle(S("Распознавание сканов — согласие"));
    setMinimumWidth(560);

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(24, 20, 24, 18);

    auto* heading = new QLabel(S("Передать изображения на распознавание?"));
    heading->setObjectName(S("PageTitle"));
    lay->addWidget(heading);

    // The address comes from a stored setting that a restored archive can
    // bring: escaped, it can neither add markup nor leave the attribute.
    text = new QLabel(S("Страниц без текстового слоя: <b>") + QString::number(pages) +
                      S("</b>. Чтобы прочитать скан или фото, изображение передаётся riruzerud <b>без обезличивания</b> — "
                        "на нём могут быть ФИО, дата рождения и номер полиса. Распознанный текст возвращается на ваш "
                        "компьютер, изображения на сервере не сохраняются. Подробнее — в <a href=\"") +
                      text::html_escape(policy_url) + S("\">политике обработки персональных данных</a>."));
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    // Off, so that a click emits linkActivated instead of Qt opening the address itself, which
    // would bypass the scheme check in _open_link.
    text->setOpenExternalLinks(false);
    text->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(text, &QLabel::linkActivated, this, guard([this](const QString& link) { _open_link(link); }));
    lay->addWidget(text);

    cb = new QCheckBox(S("Я подтверждаю передачу изображений этой партии страниц на распознавание"));
    lay->addWidget(cb);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    QPushButton* cancel = button(S("Отмена"), {.slot = [this] { reject(); }});
    row->addWidget(cancel);
    btn_ok = button(S("Распознать"), {.primary = true, .is_default = true, .slot = [this] { accept(); }});
    // Needed besides the connection below: toggled fires only on a change, so the unticked box
    // would not disable the button at the start.
    btn_ok->setEnabled(false);
    row->addWidget(btn_ok);
    lay->addLayout(row);

    connect(cb, &QCheckBox::toggled, btn_ok, &QPushButton::setEnabled);
}

void ConsentDialog::_open_link(const QString& link) {
    const QUrl url(link);
    const QString scheme = url.scheme().toLower();
    // Escaping keeps the address inside its attribute but does not limit its scheme. A "file:"
    // link, or a relative one with an empty scheme, is dropped here without a message.
    if (!url.isValid() || (scheme != u"http" && scheme != u"https")) return;
    platform::open_url(url);
}

}  // namespace kalivra::ui
