/*
 * Shows a de-identified request before sending, with keys and leaks coloured, and holds back the
 * send button while leaks are named. highlight() turns the plain text into HTML and _show() puts
 * it into the view, both at construction and from _render(). With a hide callback there is a loop:
 * _hide_selected() passes on the selection, the callback returns new text and leak names, and
 * _render() sets view, banner and button to match. The dialog keeps no copy of the request beyond
 * the view, so a caller that hides fragments must hold the current text itself.
 */
#include "kalivra/ui/dialogs/preview.h"

#include "kalivra/anon/patterns.h"
#include "kalivra/errors.h"
#include "kalivra/rx.h"
#include "kalivra/text.h"
#include "kalivra/ui/msg.h"
#include "kalivra/ui/theme.h"
#include "kalivra/ui/widgets.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextCursor>
#include <QVBoxLayout>

namespace kalivra::ui {

namespace {

QString S(const char* s) { return QString::fromUtf8(s); }

// `inner` goes into the markup as it is, so it must be escaped before it gets here.
QString span(const QString& colour, const QString& inner) {
    return S("<span style=\"background:") + colour + S(";border-radius:3px;padding:0 2px\">") + inner +
           S("</span>");
}

const QString& DEFAULT_HINT() {
    static const QString s = S(
        "Так ваш запрос увидит videdovud: ФИО, даты рождения, контакты и номера документов заменены ключами "
        "(подсвечены), которые после ответа подставятся обратно на этом компьютере. Videdovud учитывает карточку "
        "пациента: диагнозы, аллергии, лекарства.");
    return s;
}

}  // namespace

const QString DEFAULT_PREVIEW_TITLE = QString::fromUtf8("Проверьте данные перед отправкой");

QString highlight(const QString& text, const QStringList& leaks) {
    // Escaping comes before the colouring, because the spans added below are real markup and must
    // survive it. A less-than sign in the request thus shows as a character instead of opening a
    // tag, and the patterns run on escaped text.
    QString out = text::html_escape(text);
    out = rx::sub(anon::TOKEN_RE(), out,
                  [](const QRegularExpressionMatch& m) { return span(QLatin1String(HL_PLACEHOLDER), m.captured(0)); });
    // The first pattern in LEAK_RES() under each name is applied. A name without a pattern there
    // gets no colour, but it still blocks sending in the dialog.
    for (const QString& name : leaks) {
        for (const auto& [leak, re] : anon::LEAK_RES()) {
            if (leak != name) continue;
            out = rx::sub(re, out, [](const QRegularExpressionMatch& m) { return span(QLatin1String(HL_LEAK), m.captured(0)); });
            break;
        }
    }
    // Line breaks become tags last, so the patterns above still see real newlines.
    out.replace(u'\n', S("<br>"));
    return out;
}

PreviewDialog::PreviewDialog(const QString& text, const QStringList& leaks, const QString& title, QWidget* parent,
                             const QString& info, HideFn on_hide)
    : QDialog(parent), on_hide_(std::move(on_hide)) {
    setWindowTitle(title + S(" — Вельмора"));
    setMinimumSize(720, 520);

    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(24, 20, 24, 18);

    auto* heading = new QLabel(title);
    heading->setObjectName(S("PageTitle"));
    heading->setTextFormat(Qt::PlainText);
    lay->addWidget(heading);

    QString hint = info.isEmpty() ? DEFAULT_HINT() : info;
    // The sentence about hiding by hand needs a callback, and it is left out when `info` already
    // names the button, so the instruction is not given twice.
    if (on_hide_ && !info.contains(S("Скрыть выделенное")))
        hint += S(" Если что-то осталось — выделите фрагмент мышью и нажмите «Скрыть выделенное».");
    auto* hint_label = new QLabel(hint);
    hint_label->setObjectName(S("PageHint"));
    hint_label->setTextFormat(Qt::PlainText);
    hint_label->setWordWrap(true);
    lay->addWidget(hint_label);

    view = new QTextBrowser;
    view->setOpenLinks(false);
    // Tab from the view would look for a link to focus and drop the doctor's
    // selection on the way; the request holds no links to reach by keys.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    lay->addWidget(view, 1);

    banner = new Banner(QString(), S("danger"));
    banner->hide();
    lay->addWidget(banner);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    if (on_hide_) {
        btn_hide = button(S("Скрыть выделенное"), {.slot = [this] { _hide_selected(); },
                                                   .tooltip = S("Заменить выделенный фрагмент ключом во всём запросе")});
        row->addWidget(btn_hide);
        remember = new QCheckBox(S("Скрывать и в следующих запросах"));
        remember->setChecked(true);
        row->addWidget(remember);
    }
    row->addStretch(1);
    btn_cancel = button(S("Отмена"), {.slot = [this] { reject(); }});
    row->addWidget(btn_cancel);
    btn_send = button(S("Отправить"), {.primary = true, .is_default = true, .slot = [this] { accept(); }});
    row->addWidget(btn_send);
    lay->addLayout(row);

    // _show() rather than _render(): the first warning has its own wording, and a request without
    // leaks leaves the banner hidden and the send button enabled as built.
    _show(text, leaks);
    if (!leaks.isEmpty()) {
        banner->show_text(S("В тексте остались персональные данные: ") + leaks.join(S(", ")) +
                              S(". Отправка заблокирована — удалите их из текста или добавьте в стоп-лист "
                                "(Профиль → Настройки)."),
                          S("danger"));
        // QDialog does not click a disabled default button, so Enter cannot send either.
        btn_send->setEnabled(false);
    }
    setAttribute(Qt::WA_DeleteOnClose, false);
}

void PreviewDialog::_show(const QString& text, const QStringList& leaks) {
    view->setHtml(S("<div style=\"font-family:Consolas,monospace;font-size:9.5pt\">") + highlight(text, leaks) +
                  S("</div>"));
}

void PreviewDialog::_render(const QString& text, const QStringList& leaks) {
    _show(text, leaks);
    if (leaks.isEmpty()) {
        banner->show_text(QString());
        btn_send->setEnabled(true);
        return;
    }
    banner->show_text(S("В тексте остались персональные данные: ") + leaks.join(S(", ")) +
                          S(". Выделите их и нажмите «Скрыть выделенное» или добавьте в стоп-лист "
                            "(Профиль → Настройки)."),
                      S("danger"));
    btn_send->setEnabled(false);
}

void PreviewDialog::_hide_selected() {
    // The guard also covers `remember`, which is null without a callback.
    if (!on_hide_) return;
    // The view gives a line break inside a paragraph as U+2028, which the
    // hiding already treats as white space; only paragraph ends need a blank.
    QString fragment = view->textCursor().selectedText();
    fragment.replace(QChar(0x2029), u' ');
    fragment = text::strip(fragment);
    // No selection gives an empty string and ends here too, as does a single character: replacing
    // one letter throughout the request would ruin the text.
    if (text::cp_len(fragment) < 2) {
        warn(this, S("Выделите в тексте фрагмент, который нужно скрыть (например, фамилию с инициалами или дату)."));
        return;
    }
    if (fragment.startsWith(u'[') && fragment.endsWith(u']')) {
        info(this, S("Это уже ключ — фрагмент скрыт."));
        return;
    }
    std::pair<QString, QStringList> shown;
    try {
        // A refusal leaves the view, the banner and the send button as they were, since _render()
        // is reached only after the callback has returned.
        shown = on_hide_(fragment, remember->isChecked());
    } catch (const ValueError& e) {
        warn(this, e.message());
        return;
    }
    _render(shown.first, shown.second);
}

}  // namespace kalivra::ui
