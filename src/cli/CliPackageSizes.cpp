/*
 * Opens a ZIP package held in memory with libzip, walks its entries by index and maps each name to
 * its uncompressed size; an entry whose name or size cannot be read is left out.
 */
#include "CliPackageSizes.h"

#include <zip.h>

namespace cli {

QHash<QString, qint64> PackageEntrySizes(const QByteArray& package)
{
    QHash<QString, qint64> sizes;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(package.constData(), zip_uint64_t(package.size()), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        // Only a successful open hands the source over to the archive; after a failed one it still
        // has to be freed here.
        if (source)
            zip_source_free(source);
        zip_error_fini(&error);
        return sizes;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        // Names as the package walk reads them.
        const char* name = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (name && zip_stat_index(archive, zip_uint64_t(i), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE))
            sizes.insert(QString::fromUtf8(name), qint64(stat.size));
    }
    zip_discard(archive); // frees the source too
    zip_error_fini(&error);
    return sizes;
}

} // namespace cli
