/*
 * Reads a PDF from memory through MuPDF: a page with enough text of its own becomes a text page,
 * and any other is rendered and shrunk to a PNG for recognition. _pdf_pages calls the small
 * wrappers in a fixed order: context, open, password check, page count, then load, text and, if
 * needed, render for each page. A wrapper's false result leads to fail, which takes the message
 * from the context and throws. Session and PageRef release the MuPDF objects on return or throw, a
 * page's before the document and context.
 */
#include "kalivra/files/pdf.h"

#include "kalivra/files/images.h"
#include "kalivra/text.h"

#include <QImage>

#include <cmath>
#include <cstring>

extern "C" {
#include <mupdf/fitz.h>
}

namespace kalivra::files {

namespace {

// MuPDF reports errors by longjmp. Every fz_try lives in one of these small
// functions, which hold plain pointers only: no C++ object is ever skipped.
// They return false on a MuPDF error, whose message stays in the context.
#define KALIVRA_C_FRAME __attribute__((noinline))

// Replaces MuPDF's default callbacks, which print to stderr.
void quiet(void*, const char*) {}

// Without lock functions the context must not be used by several threads at once. Returns null
// when it cannot be created.
KALIVRA_C_FRAME fz_context* new_context() {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (ctx) {
        fz_set_warning_callback(ctx, quiet, nullptr);
        fz_set_error_callback(ctx, quiet, nullptr);
    }
    return ctx;
}

KALIVRA_C_FRAME bool open_pdf(fz_context* ctx, const unsigned char* data, size_t len, fz_document** out) {
    // Locals assigned inside fz_try and read after it must be volatile, or their values are
    // indeterminate after a longjmp.
    fz_stream* volatile stm = nullptr;
    fz_document* volatile doc = nullptr;
    bool ok = true;
    fz_try(ctx) {
        fz_register_document_handlers(ctx);
        stm = fz_open_memory(ctx, data, len);
        doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    }
    fz_always(ctx) {
        // The document holds its own reference to the stream, so this one is dropped on success
        // and failure alike; dropping null does nothing.
        fz_drop_stream(ctx, stm);
    }
    fz_catch(ctx) {
        ok = false;
    }
    *out = doc;
    return ok;
}

// The value in out is meaningful only when the call returns true.
KALIVRA_C_FRAME bool needs_password(fz_context* ctx, fz_document* doc, int* out) {
    bool ok = true;
    fz_try(ctx) {
        *out = fz_needs_password(ctx, doc);
    }
    fz_catch(ctx) {
        ok = false;
    }
    return ok;
}

KALIVRA_C_FRAME bool count_pages(fz_context* ctx, fz_document* doc, int* out) {
    bool ok = true;
    fz_try(ctx) {
        *out = fz_count_pages(ctx, doc);
    }
    fz_catch(ctx) {
        ok = false;
    }
    return ok;
}

KALIVRA_C_FRAME bool load_page(fz_context* ctx, fz_document* doc, int i, fz_page** out, fz_rect* bounds) {
    fz_page* volatile page = nullptr;
    bool ok = true;
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, i);
        *bounds = fz_bound_page(ctx, page);
    }
    fz_catch(ctx) {
        // Loading may succeed and measuring fail, so the page is dropped here and the caller
        // receives null.
        fz_drop_page(ctx, page);
        page = nullptr;
        ok = false;
    }
    *out = page;
    return ok;
}

// The page's plain text as UTF-8 in a MuPDF buffer (the caller drops it).
KALIVRA_C_FRAME bool page_text(fz_context* ctx, fz_page* page, fz_buffer** out) {
    fz_stext_page* volatile st = nullptr;
    fz_buffer* volatile buf = nullptr;
    bool ok = true;
    fz_stext_options opts;
    std::memset(&opts, 0, sizeof opts);
    // Ligatures and white space are kept as the page has them, and text outside the media box is
    // left out.
    opts.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
    fz_try(ctx) {
        st = fz_new_stext_page_from_page(ctx, page, &opts);
        buf = fz_new_buffer_from_stext_page(ctx, st);
    }
    fz_always(ctx) {
        // The buffer has its own copy of the text, so the structured page can go at once.
        fz_drop_stext_page(ctx, st);
    }
    fz_catch(ctx) {
        fz_drop_buffer(ctx, buf);
        buf = nullptr;
        ok = false;
    }
    *out = buf;
    return ok;
}

// RGB without alpha: MuPDF clears the pixmap to white before drawing.
KALIVRA_C_FRAME bool render_page(fz_context* ctx, fz_page* page, float zoom, fz_pixmap** out) {
    fz_pixmap* volatile pix = nullptr;
    bool ok = true;
    fz_try(ctx) {
        pix = fz_new_pixmap_from_page(ctx, page, fz_scale(zoom, zoom), fz_device_rgb(ctx), 0);
    }
    fz_catch(ctx) {
        ok = false;
    }
    *out = pix;
    return ok;
}

// Accepts a null context, which Session holds when creation failed or after an early close. The
// document goes first because dropping it needs the context.
KALIVRA_C_FRAME void drop_all(fz_context* ctx, fz_document* doc) {
    if (!ctx) return;
    fz_try(ctx) {
        fz_drop_document(ctx, doc);
    }
    fz_catch(ctx) {
    }
    fz_drop_context(ctx);
}

// Clearing ctx disarms the destructor, as the password branch does after closing by hand.
struct Session {
    fz_context* ctx = nullptr;
    fz_document* doc = nullptr;
    ~Session() { drop_all(ctx, doc); }
};

// One is made per loop pass, so the MuPDF objects of only one page are held at a time. Fields not
// yet filled stay null, which the drop calls accept.
struct PageRef {
    fz_context* ctx;
    fz_page* page = nullptr;
    fz_buffer* text = nullptr;
    fz_pixmap* pix = nullptr;
    ~PageRef() {
        // Dropping never throws in MuPDF.
        fz_drop_pixmap(ctx, pix);
        fz_drop_buffer(ctx, text);
        fz_drop_page(ctx, page);
    }
};

// The message is copied into the exception before unwinding destroys the context that owns it.
[[noreturn]] void fail(fz_context* ctx) {
    const char* msg = ctx ? fz_caught_message(ctx) : "";
    throw PdfError(QStringLiteral("Не удалось прочитать PDF: ") + QString::fromUtf8(msg ? msg : ""));
}

// Counts code points, so a surrogate pair is one character.
int non_space_chars(const QString& s) {
    int n = 0;
    for (const char32_t c : QStringView(s).toUcs4()) {
        if (!text::is_space(c)) ++n;
    }
    return n;
}

// Copies the pixels, so the image stays valid after the pixmap is dropped.
QImage to_qimage(fz_context* ctx, fz_pixmap* pix) {
    const int w = fz_pixmap_width(ctx, pix);
    const int h = fz_pixmap_height(ctx, pix);
    const int stride = fz_pixmap_stride(ctx, pix);
    const unsigned char* src = fz_pixmap_samples(ctx, pix);
    // The row copy below relies on exactly three bytes per pixel.
    if (fz_pixmap_components(ctx, pix) != 3 || w <= 0 || h <= 0) {
        throw PdfError(QStringLiteral("Не удалось прочитать PDF: страница не отрисована."));
    }
    QImage img(w, h, QImage::Format_RGB888);
    if (img.isNull()) throw PdfError(QStringLiteral("Не удалось прочитать PDF: не хватает памяти для страницы."));
    // Rows are copied singly because the two strides may differ: at width 101 a row has 303 bytes
    // of pixels, but QImage aligns it to 304.
    for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), src + qsizetype(y) * stride, size_t(w) * 3);
    return img;
}

}  // namespace

QList<Page> _pdf_pages(const QByteArray& data) {
    Session s;
    s.ctx = new_context();
    if (!s.ctx) throw PdfError(QStringLiteral("Не удалось прочитать PDF: не хватает памяти."));
    // `data` outlives the document: it is closed before this call returns.
    if (!open_pdf(s.ctx, reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()), &s.doc)) {
        fail(s.ctx);
    }
    int locked = 0;
    if (!needs_password(s.ctx, s.doc, &locked)) fail(s.ctx);
    if (locked) {
        // Both pointers are cleared after closing, or the destructor would free them a second time
        // during the throw.
        drop_all(s.ctx, s.doc);
        s.ctx = nullptr;
        s.doc = nullptr;
        throw UnsupportedFile(
            QStringLiteral("PDF защищён паролем: снимите пароль (например, «Печать в PDF») и загрузите снова."));
    }
    int count = 0;
    if (!count_pages(s.ctx, s.doc, &count)) fail(s.ctx);
    // MuPDF opens a file whose pages are lost (cut short, or named in the
    // catalogue but missing) as a document of none: nothing to keep.
    if (count <= 0) throw PdfError(QStringLiteral("Не удалось прочитать PDF: в файле нет ни одной страницы."));

    QList<Page> pages;
    for (int i = 0; i < count; ++i) {
        // With 75 pages and a limit of 60, i = 60 appends a note for pages 61 to 75, so the list
        // has 61 entries.
        if (i >= MAX_PAGES) {
            pages.append(_cut_note(i + 1, count));
            break;
        }
        PageRef ref{s.ctx};
        fz_rect bounds;
        if (!load_page(s.ctx, s.doc, i, &ref.page, &bounds)) fail(s.ctx);
        if (!page_text(s.ctx, ref.page, &ref.text)) fail(s.ctx);
        unsigned char* bytes = nullptr;
        const size_t len = fz_buffer_storage(s.ctx, ref.text, &bytes);
        const QString text = QString::fromUtf8(reinterpret_cast<const char*>(bytes), qsizetype(len));
        // Below the threshold of 40, as on a scan with just a page number in text, the extracted
        // text is discarded and the page goes to recognition.
        if (non_space_chars(text) >= MIN_TEXT_CHARS_PER_PAGE) {
            pages.append(Page{i + 1, text::strip(text), std::nullopt});
            continue;
        }
        // 150 dpi, or the largest resolution whose render stays within the bound.
        float zoom = 150.0f / 72.0f;
        // Page bounds are in points, 72 to the inch: an A4 page of 595 by 842 comes to about 1240
        // by 1754 pixels. The clamp to zero covers an inverted rectangle.
        const double pw = std::max(0.0, double(bounds.x1 - bounds.x0)) * zoom;
        const double ph = std::max(0.0, double(bounds.y1 - bounds.y0)) * zoom;
        // Area grows with the square of the zoom, hence the root: a page four times over the bound
        // has its zoom halved.
        if (pw * ph > double(MAX_RENDER_PIXELS)) zoom = float(zoom * std::sqrt(double(MAX_RENDER_PIXELS) / (pw * ph)));
        if (!render_page(s.ctx, ref.page, zoom, &ref.pix)) fail(s.ctx);
        const QImage render = to_qimage(s.ctx, ref.pix);
        // Freed before shrinking, since render has its own pixels; clearing the pointer keeps the
        // destructor from dropping it again.
        fz_drop_pixmap(s.ctx, ref.pix);
        ref.pix = nullptr;
        pages.append(Page{i + 1, QString(), _shrink(render)});
    }
    return pages;
}

}  // namespace kalivra::files
