/*
 * Extracts one named entry from a zip package held in memory, using libzip, and caps the entry
 * count and the unpacked size. Failures surface as DocumentError, while an absent entry is an
 * ordinary empty result.
 */
#include "kalivra/files/zip_part.h"

#include "kalivra/files/intake.h"

#include <zip.h>

#include <memory>

namespace kalivra::files::detail {

namespace {

struct ArchiveCloser {
    // zip_discard closes the archive without writing anything back, which suits one opened
    // read-only.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

[[noreturn]] void damaged(const QString& what) {
    throw DocumentError(QStringLiteral("Файл ") + what + QStringLiteral(" повреждён или не является документом этого формата."));
}

}  // namespace

std::optional<QByteArray> read_zip_part(const QByteArray& package, const char* name, const QString& what) {
    zip_error_t err;
    zip_error_init(&err);
    // The source does not own the bytes; `package` outlives the archive.
    zip_source_t* src = zip_source_buffer_create(package.constData(), zip_uint64_t(package.size()), 0, &err);
    if (!src) {
        zip_error_fini(&err);
        damaged(what);
    }
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(src, ZIP_RDONLY, &err));
    zip_error_fini(&err);
    if (!archive) {
        // A successful open hands the source over to the archive, so it is freed by hand only when
        // opening failed.
        zip_source_free(src);
        damaged(what);
    }
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    if (entries < 0 || entries > MAX_ZIP_ENTRIES) damaged(what);

    const zip_int64_t index = zip_name_locate(archive.get(), name, 0);
    if (index < 0) return std::nullopt;
    // Declared after archive and therefore destroyed before it: the entry has to be closed while
    // its archive is still open.
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), zip_uint64_t(index), 0));
    if (!file) damaged(what);
    // The declared size may lie: read at most one byte past the cap.
    QByteArray out;
    char buf[65536];
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buf, sizeof buf);
        // A negative count is a read or decompression error; zero is the regular end of the entry.
        if (got < 0) damaged(what);
        if (got == 0) break;
        out.append(buf, qsizetype(got));
        if (out.size() > MAX_ZIP_PART_BYTES) {
            throw DocumentError(QStringLiteral("Файл ") + what + QStringLiteral(" слишком велик после распаковки."));
        }
    }
    return out;
}

void check_text_size(qint64 chars, const QString& what) {
    if (chars > MAX_DOCUMENT_CHARS) {
        throw DocumentError(QStringLiteral("Файл ") + what + QStringLiteral(" содержит слишком много текста."));
    }
}

}  // namespace kalivra::files::detail
